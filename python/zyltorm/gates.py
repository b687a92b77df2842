"""Gates: an address with its type, the host's cells of its value, and the
values read from or written into those cells.

A gate's type follows from its address as zylpoll infers it, unless given:
a bit number (an address of 7 or 8 characters) makes a DIGITAL gate; else the
format letter decides: F f P p I J float, B X 16-bit, Y Z 32-bit, S string.
The cells of a block are of the kind its format letter decodes: float, 32-bit
integer or string.
"""
import ctypes
import enum
import math
import numbers
import struct
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Union

from . import _abi

Value = Union[float, int, bool, str]

FLOAT_LETTERS = "FfPpIJ"
HEX_LETTERS = "BXYZ"
FORMAT_LETTERS = FLOAT_LETTERS + HEX_LETTERS + "S"
STRING_MAX = _abi.STRING_CELL_SIZE - 1
BLOCK_MAX = 99  # a composite size has two digits


class GateType(str, enum.Enum):
    """The host's gate types; the value is the name zylpoll's --type takes."""
    FLOAT = "float"
    INT16 = "int16"
    INT32 = "int32"
    DIGITAL = "digital"
    STRING = "string"

    @property
    def mem_type(self) -> int:
        """The host's memType code."""
        return _MEM_TYPES[self]

    @property
    def is_integer(self) -> bool:
        """Whether values of this type are integers (16-bit, 32-bit, digital)."""
        return self in (GateType.INT16, GateType.INT32, GateType.DIGITAL)


_MEM_TYPES = {GateType.FLOAT: _abi.MEM_FLOAT, GateType.INT16: _abi.MEM_INT16,
              GateType.INT32: _abi.MEM_INT32, GateType.DIGITAL: _abi.MEM_DIGITAL,
              GateType.STRING: _abi.MEM_STRING}

TypeName = Union[GateType, str]


def _type_of_letter(letter: str) -> GateType:
    # Y and Z also take DIGITAL or 16-bit gates, but a 32-bit word shows every
    # value they can carry, so it is the default.
    if letter in FLOAT_LETTERS:
        return GateType.FLOAT
    if letter == "S":
        return GateType.STRING
    return GateType.INT16 if letter in "BX" else GateType.INT32


def _block_type_of_letter(letter: str) -> GateType:
    if letter == "S":
        return GateType.STRING
    return GateType.INT32 if letter in HEX_LETTERS else GateType.FLOAT


def _as_type(name: TypeName) -> GateType:
    try:
        return GateType(name)
    except ValueError:
        raise ValueError("gate type %r is none of %s" % (name, ", ".join(t.value for t in GateType))) from None


@dataclass(frozen=True)
class Gate:
    """A gate as the host keeps it: its address, type and block size (0: read
    and written on its own), and the address words the driver's parser gave."""
    address: str
    type: GateType
    block: int = 0
    words: _abi.GateAddress = field(default_factory=_abi.GateAddress, compare=False, repr=False)

    @property
    def is_block(self) -> bool:
        """Whether the gate is a composite block, read and written as a whole."""
        return self.block != 0

    @property
    def is_bit(self) -> bool:
        """Whether the address names one bit of a word (7 or 8 characters)."""
        return len(self.address) in (7, 8)

    @property
    def cell_size(self) -> int:
        """The bytes of one of the host's cells: 4, or 81 for a string."""
        return _abi.STRING_CELL_SIZE if self.type is GateType.STRING else 4

    @property
    def cell_count(self) -> int:
        """The cells of the value: the block size, or 1."""
        return self.block if self.is_block else 1

    @property
    def keeps_upper_half(self) -> bool:
        """A single, non-composite 16-bit or DIGITAL gate: the host keeps its
        value in the upper half of the cell."""
        composite = (self.words.mnemonicComp & 0xFFFF) != 0
        return not self.is_block and not composite and self.type in (GateType.INT16, GateType.DIGITAL)

    def new_cells(self) -> _abi.Cells:
        """Zero-filled cells of the gate's value."""
        return ctypes.create_string_buffer(self.cell_size * self.cell_count)

    def record(self, cells: _abi.Cells) -> _abi.GateRecord:
        """The GateRecord of a read or write of the cells. The record keeps its
        address text alive; the cells must live as long as the record is used."""
        return _abi.GateRecord(addressString=self.address.encode("ascii"), gateAddress=self.words,
                               memType=self.type.mem_type, elementCount=self.cell_count,
                               valuePtr=ctypes.addressof(cells))

    def values_of(self, cells: _abi.Cells) -> Union[Value, List[Value]]:
        """The value the cells hold, or the list of a block's values."""
        values = [self._value_of(cells, i) for i in range(self.cell_count)]
        return values if self.is_block else values[0]

    def store(self, cells: _abi.Cells, value: Union[Value, Sequence[Value]]) -> None:
        """Puts a value to write into the cells the way the host keeps it;
        ValueError or TypeError, before any traffic, for one that does not fit."""
        if not self.is_block:
            self._store_one(cells, 0, value)
            return
        if self.type is GateType.STRING:
            raise ValueError("gate '%s': a block of strings cannot be written as a whole; "
                             "write its members one at a time" % self.address)
        if isinstance(value, (str, bytes)) or not isinstance(value, Sequence):
            raise TypeError("gate '%s' is a block of %d: write a sequence of %d values, not %r"
                            % (self.address, self.block, self.block, value))
        if len(value) != self.block:
            raise ValueError("gate '%s' is a block of %d: write %d values, not %d"
                             % (self.address, self.block, self.block, len(value)))
        for index, one in enumerate(value):
            self._store_one(cells, index, one)

    def _value_of(self, cells: _abi.Cells, index: int) -> Value:
        offset = index * self.cell_size
        if self.type is GateType.STRING:
            text = cells.raw[offset:offset + self.cell_size]
            return text.split(b"\0", 1)[0].decode("latin-1")
        word = int.from_bytes(cells.raw[offset:offset + 4], "little")
        if self.type is GateType.FLOAT:
            return _shortest_float(struct.unpack("<f", word.to_bytes(4, "little"))[0])
        if self.keeps_upper_half:
            word >>= 16
        return bool(word) if self.is_bit else word

    def _store_one(self, cells: _abi.Cells, index: int, value: object) -> None:
        offset = index * self.cell_size
        if self.type is GateType.STRING:
            text = _string_bytes(self, value)
            ctypes.memmove(ctypes.addressof(cells) + offset, text + b"\0", len(text) + 1)
            return
        if self.type is GateType.FLOAT:
            word = int.from_bytes(_float_bytes(self, value), "little")
        else:
            word = _integer_word(self, value)
            if self.keeps_upper_half:
                word = (word << 16) & 0xFFFFFFFF
        ctypes.memmove(ctypes.addressof(cells) + offset, word.to_bytes(4, "little"), 4)


