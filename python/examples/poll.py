#!/usr/bin/env python3
"""Polls gates of the instruments on a serial line and prints their values,
one row per round; a failed read shows the driver's result and reason.

    python3 poll.py ttyUSB0 '01 PVF' '01 SLF' '01 SWX4' --interval 1 --count 10
"""
import argparse
import logging
import sys
import time

import zyltorm


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port", help="ttyUSB0, pts/3, a path of up to 11 characters, or NULLDEV")
    parser.add_argument("gates", nargs="+", help="gate addresses, e.g. '01 PVF'")
    parser.add_argument("--line", default="9600-7E1", help="line settings (default 9600-7E1)")
    parser.add_argument("--timeout", type=int, default=500, help="read time-out in ms, a multiple of 10")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds from one round to the next")
    parser.add_argument("--count", type=int, default=0, help="rounds (0: until Ctrl-C)")
    parser.add_argument("--verbose", action="store_true", help="show every message of the driver")
    options = parser.parse_args()
    logging.basicConfig(level=logging.DEBUG if options.verbose else logging.WARNING,
                        format="%(asctime)s %(name)s %(message)s")
    try:
        line = zyltorm.open_line(options.port, line=options.line, timeout_ms=options.timeout)
        gates = [line.gate(address) for address in options.gates]
    except (ValueError, zyltorm.DriverLoadError, zyltorm.ZyltormError) as error:
        print("poll.py: %s" % error, file=sys.stderr)
        return 2
    with line:
        print("time", *(gate.address for gate in gates), sep="\t")
        rounds = 0
        try:
            while options.count == 0 or rounds < options.count:
                started = time.monotonic()
                row = [time.strftime("%H:%M:%S")]
                for gate in gates:
                    try:
                        row.append(repr(line.read(gate.address)))
                    except zyltorm.ZyltormError as error:
                        row.append("error %d: %s" % (error.result, error.reason))
                print(*row, sep="\t", flush=True)
                rounds += 1
                time.sleep(max(0.0, options.interval - (time.monotonic() - started)))
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
