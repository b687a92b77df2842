"""Line settings as text: baud rate, data bits, parity letter and stop bits,
as in 9600-7E1 or 19200-8N1.5 (the form zylpoll's --line takes)."""
from . import _abi

_PARITIES = "NOEMS"  # indexed by the driver's parity code
_STOP_BITS = ("1", "1.5", "2")  # indexed by the driver's stop-bits code
_FORM = "of the form 9600-7E1 (baud, data bits, parity N O E M S, stop bits 1, 1.5 or 2)"


def parse_line(text: str) -> _abi.LineSettings:
    """The driver's line settings for a text such as ``9600-7E1``; ValueError
    for anything else."""
    if not isinstance(text, str):
        raise TypeError("line settings are a text %s, not %r" % (_FORM, text))
    baud, dash, rest = text.partition("-")
    if not dash or not baud.isdigit() or len(rest) < 3 or not rest[0].isdigit() \
            or rest[1].upper() not in _PARITIES or rest[2:] not in _STOP_BITS:
        raise ValueError("line %r is not %s" % (text, _FORM))
    if not 1 <= int(baud) <= 0xFFFF:
        raise ValueError("baud rate %s does not fit the driver's 16-bit speed field: give 1 to 65535" % baud)
    if not 5 <= int(rest[0]) <= 8:
        raise ValueError("data bits %s: give 5, 6, 7 or 8" % rest[0])
    return _abi.LineSettings(int(baud), int(rest[0]), _STOP_BITS.index(rest[2:]),
                             _PARITIES.index(rest[1].upper()))


def line_text(line: _abi.LineSettings) -> str:
    """The text of the driver's line settings, as :func:`parse_line` takes it."""
    parity = _PARITIES[line.parity] if line.parity < len(_PARITIES) else "?"
    stop = _STOP_BITS[line.stopBits] if line.stopBits < len(_STOP_BITS) else "?"
    return "%d-%d%s%s" % (line.baudRate, line.dataBits, parity, stop)
