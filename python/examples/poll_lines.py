#!/usr/bin/env python3
"""Polls the same gates on several serial lines at once from one asyncio
event loop, each line at its own pace; prints one row per read: time, port,
gate and value (or the driver's result and reason).

    python3 poll_lines.py ttyUSB0 ttyUSB1 --gate '01 PVF' --gate '01 SLF' --count 10
"""
import argparse
import asyncio
import sys
import time
from typing import List

import zyltorm
from zyltorm import aio


async def poll(line: aio.Line, gates: List[str], count: int, interval: float) -> None:
    rounds = 0
    while count == 0 or rounds < count:
        started = time.monotonic()
        for gate in gates:
            try:
                shown = repr(await line.read(gate))
            except zyltorm.ZyltormError as error:
                shown = "error %s: %s" % (error.result, error.reason)
            print(time.strftime("%H:%M:%S"), line.port, gate, shown, sep="\t", flush=True)
        rounds += 1
        await asyncio.sleep(max(0.0, interval - (time.monotonic() - started)))


async def main(options: argparse.Namespace) -> int:
    lines: List[aio.Line] = []
    try:
        for port in options.ports:
            lines.append(await aio.open_line(port, line=options.line, timeout_ms=options.timeout))
        await asyncio.gather(*(poll(line, options.gate, options.count, options.interval) for line in lines))
    except (ValueError, zyltorm.DriverLoadError, zyltorm.ZyltormError) as error:
        print("poll_lines.py: %s" % error, file=sys.stderr)
        return 2
    finally:
        for line in lines:
            await line.close()
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("ports", nargs="+", help="ttyUSB0, pts/3, or a path of up to 11 characters")
    parser.add_argument("--gate", action="append", required=True, help="a gate address, e.g. '01 PVF'; repeat")
    parser.add_argument("--line", default="9600-7E1", help="line settings (default 9600-7E1)")
    parser.add_argument("--timeout", type=int, default=500, help="read time-out in ms, a multiple of 10")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds from one round to the next")
    parser.add_argument("--count", type=int, default=0, help="rounds per line (0: until Ctrl-C)")
    try:
        sys.exit(asyncio.run(main(parser.parse_args())))
    except KeyboardInterrupt:
        sys.exit(0)
