"""Exceptions: a failed operation carries the driver's result and its messages."""
from typing import NamedTuple, Optional, Sequence

_TAG = "ZYLTA> "
_SUMMARY_MARK = "ret val is"


class LogMessage(NamedTuple):
    """One message of the driver to the host log: its level (8, or 32 for a
    notice) and its text as the driver formatted it."""
    level: int
    text: str


class ZyltormError(Exception):
    """An operation of the driver did not succeed.

    Attributes: ``result`` (the driver's result code), ``operation`` (the
    driver's name of the operation, e.g. ``SingleRead``), ``address`` (the
    gate's address, or None), ``port`` and ``messages`` (every message the
    driver logged during the operation, as :class:`LogMessage`).
    """

    def __init__(self, result: int, operation: str, messages: Sequence[LogMessage],
                 address: Optional[str] = None, port: Optional[str] = None) -> None:
        self.result = result
        self.operation = operation
        self.messages = list(messages)
        self.address = address
        self.port = port
        what = "%s of '%s'" % (operation, address) if address is not None else operation
        where = " on %s" % port if port else ""
        super().__init__("%s%s failed with result %d: %s" % (what, where, result, self.reason))

    @property
    def reason(self) -> str:
        """The driver's own account of the failure: its last message that is
        more than the closing "ret val" summary, without the tag."""
        return driver_account(self.messages)

    @property
    def plain_reason(self) -> str:
        """The same in plain words for a person at the plant, as zylpoll and
        zylgate say it ("the instrument declined the write, ...")."""
        from .reasons import plain_reason
        return plain_reason(self.messages)


def driver_account(messages: Sequence[LogMessage]) -> str:
    """The driver's last message that is more than the closing "ret val"
    summary, without the tag."""
    if not messages:
        return "the driver gave no message"
    chosen = messages[-1]
    for message in reversed(messages):
        if _SUMMARY_MARK not in message.text:
            chosen = message
            break
    text = chosen.text
    return text[len(_TAG):] if text.startswith(_TAG) else text


class RefusedError(ZyltormError):
    """Result 1: the driver or the instrument refused the request, or the
    instrument answered with unusable data (also: an address the driver's
    parser refuses, a port that does not open)."""


class LinkError(ZyltormError):
    """Result 2: no answer, or a bad block check, after all tries; a port that
    is not open or does not close."""


class DriverLoadError(OSError):
    """The driver library was not found or could not be loaded."""


def error_for(result: int, operation: str, messages: Sequence[LogMessage],
              address: Optional[str] = None, port: Optional[str] = None) -> ZyltormError:
    """The exception for a result other than 0."""
    kind = RefusedError if result == 1 else LinkError if result == 2 else ZyltormError
    return kind(result, operation, messages, address, port)
