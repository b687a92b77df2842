"""The driver's C ABI (include/zyltorm/driver_interface.h) as ctypes records.

The records keep the header's field order and native pointer types, so they
have the header's layout on the platform this interpreter runs on. The sizes
that the header fixes are checked when the package is imported: a record that
disagrees with the library would make the driver read and write the wrong
bytes of the host's memory.
"""
import ctypes
from typing import TYPE_CHECKING, List

if TYPE_CHECKING:
    Cells = ctypes.Array[ctypes.c_char]
else:
    Cells = ctypes.Array  # not subscriptable at run time before Python 3.9

# Operation codes of ZylMain's table.
OP_COLD_START = 1
OP_WARM_START = 2
OP_SINGLE_ADDRESS_PARSER = 3
OP_BLOCK_ADDRESS_PARSER = 4
OP_SINGLE_READ = 5
OP_BLOCK_READ = 6
OP_SINGLE_WRITE = 7
OP_BLOCK_WRITE = 10
OP_END_ZYL = 11
OP_CLOSE_COM = 12
OP_REOPEN_COM = 13
OP_GET_ZYL_INFO = 14
OP_CHANGE_ZYL_PARAMS = 15

# The host's gate type codes (memType).
MEM_INT16 = 0
MEM_FLOAT = 3
MEM_INT32 = 4
MEM_DIGITAL = 6
MEM_STRING = 7

# Results seen by the host.
RESULT_OK = 0
RESULT_FAILED = 1
RESULT_COMM_ERROR = 2

PORT_NAME_SIZE = 12
STRING_CELL_SIZE = 81
STATION_COUNT = 256
BUFFER_SIZE = 2048
CONTEXT_SIZE = 4639


class LineSettings(ctypes.Structure):
    _fields_ = [("baudRate", ctypes.c_uint16), ("dataBits", ctypes.c_uint16),
                ("stopBits", ctypes.c_uint16), ("parity", ctypes.c_uint16)]


class ComSettings(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("portName", ctypes.c_char * PORT_NAME_SIZE), ("line", LineSettings),
                ("handshake", ctypes.c_uint16)]


class DeviceContext(ctypes.Structure):
    """The per-line working area; packed, as its buffers begin at odd offsets."""
    _pack_ = 1
    _fields_ = [("readTimeout", ctypes.c_int32), ("portHandle", ctypes.c_uint32),
                ("com", ComSettings), ("stationCount", ctypes.c_uint8),
                ("stations", (ctypes.c_uint8 * 2) * STATION_COUNT),
                ("txBuffer", ctypes.c_uint8 * BUFFER_SIZE),
                ("rxBuffer", ctypes.c_uint8 * BUFFER_SIZE)]


class ZylRequest(ctypes.Structure):
    _fields_ = [("context", ctypes.POINTER(DeviceContext)), ("operationCode", ctypes.c_uint32),
                ("hostWord3", ctypes.c_uint32), ("hostWord4", ctypes.c_uint32),
                ("parameter", ctypes.c_void_p)]


class PortSettings(ctypes.Structure):
    _fields_ = [("portName", ctypes.c_char * PORT_NAME_SIZE), ("portEnabled", ctypes.c_uint32),
                ("readTimeout", ctypes.c_int32), ("line", LineSettings)]


class PortChange(ctypes.Structure):
    _fields_ = [("portName", ctypes.c_char * PORT_NAME_SIZE), ("readTimeout", ctypes.c_int32),
                ("line", LineSettings)]


class DriverInfo(ctypes.Structure):
    _fields_ = [("driverCode", ctypes.c_uint32), ("makerName", ctypes.c_char_p),
                ("banner", ctypes.c_char_p), ("contextSize", ctypes.c_uint32),
                ("auxValue1", ctypes.c_uint32), ("defaultLine", LineSettings),
                ("auxValue2", ctypes.c_uint32)]


class GateAddress(ctypes.Structure):
    _fields_ = [("stationIndex", ctypes.c_uint32), ("channelFormat", ctypes.c_uint32),
                ("mnemonicComp", ctypes.c_uint32), ("bitNumber", ctypes.c_int32),
                ("fixedWord", ctypes.c_uint32)]


class ParseRecord(ctypes.Structure):
    _fields_ = [("addressString", ctypes.c_char_p), ("hostWord2", ctypes.c_uint32),
                ("memType", ctypes.c_int32), ("blockSize", ctypes.c_int32),
                ("gateAddress", GateAddress)]


class GateRecord(ctypes.Structure):
    _fields_ = [("addressString", ctypes.c_char_p), ("hostWord2", ctypes.c_uint32),
                ("gateAddress", GateAddress), ("memType", ctypes.c_int32),
                ("elementCount", ctypes.c_int32), ("hostWord10", ctypes.c_uint32),
                ("valuePtr", ctypes.c_void_p)]


ZylMainFunction = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.POINTER(ZylRequest))
# void (*)(int32_t level, const char *message, void *user)
ModrakSink = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_char_p, ctypes.c_void_p)

# What the header asserts: sizes and offsets on every target, and the host's
# 32-bit sizes of the records that hold pointers where pointers are 4 bytes.
_FIXED_LAYOUT = [
    (LineSettings, None, 8), (ComSettings, None, 22), (DeviceContext, None, CONTEXT_SIZE),
    (DeviceContext, "portHandle", 4), (DeviceContext, "com", 8),
    (DeviceContext, "stationCount", 30), (DeviceContext, "stations", 31),
    (DeviceContext, "txBuffer", 543), (DeviceContext, "rxBuffer", 2591),
    (GateAddress, None, 20), (PortSettings, None, 28), (PortChange, None, 24),
]
_LAYOUT_32_BIT = [
    (ZylRequest, None, 20), (ZylRequest, "parameter", 16), (ParseRecord, None, 36),
    (ParseRecord, "gateAddress", 16), (GateRecord, None, 44), (GateRecord, "memType", 28),
    (GateRecord, "valuePtr", 40), (DriverInfo, None, 32), (DriverInfo, "defaultLine", 20),
]


def layout_mismatches() -> List[str]:
    """Every size or offset of the records that differs from the header's."""
    expected = list(_FIXED_LAYOUT)
    if ctypes.sizeof(ctypes.c_void_p) == 4:
        expected += _LAYOUT_32_BIT
    wrong = []
    for record, field, value in expected:
        actual = ctypes.sizeof(record) if field is None else getattr(record, field).offset
        if actual != value:
            name = record.__name__ + ("." + field if field else "")
            wrong.append("%s is %d, the header's is %d" % (name, actual, value))
    return wrong


def check_layout() -> None:
    """Raises ImportError when a record does not have the header's layout."""
    wrong = layout_mismatches()
    if wrong:
        raise ImportError("zyltorm: the ctypes records do not match driver_interface.h: " + "; ".join(wrong))
