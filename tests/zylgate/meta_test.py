"""Gates with metadata through the real service against zylsim: units and
descriptions in the API, engineering values both ways (scaled on read, the
inverse on write, the instrument's count kept beside), write limits refused
before anything reaches the line (zylsim's trace), and --check's account of
contradictions once the driver has settled a gate's type.

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import os
import re
import subprocess

import pytest

from gateway_rig import ZYLGATE, all_good, config_text, wait_for

# zylsim's PLANT as a plant engineer describes it. valve is the status word
# read as a signed tenth of a per cent; pv2 a float scaled by ten.
METADATA_GATES = """
[[line.gate]]
name = "pv"
address = "01 PVF"
interval_ms = 100
description = "furnace zone 1 temperature"
unit = "°C"
decimals = 1

[[line.gate]]
name = "sp"
address = "01 SLF"
interval_ms = 200
writable = true
description = "furnace zone 1 set point"
unit = "°C"
min = 0
max = 600

[[line.gate]]
name = "valve"
address = "01 SWX"
interval_ms = 200
writable = true
unit = "%"
scale = 0.1
signed = true
min = -50
max = 100

[[line.gate]]
name = "pv2"
address = "02 PVF"
interval_ms = 200
unit = "kPa"
scale = 10
"""


def test_the_api_carries_metadata_and_engineering_values_both_ways(plant):
    sim, start = plant
    gateway = start(gates=METADATA_GATES)
    gates = wait_for("every gate read", lambda: all_good(gateway), 20)
    pv, sp, valve, pv2 = gates["pv"], gates["sp"], gates["valve"], gates["pv2"]
    assert (pv["unit"], pv["description"], pv["decimals"]) == ("°C", "furnace zone 1 temperature", 1)
    assert "raw" not in pv and "min" not in pv
    assert (sp["min"], sp["max"], sp["unit"]) == (0, 600, "°C")
    assert (valve["value"], valve["raw"], valve["scale"], valve["signed"]) == (24.0, 240, 0.1, True)
    assert (pv2["value"], pv2["raw"]) == (75.0, 7.5)

    # A negative engineering value goes as the word's two's complement and reads back as it was written.
    status, answer = gateway.write("valve", -1.5)
    assert status == 200, answer
    assert answer["value"] == -1.5
    assert int(str(sim.values("01")["SW"]), 0) == 0xFFF1
    valve = wait_for("valve read back", lambda: gateway.gates()["valve"]["value"] == -1.5 and gateway.gates()["valve"], 10)
    assert valve["raw"] == 0xFFF1

    # Between two counts, beyond the word or beyond the limits: 400, the instrument untouched.
    for value, says in [(24.05, "the nearest values are 24 and 24.1"), (100.1, "maximum of 100 %"),
                        (-50.5, "minimum of -50 %"), ("open", "an int16 gate takes an integer")]:
        status, answer = gateway.write("valve", value)
        assert status == 400 and says in answer["error"], (value, answer)
    assert int(str(sim.values("01")["SW"]), 0) == 0xFFF1

    # The history keeps the engineering value and the instrument's count.
    samples = wait_for("valve's sample of -1.5", lambda: [
        s for s in gateway.get_json("/api/v1/gates/valve/history")["samples"] if s["value"] == -1.5], 10)
    assert samples[-1]["raw"] == 0xFFF1


@pytest.mark.zylsim(trace=True)
def test_a_write_beyond_the_limits_never_reaches_the_line(plant):
    sim, start = plant
    trace = sim.trace_file
    gateway = start(gates=METADATA_GATES)
    wait_for("every gate read", lambda: all_good(gateway), 20)
    status, answer = gateway.write("sp", 650)
    assert status == 400, answer
    assert answer["error"] == "value 650 does not fit gate 'sp': it is above the gate's maximum of 600 °C"
    status, answer = gateway.write("sp", 600)
    assert status == 200, answer
    wait_for("the write of 600 traced", lambda: "SL600" in open(trace, errors="replace").read(), 10)
    assert "SL650" not in open(trace, errors="replace").read()
    assert sim.values("01")["SL"] == 600


def test_check_reports_contradictions_of_metadata_with_their_position(tmp_path):
    path = str(tmp_path / "zylgate.toml")
    gates = """
[[line.gate]]
name = "sp"
address = "01 SLF"
min = 10
max = 5

[[line.gate]]
name = "label"
address = "01 IDS"
scale = 2
"""
    with open(path, "w") as f:
        f.write(config_text(str(tmp_path / "bad.db"), "/tmp/zgnone", gates))
    done = subprocess.run([ZYLGATE, "--check", "--config", path], capture_output=True, text=True, timeout=30)
    assert done.returncode == 2, done.stderr
    for message in [r"17:7: gate: min is above max",
                    r"17:7: gate: min and max limit writes, and gate 'sp' is not writable",
                    # The type of label is the driver's inference from its address.
                    r"23:9: gate: 'label' \(string\): scale, offset, min, max, decimals and signed apply to number"]:
        assert re.search(re.escape(path) + ":" + message, done.stderr), (message, done.stderr)
