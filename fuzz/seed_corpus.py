#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the
worked examples of the wire and the address syntax. Run again after changing an
input layout; the fuzzers' own finds are not kept in the repository, only the
seeds and the regression inputs (files named regression-*)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
STX, ETX, EOT, SOH, ETB, ACK, NAK, RS, US = 2, 3, 4, 1, 0x17, 6, 0x15, 0x1E, 0x1F

# The shapes of fuzz_support.h, in order: (address, cell size).
SHAPES = [
    ("01 PVF", 4), ("01 PVf", 4), ("01 PVI", 4), ("01 PVJ", 4), ("01 PVP", 4), ("01 PVp", 4),
    ("012PVF", 4), ("01 PVX", 4), ("01 PVB", 4), ("01 PVY", 4), ("01 PVZ", 4), ("01 PVY", 4),
    ("01 PVZ", 4), ("01 PVS", 81), ("01 PVX3", 4), ("01 PVY31", 4), ("01 PVB 0", 4),
    ("01 PVX0003", 4), ("01 PVX0203", 4), ("01 PVF0104", 4), ("01 PVS0002", 81), ("01 PVp0001", 4),
    ("01 PVY0399", 4), ("01 PVI0005", 4), ("0A1PVS0103", 81),
]


def shape(address):
    return next(i for i, (a, _) in enumerate(SHAPES) if a == address)


def b(text):
    return text.encode("latin-1") if isinstance(text, str) else bytes(text)


def plain(text, terminator=ETX):
    body = b(text) + bytes([terminator])
    bcc = 0
    for byte in body:
        bcc ^= byte
    return bytes([STX]) + body + bytes([bcc])


def headed(sequence, text, terminator=ETX):
    block = plain(text, terminator)
    return bytes([SOH, sequence]) + block[:-1] + bytes([block[-1] ^ sequence ^ STX])


def cells(address, count, fill=b""):
    size = SHAPES[shape(address)][1] * max(1, count)
    return (fill + bytes(size))[:size]


def word(value):
    return struct.pack("<I", value)


def fword(value):
    return struct.pack("<f", value)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def address_parser():
    cases = {
        "float": (0, 3, 0, 0, "01 PVF"),
        "channel": (0, 3, 0, 0, "012PVF"),
        "bit-two-digits": (0, 6, 0, 0, "01 PVX15"),
        "bit-blank-digit": (0, 6, 0, 0, "01 PVB 7"),
        "bit-digit-blank": (0, 6, 0, 0, "01 PVY7 "),
        "bit-on-float": (0, 6, 0, 0, "01 PVF3"),
        "string": (0, 7, 0, 0, "01 PVS"),
        "block": (1, 0, 4, 0, "01 PVF0004"),
        "block-blanks": (1, 0, 2, 0, "01 PVX 1 2"),
        "block-offset-into-size": (1, 0, 12, 0, "01 PVX  12"),
        "block-no-offset": (1, 0, 4, 0, "01 PVX    "),
        "member": (0, 0, 0, 0, "01 PVX0203"),
        "twelve": (0, 3, 0, 0, "01 PVF0004xy"),
        "nine": (0, 3, 0, 0, "01 PVF000"),
        "five": (0, 3, 0, 0, "01 PV"),
        "table-nearly-full": (0, 3, 0, 254, "zz PVF"),
    }
    for name, (parser, mem, block, held, text) in cases.items():
        write("address_parser", name, bytes([parser, mem & 0xFF, block, held]) + b(text))


def receiver():
    write("receiver", "plain", plain("SL100.0"))
    write("receiver", "two-headed", headed(0x31, "SL1", ETB) + headed(0x32, "00.0"))
    write("receiver", "empty-text", plain(""))
    write("receiver", "eot", bytes([EOT]))
    write("receiver", "etb-then-eot", plain("PV", ETB) + bytes([EOT]))
    write("receiver", "nine-headed", b"".join(headed(0x31 + i % 8, "x", ETB if i < 8 else ETX) for i in range(9)))
    write("receiver", "plain-after-headed", headed(0x31, "PV", ETB) + plain("1.5"))
    write("receiver", "wrong-bcc", plain("PV1.5")[:-1] + b"\x00")


