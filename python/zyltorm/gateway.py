"""A client of zylgate's HTTP API, with the standard library alone::

    from zyltorm.gateway import Client
    gateway = Client("http://127.0.0.1:8080", token="secret")
    pv = gateway.gate("loop1_pv")["value"]
    gateway.write("loop1_sp", 99.5)
    week = gateway.history("loop1_pv", datetime.now() - timedelta(days=7), None, points=500)

Each method gives zylgate's JSON answer as it is (dicts and lists; the
project's docs/zylgate/http-api.md shows every field). A request that fails raises
:class:`~zyltorm.GatewayError` with zylgate's HTTP status and its reason, or,
for a write the instrument refused or did not answer (502),
:class:`~zyltorm.RefusedError` or :class:`~zyltorm.LinkError` as a write on a
local line does, with the driver's messages and status 502.
"""
import datetime
import json
import numbers
import urllib.error
import urllib.parse
import urllib.request
from typing import Any, Dict, List, Mapping, Optional, Sequence, Union

from .errors import GatewayError, LogMessage, ZyltormError, error_for
from .gates import Value

__all__ = ["Client"]

Answer = Dict[str, Any]
Time = Union[datetime.datetime, int, str]

# zylgate answers a write once the line carried it, waiting 60 s at most.
DEFAULT_TIMEOUT_S = 70.0
# The gateway passes the driver's texts without their log levels.
UNKNOWN_LEVEL = 0
_ERROR_BODY_MAX = 1 << 20


class Client:
    """zylgate at ``url`` (``http://host:port``, or with a path prefix behind
    a proxy), ``token`` its bearer token for writes, ``timeout`` the seconds
    a request may take. A Client holds no connection: one per gateway may be
    shared by threads."""

    def __init__(self, url: str, token: Optional[str] = None, *, timeout: float = DEFAULT_TIMEOUT_S) -> None:
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.netloc or parts.query or parts.fragment:
            raise ValueError("gateway %r: give its address as http://HOST:PORT (or https://)" % (url,))
        if token is not None and (not token or any(not " " < c <= "~" for c in token)):
            raise ValueError("a bearer token is printable ASCII without blanks")
        self.url = url.rstrip("/")
        self.token = token
        self.timeout = timeout

    def __repr__(self) -> str:
        return "<zyltorm.gateway.Client %s%s>" % (self.url, ", with token" if self.token else "")

    def gates(self, line: Optional[str] = None) -> Answer:
        """The gateway's state: its settings, ``lines`` and ``gates`` with
        their last values (``GET /api/v1/gates``); with ``line``, the gates of
        that line alone."""
        query = {"line": line} if line is not None else {}
        return self._request("gates", "GET", "/api/v1/gates", query)

    def gate(self, name: str) -> Answer:
        """One gate with its last value, quality, result and message, and
        its metadata where set (``description``, ``unit``, ``min``, ``max``,
        ``decimals``; a scaled gate's ``scale``, ``offset``, ``signed`` and
        ``raw``, the instrument's value beside the engineering ``value``)."""
        return self._request("gate", "GET", _gate_path(name), name=name)

    def history(self, name: str, start: Optional[Time] = None, end: Optional[Time] = None,
                points: Optional[int] = None, *, limit: Optional[int] = None) -> Answer:
        """A gate's stored samples from ``start`` to ``end`` (None: open),
        newest last, under ``samples``.

        ``start`` and ``end`` are datetimes (naive ones in local time, as
        :meth:`datetime.datetime.timestamp` takes them), milliseconds since
        the epoch, or UTC texts such as ``2026-12-12T22:00:00Z``. ``limit``:
        the newest so many samples (zylgate's default 1000). ``points``: a
        number gate's samples reduced to at most that many buckets for a
        chart, their size under ``bucket_ms`` (needs ``start``).
        """
        query: Dict[str, str] = {}
        for key, when in (("from", start), ("to", end)):
            if when is not None:
                query[key] = _time_text(key, when)
        for key, count in (("points", points), ("limit", limit)):
            if count is not None:
                if isinstance(count, bool) or not isinstance(count, int) or count < 1:
                    raise ValueError("%s %r: give a whole number from 1" % (key, count))
                query[key] = str(count)
        return self._request("history", "GET", _gate_path(name) + "/history", query, name=name)

    def write(self, name: str, value: Union[Value, Sequence[Value]]) -> Answer:
        """Writes a gate through its line and gives the answer once the
        instrument took it: a number, True/False or 0/1 for a digital gate, a
        text, a sequence for a block. A value of another kind raises
        TypeError, one JSON cannot carry (NaN) ValueError, before anything is
        sent; zylgate refuses one that does not fit the gate (400)."""
        if isinstance(value, (bytes, bytearray)) or not isinstance(value, (numbers.Real, str, Sequence)):
            raise TypeError("gate '%s': write a number, a bool, a text or a sequence, not %r" % (name, value))
        try:
            body = json.dumps({"value": list(value) if isinstance(value, Sequence) and not isinstance(value, str)
                               else value}, allow_nan=False)
        except (TypeError, ValueError) as error:
            raise ValueError("gate '%s': %r cannot be sent as JSON: %s" % (name, value, error)) from None
        return self._request("write", "POST", _gate_path(name) + "/write", body=body.encode(), name=name)

    def _request(self, operation: str, method: str, path: str, query: Optional[Mapping[str, str]] = None, *,
                 body: Optional[bytes] = None, name: Optional[str] = None) -> Answer:
        url = self.url + path + ("?" + urllib.parse.urlencode(query) if query else "")
        request = urllib.request.Request(url, data=body, method=method)
        request.add_header("Accept", "application/json")
        if body is not None:
            request.add_header("Content-Type", "application/json")
        if self.token is not None:
            request.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as response:
                status, data = response.status, response.read()
        except urllib.error.HTTPError as answer:
            with answer:
                raise _refusal(operation, name, answer.code, answer.read(_ERROR_BODY_MAX), answer.reason) from None
        except (urllib.error.URLError, OSError) as error:
            why = getattr(error, "reason", error)
            raise GatewayError(None, operation, [], name, reason="no answer from zylgate at %s: %s"
                               % (self.url, why)) from None
        decoded = _json(data)
        if not isinstance(decoded, dict):
            raise GatewayError(None, operation, [], name, status=status,
                               reason="zylgate's answer is not the JSON object of its API: %r" % data[:200])
        return decoded


