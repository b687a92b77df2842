"""zylgate's lines coming back: instruments that stop answering and go on,
a simulator killed and started again at its link, zylgate itself killed
and restarted, a port another program holds, a terminal server that is
down, and --once on a port that does not open. The real service against
zylsim on pseudo-terminals.

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import fcntl
import json
import os
import re
import select
import signal
import socket
import subprocess
import termios
import time

import pytest

from gateway_rig import GATES, SLOW, ZYLGATE, all_good, config_text, wait_for


def line_state(gateway):
    return gateway.get_json("/api/v1/gates")["lines"][0]


def good_reads(gateway):
    return gateway.metric("zylgate_transactions_total", op="read", result="0")


def reads_again_within(gateway, seconds):
    """Seconds until the line's reads succeed again, failing past the bound."""
    began = time.monotonic()
    before = good_reads(gateway)
    wait_for("reads again", lambda: good_reads(gateway) > before, seconds)
    return time.monotonic() - began


def test_a_stopped_simulator_is_read_again_soon_after_it_goes_on(plant):
    sim, start = plant
    gateway = start()
    wait_for("every gate read", lambda: all_good(gateway), 20)

    sim.pause()
    try:
        # Both stations silent, then the port reopened as a lost one would be.
        wait_for("both stations backed off",
                 lambda: all(gateway.metric("zylgate_station_backoff_seconds", station=s) > 0 for s in ("01", "02")),
                 30)
        wait_for("a reopen", lambda: gateway.metric("zylgate_line_reopens_total", line="l1") >= 1, 30)
        assert line_state(gateway)["up"], line_state(gateway)
        # Long enough for a station's probes to be further apart than the bound.
        wait_for("a long back-off", lambda: gateway.metric("zylgate_station_backoff_seconds", station="01") >= 16, 40)
    finally:
        sim.resume()
    wait_for("every gate read again", lambda: all_good(gateway), 5)
    assert line_state(gateway)["up"]


def test_a_simulator_restarted_at_its_link_is_opened_as_soon_as_it_is_there(plant):
    sim, start = plant
    gateway = start()
    wait_for("every gate read", lambda: all_good(gateway), 20)

    sim.kill()
    wait_for("the line down", lambda: not line_state(gateway)["up"], 30)
    # Two more tries fail: the next waits 4 s, longer than the bound below
    # (the device is looked at twice a second).
    tries = gateway.metric("zylgate_line_reopens_total", line="l1")
    wait_for("two more tries", lambda: gateway.metric("zylgate_line_reopens_total", line="l1") >= tries + 2, 30)

    sim.start()
    wait_for("the line up again", lambda: line_state(gateway)["up"], 3)
    wait_for("every gate read", lambda: all_good(gateway), 30)


def test_a_simulator_power_cycled_under_a_line_that_is_up_is_read_again(plant):
    sim, start = plant
    gateway = start()
    wait_for("every gate read", lambda: all_good(gateway), 20)
    sim.kill()
    sim.start()
    reads_again_within(gateway, 5)
    gateway.wait_event(r"line l1: port /tmp/zg\w+ is another device now")


def test_a_restart_after_kill_9_reads_again(plant, rig):
    sim, start = plant
    first = start()
    wait_for("every gate read", lambda: all_good(first), 20)
    first.stop(signal.SIGKILL)

    again = rig.gateway(open(first.config_path).read())
    wait_for("the line up", lambda: line_state(again)["up"], 10)
    wait_for("every gate read", lambda: all_good(again), 20)
    assert again.stop() == 0


def hold_exclusively(path):
    """What a program that takes a port for itself does: the exclusive mark
    and the advisory lock."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    fcntl.ioctl(fd, termios.TIOCEXCL)
    return fd


def run_once(tmp_path, port):
    path = os.path.join(str(tmp_path), "once.toml")
    with open(path, "w") as f:
        f.write(config_text(os.path.join(str(tmp_path), "once.db"), port))
    done = subprocess.run([ZYLGATE, "--once", "--config", path], capture_output=True, text=True, timeout=60 * SLOW)
    assert done.returncode == 1, (done.returncode, done.stderr)
    gates = json.loads(done.stdout)["gates"]
    assert gates and all(g["result"] == 2 and g["value"] is None and g["quality"] for g in gates), gates
    return [message for gate in gates for message in gate["messages"]]


@pytest.mark.parametrize("held", [False, True], ids=["missing", "held"])
def test_once_on_a_port_that_does_not_open_reports_every_gate(plant, tmp_path, held):
    sim, _ = plant
    if held:
        fd = hold_exclusively(sim.link)
        try:
            messages = run_once(tmp_path, sim.link)
        finally:
            os.close(fd)
        assert any("is held exclusively by another program" in m for m in messages), messages
    else:
        messages = run_once(tmp_path, "/tmp/zgnone")
        assert messages and not any("exclusively" in m for m in messages), messages


def test_a_port_held_by_another_program_is_named_so(plant):
    sim, start = plant
    fd = hold_exclusively(sim.link)
    try:
        gateway = start()
        wait_for("the first open refused", lambda: gateway.find_event(r"line l1: port \S+ cannot be opened"), 20)
        assert "held exclusively by another program" in line_state(gateway)["last_error"]
        assert gateway.find_event(r"cannot be opened: the device \S+ is held exclusively by another program")
    finally:
        os.close(fd)
    # Released: the back-off's next try opens it.
    wait_for("the line up", lambda: line_state(gateway)["up"], 10)


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1], []


def hanging_port():
    """A loopback port whose connects hang: once its listener's backlog is
    full of connections it never accepts, the kernel drops the next SYNs."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    held = [listener]
    for _ in range(8):
        client = socket.socket()
        client.setblocking(False)
        client.connect_ex(listener.getsockname())
        held.append(client)
        if not select.select([], [client], [], 0.5)[1]:
            return listener.getsockname()[1], held
    pytest.fail("every connect to a full backlog went through")


@pytest.mark.parametrize("port_of, reason", [(closed_port, "Connection refused"),
                                             (hanging_port, r"no answer within \d+ s")], ids=["closed", "hanging"])
def test_a_terminal_server_that_is_down_is_named_so_from_the_start(rig, port_of, reason):
    port, held = port_of()
    try:
        gateway = rig.gateway(config_text(rig.database, "tcp://127.0.0.1:%d" % port, GATES))
        said = r"cannot connect to 127\.0\.0\.1:%d: %s" % (port, reason)
        gateway.wait_event(r"line l1: port tcp://\S+ cannot be opened: %s; trying again" % said, 20)
        assert re.fullmatch(said, line_state(gateway)["last_error"]), line_state(gateway)
        # The back-off's later tries say the same, in the API and so on the page.
        wait_for("a second try", lambda: gateway.metric("zylgate_line_reopens_total") >= 2, 30)
        assert re.fullmatch(said, line_state(gateway)["last_error"]), line_state(gateway)
        assert not gateway.find_event("longer than")
    finally:
        for s in held:
            s.close()
