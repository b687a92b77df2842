"""Every gate type read and written through the driver against zylsim: the
value the instrument holds, the value read back, and its Python type."""
import pytest
from conftest import PLANT

pytestmark = pytest.mark.zylsim(PLANT)

# address, options, the value read from the plant as it starts
READS = [
    ("01 PVF", {}, 123.4),
    ("012PVp", {}, 45.25),                       # a channel, a packed reply
    ("01 OPI", {}, -12.3),                       # the five-character negative form
    ("01 OPF", {}, -12.3),
    ("01 STB", {}, 13),
    ("01 SWX", {}, 240),                         # 16 bits, kept in the cell's upper half
    ("01 SWZ", {"type": "int16"}, 240),          # the inferred int32 overridden
    ("01 SWY", {"type": "digital"}, 240),        # DIGITAL without a bit number: the word
    ("01 SWX4", {}, True),
    ("01 SWX03", {}, False),
    ("01 LRZ", {}, 4660),
    ("01 IDS", {}, "Furnace 1"),
    ("01 ALX0003", {"block": 3}, [100, 200, 300]),
    ("01 ALX0103", {}, 200),                     # one member: no exchange of halves
    ("01 CFF0002", {"block": 2}, [35.5, -1.25]),
    ("01 CFF0102", {}, -1.25),
    ("01 CSS0002", {"block": 2}, ["auto", "man"]),
]


@pytest.mark.parametrize("address, options, expected", READS, ids=[r[0] + str(r[1]) for r in READS])
def test_read(line, address, options, expected):
    value = line.read(address, **options)
    assert value == expected
    assert type(value) is type(expected)
    if isinstance(value, list):
        assert [type(one) for one in value] == [type(one) for one in expected]


# address, options, value written, value read back, parameter, zylsim's value then
WRITES = [
    ("01 SPF", {}, 12.25, 12.25, "SP", 12.25),
    ("01 SPf", {}, 34.5, 34.5, "SP", 34.5),
    ("01 SPI", {}, -12.5, -12.5, "SP", -12.5),
    ("01 SPJ", {}, 56.5, 56.5, "SP", 56.5),
    ("01 SPP", {}, 78.5, 78.5, "SP", 78.5),
    ("01 SPp", {}, 90.25, 90.25, "SP", 90.25),
    ("01 SPF", {}, 80, 80.0, "SP", 80.0),                # an int for a float gate
    ("01 STB", {}, 0x7F, 0x7F, "ST", 0x7F),
    ("01 SWX", {}, 0xBEEF, 0xBEEF, "SW", 0xBEEF),
    ("01 SWX", {}, -2, 0xFFFE, "SW", 0xFFFE),            # two's complement
    ("01 SWZ", {"type": "int16"}, 0x0102, 0x0102, "SW", 0x0102),
    ("01 SLY", {}, 0x12345678, 0x12345678, "SL", 0x12345678),
    ("01 SLY", {}, -1, 0xFFFFFFFF, "SL", 0xFFFFFFFF),
    ("01 LRZ", {}, 0xABCDE, 0xABCDE, "LR", 0xABCDE),
    ("01 SWX4", {}, False, False, "SW", 0xE0),           # read-modify-write of one bit
    ("01 SWX0", {}, True, True, "SW", 0xF1),
    ("01 SLY31", {"type": "digital"}, 1, True, "SL", 0x80000000),
    ("01 IDS", {}, "Furnace 2", "Furnace 2", "ID", "Furnace 2"),
    ("01 IDS", {}, "", "", "ID", ""),
    ("01 ALX0003", {"block": 3}, [150, 250, 350], [150, 250, 350], "AL", [150, 250, 350]),
    ("01 ALX0203", {}, 999, 999, "AL", [100, 200, 999]),
    ("01 CFF0002", {"block": 2}, (1.5, -2.25), [1.5, -2.25], "CF", [1.5, -2.25]),
    ("01 CSS0102", {}, "hand", "hand", "CS", ["auto", "hand"]),
]


@pytest.mark.parametrize("address, options, written, read_back, mnemonic, held", WRITES,
                         ids=["%s=%r" % (w[0], w[2]) for w in WRITES])
def test_write(line, zylsim, address, options, written, read_back, mnemonic, held):
    line.write(address, written, **options)
    assert zylsim.value("01", mnemonic) == held
    value = line.read(address, **options)
    assert value == read_back
    assert type(value) is type(read_back)


def test_float_read_gives_the_decimal_the_instrument_sent(line, zylsim):
    # 25.73 has no exact single; the read gives 25.73, not 25.729999542236328.
    line.write("01 SPF", 25.73)
    assert zylsim.value("01", "SP") == 25.73
    assert repr(line.read("01 SPF")) == "25.73"


def test_gate_is_parsed_once_and_kept(line):
    first = line.gate("01 ALX0003", block=3)
    assert line.gate("01 ALX0003", block=3) is first
    assert (first.type.value, first.block, first.words.mnemonicComp & 0xFFFF) == ("int32", 3, 0x0300)
    assert line.gate("01 SWX4").type.value == "digital"
    assert line.gate("01 SWX4").words.bitNumber == 4