def store_data():
    def seed(name, address, flags, count, text, fill=b""):
        write("store_data", name, bytes([shape(address), flags, count, 0, 0]) + cells(address, count, fill) + b(text))

    seed("float", "01 PVF", 2, 1, "123.4")
    seed("tcp-float", "01 PVF", 2, 1, "012-3")
    seed("tcp-on-i", "01 PVI", 2, 1, "-1234")
    seed("packed-p", "01 PVP", 2, 1, "@Ox@@")
    seed("packed-pp", "01 PVp", 2, 1, "@Ox@@@@")
    seed("channel", "012PVF", 2, 1, "1.5E2")
    seed("half-word", "01 PVX", 2, 1, ">1234")
    seed("int32", "01 PVY", 2, 1, ">00012345")
    seed("bit", "01 PVX3", 2, 1, ">0008")
    seed("string", "01 PVS", 2, 1, "'hello")
    seed("block", "01 PVX0003", 3, 3, "\x1e>01\x1f>02\x1f>03")
    seed("block-empty-fields", "01 PVX0003", 3, 3, "\x1e\x1f>02\x1f")
    seed("member", "01 PVX0203", 2, 1, "\x1e>01\x1f>02\x1f>03")
    seed("float-block", "01 PVF0104", 3, 4, "\x1e1.5\x1f@Ox@@\x1f012-3\x1f-7")
    seed("string-block", "01 PVS0002", 3, 2, "\x1e'ab\x1f'cd")
    seed("string-member-channel", "0A1PVS0103", 2, 1, "1PV\x1e'a\x1f'b\x1f'c")


def field_formats():
    decode = {
        "free": (0, 0, "12.34"),
        "tcp": (0, 0, "012-3"),
        "tcp-i": (0, 2, "-1234"),
        "minus-blanks": (0, 0, "-  12"),
        "packed": (0, 5, "@Ox@@@@"),
        "hex": (1, 7, ">00FF"),
        "string": (2, 10, "'abc"),
    }
    for name, (selector, letter, text) in decode.items():
        write("field_formats", "decode-" + name, bytes([selector, letter]) + b(text))
    # [0x80][type: 0 float, 1 string, 2 16-bit, 3 32-bit][letter][value][capacity][cell]
    encode = {
        "F": (0, 0, fword(12.3)), "f": (0, 1, fword(-12.3)), "I": (0, 2, fword(-1234.5)),
        "J": (0, 3, fword(12.3)), "P": (0, 4, fword(1.0)), "p": (0, 5, fword(-2.5)),
        "B": (2, 6, word(0x1234)), "X": (2, 7, word(0x12)), "Y": (3, 8, word(0xD2)), "Z": (3, 9, word(0x1234)),
    }
    for name, (mem, letter, value) in encode.items():
        write("field_formats", "encode-" + name, bytes([0x80, mem, letter]) + value + bytes([64]))
    write("field_formats", "encode-S", bytes([0x80, 1, 10]) + word(0) + bytes([100]) + (b"hello" + bytes(81))[:81])


def transaction():
    def seed(name, op, address, count, answers, fill=b""):
        data = bytes([op, shape(address), count]) + cells(address, count, fill)
        for answer in answers:
            data += bytes([len(answer)]) + answer
        write("transaction", name, data)

    seed("read", 0, "01 PVF", 1, [plain("PV123.4")])
    seed("read-silent", 0, "01 PVF", 1, [b"", b"", b"", b""])
    seed("read-eot", 0, "01 PVF", 1, [bytes([EOT])])
    seed("read-wrong-mnemonic", 0, "012PVF", 1, [plain("2SL1.0"), plain("2PV1.0")])
    seed("write", 1, "01 PVY", 1, [bytes([ACK])], word(0xD2))
    seed("write-nak", 1, "01 PVX", 1, [bytes([NAK])] * 4, word(5 << 16))
    seed("write-bit", 1, "01 PVX3", 1, [plain("PV>00F0"), bytes([ACK])], word(1))
    seed("write-string", 1, "01 PVS", 1, [b"", bytes([ACK])], b"text")
    seed("block-read", 2, "01 PVX0003", 3, [plain("PV\x1e>01\x1f>02\x1f>03")])
    seed("block-write", 3, "01 PVX0003", 3, [bytes([ACK])], word(1) + word(2) + word(3))
    seed("member-write", 1, "01 PVX0203", 1, [bytes([ACK])], word(0x12))


