"""Drive instruments through the ZYLTORM driver from Python.

The package loads the very driver library a SCADA host loads and calls its
one export through ctypes, as a host does::

    import zyltorm
    with zyltorm.open_line("ttyUSB0", line="9600-7E1", timeout_ms=500) as line:
        pv = line.read("01 PVF")                  # float
        line.write("01 SLF", 80.0)
        bits = line.read("01 SWX")                # int
        line.write("01 SWX4", True)               # one bit
        block = line.read("01 ALX0003", block=3)  # list

A failed operation raises :class:`RefusedError` (the driver's result 1) or
:class:`LinkError` (result 2), each with the driver's messages; a value that
does not fit its gate raises ValueError before anything is sent. The driver's
messages also go to the logger ``zyltorm.driver`` (its level 8 as DEBUG, its
notices at 32 as INFO).

:mod:`zyltorm.aio` offers the same lines to asyncio, :mod:`zyltorm.gateway`
is a client of zylgate's HTTP API, and :mod:`zyltorm.testing` is a pytest
plugin that runs the instrument simulator zylsim as a fixture.
"""
from . import _abi, aio, gateway
from ._library import Driver, DriverInfo, find_driver, load_driver
from .errors import DriverLoadError, GatewayError, LinkError, LogMessage, RefusedError, ZyltormError
from .gates import Gate, GateType, make_gate
from .line import Line, open_line
from ._version import __version__
from .linesettings import parse_line

_abi.check_layout()

__all__ = [
    "Driver", "DriverInfo", "DriverLoadError", "Gate", "GateType", "GatewayError", "Line", "LinkError", "LogMessage",
    "RefusedError", "ZyltormError", "__version__", "aio", "find_driver", "gateway", "load_driver", "make_gate",
    "open_line", "parse_line",
]
