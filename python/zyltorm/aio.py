"""Lines for asyncio: the driver's calls of each line run on a thread of its
own, so that an event loop never waits on the wire::

    async with await zyltorm.aio.open_line("ttyUSB0", line="9600-7E1") as line:
        pv = await line.read("01 PVF")
        await line.write("01 SLF", 80.0)

That thread is the only one that touches the line's DeviceContext; the
line's operations run there one after the other, in the order they were
awaited, and separate lines run at the same time. They raise what the
operations of :class:`zyltorm.Line` raise. Cancelling an await drops its
answer: an operation the thread has begun ends there (the driver cannot stop
an exchange halfway), one not yet begun never runs, and the line goes on
with the next.
"""
import asyncio
import concurrent.futures
from typing import Any, Callable, List, Optional, Sequence, Tuple, TypeVar, Union

from . import line as _line
from ._library import Driver, PathText
from .gates import Gate, TypeName, Value

__all__ = ["Line", "open_line"]

T = TypeVar("T")


class Line:
    """A :class:`zyltorm.Line` driven from asyncio; open one with
    :func:`open_line`, use it in an ``async with`` block or close it."""

    def __init__(self, line: _line.Line, thread: concurrent.futures.ThreadPoolExecutor, is_open: bool) -> None:
        self._line = line
        self._thread = thread
        self._is_open = is_open
        self._closing = False
        self.port = line.port
        self.settings = line.settings
        self.timeout_ms = line.timeout_ms
        self.driver = line.driver

    async def __aenter__(self) -> "Line":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed" if self.closed else "idle"
        return "<zyltorm.aio.Line %s %s, %d ms, %s>" % (self.port, self.settings, self.timeout_ms, state)

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has begun."""
        return self._closing

    @property
    def is_open(self) -> bool:
        """Whether the driver held the port open after the last operation
        that ended (see :attr:`zyltorm.Line.is_open`)."""
        return self._is_open

    async def gate(self, address: str, *, type: Optional[TypeName] = None, block: Optional[int] = None) -> Gate:
        """The gate of an address, as :meth:`zyltorm.Line.gate` gives it."""
        return await self._run(self._line.gate, address, type=type, block=block)

    async def read(self, address: str, *, type: Optional[TypeName] = None,
                   block: Optional[int] = None) -> Union[Value, List[Value]]:
        """Reads a gate, as :meth:`zyltorm.Line.read` does."""
        return await self._run(self._line.read, address, type=type, block=block)

    async def write(self, address: str, value: Union[Value, Sequence[Value]], *, type: Optional[TypeName] = None,
                    block: Optional[int] = None) -> None:
        """Writes a gate, as :meth:`zyltorm.Line.write` does."""
        await self._run(self._line.write, address, value, type=type, block=block)

    async def flush(self) -> None:
        """Discards what waits in the port's input (WarmStart)."""
        await self._run(self._line.flush)

    async def reopen(self) -> None:
        """Closes the port and opens it again, as :meth:`zyltorm.Line.reopen`."""
        await self._run(self._line.reopen)

    async def close(self) -> None:
        """Closes the port once the operations awaited before have ended,
        and ends the line's thread. Closing again does nothing."""
        if self._closing:
            return
        self._closing = True
        try:
            await self._run(self._line.close)
        finally:
            await _end(self._thread)

    async def _run(self, call: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        def on_thread() -> T:
            try:
                return call(*args, **kwargs)
            finally:
                self._is_open = self._line.is_open

        try:
            work = self._thread.submit(on_thread)
        except RuntimeError:  # submitted after shutdown
            raise ValueError("line %s is closed" % self.port) from None
        return await asyncio.wrap_future(work)


async def open_line(port: PathText, *, line: str = _line.DEFAULT_LINE, timeout_ms: int = _line.DEFAULT_TIMEOUT_MS,
                    driver: Optional[Union[Driver, PathText]] = None) -> Line:
    """Starts the driver on a serial port, on the line's own thread, and
    gives the line; the arguments and errors are those of
    :func:`zyltorm.open_line`. Cancelled while the port opens, the line is
    closed once it has opened."""
    thread = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="zyltorm " + _line.port_name(port))
    opening = thread.submit(_open_on_thread, port, line, timeout_ms, driver)
    try:
        opened, is_open = await asyncio.wrap_future(opening)
    except asyncio.CancelledError:
        thread.submit(_close_opened, opening)  # on the line's thread, once the opening has ended
        thread.shutdown(wait=False)
        raise
    except BaseException:
        await _end(thread)
        raise
    return Line(opened, thread, is_open)


async def _end(thread: concurrent.futures.ThreadPoolExecutor) -> None:
    # Joined from a thread of the loop's own pool: the loop goes on meanwhile.
    await asyncio.get_running_loop().run_in_executor(None, thread.shutdown)


def _open_on_thread(port: PathText, line: str, timeout_ms: int,
                    driver: Optional[Union[Driver, PathText]]) -> Tuple[_line.Line, bool]:
    opened = _line.Line(port, line=line, timeout_ms=timeout_ms, driver=driver)
    return opened, opened.is_open


def _close_opened(opening: "concurrent.futures.Future[Tuple[_line.Line, bool]]") -> None:
    if not opening.cancelled() and opening.exception() is None:
        opening.result()[0].close()