def _gate_path(name: str) -> str:
    if not isinstance(name, str) or not name:
        raise ValueError("a gate is named by a text that is not empty, not %r" % (name,))
    return "/api/v1/gates/" + urllib.parse.quote(name, safe="")


def _time_text(key: str, when: Time) -> str:
    if isinstance(when, datetime.datetime):
        return str(round(when.timestamp() * 1000))
    if isinstance(when, int) and not isinstance(when, bool):
        return str(when)
    if isinstance(when, str) and when:
        return when
    # A float would be ambiguous: time.time() counts seconds, the API milliseconds.
    raise TypeError("%s %r: give a datetime, milliseconds since the epoch (an int) or a UTC text like "
                    "2026-12-12T22:00:00Z" % ("start" if key == "from" else "end", when))


def _json(data: bytes) -> Any:
    try:
        return json.loads(data.decode("utf-8"))
    except ValueError:
        return None


def _refusal(operation: str, name: Optional[str], status: int, data: bytes, phrase: str) -> ZyltormError:
    answer = _json(data)
    if not isinstance(answer, dict):
        answer = {}
    result = answer.get("result")
    reason = answer.get("reason") or answer.get("error")
    reason = reason if isinstance(reason, str) and reason else "%d %s" % (status, phrase)
    texts = answer.get("messages")
    messages: List[LogMessage] = [LogMessage(UNKNOWN_LEVEL, text) for text in texts if isinstance(text, str)] \
        if isinstance(texts, list) else []
    if result in (1, 2) and not isinstance(result, bool):
        # The gateway reached the instrument: the driver's failure, as on a
        # local line, its reason the driver's account and its plain_reason
        # zylgate's (the same texts); zylgate's alone without messages.
        given = answer.get("reason")
        return error_for(result, operation, messages, name, status=status,
                         reason=given if isinstance(given, str) and given and not messages else None)
    return GatewayError(None, operation, messages, name, status=status, reason=reason)
