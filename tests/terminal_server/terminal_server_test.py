"""Ports on a terminal server: Debian's ser2net, started here on loopback
with a configuration of the test's own, serves zylsim's pseudo-terminal, and
zylpoll, zylgate and the Python package name it tcp://HOST:PORT or
rfc2217://HOST:PORT.

Run by ctest with ZYLGATE, ZYLSIM and ZYLPOLL naming the programs, the
package on PYTHONPATH and ZYLTORM_DRIVER naming the driver."""

import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import termios
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "zylgate"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))
import peers  # noqa: E402 (conftest.py puts tests/support on the path)
from gateway_rig import GATES, PLANT, ZYLSIM, Gateway, config_text, wait_for  # noqa: E402
from zyltorm.simulator import Zylsim  # noqa: E402

peers.require("ser2net")

ZYLPOLL = os.environ.get("ZYLPOLL", "build/bin/zylpoll")
SER2NET = shutil.which("ser2net", path="/usr/sbin:/usr/bin")
python_package = pytest.mark.skipif("ZYLTORM_DRIVER" not in os.environ,
                                    reason="the Python package is not tested with a sanitized driver")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class TerminalServer:
    """ser2net with a raw accepter and a telnet one with the COM port control
    option, both on the simulator's pseudo-terminal, at 9600 8N1 unless told."""

    def __init__(self, folder, device):
        self.raw_port, self.telnet_port = free_port(), free_port()
        self.config = os.path.join(folder, "ser2net.yaml")
        with open(self.config, "w") as f:
            f.write("connection: &raw\n  accepter: tcp,127.0.0.1,%d\n  connector: serialdev,%s,9600n81,local\n"
                    "connection: &telnet\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,9600n81,local\n" % (self.raw_port, device, self.telnet_port, device))
        self.process = None

    def start(self):
        self.process = subprocess.Popen([SER2NET, "-n", "-d", "-c", self.config, "-P", ""],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("ser2net to listen", lambda: self.listening(), 10)
        return self

    def listening(self):
        """Told by the kernel's table rather than by connecting: a connection
        makes ser2net open the device, and one opened in its closing is
        refused."""
        with open("/proc/net/tcp") as table:
            listening = {int(row.split()[1].split(":")[1], 16) for row in list(table)[1:] if row.split()[3] == "0A"}
        return {self.raw_port, self.telnet_port} <= listening

    def kill(self):
        self.process.kill()
        self.process.wait()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)

    def name(self, protocol, host="127.0.0.1"):
        return "%s://%s:%d" % (protocol, host, self.raw_port if protocol == "tcp" else self.telnet_port)


class ClosingServer:
    """A raw port in front of ser2net's, on one connection to it that lasts,
    which closes a client's connection as a server that closes gracefully
    does: it sends the end of its stream and waits for the client to close
    its side. The client's bytes still go in meanwhile, with no reset to tell
    it: only its reading the end shows the loss."""

    def __init__(self, upstream_port):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.upstream = socket.create_connection(("127.0.0.1", upstream_port), timeout=10)
        self.accepted = 0
        self._cut_read, self._cut_write = socket.socketpair()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def name(self):
        return "tcp://127.0.0.1:%d" % self.port

    def cut(self):
        self._cut_write.send(b"x")

    def close(self):
        self.listener.close()
        self.upstream.close()
        self._cut_write.close()

    def _serve(self):
        try:
            while True:
                client, _ = self.listener.accept()
                self.accepted += 1
                with client:
                    self._carry(client)
        except OSError:
            pass  # closed at the end of the test

    def _carry(self, client):
        self.upstream.setblocking(False)
        try:
            while self.upstream.recv(4096):
                pass  # replies meant for the connection before
        except BlockingIOError:
            pass
        self.upstream.settimeout(10)
        while True:
            ready, _, _ = select.select([client, self.upstream, self._cut_read], [], [])
            if self._cut_read in ready:
                self._cut_read.recv(16)
                client.shutdown(socket.SHUT_WR)
                while select.select([client], [], [], 30)[0] and client.recv(4096):
                    pass  # taken and dropped until the client closes
                return
            if client in ready:
                data = client.recv(4096)
                if not data:
                    return
                self.upstream.sendall(data)
            if self.upstream in ready:
                data = self.upstream.recv(4096)
                if not data:
                    return
                client.sendall(data)


@pytest.fixture
def served(tmp_path):
    with Zylsim(PLANT, program=ZYLSIM) as sim:
        server = TerminalServer(str(tmp_path), sim.device).start()
        yield sim, server
        server.stop()


