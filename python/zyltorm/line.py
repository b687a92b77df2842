"""A serial line driven through the driver: one DeviceContext, as a host
keeps one per line."""
import ctypes
import os
import threading
import weakref
from dataclasses import replace
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _abi, _relay
from ._library import Driver, PathText, load_driver
from .errors import LogMessage, error_for
from .gates import Gate, TypeName, Value, make_gate
from .linesettings import line_text, parse_line

DEFAULT_LINE = "9600-7E1"
DEFAULT_TIMEOUT_MS = 1000  # the driver's own default for a time-out not set
_TIMEOUT_STEP_MS = 10  # the driver counts time-outs in units of 10 ms
_LONGEST_TIMEOUT_MS = (0x7FFFFFFF // _TIMEOUT_STEP_MS) * _TIMEOUT_STEP_MS
_DEVICE_FOLDER = "/dev/"


class _Operation(NamedTuple):
    code: int
    name: str  # as the driver's messages and the exceptions name it


_COLD_START = _Operation(_abi.OP_COLD_START, "ColdStart")
_WARM_START = _Operation(_abi.OP_WARM_START, "WarmStart")
_CLOSE_COM = _Operation(_abi.OP_CLOSE_COM, "CloseCom")
_REOPEN_COM = _Operation(_abi.OP_REOPEN_COM, "ReOpenCom")
# By whether the gate is a block.
_PARSE = {False: _Operation(_abi.OP_SINGLE_ADDRESS_PARSER, "SingleAddressParser"),
          True: _Operation(_abi.OP_BLOCK_ADDRESS_PARSER, "BlockAddressParser")}
_READ = {False: _Operation(_abi.OP_SINGLE_READ, "SingleRead"), True: _Operation(_abi.OP_BLOCK_READ, "BlockRead")}
_WRITE = {False: _Operation(_abi.OP_SINGLE_WRITE, "SingleWrite"),
          True: _Operation(_abi.OP_BLOCK_WRITE, "BlockWrite")}


def port_name(port: PathText) -> str:
    """The name the driver is given for a port; ValueError or TypeError for
    one it cannot take."""
    name = os.fspath(port)
    if not isinstance(name, str):
        raise TypeError("a port is named by a text, not %r" % (port,))
    # The driver takes a name without '/' as a device under /dev, and its
    # field holds 11 characters: /dev/pts/12 fits, /dev/pts/123 as pts/123.
    if len(name) >= _abi.PORT_NAME_SIZE and name.startswith(_DEVICE_FOLDER):
        name = name[len(_DEVICE_FOLDER):]
    if not name or len(name) >= _abi.PORT_NAME_SIZE or any(not " " < c <= "~" for c in name):
        raise ValueError("port %r: the driver takes a name of 1 to %d printable characters without blanks, "
                         "a device under /dev (ttyUSB0, pts/3) or a short path (/tmp/zyl0)"
                         % (name, _abi.PORT_NAME_SIZE - 1))
    return name


def _read_timeout(timeout_ms: int) -> int:
    if isinstance(timeout_ms, bool) or not isinstance(timeout_ms, int) \
            or not _TIMEOUT_STEP_MS <= timeout_ms <= _LONGEST_TIMEOUT_MS or timeout_ms % _TIMEOUT_STEP_MS:
        raise ValueError("timeout_ms %r: the driver counts time-outs in steps of 10 ms; give a multiple of "
                         "10 from 10 to %d" % (timeout_ms, _LONGEST_TIMEOUT_MS))
    return timeout_ms // _TIMEOUT_STEP_MS


def _close_port(driver: Driver, context: _abi.Cells, port: str,
                relay: Optional[_relay.Relay] = None) -> Tuple[int, List[LogMessage]]:
    # CloseCom, never EndZyl: the driver's ended flag is library-wide and
    # would make every other line of the process return 0 without effect.
    try:
        return driver.call(_CLOSE_COM.code, context, None, port)
    finally:
        if relay:
            relay.stop()


def _unreachable(result: int, operation: "_Operation", why: str, port: str,
                 before: Sequence[LogMessage] = ()) -> Exception:
    return error_for(result, operation.name, [*before, LogMessage(8, why)], port=port)


class Line:
    """A serial line with its instruments, driven through the driver.

    Open one with :func:`open_line`. Reads and writes block for the whole
    exchange, retries included (at most four tries of the read time-out and
    three pauses of 200 ms); Ctrl-C takes effect once the exchange has ended.
    A Line may be used from several threads: its operations take turns;
    separate lines run at the same time.
    """

    def __init__(self, port: PathText, *, line: str = DEFAULT_LINE, timeout_ms: int = DEFAULT_TIMEOUT_MS,
                 driver: Optional[Union[Driver, PathText]] = None) -> None:
        remote = _relay.parse_remote(os.fspath(port)) if isinstance(os.fspath(port), str) else None
        self.port = os.fspath(port) if remote else port_name(port)
        line_settings = parse_line(line)
        self.settings = line_text(line_settings)
        self.timeout_ms = timeout_ms
        ticks = _read_timeout(timeout_ms)
        self.driver = driver if isinstance(driver, Driver) else load_driver(driver)
        self._context = ctypes.create_string_buffer(self.driver.info.context_size)
        self._lock = threading.Lock()
        self._gates: Dict[Gate, Gate] = {}  # as asked -> as parsed
        # A port on a terminal server: the driver opens the relay's terminal.
        self._relay = _relay.Relay(remote, line_settings) if remote else None
        self._terminal = self.port
        if self._relay:
            self._terminal, why = self._relay.terminal()
            if not self._terminal:
                self._relay.stop()
                raise _unreachable(1, _COLD_START, why, self.port)
        settings = _abi.PortSettings(portName=self._terminal.encode("ascii"), portEnabled=1,
                                     readTimeout=ticks, line=line_settings)
        try:
            self._call(_COLD_START, ctypes.addressof(settings))
        except Exception:
            if self._relay:
                self._relay.stop()
            raise
        self._closer = weakref.finalize(self, _close_port, self.driver, self._context, self.port, self._relay)

    def __enter__(self) -> "Line":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed" if self.closed else "idle"
        return "<zyltorm.Line %s %s, %d ms, %s>" % (self.port, self.settings, self.timeout_ms, state)

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return not self._closer.alive

    @property
    def is_open(self) -> bool:
        """Whether the driver holds the port open (not after a failed reopen,
        and never for the no-communication names NULLDEV and NUL)."""
        return bool(_abi.DeviceContext.from_buffer(self._context).portHandle != 0)

    def gate(self, address: str, *, type: Optional[TypeName] = None, block: Optional[int] = None) -> Gate:
        """The gate of an address, parsed by the driver once and kept.

        The type is inferred from the address (see :mod:`zyltorm.gates`)
        unless given as a :class:`GateType` or its name. With ``block`` the
        address is the first member of a composite block of that many values.
        Raises ValueError for an address that cannot name a gate, and
        :class:`RefusedError` when the driver's parser refuses it (a bit
        number above 31, a type the format letter does not take, a block
        size that is not the composite size...).
        """
        wanted = make_gate(address, type, block)
        gate = self._gates.get(wanted)
        if gate is None:
            # The record keeps the address text alive while the driver reads it.
            record = _abi.ParseRecord(addressString=wanted.address.encode("ascii"),
                                      memType=wanted.type.mem_type, blockSize=wanted.block)
            self._call(_PARSE[wanted.is_block], ctypes.addressof(record), wanted.address)
            gate = replace(wanted, words=_abi.GateAddress.from_buffer_copy(record.gateAddress))
            self._gates[wanted] = gate
        return gate

    def read(self, address: str, *, type: Optional[TypeName] = None,
             block: Optional[int] = None) -> Union[Value, List[Value]]:
        """Reads a gate: a float, an int (a 16-bit value unsigned, as on the
        wire), a bool for a bit gate, a str; a list for a block.

        Raises :class:`RefusedError` (result 1) or :class:`LinkError`
        (result 2) with the driver's messages.
        """
        gate = self.gate(address, type=type, block=block)
        cells = gate.new_cells()
        record = gate.record(cells)
        self._call(_READ[gate.is_block], ctypes.addressof(record), gate.address)
        return gate.values_of(cells)

    def write(self, address: str, value: Union[Value, Sequence[Value]], *, type: Optional[TypeName] = None,
              block: Optional[int] = None) -> None:
        """Writes a gate: a number, 0/1 or a bool for a bit gate (written by
        reading the instrument's word, changing the bit and writing the word
        back), a text of up to 80 printable ASCII characters; a sequence of
        ``block`` numbers for a block.

        A value that does not fit the gate raises ValueError (TypeError for
        one of the wrong kind) before anything is sent. Raises
        :class:`RefusedError` (result 1: e.g. the instrument answered NAK, or
        the driver cannot put the value into the field's width) or
        :class:`LinkError` (result 2).
        """
        gate = self.gate(address, type=type, block=block)
        cells = gate.new_cells()
        gate.store(cells, value)
        record = gate.record(cells)
        self._call(_WRITE[gate.is_block], ctypes.addressof(record), gate.address)

    def flush(self) -> None:
        """Discards what waits in the port's input (WarmStart)."""
        self._call(_WARM_START, None)

    def reopen(self) -> None:
        """Closes the port and opens it again with the same settings, e.g.
        after a USB adapter was pulled and plugged in again. Raises
        :class:`LinkError` when it does not open; the line stays usable for
        another try."""
        with self._lock:
            _, closing = self._run(_CLOSE_COM.code, None)
            if self._relay:
                # The connection may have been lost and made anew, with a new terminal.
                terminal, why = self._relay.terminal()
                if not terminal:
                    raise _unreachable(2, _REOPEN_COM, why, self.port, closing)
                if terminal != self._terminal:
                    self._terminal = terminal
                    change = _abi.PortChange(portName=terminal.encode("ascii"))  # the rest kept
                    result, messages = self._run(_abi.OP_CHANGE_ZYL_PARAMS, ctypes.addressof(change))
                    if result != 0:
                        raise error_for(result, "ChangeZylParams", closing + messages, port=self.port)
                    return
            result, messages = self._run(_REOPEN_COM.code, None)
        if result != 0:
            raise error_for(result, _REOPEN_COM.name, closing + messages, port=self.port)

    def close(self) -> None:
        """Closes the port (CloseCom). Further operations raise ValueError;
        closing again does nothing."""
        with self._lock:
            closed: Optional[Tuple[int, List[LogMessage]]] = self._closer()
            if closed is not None:
                result, messages = closed
                if result != 0:
                    raise error_for(result, _CLOSE_COM.name, messages, port=self.port)

    def _run(self, operation: int, parameter: Optional[int]) -> Tuple[int, List[LogMessage]]:
        # With the lock held: one operation at a time on the DeviceContext.
        if hasattr(self, "_closer") and not self._closer.alive:
            raise ValueError("line %s is closed" % self.port)
        return self.driver.call(operation, self._context, parameter, self.port)

    def _call(self, operation: "_Operation", parameter: Optional[int], address: Optional[str] = None) -> None:
        with self._lock:
            result, messages = self._run(operation.code, parameter)
        if result != 0:
            raise error_for(result, operation.name, messages, address, self.port)


def open_line(port: PathText, *, line: str = DEFAULT_LINE, timeout_ms: int = DEFAULT_TIMEOUT_MS,
              driver: Optional[Union[Driver, PathText]] = None) -> Line:
    """Starts the driver on a serial port (ColdStart) and gives the line.

    ``port``: a device under /dev (``ttyUSB0``, ``pts/3``), a path of at most
    11 characters, or a longer path under /dev; ``NULLDEV`` or ``NUL`` for a
    line without communication; ``tcp://HOST:PORT`` or ``rfc2217://HOST:PORT``
    for a port on a terminal server, relayed through a pseudo-terminal the
    driver opens (:meth:`Line.reopen` takes the connection made anew after a
    loss). ``line``: the line settings, e.g.
    ``9600-7E1``. ``timeout_ms``: the read time-out, a multiple of 10.
    ``driver``: a loaded :class:`Driver`, or where to find the library (see
    :func:`find_driver`). Use the line in a ``with`` block, or close it.

    Raises ValueError for settings the driver cannot take, and
    :class:`RefusedError` when the port does not open.
    """
    return Line(port, line=line, timeout_ms=timeout_ms, driver=driver)