def make_gate(address: str, type: Optional[TypeName] = None, block: Optional[int] = None) -> Gate:
    """A gate for an address, with its type given or inferred; ValueError for
    an address that cannot name a gate, TypeError for one that is not a text.

    An address has 6 characters (plain gate), 7 or 8 (bit gate) or 10
    (composite member): group, unit, channel or blank, mnemonic, format letter,
    then a bit number, or a composite offset and size. With ``block`` the
    address is the first member of a composite block of that many values.
    """
    if not isinstance(address, str):
        raise TypeError("a gate address is a text, not %r" % (address,))
    if any(not " " <= c <= "~" for c in address):
        raise ValueError("gate %r: an address is of printable ASCII characters" % address)
    if len(address) not in (6, 7, 8, 10):
        raise ValueError("gate '%s' has %d characters; an address has 6 (plain gate), 7 or 8 (bit gate) "
                         "or 10 (composite member): group, unit, channel or blank, mnemonic, format letter, "
                         "then bit number or offset and size" % (address, len(address)))
    letter = address[5]
    if letter not in FORMAT_LETTERS:
        raise ValueError("gate '%s': character 6 must be a format letter (F f P p I J float, B X Y Z hex, "
                         "S string), not '%s'" % (address, letter))
    wanted = _as_type(type) if type is not None else None
    if block is None:
        inferred = GateType.DIGITAL if len(address) in (7, 8) else _type_of_letter(letter)
        return Gate(address, wanted or inferred)
    if isinstance(block, bool) or not isinstance(block, int) or not 1 <= block <= BLOCK_MAX:
        raise ValueError("gate '%s': a block has 1 to %d values, not %r" % (address, BLOCK_MAX, block))
    if len(address) != 10:
        raise ValueError("gate '%s': a block needs the first member of a composite block "
                         "(10 characters, offset 00 and the block's size)" % address)
    kind = _block_type_of_letter(letter)
    if wanted is not None and wanted is not kind and not (wanted.is_integer and kind.is_integer):
        raise ValueError("gate '%s': format letter %s makes a block of %s values, not %s"
                         % (address, letter, kind.value, wanted.value))
    return Gate(address, wanted or kind, block)


def _shortest_float(number: float) -> float:
    # The cell holds a single; the instrument sent a short decimal. Give the
    # shortest decimal that reads back to the same single (25.73, not
    # 25.729999542236328).
    if not math.isfinite(number):
        return number
    single = struct.pack("<f", number)
    for digits in range(1, 10):
        candidate = float("%.*g" % (digits, number))
        if struct.pack("<f", candidate) == single:
            return candidate
    return number


def _float_bytes(gate: Gate, value: object) -> bytes:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("gate '%s' is a float gate: write a number, not %r" % (gate.address, value))
    try:
        number = float(value)
        packed = struct.pack("<f", number)
    except (OverflowError, struct.error):
        packed = b""
    if not packed or not math.isfinite(number):
        raise ValueError("%r is not a finite single-precision number for float gate '%s'"
                         % (value, gate.address))
    return packed


def _integer_word(gate: Gate, value: object) -> int:
    if gate.type is GateType.DIGITAL:
        if not isinstance(value, numbers.Integral) or value not in (0, 1):
            raise ValueError("%r is not 0 or 1 (False or True) for digital gate '%s'" % (value, gate.address))
        return int(value)
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError("gate '%s' is an %s gate: write an integer, not %r"
                        % (gate.address, gate.type.value, value))
    value = int(value)
    bits = 32 if gate.type is GateType.INT32 else 16
    low, high = -(1 << (bits - 1)), (1 << bits) - 1
    if not low <= value <= high:
        raise ValueError("%d is not an integer from %d to %d for %s gate '%s' (negative ones are sent "
                         "in two's complement)" % (value, low, high, gate.type.value, gate.address))
    return value & high


def _string_bytes(gate: Gate, value: object) -> bytes:
    if not isinstance(value, str):
        raise TypeError("gate '%s' is a string gate: write a text, not %r" % (gate.address, value))
    if len(value) > STRING_MAX:
        raise ValueError("a text of %d characters is longer than the %d a string cell holds, for gate '%s'"
                         % (len(value), STRING_MAX, gate.address))
    # Control characters would end or corrupt the message on the line.
    if any(not " " <= c <= "~" for c in value):
        raise ValueError("string values are printable ASCII characters only, for gate '%s'" % gate.address)
    return value.encode("ascii")