def zylpoll(*arguments, timeout=60):
    return subprocess.run([ZYLPOLL, *arguments], capture_output=True, text=True, timeout=timeout)


# By name too: "localhost" may give ::1 first, where nothing listens, and
# 127.0.0.1 after it.
@pytest.mark.parametrize("protocol, host", [("tcp", "127.0.0.1"), ("rfc2217", "localhost")])
def test_zylpoll_reads_and_writes_through_the_server(served, protocol, host):
    sim, server = served
    port = server.name(protocol, host)
    written = zylpoll("--port", port, "--count", "1", "--write", "0x00A5", "01 SWX")
    assert written.returncode == 0, written.stderr
    assert sim.values("01")["SW"] == 0x00A5
    read = zylpoll("--port", port, "--count", "3", "--quiet", "01 SWX", "01 IDS")
    assert read.returncode == 0, read.stderr
    assert read.stdout.splitlines() == ["165", "Furnace 1"] * 3


@pytest.mark.parametrize("name, message", [
    ("tcp://127.0.0.1:%d", "cannot connect to 127.0.0.1:%d: Connection refused"),
    ("rfc2217://[::1]:%d", "cannot connect to [::1]:%d"),
    ("tcp://127.0.0.1", "no TCP port"),
    ("tcp://[::1:2000", "no closing ']'"),
    ("rfc2217://::1:2000", "an IPv6 address goes in brackets"),
    ("tcp://host:70000", "from 1 to 65535"),
])
def test_zylpoll_names_what_is_wrong_with_a_remote_port(name, message):
    closed = free_port()
    if "%d" in name:
        name, message = name % closed, message % closed
    result = zylpoll("--port", name, "--count", "1", "01 PVF", timeout=30)
    assert result.returncode != 0
    assert message in result.stderr, result.stderr


