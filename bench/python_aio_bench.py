#!/usr/bin/env python3
"""zyltorm.aio on two wire-paced 9600-baud zylsim lines: the reads a second of
both lines polled at once from one event loop, over the sum of each line's
rate polled alone (goal: 0.95 or more; 1.0 when the lines never wait on each
other or on the loop).

    python3 bench/python_aio_bench.py --build build [--reads 60] [--rounds 3]

Each round polls each line alone, then both at once; the medians of the
rounds make the figures, so that a burst of load elsewhere on the machine
weighs less.

Prints its figures as JSON on standard output (bench/report.py puts them in
results.json).
"""
import argparse
import asyncio
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from zyltorm import aio  # noqa: E402
from zyltorm.simulator import Zylsim  # noqa: E402

PLANT = {"instruments": [{"group": "0", "unit": "1", "parameters": [
    {"mnemonic": "PV", "form": "float", "decimals": 1, "value": 123.4, "writable": False}]}]}


async def poll(line, reads):
    started = time.monotonic()
    for _ in range(reads):
        await line.read("01 PVF")
    return time.monotonic() - started


async def measure(devices, driver, reads, rounds):
    """Seconds of each line alone and of both at once, the median of the rounds."""
    lines = [await aio.open_line(device, driver=driver) for device in devices]
    alone, together = [[] for _ in lines], []
    try:
        for _ in range(rounds):
            for seconds, line in zip(alone, lines):
                seconds.append(await poll(line, reads))
            started = time.monotonic()
            await asyncio.gather(*(poll(line, reads) for line in lines))
            together.append(time.monotonic() - started)
    finally:
        for line in lines:
            await line.close()
    return [statistics.median(seconds) for seconds in alone], statistics.median(together)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--reads", type=int, default=60, help="reads per line in each round")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    program = os.path.join(args.build, "bin", "zylsim")
    driver = os.path.join(args.build, "lib", "libzyltorm.so")
    with Zylsim(PLANT, options=["--baud-pace"], program=program) as first, \
            Zylsim(PLANT, options=["--baud-pace"], program=program) as second:
        alone, together = asyncio.run(measure([first.device, second.device], driver, args.reads, args.rounds))
    rates_alone = [args.reads / seconds for seconds in alone]
    rate_together = 2 * args.reads / together
    json.dump({"reads_per_line": args.reads, "rounds": args.rounds,
               "reads_per_second_alone": [round(rate, 2) for rate in rates_alone],
               "reads_per_second_together": round(rate_together, 2),
               "together_vs_sum": round(rate_together / sum(rates_alone), 4),
               "load_average_at_end": [round(x, 2) for x in os.getloadavg()]}, sys.stdout, indent=2)
    print()


if __name__ == "__main__":
    main()
