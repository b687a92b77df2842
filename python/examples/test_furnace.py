"""An acceptance run of a furnace controller's configuration, here against
zylsim standing in for the instrument:

    pytest-3 -p zyltorm.testing test_furnace.py

On the rig, the same checks run against the real controller through
zyltorm.open_line("ttyUSB0").
"""
import pytest

import zyltorm

FURNACE = {"instruments": [{"group": "0", "unit": "1", "parameters": [
    {"mnemonic": "SL", "form": "float", "decimals": 1, "value": 20.0, "min": 0, "max": 1200},
    {"mnemonic": "PV", "form": "float", "decimals": 1, "value": 20.0, "writable": False},
    {"mnemonic": "SW", "form": "hex4", "value": "0x0001"},
    {"mnemonic": "ID", "form": "string", "value": "Furnace 1"},
]}]}


@pytest.mark.zylsim(FURNACE)
def test_the_set_point_is_taken(zylsim):
    with zyltorm.open_line(zylsim, timeout_ms=500) as line:
        assert line.read("01 IDS") == "Furnace 1"
        line.write("01 SLF", 850.0)
        assert line.read("01 SLF") == 850.0
    assert zylsim.value("01", "SL") == 850.0


@pytest.mark.zylsim(FURNACE)
def test_a_set_point_beyond_the_limit_is_refused(zylsim):
    with zyltorm.open_line(zylsim, timeout_ms=500) as line:
        with pytest.raises(zyltorm.RefusedError):
            line.write("01 SLF", 1500.0)
    assert zylsim.value("01", "SL") == 20.0


@pytest.mark.zylsim(FURNACE)
def test_the_alarm_enable_bit(zylsim):
    with zyltorm.open_line(zylsim, timeout_ms=500) as line:
        line.write("01 SWX3", True)
        assert line.read("01 SWX3") is True
        assert line.read("01 SWX") == 0x0009


@pytest.mark.zylsim(FURNACE, faults={"bcc": 0.2}, seed=11)
def test_reads_come_through_a_noisy_line(zylsim):
    with zyltorm.open_line(zylsim, timeout_ms=100) as line:
        for _ in range(20):
            assert line.read("01 IDS") == "Furnace 1"
    assert zylsim.counters()["faults"]["bcc"] > 0
