"""The examples of python/examples run as a user runs them."""
import os
import subprocess
import sys

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "python", "examples")


def test_poll(linked_zylsim):
    simulator = linked_zylsim()  # the demo plant
    run = subprocess.run([sys.executable, os.path.join(EXAMPLES, "poll.py"), simulator.link, "01 SLF", "09 PVF",
                          "--count", "2", "--interval", "0.1", "--timeout", "100"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    rows = [row.split("\t") for row in run.stdout.splitlines()]
    assert rows[0] == ["time", "01 SLF", "09 PVF"]  # nothing answers at station 09
    assert [row[1:] for row in rows[1:]] == [["150.0", "error 2: DoRead() error receiving data, retry 4 '09 PVF'"]] * 2


def test_poll_refuses_a_port_it_cannot_name():
    run = subprocess.run([sys.executable, os.path.join(EXAMPLES, "poll.py"), "/tmp/a-path-too-long", "01 PVF"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 2
    assert run.stderr.startswith("poll.py: port '/tmp/a-path-too-long'")


def test_acceptance_example(pytester):
    result = pytester.runpytest_subprocess("-p", "zyltorm.testing", "-p", "no:cacheprovider",
                                           os.path.join(EXAMPLES, "test_furnace.py"))
    result.assert_outcomes(passed=4)


def test_poll_lines(linked_zylsim):
    simulators = [linked_zylsim() for _ in range(2)]  # the demo plant
    run = subprocess.run([sys.executable, os.path.join(EXAMPLES, "poll_lines.py"), *(s.link for s in simulators),
                          "--gate", "01 SLF", "--gate", "09 PVF", "--count", "2", "--interval", "0.1",
                          "--timeout", "100"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    rows = sorted(tuple(row.split("\t")[1:]) for row in run.stdout.splitlines())
    assert rows == sorted([(s.link, "01 SLF", "150.0") for s in simulators] * 2 + [
        (s.link, "09 PVF", "error 2: DoRead() error receiving data, retry 4 '09 PVF'") for s in simulators] * 2)
