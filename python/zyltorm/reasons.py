"""Why an operation failed, in the words of a person at the plant rather than
the driver's step names: the same texts as the host API's (zylpoll and
zylgate say them too), kept alike by a test."""
import re
from typing import List, Optional, Sequence, Tuple

from .errors import LogMessage, driver_account

# A part of the driver's message, and its plain form (%s: the tries, where the
# message counts them). The first entry that matches wins.
PLAIN: List[Tuple[str, str]] = [
    ("DoRead() error receiving data", "no valid answer after %s tries: silent, or bad block checks"),
    ("DoRead() error sending data", "the poll could not be sent"),
    ("illegal parameter mnemonic", "the instrument declined the parameter: it has no such mnemonic"),
    ("received 0x15 i.s.o. ACK", "the instrument declined the write, NAK to %s tries: read-only, out of range or "
                                 "a value it cannot take"),
    ("i.s.o. ACK", "the instrument answered the write with neither ACK nor NAK, %s tries"),
    ("timeout/error reading ACK", "no acknowledgement of the write after %s tries"),
    ("error sending write request", "the write could not be sent"),
    ("wrong mnemonic in reply", "the reply was for another parameter (wrong mnemonic)"),
    ("wrong channel nr in reply", "the reply was for another channel"),
    ("illegal free float", "the reply's value is no float"),
    ("illegal TCP float", "the reply's value is no five-character float"),
    ("illegal Packed IEEE float", "the reply's value is no packed float"),
    ("illegal Hex format", "the reply's value is no hex word"),
    ("illegal STRING format", "the reply's value is no text"),
    ("no RS at begin comp. data", "the reply is no composite block"),
    ("error in comp. data block", "a field of the composite block is unusable"),
    ("wrong data format for comp. block", "the composite block holds fields of another format"),
    ("value too large for the field", "the value does not fit the instrument's field"),
    ("value is not a finite number", "the value is not a finite number"),
    ("control character in STRING data", "the text holds a control character"),
    ("data text too long for the message", "the value's text is too long for a message"),
    ("receive buffer full", "the reply is longer than the driver's 2048-byte buffer"),
    # Last: the composite messages above say "comp." too.
    ("comp.", "the reply is not the composite block the gate names"),
]

_COUNT = re.compile(r"\s*([+-]?\d+)")


def _entry(text: str) -> Optional[Tuple[str, str]]:
    for entry in PLAIN:
        if entry[0] in text:
            return entry
    return None


def _tries(text: str) -> str:
    """The try count of "retry %d '...'" in a message, or "?"."""
    at = text.find("retry ")
    if at < 0:
        return "?"
    count = _COUNT.match(text, at + len("retry "))
    return str(int(count.group(1))) if count else "0"


def _render(plain: str, text: str) -> str:
    return plain.replace("%s", _tries(text))


def plain_reason(messages: Sequence[LogMessage]) -> str:
    """The plain account of a failed operation's messages: the first that has
    a plain form is the cause, counted with its last try; without one, the
    driver's own account."""
    for message in messages:
        entry = _entry(message.text)
        if entry is None:
            continue
        # Its last try's message counts them all.
        for later in reversed(messages):
            if entry[0] in later.text:
                return _render(entry[1], later.text)
    return driver_account(messages)