def http_request():
    seeds = {
        "gates": b"GET /api/v1/gates\n\n",
        "gates-of-line": b"GET /api/v1/gates?line=south\n\n",
        "gate": b"GET /api/v1/gates/label\n\n",
        "history": b"GET /api/v1/gates/pv/history?from=2026-12-12T14:43:50.5Z&to=%s&limit=5\n\n" % (b"9" * 13),
        "chart": b"GET /api/v1/gates/pv/history?from=0&points=10\n\n",
        "write": b"POST /api/v1/gates/sp/write\nContent-Type: application/json\n\n{\"value\": 120.5}",
        "write-twice": b"POST /api/v1/gates/sp/write\n\n{\"value\": 1, \"value\": 2}",
        "write-block": b"POST /api/v1/gates/alarms/write\n\n{\"value\": [1, 2, 3]}",
        "metrics": b"GET /metrics\n\n",
        "ready": b"HEAD /readyz\n\n",
        "not-utf8": b"GET /x%c3%28\n\n",
        "wrong-method": b"DELETE /api/v1/gates/pv\n\n",
        "page": b"GET /\nIf-None-Match: \"0\"\n\n",
    }
    for name, data in seeds.items():
        write("http_request", name, data)


def write_body():
    # [gate: pv, sp, label, alarms, bit][body]
    seeds = {
        "float": (1, b'{"value": 120.5}'),
        "twice": (1, b'{"value": 1, "value": 2}'),
        "nested-twice": (3, b'{"value": [1, {"a": 1, "a": 2}, 3]}'),
        "text": (2, b'{"value": "Furnace 2"}'),
        "text-plain": (2, b"Furnace 2\n"),
        "block": (3, b'{"value": [1, 2, 3]}'),
        "bit": (4, b"true"),
        "not-json": (1, b'{"value": '),
    }
    for name, (gate, body) in seeds.items():
        write("write_body", name, bytes([gate]) + body)


def modbus_request():
    # [line answers: 0 written, 1 refused, 2 silent, 3 never taken][frame]
    def frame(unit, function, data):
        return struct.pack(">HHHBB", 0x0102, 0, len(data) + 2, unit, function) + bytes(data)

    def regs(*words):
        return list(struct.pack(">%dH" % len(words), *words))

    seeds = {
        "read-holding": (0, frame(1, 3, regs(0, 20))),
        "read-input": (0, frame(1, 4, regs(0, 4))),
        "read-coils": (0, frame(1, 1, regs(0, 3))),
        "read-discrete": (0, frame(1, 2, regs(0, 1))),
        "write-float": (0, frame(1, 16, regs(2, 2) + [4] + regs(0x4120, 0))),
        "write-text": (1, frame(1, 16, regs(7, 3) + [6] + list(b"OK\0\0\0\0"))),
        "write-half": (0, frame(1, 6, regs(2, 1))),
        "write-coil": (2, frame(1, 5, regs(0, 0xFF00))),
        "write-coils": (3, frame(1, 15, regs(0, 1) + [1, 1])),
        "other-unit": (0, frame(9, 3, regs(0, 1))),
        "unknown-function": (0, frame(1, 43, [14, 1, 0])),
    }
    for name, (answers, data) in seeds.items():
        write("modbus_request", name, bytes([answers]) + data)


if __name__ == "__main__":
    address_parser()
    receiver()
    store_data()
    field_formats()
    transaction()
    http_request()
    write_body()
    modbus_request()
