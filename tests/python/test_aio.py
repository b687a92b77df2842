"""Lines for asyncio: the driver's calls on each line's own thread, an event
loop that goes on while a line waits on the wire, two lines at once, and
cancelled awaits that leave the line working."""
import asyncio
import logging
import threading
import time

import pytest
from conftest import PLANT, SHORT_TIMEOUT_MS

import zyltorm
from zyltorm import aio


def line_threads():
    return [thread for thread in threading.enumerate() if thread.name.startswith("zyltorm ")]


class DriverThreads(logging.Handler):
    """The threads the driver's messages were logged on: those its calls ran on."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = set()

    def emit(self, record):
        self.seen.add(record.threadName)


@pytest.fixture
def driver_threads():
    logger = logging.getLogger("zyltorm.driver")
    handler, level = DriverThreads(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler.seen
    logger.removeHandler(handler)
    logger.setLevel(level)


@pytest.mark.zylsim(PLANT)
def test_reads_writes_and_errors_as_the_sync_api_on_the_lines_own_thread(zylsim, driver_threads):
    async def session():
        async with await aio.open_line(zylsim, timeout_ms=SHORT_TIMEOUT_MS) as line:
            assert line.is_open and not line.closed
            await line.write("01 SPF", 81.5)
            await line.write("01 SWX4", False)
            await line.write("01 ALX0003", [7, 8, 9], block=3)
            values = [await line.read(address, **options) for address, options in (
                ("01 SPF", {}), ("01 SWX", {}), ("01 SWX5", {}), ("01 ALX0003", {"block": 3}), ("01 IDS", {}))]
            assert values == [81.5, 224, True, [7, 8, 9], "Furnace 1"]
            assert (await line.gate("01 SLY")).type is zyltorm.GateType.INT32
            await line.flush()

            with pytest.raises(zyltorm.RefusedError) as refused:
                await line.write("01 PVF", 1.0)  # not writable: the instrument answers NAK
            with pytest.raises(zyltorm.LinkError) as silent:
                await line.read("09 PVF")  # no instrument at 09
            with pytest.raises(ValueError):
                await line.write("01 SWX", 1 << 16)  # refused before anything is sent
            return line, refused.value, silent.value

    line, refused, silent = asyncio.run(session())
    assert (refused.result, refused.operation, refused.address) == (1, "SingleWrite", "01 PVF")
    assert (silent.result, silent.operation, silent.port) == (2, "SingleRead", zylsim.device)
    assert line.closed and not line_threads()
    assert zylsim.value("01", "SP") == 81.5
    # ColdStart to CloseCom on one thread, never the event loop's.
    [thread] = driver_threads
    assert thread.startswith("zyltorm ") and thread != threading.current_thread().name


@pytest.mark.zylsim(PLANT, faults={"delay": 1.0}, options=["--fault-delay", "600"])
def test_a_cancelled_read_ends_on_its_thread_and_the_next_read_gets_its_own_answer(zylsim):
    async def session():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        async with await aio.open_line(zylsim, timeout_ms=3000) as line:
            ticking = asyncio.ensure_future(ticker())
            cancelled = asyncio.ensure_future(line.read("01 SPF"))
            deadline = time.monotonic() + 30
            while zylsim.counters()["polls"] < 1:  # the read is on the wire
                assert time.monotonic() < deadline, "the read never reached zylsim"
                await asyncio.sleep(0.01)
            cancelled.cancel()
            with pytest.raises(asyncio.CancelledError):
                await cancelled
            ticks_before = ticks
            # Had the next read taken the late answer to the cancelled one, it
            # would give the set point's 80.0.
            value = await line.read("01 PVF")
            ticking.cancel()
            return value, ticks - ticks_before

    value, ticks_meanwhile = asyncio.run(session())
    assert value == 123.4
    # Both replies waited 600 ms and more; a blocked loop would not have ticked.
    assert ticks_meanwhile >= 10
    counters = zylsim.counters()
    assert (counters["polls"], counters["replies"]) == (2, 2)


def test_two_lines_run_at_once(zylsim_factory):
    # At the pace of a real 9600-baud line each read takes tens of milliseconds
    # of wire time, which two lines spend side by side.
    simulators = [zylsim_factory(PLANT, options=["--baud-pace"]) for _ in range(2)]
    reads = 15

    async def poll(line):
        for _ in range(reads):
            assert await line.read("01 PVF") == 123.4

    async def timed(*lines):
        started = time.monotonic()
        await asyncio.gather(*(poll(line) for line in lines))
        return time.monotonic() - started

    async def session():
        # One after the other, both lines would take the sum of each alone. A
        # generous bound, and up to three rounds: a burst of load elsewhere on
        # the machine may spoil one, while lines that wait on each other never pass.
        lines = [await aio.open_line(sim) for sim in simulators]
        rounds = []
        for _ in range(3):
            alone = [await timed(line) for line in lines]
            together = await timed(*lines)
            rounds.append((together, alone))
            if together < 0.75 * sum(alone):
                break
        for line in lines:
            await line.close()
        return rounds

    rounds = asyncio.run(session())
    together, alone = rounds[-1]
    assert together < 0.75 * sum(alone), rounds
    assert [sim.counters()["polls"] for sim in simulators] == [2 * reads * len(rounds)] * 2


def test_open_failures_closing_and_a_cancelled_open(zylsim):
    async def session():
        with pytest.raises(zyltorm.RefusedError) as refused:
            await aio.open_line("/tmp/zlnone")
        with pytest.raises(ValueError):
            await aio.open_line(zylsim, line="9600-7X1")

        line = await aio.open_line(zylsim)
        await line.close()
        await line.close()  # again: nothing
        with pytest.raises(ValueError, match="closed"):
            await line.read("01 PVF")

        # Cancelled before, while or after the port opens: once the line's
        # thread has ended the port is closed again, so it opens anew (a port
        # still held would be refused: the driver takes it for itself alone).
        for pause in (0, 0.001, 0.005, 0.02):
            opening = asyncio.ensure_future(aio.open_line(zylsim))
            await asyncio.sleep(pause)
            opening.cancel()
            try:
                opened = await opening
            except asyncio.CancelledError:
                pass
            else:  # it had opened before the cancel took hold
                await opened.close()
            deadline = time.monotonic() + 30
            while line_threads():
                assert time.monotonic() < deadline, line_threads()
                await asyncio.sleep(0.01)
            async with await aio.open_line(zylsim) as again:
                assert await again.read("01 PVF") is not None
        return refused.value

    refused = asyncio.run(session())
    assert refused.operation == "ColdStart"
    assert not line_threads()
