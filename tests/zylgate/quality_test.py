"""What zylgate tells the operator of its values: stale when their line is
gone, a plain reason beside the driver's words, a write's outcome apart from
the gate's read; and --check telling every error of a configuration at once.
The real service against zylsim, as in service_test.py.

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import os
import re
import subprocess

from gateway_rig import GATES, ZYLGATE, all_good, config_text, wait_for

# The host API's plain words for a write the instrument declines with NAK.
DECLINED = "the instrument declined the write, NAK to 4 tries: read-only, out of range or a value it cannot take"


def test_a_lost_line_turns_its_gates_stale_and_a_restarted_simulator_makes_them_good(plant):
    sim, start = plant
    gateway = start()
    before = wait_for("every gate read", lambda: all_good(gateway), 20)
    # Three intervals and one transaction of four tries of 100 ms with pauses of 200 ms between.
    assert before["pv"]["stale_after_s"] == 1.3
    assert gateway.metric("zylgate_gates", line="l1", quality="stale") == 0

    sim.kill()
    gates = wait_for("every gate stale",
                     lambda: (lambda g: g if all(x["quality"] == "stale" for x in g.values()) else None)(
                         gateway.gates()), 30)
    # The value kept, with the time it was read.
    assert gates["label"]["value"] == "Furnace 1"
    assert gates["alarms"]["value"] == [100, 200, 300]
    assert gates["sp"]["last_good"] is not None
    assert gateway.get_json("/api/v1/gates/sp")["quality"] == "stale"
    assert gateway.metric("zylgate_gates", line="l1", quality="stale") == 7
    assert gateway.metric("zylgate_gates", line="l1", quality="good") == 0

    sim.start()
    wait_for("every gate good again", lambda: all_good(gateway) and all(
        g["quality"] == "good" for g in gateway.gates().values()), 90)
    assert gateway.metric("zylgate_gates", line="l1", quality="good") == 7


def test_a_refused_write_has_its_plain_reason_and_leaves_the_gates_read_good(plant):
    sim, start = plant
    gateway = start()
    wait_for("every gate read", lambda: all_good(gateway), 20)
    status, answer = gateway.write("sp", 5000)  # beyond the instrument's range
    assert status == 502, answer
    assert answer["reason"] == DECLINED
    assert any("i.s.o. ACK" in message for message in answer["messages"])
    assert sim.values("01")["SL"] == 150.0

    sp = gateway.get_json("/api/v1/gates/sp")
    assert (sp["quality"], sp["result"], sp["reason"], sp["message"]) == ("good", 0, "", "")
    assert sp["value"] == 150.0
    write = sp["last_write"]
    assert (write["result"], write["quality"], write["reason"]) == (1, "bad", DECLINED)
    assert "i.s.o. ACK" in write["message"] and write["time"]

    status, answer = gateway.write("sp", 450)
    assert status == 200 and answer["reason"] == "", answer
    assert gateway.get_json("/api/v1/gates/sp")["last_write"]["result"] == 0


def test_check_reports_every_error_at_once(tmp_path):
    gates = (GATES.replace("interval_ms = 100", "interval = 100")  # an unknown key
             .replace('address = "01 IDS"', 'address = "01 IDS"\ntype = "float"'))  # an address the driver refuses
    path = os.path.join(str(tmp_path), "bad.toml")
    with open(path, "w") as f:
        f.write(config_text(os.path.join(str(tmp_path), "bad.db"), "/tmp/zgnone", gates,
                            '[mqtt]\nbroker = "mqtt://127.0.0.1"', line_extra='settings = "9600-9X1"'))
    done = subprocess.run([ZYLGATE, "--check", "--config", path], capture_output=True, text=True, timeout=30)
    assert done.returncode == 2, done.stderr
    for message in [r"gate: unknown key 'interval'",
                    r"gate: name 'status' is taken with \[mqtt\]",
                    r"line 'l1': ",
                    r"gate 'label': the driver refuses address '01 IDS'"]:
        assert re.search(re.escape(path) + r":\d+:\d+: " + message, done.stderr), (message, done.stderr)
    assert done.stdout == ""


SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# A commented setting or table of the installed example, "# key = value" or
# "#   [[line.gate]]", as opposed to a comment in words.
COMMENTED_SETTING = re.compile(r"^(\s*)# ?(\s*(\[|[a-z_]+\s*=))", re.MULTILINE)


def check(path):
    return subprocess.run([ZYLGATE, "--check", "--config", path], capture_output=True, text=True, timeout=30)


def test_the_installed_example_checks_as_it_stands_and_with_every_setting_uncommented(tmp_path):
    example = os.path.join(SOURCE, "tools", "zylgate", "zylgate.toml")
    # As it stands: nothing to poll, and that alone is said.
    done = check(example)
    assert done.returncode == 2
    assert len(done.stderr.splitlines()) == 1 and "no [[line]]" in done.stderr, done.stderr

    with open(example) as f:
        uncommented = COMMENTED_SETTING.sub(r"\1\2", f.read())
    for table in ("[gateway]", "[mqtt]", "[sparkplug]", "[modbus]", "[[line]]", "[[line.gate]]"):
        assert re.search(r"^\s*" + re.escape(table) + r"\s*$", uncommented, re.MULTILINE), table
    path = tmp_path / "zylgate.toml"
    path.write_text(uncommented)
    # The TLS files it names, beside it as relative paths are taken.
    for name in ("ca.pem", "client.pem", "client.key"):
        (tmp_path / name).write_text("")
    done = check(str(path))
    assert done.returncode == 0, uncommented + done.stderr
    assert done.stdout == f"{path}: ok, 1 lines, 5 gates\n"


def documented_examples():
    """The configurations zylgate.toml(5) and docs/zylgate/configuration.md show."""
    with open(os.path.join(SOURCE, "man", "zylgate.toml.5")) as f:
        page = f.read()
    block = page.split(".SH EXAMPLE", 1)[1].split(".nf\n", 1)[1].split("\n.fi", 1)[0]
    yield "zylgate.toml(5)", block.replace("\\(de", "°")
    with open(os.path.join(SOURCE, "docs", "zylgate", "configuration.md")) as f:
        blocks = re.findall(r"((?:^(?:    .*)?\n)+)", f.read(), re.MULTILINE)
    for block in blocks:
        if "[[line]]" in block:
            yield "configuration.md", "\n".join(line[4:] for line in block.splitlines())


def test_the_reference_pages_examples_check(tmp_path):
    examples = list(documented_examples())
    assert len(examples) == 2
    for where, text in examples:
        path = tmp_path / "example.toml"
        path.write_text(text)
        done = check(str(path))
        assert done.returncode == 0, where + ":\n" + text + done.stderr
