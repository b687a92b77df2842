"""The relay of a port on a terminal server, as the host API keeps one: a
pseudo-terminal in packet mode that the driver opens, and a thread that
carries its bytes to and from the server, raw or as telnet with the COM port
control option. While connected the terminal exists; a lost connection
closes it, so that the driver's port hangs up as a device that went away,
and the relay connects again with back-off."""
import fcntl
import os
import re
import select
import socket
import struct
import termios
import threading
import tty
from typing import NamedTuple, Optional, Tuple

from . import _abi

CONNECT_TIMEOUT_S = 3.0
_FIRST_RETRY_S, _LONGEST_RETRY_S = 0.1, 5.0
_SEND_TIMEOUT_S = 10.0
_SCHEMES = (("tcp://", False), ("rfc2217://", True))
_ADDRESS = re.compile(r"\[([0-9A-Za-z.:%]+)\]:(\d{1,5})|([0-9A-Za-z._-]+):(\d{1,5})")

# Telnet commands and options; the COM port option's requests and values
# (parity and stop size indexed by the driver's codes).
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, SUPPRESS_GO_AHEAD, COM_PORT = 0, 3, 44
SET_BAUDRATE, SET_DATASIZE, SET_PARITY, SET_STOPSIZE, PURGE_DATA = 1, 2, 3, 4, 12
_PARITY = (1, 2, 3, 4, 5)
_STOP_SIZE = (1, 3, 2)


class RemotePort(NamedTuple):
    telnet: bool
    host: str
    port: int

    def __str__(self) -> str:
        return ("[%s]:%d" if ":" in self.host else "%s:%d") % (self.host, self.port)


def parse_remote(name: str) -> Optional[RemotePort]:
    """The terminal server's port a name gives; None for a local port."""
    for prefix, telnet in _SCHEMES:
        if name[:len(prefix)].lower() == prefix:
            break
    else:
        return None
    match = _ADDRESS.fullmatch(name[len(prefix):])
    number = int(match.group(2) or match.group(4)) if match else 0
    if not 1 <= number <= 65535:
        raise ValueError("port %r: name a terminal server's port as tcp://HOST:PORT or rfc2217://HOST:PORT "
                         "(an IPv6 address in brackets: tcp://[::1]:2000)" % name)
    assert match is not None
    return RemotePort(telnet, match.group(1) or match.group(3), number)


def _sub(request: int, value: bytes) -> bytes:
    return bytes([IAC, SB, COM_PORT, request]) + value.replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])


class Telnet:
    """Telnet as a client of a terminal server speaks it; bytes in, bytes out."""

    def __init__(self, line: _abi.LineSettings) -> None:
        self.line = line
        self.agreed = False
        self._sent = {(WILL, BINARY), (DO, BINARY), (WILL, COM_PORT)}
        self._state, self._verb = "data", 0

    @staticmethod
    def greeting() -> bytes:
        return bytes([IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM_PORT])

    def settings(self) -> bytes:
        line = self.line
        return (_sub(SET_BAUDRATE, struct.pack("!I", line.baudRate)) + _sub(SET_DATASIZE, bytes([line.dataBits]))
                + _sub(SET_PARITY, bytes([_PARITY[line.parity % 5]]))
                + _sub(SET_STOPSIZE, bytes([_STOP_SIZE[line.stopBits % 3]])))

    def purge(self, flags: int) -> bytes:
        which = (1 if flags & termios.TIOCPKT_FLUSHREAD else 0) | (2 if flags & termios.TIOCPKT_FLUSHWRITE else 0)
        return _sub(PURGE_DATA, bytes([which])) if self.agreed and which else b""

    def take(self, received: bytes) -> Tuple[bytes, bytes]:
        """The line's bytes in what came, and what to answer."""
        data, reply = bytearray(), bytearray()
        for byte in received:
            if self._state == "data":
                if byte == IAC:
                    self._state = "command"
                else:
                    data.append(byte)
            elif self._state == "command":
                self._state = "data"
                if byte == IAC:
                    data.append(byte)
                elif WILL <= byte <= DONT:
                    self._state, self._verb = "option", byte
                elif byte == SB:
                    self._state = "sub"  # the server's answers: nothing to act on, nothing kept
            elif self._state == "option":
                self._state = "data"
                reply += self._answer(self._verb, byte)
            elif self._state == "sub":
                self._state = "sub command" if byte == IAC else "sub"
            else:
                self._state = "sub" if byte == IAC else "data"
        return bytes(data), bytes(reply)

    def _answer(self, request: int, option: int) -> bytes:
        if request == DO:
            verb = WILL if option in (BINARY, COM_PORT) else WONT
        elif request == WILL:
            verb = DO if option in (BINARY, SUPPRESS_GO_AHEAD) else DONT
        else:
            verb = WONT if request == DONT else DONT
        reply = b""
        if (verb, option) not in self._sent:  # each answer once: no loop
            self._sent.add((verb, option))
            reply = bytes([IAC, verb, option])
        if option == COM_PORT and request in (DO, DONT):
            if request == DO and not self.agreed:
                reply += self.settings()
            self.agreed = request == DO
        return reply


