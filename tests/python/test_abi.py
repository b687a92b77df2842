"""The ctypes records against driver_interface.h, as a C compiler lays it out
on this machine: every record's size and every field's offset."""
import ctypes
import os
import subprocess

from zyltorm import _abi

HEADER_FOLDER = os.path.join(os.path.dirname(__file__), "..", "..", "include")
RECORDS = [_abi.LineSettings, _abi.ComSettings, _abi.DeviceContext, _abi.ZylRequest, _abi.PortSettings,
           _abi.PortChange, _abi.DriverInfo, _abi.GateAddress, _abi.ParseRecord, _abi.GateRecord]


def test_records_have_the_header_layout(tmp_path):
    lines, expected = [], []
    for record in RECORDS:
        name = record.__name__
        lines.append('printf("%s %%zu\\n", sizeof(%s));' % (name, name))
        expected.append("%s %d" % (name, ctypes.sizeof(record)))
        for field, _ in record._fields_:
            lines.append('printf("%s.%s %%zu\\n", offsetof(%s, %s));' % (name, field, name, field))
            expected.append("%s.%s %d" % (name, field, getattr(record, field).offset))
    source = tmp_path / "layout.c"
    source.write_text('#include <stdio.h>\n#include "zyltorm/driver_interface.h"\n'
                      "int main(void) {\n%s\nreturn 0;\n}\n" % "\n".join(lines))
    program = tmp_path / "layout"
    subprocess.run(["cc", "-std=c11", "-I", HEADER_FOLDER, "-o", str(program), str(source)], check=True)
    printed = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout.split("\n")
    assert printed[:-1] == expected


def test_the_import_check_names_what_differs(monkeypatch):
    assert _abi.layout_mismatches() == []
    monkeypatch.setattr(_abi, "_FIXED_LAYOUT", _abi._FIXED_LAYOUT + [(_abi.GateAddress, "bitNumber", 16)])
    assert _abi.layout_mismatches() == ["GateAddress.bitNumber is 12, the header's is 16"]
