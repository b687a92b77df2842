"""Failures: values and settings refused before any traffic, and the driver's
results 1 and 2 raised with its messages."""
import math

import pytest
from conftest import PLANT, SHORT_TIMEOUT_MS

import zyltorm

pytestmark = pytest.mark.zylsim(PLANT)


def traffic(zylsim):
    counters = zylsim.counters()
    return counters["polls"] + counters["writes"] + counters["bytes_in"]


# address, value, options, the exception
BAD_VALUES = [
    ("01 SPF", math.nan, {}, ValueError),
    ("01 SPF", math.inf, {}, ValueError),
    ("01 SPF", 1e39, {}, ValueError),            # beyond a single
    ("01 SPF", "12.5", {}, TypeError),
    ("01 SWX", 0x10000, {}, ValueError),
    ("01 SWX", -0x8001, {}, ValueError),
    ("01 SWX", 1.5, {}, TypeError),
    ("01 SLY", 1 << 32, {}, ValueError),
    ("01 SLY", -(1 << 31) - 1, {}, ValueError),
    ("01 SWX4", 2, {}, ValueError),
    ("01 SWX4", "on", {}, ValueError),
    ("01 IDS", "x" * 81, {}, ValueError),
    ("01 IDS", "tab\there", {}, ValueError),
    ("01 IDS", "caf\u00e9", {}, ValueError),
    ("01 IDS", 7, {}, TypeError),
    ("01 ALX0003", [1, 2], {"block": 3}, ValueError),
    ("01 ALX0003", 5, {"block": 3}, TypeError),
    ("01 ALX0003", [1, 2, 1 << 32], {"block": 3}, ValueError),
    ("01 CSS0002", ["a", "b"], {"block": 2}, ValueError),   # a string block is written member by member
    ("01 PV", 1.0, {}, ValueError),                          # 5 characters
    ("01 PVFF12", 1.0, {}, ValueError),                      # 9 characters
    ("01 PVQ", 1.0, {}, ValueError),                         # no format letter
    ("01\0PVF", 1.0, {}, ValueError),
    ("01 PVF", 1.0, {"type": "double"}, ValueError),
    ("01 PVF", 1.0, {"block": 2}, ValueError),               # a block needs a composite address
    ("01 ALX0003", [1, 2, 3], {"block": 0}, ValueError),
    ("01 ALX0003", [1, 2, 3], {"block": 100}, ValueError),
    ("01 ALX0003", [1, 2, 3], {"block": 3, "type": "string"}, ValueError),
]


@pytest.mark.parametrize("address, value, options, error", BAD_VALUES,
                         ids=["%s=%r%s" % (b[0], b[1], b[2] or "") for b in BAD_VALUES])
def test_a_value_that_does_not_fit_is_refused_before_any_traffic(line, zylsim, address, value, options, error):
    with pytest.raises(error):
        line.write(address, value, **options)
    assert traffic(zylsim) == 0


@pytest.mark.parametrize("port, options", [
    ("/tmp/a-path-too-long", {}),
    ("", {}),
    ("tty USB0", {}),
    ("NULLDEV", {"timeout_ms": 15}),
    ("NULLDEV", {"timeout_ms": 0}),
    ("NULLDEV", {"line": "9600-9E1"}),
    ("NULLDEV", {"line": "9600-7X1"}),
    ("NULLDEV", {"line": "96000-7E1"}),
    ("NULLDEV", {"line": "fast"}),
])
def test_settings_the_driver_cannot_take_are_refused(port, options):
    with pytest.raises(ValueError):
        zyltorm.open_line(port, **options)


# address, options, the driver's message: refused by its parser, nothing sent
REFUSED_ADDRESSES = [
    ("01 PVF", {"type": "int16"}, "ZYLTA> SingleParse() Gate type should be FLOAT"),
    ("01 SWX32", {}, "ZYLTA> Parse() Illegal bitnumber in '01 SWX32'"),
    ("01 PVF4", {}, "ZYLTA> Parse() spec. dig. only on HEX gates in '01 PVF4'"),
    ("01 ALX0003", {"block": 2}, "ZYLTA> BlockParse() blocksize should be comp. size"),
    ("01 ALX0103", {"block": 3}, "ZYLTA> BlockParse() addr. should be 1st gate of comp. block"),
]


@pytest.mark.parametrize("address, options, message", REFUSED_ADDRESSES, ids=[r[0] for r in REFUSED_ADDRESSES])
def test_an_address_the_driver_refuses(line, zylsim, address, options, message):
    with pytest.raises(zyltorm.RefusedError) as refused:
        line.read(address, **options)
    error = refused.value
    assert (error.result, error.address, error.port) == (1, address, line.port)
    assert error.operation in ("SingleAddressParser", "BlockAddressParser")
    assert error.messages[-1] == zyltorm.LogMessage(8, message)
    assert error.reason == message[len("ZYLTA> "):]
    assert traffic(zylsim) == 0


