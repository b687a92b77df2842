"""A Python host: loads the driver with ctypes by path and calls ZylMain.

The interpreter's C library exports an err(3) that prints and exits; the
driver's messages must reach the host log's err, which by default writes one
line per message on standard error. Exits 0 when they did.

usage: PYTHONPATH=python ctypes_host.py /path/to/libzyltorm.so
"""
import ctypes
import os
import sys
import tempfile

# The package's records only: this host loads the driver by hand, without
# loading the host log library before it as the package does.
from zyltorm import _abi


def parse_single(zyl_main, context, address):
    record = _abi.ParseRecord(addressString=address, memType=_abi.MEM_FLOAT)
    request = _abi.ZylRequest(ctypes.cast(context, ctypes.POINTER(_abi.DeviceContext)),
                              _abi.OP_SINGLE_ADDRESS_PARSER, 0, 0, ctypes.addressof(record))
    return zyl_main(ctypes.byref(request)), record.gateAddress


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: ctypes_host.py /path/to/libzyltorm.so")
    if "LD_LIBRARY_PATH" in os.environ:
        sys.exit("LD_LIBRARY_PATH is set: the driver must be found without it")
    driver = ctypes.CDLL(sys.argv[1])
    zyl_main = driver.ZylMain
    zyl_main.argtypes = [ctypes.POINTER(_abi.ZylRequest)]
    zyl_main.restype = ctypes.c_int32
    context = ctypes.create_string_buffer(_abi.CONTEXT_SIZE)

    # Should the C library's err(3) take a message, the process ends right
    # here with the message's level as its status.
    print("ctypes_host: calling ZylMain; an exit with status 32 or 8 now is err(3)", flush=True)
    # Catch standard error (the descriptor the host log writes to) in a file.
    with tempfile.TemporaryFile() as captured:
        saved = os.dup(2)
        os.dup2(captured.fileno(), 2)
        try:
            accepted, words = parse_single(zyl_main, context, b"01 PVF")
            refused, _ = parse_single(zyl_main, context, b"02 PVA")
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        captured.seek(0)
        log = captured.read().decode("latin-1")
    sys.stderr.write(log)

    if accepted != 0 or words.channelFormat != 0x20000046 or words.fixedWord != 32:
        sys.exit("the accepted address was not parsed")
    if refused != 1:
        sys.exit("the refused address was not refused")
    expected = ("[32] ZYLTA> Station 0= group '0', unit '1'\n"
                "[8] ZYLTA> Parse() Illegal character 6 in '02 PVA'\n")
    if log != expected:
        sys.exit("the host log did not receive the driver's messages")
    print("ctypes_host: the driver logged through the host log and the process lives on")


if __name__ == "__main__":
    main()