def _send_all(sock: socket.socket, data: bytes) -> None:
    sock.settimeout(_SEND_TIMEOUT_S)
    try:
        sock.sendall(data)
    finally:
        sock.setblocking(False)


class Relay:
    def __init__(self, remote: RemotePort, line: _abi.LineSettings) -> None:
        self.remote = remote
        self._line = line
        self._condition = threading.Condition()
        self._terminal = ""
        self._error = ""
        self._attempts = 0
        self._wanted = self._stopping = False
        self._wake_read, self._wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self._thread = threading.Thread(target=self._run, name="zyltorm relay " + str(remote), daemon=True)
        self._thread.start()

    def terminal(self) -> Tuple[str, str]:
        """The terminal's name for the driver and "", or "" and why there is
        none: waits for the attempt under way, or has one made, up to the
        connect time-out."""
        with self._condition:
            if not self._terminal:
                before = self._attempts
                self._wanted = True
                self._wake()
                self._condition.wait_for(lambda: self._attempts > before, CONNECT_TIMEOUT_S + 2)
            return self._terminal, "" if self._terminal else self._error or str(self.remote) + ": not connected"

    def stop(self) -> None:
        with self._condition:
            self._stopping = True
        self._wake()
        self._thread.join()
        os.close(self._wake_read)
        os.close(self._wake_write)

    def _wake(self) -> None:
        try:
            os.write(self._wake_write, b"x")
        except BlockingIOError:
            pass  # a full pipe wakes the thread all the same

    def _drain(self) -> None:
        try:
            while os.read(self._wake_read, 64):
                pass
        except BlockingIOError:
            pass

    def _run(self) -> None:
        retry = _FIRST_RETRY_S
        while not self._stopping:
            with self._condition:
                self._wanted = False
            try:
                sock = socket.create_connection((self.remote.host, self.remote.port), CONNECT_TIMEOUT_S)
            except OSError as error:
                why = "cannot connect to %s: %s" % (str(self.remote), error.strerror or error)
            else:
                retry = _FIRST_RETRY_S
                with sock:
                    why = self._carry(sock)
            with self._condition:
                self._terminal, self._error = "", why
                self._attempts += 1
                self._condition.notify_all()
            self._wait_for_retry(retry)
            retry = min(retry * 2, _LONGEST_RETRY_S)

    def _wait_for_retry(self, seconds: float) -> None:
        if not self._wanted and not self._stopping:
            select.select([self._wake_read], [], [], seconds)
        self._drain()

    def _carry(self, sock: socket.socket) -> str:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        sock.setblocking(False)
        master, slave = os.openpty()
        try:
            tty.setraw(slave)
            fcntl.ioctl(master, termios.TIOCPKT, struct.pack("i", 1))
            os.set_blocking(master, False)
            telnet = Telnet(self._line) if self.remote.telnet else None
            if telnet:
                _send_all(sock, telnet.greeting())
            with self._condition:
                self._terminal = os.ttyname(slave)[len("/dev/"):]
                self._attempts += 1
                self._condition.notify_all()
            return self._pass(sock, master, telnet)
        except OSError as error:
            return "connection to %s lost: %s" % (str(self.remote), error.strerror or error)
        finally:
            os.close(master)
            os.close(slave)

    def _pass(self, sock: socket.socket, master: int, telnet: Optional[Telnet]) -> str:
        while True:
            ready, _, _ = select.select([self._wake_read, master, sock], [], [])
            if self._wake_read in ready:
                self._drain()
                if self._stopping:
                    return ""
            if master in ready:
                try:
                    packet = os.read(master, 4097)
                except BlockingIOError:
                    packet = b""
                if packet[:1] == b"\0":
                    _send_all(sock, packet[1:].replace(b"\xff", b"\xff\xff") if telnet else packet[1:])
                elif packet and telnet:
                    _send_all(sock, telnet.purge(packet[0]))
            if sock in ready:
                received = sock.recv(4096)
                # At once: a server holding back a reply's rest until we
                # acknowledge it would wait 40 ms for a delayed ACK.
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
                if not received:
                    return "connection to " + str(self.remote) + " lost: closed by the server"
                data, reply = telnet.take(received) if telnet else (received, b"")
                try:
                    os.write(master, data)
                except BlockingIOError:
                    pass  # the driver left its input unread: lost, as on an overrun line
                if reply:
                    _send_all(sock, reply)