def pty_settings(device):
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def test_rfc2217_gives_the_line_settings_to_the_server(served):
    """The server sets its device from ours for as long as we are connected.
    A Linux pseudo-terminal keeps the speed, the stop bits and the parity
    sense; it drops the word size and parity enable (always 8 bits, no
    parity), so those are what can be seen here."""
    sim, server = served
    device = sim.device
    poll = subprocess.Popen([ZYLPOLL, "--port", server.name("rfc2217"), "--line", "19200-7O2", "--interval", "100",
                             "--count", "600", "--quiet", "01 PVF"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        settings = wait_for("the server to set the line", lambda: (
            lambda now: now if now[4] == termios.B19200 else None)(pty_settings(device)), 20)
        assert settings[2] & termios.CSTOPB and settings[2] & termios.PARODD
    finally:
        poll.send_signal(signal.SIGINT)
        poll.wait(timeout=30)
    def start_raw():
        return subprocess.Popen([ZYLPOLL, "--port", server.name("tcp"), "--line", "19200-7O2", "--interval", "100",
                                 "--count", "600", "--quiet", "01 PVF"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    raw = [start_raw()]

    def raw_read():
        # On a loaded machine the server may still hold the device for the
        # connection just closed and refuse this one: then zylpoll ends, and
        # is started again.
        if raw[0].poll() is not None:
            raw[0] = start_raw()
            return None
        return raw[0].stdout.readline().strip()

    try:
        wait_for("a raw read", raw_read, 20)
        settings = pty_settings(device)
        assert settings[4] == termios.B9600 and not settings[2] & termios.CSTOPB  # the server's own
    finally:
        raw[0].send_signal(signal.SIGINT)
        raw[0].wait(timeout=30)


@python_package
@pytest.mark.parametrize("line, speed, odd", [("19200-7O1", termios.B19200, True), ("4800-7E1", termios.B4800, False)])
def test_python_relay_gives_the_line_settings_to_the_server(served, line, speed, odd):
    """The speed (sent in network byte order) and the parity sense that
    ser2net sets on its device, as for zylpoll above, while the Python
    package's line is open."""
    import zyltorm
    sim, server = served
    seen = []

    def as_wanted():
        seen[:] = [pty_settings(sim.device)]
        return seen[0][4] == speed and bool(seen[0][2] & termios.PARODD) == odd

    with zyltorm.open_line(server.name("rfc2217"), line=line, timeout_ms=200):
        try:
            wait_for("the server to set the line", as_wanted, 20)
        except AssertionError:
            raise AssertionError("the device's speed code 0o%o, PARODD %s; wanted 0o%o, PARODD %s" % (
                seen[0][4], bool(seen[0][2] & termios.PARODD), speed, odd)) from None


def line_up(gateway, name):
    return line_of(gateway, name)["up"]


def line_error(gateway, name):
    return line_of(gateway, name)["last_error"]


def line_of(gateway, name):
    return {line["name"]: line for line in gateway.get_json("/api/v1/gates")["lines"]}[name]


def test_zylgate_polls_writes_and_comes_back_after_the_server_restarts(served, tmp_path):
    sim, server = served
    config = config_text(os.path.join(str(tmp_path), "history.db"), server.name("rfc2217"), GATES)
    gateway = Gateway(str(tmp_path), config).start()
    try:
        wait_for("every gate read", lambda: all(g["result"] == 0 for g in gateway.gates().values()), 30)
        status, answer = gateway.write("sp", 321.5)
        assert status == 200, answer
        assert sim.values("01")["SL"] == 321.5

        server.kill()
        wait_for("the line down", lambda: not line_up(gateway, "l1"), 60)
        gateway.wait_event(r"line l1: port rfc2217://127\.0\.0\.1:\d+ lost: .*127\.0\.0\.1")
        # What zylpoll and the Python package say of a server that is down.
        refused = "cannot connect to 127.0.0.1:%d: Connection refused" % server.telnet_port
        wait_for("the server named as down", lambda: line_error(gateway, "l1") == refused, 30)
        assert not gateway.find_event("longer than")
        restarted = time.monotonic()
        server.start()
        wait_for("the line up", lambda: line_up(gateway, "l1"), 20)
        assert time.monotonic() - restarted < 5 * float(os.environ.get("ZYLGATE_TEST_SLOWNESS", "1"))
        gateway.wait_event(r"line l1: port rfc2217://\S+ open again")
        before = sim.counters()
        wait_for("reads after the return", lambda: gateway.gates()["pv"]["result"] == 0 and
                 sim.counters() != before, 20)
    finally:
        gateway.close()


def test_zylgate_reads_a_raw_port_and_connects_anew_when_the_server_closes(served, tmp_path):
    sim, server = served
    closing = ClosingServer(server.raw_port)
    config = config_text(os.path.join(str(tmp_path), "history.db"), closing.name(), GATES)
    gateway = Gateway(str(tmp_path), config).start()
    try:
        gates = wait_for("every gate read", lambda: (lambda g: g if all(x["result"] == 0 for x in g.values())
                                                     else None)(gateway.gates()), 30)
        assert gates["label"]["value"] == "Furnace 1" and gates["alarms"]["value"] == [100, 200, 300]
        status, answer = gateway.write("alarms", [1, 2, 255])
        assert status == 200, answer
        assert sim.values("01")["AL"] == [1, 2, 255]

        closing.cut()
        wait_for("a new connection", lambda: closing.accepted == 2, 20)
        # Refused unsent (503) while the station, silent during the cut, is
        # not yet probed again.
        wait_for("a write over it", lambda: gateway.write("alarms", [7, 8, 9])[0] == 200, 20)
        assert sim.values("01")["AL"] == [7, 8, 9]
    finally:
        gateway.close()
        closing.close()


@python_package
@pytest.mark.parametrize("protocol", ["tcp", "rfc2217"])
def test_python_line_reads_writes_and_reopens_after_the_server_restarts(served, protocol):
    import zyltorm
    sim, server = served
    with zyltorm.open_line(server.name(protocol), timeout_ms=200) as line:
        line.write("01 SLF", 42.5)
        assert sim.values("01")["SL"] == 42.5
        assert line.read("01 IDS") == "Furnace 1"
        server.kill()
        with pytest.raises(zyltorm.LinkError):
            line.read("01 IDS")
        with pytest.raises(zyltorm.LinkError, match="127.0.0.1"):
            line.reopen()
        server.start()
        wait_for("the line back", lambda: reopened(line), 10)
        assert line.read("01 SLF") == 42.5


def reopened(line):
    import zyltorm
    try:
        line.reopen()
        return True
    except zyltorm.LinkError:
        return False


@python_package
@pytest.mark.parametrize("name, message", [
    ("tcp://127.0.0.1:%d", "cannot connect to 127.0.0.1:%d"),
    ("rfc2217://127.0.0.1:0", "rfc2217://HOST:PORT"),
    ("tcp://::1:2000", "tcp://HOST:PORT"),
])
def test_python_names_what_is_wrong_with_a_remote_port(name, message):
    import zyltorm
    closed = free_port()
    if "%d" in name:
        name, message = name % closed, message % closed
    with pytest.raises((zyltorm.RefusedError, ValueError), match=message):
        zyltorm.open_line(name)
