"""Plain reasons: the package says what the host API says (zylpoll, zylgate),
for a real instrument's refusals and silence."""
import ast
import pathlib
import re

import pytest
from conftest import PLANT, SHORT_TIMEOUT_MS

import zyltorm
from zyltorm.reasons import PLAIN

pytestmark = pytest.mark.zylsim(PLANT)

HOST_TABLE = pathlib.Path(zyltorm.__file__).resolve().parents[2] / "host" / "plain_reason.cpp"
LITERALS = r'((?:"(?:[^"\\]|\\.)*"\s*)+)'


def host_table():
    """The host API's table, as its source spells it: (driver text, plain text) pairs."""
    source = HOST_TABLE.read_text()
    block = source[source.index("constexpr Plain kPlain[] = {"):]
    block = block[:block.index("\n};")]
    joined = lambda literals: "".join(ast.literal_eval(part) for part in re.findall(r'"(?:[^"\\]|\\.)*"', literals))
    return [(joined(driver), joined(plain)) for driver, plain in re.findall(r"\{" + LITERALS + "," + r"\s*" + LITERALS + r"\}", block)]


@pytest.mark.skipif(not HOST_TABLE.exists(), reason="the host API's source is not beside this package")
def test_the_texts_are_the_host_apis():
    assert PLAIN == host_table()


def test_a_refused_write_and_a_silent_instrument_in_plain_words(zylsim):
    with zyltorm.open_line(zylsim, timeout_ms=SHORT_TIMEOUT_MS) as line:
        with pytest.raises(zyltorm.RefusedError) as refused:
            line.write("01 SPF", 5000.0)  # beyond SP's maximum
        assert refused.value.plain_reason == ("the instrument declined the write, NAK to 4 tries: read-only, out of "
                                              "range or a value it cannot take")
        with pytest.raises(zyltorm.LinkError) as silent:
            line.read("02 PVF")  # no instrument answers for group 0, unit 2
        assert silent.value.plain_reason == "no valid answer after 4 tries: silent, or bad block checks"
    # No plain form: the driver's own account.
    with pytest.raises(zyltorm.RefusedError) as unknown:
        zyltorm.open_line("/tmp/zlnone")
    assert unknown.value.plain_reason == unknown.value.reason == "ColdStart() unable to open /tmp/zlnone port"