def test_an_instrument_that_refuses_a_write(line, zylsim):
    # PV is read-only and SP refuses values above its maximum: NAK to every try.
    for address, value in (("01 PVF", 1.0), ("01 SPF", 5000.0)):
        with pytest.raises(zyltorm.RefusedError) as refused:
            line.write(address, value)
        texts = [message.text for message in refused.value.messages]
        assert texts == ["ZYLTA> DoWrite() received 0x15 i.s.o. ACK, retry %d '%s'" % (n, address)
                         for n in (1, 2, 3, 4)] + ["ZYLTA> SingleWrite() , ret val is 1"]
        assert refused.value.operation == "SingleWrite"
        assert "0x15 i.s.o. ACK, retry 4" in str(refused.value)
    assert zylsim.value("01", "SP") == 80.0


def test_a_value_the_driver_cannot_put_in_its_field_is_refused_unsent(line, zylsim):
    # "f" sends six characters: 1234567.0 would lose a digit.
    with pytest.raises(zyltorm.RefusedError) as refused:
        line.write("01 SPf", 1234567.0)
    assert refused.value.result == 1
    assert traffic(zylsim) == 0


@pytest.mark.zylsim(PLANT, faults={"eot": 1.0})
def test_an_instrument_that_answers_eot(line, zylsim):
    with pytest.raises(zyltorm.RefusedError) as refused:
        line.read("01 PVF")
    assert [m.text for m in refused.value.messages] == [
        "ZYLTA> DoRead() illegal parameter mnemonic gate '01 PVF'", "ZYLTA> SingleRead() , ret val is 1"]
    assert zylsim.counters()["polls"] == 1  # no retry


def test_a_silent_instrument(zylsim):
    with zyltorm.open_line(zylsim, timeout_ms=SHORT_TIMEOUT_MS) as line:
        with pytest.raises(zyltorm.LinkError) as silent:
            line.read("02 PVF")  # no instrument answers for group 0, unit 2
        error = silent.value
        assert (error.result, error.operation, error.address) == (2, "SingleRead", "02 PVF")
        assert [m.text for m in error.messages if "Station" not in m.text] == [
            "ZYLTA> DoRead() error receiving data, retry %d '02 PVF'" % n for n in (1, 2, 3, 4)
        ] + ["ZYLTA> SingleRead() , ret val is 2"]
        assert str(error) == ("SingleRead of '02 PVF' on %s failed with result 2: "
                              "DoRead() error receiving data, retry 4 '02 PVF'" % line.port)

        # A bit write reads the word first: nothing is written when that fails.
        with pytest.raises(zyltorm.LinkError) as unread:
            line.write("02 SWX4", True)
        assert unread.value.reason == "DoWrite() SingleRead for read-modify-write failed '02 SWX4'"
        assert zylsim.counters()["writes"] == 0
        assert line.read("01 PVF") == 123.4  # the line is still good


@pytest.mark.zylsim(PLANT, faults={"silence": 1.0})
def test_a_write_that_is_never_acknowledged(zylsim):
    with zyltorm.open_line(zylsim, timeout_ms=SHORT_TIMEOUT_MS) as line:
        with pytest.raises(zyltorm.LinkError) as silent:
            line.write("01 SPF", 1.0)
    assert silent.value.reason == "DoWrite() timeout/error reading ACK, retry 4 '01 SPF'"
    assert silent.value.operation == "SingleWrite"


def test_ports_that_do_not_open(zylsim):
    with pytest.raises(zyltorm.RefusedError) as missing:
        zyltorm.open_line("/tmp/zlnone")
    assert (missing.value.operation, missing.value.result) == ("ColdStart", 1)
    assert missing.value.reason == "ColdStart() unable to open /tmp/zlnone port"
    with zyltorm.open_line(zylsim) as first:
        with pytest.raises(zyltorm.RefusedError):  # exclusive use
            zyltorm.open_line(zylsim)
        assert first.read("01 PVF") == 123.4


def test_a_line_without_communication():
    with zyltorm.open_line("NULLDEV") as line:
        assert not line.is_open
        with pytest.raises(zyltorm.RefusedError) as refused:
            line.read("01 PVF")
        assert refused.value.reason == "SingleRead() , ret val is 1"


def test_a_closed_line(zylsim):
    line = zyltorm.open_line(zylsim)
    line.close()
    line.close()
    assert line.closed and not line.is_open
    with pytest.raises(ValueError):
        line.read("01 PVF")
    with zyltorm.open_line(zylsim) as again:  # the port was given back
        assert again.read("01 PVF") == 123.4
