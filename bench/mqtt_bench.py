#!/usr/bin/env python3
"""zylgate to an MQTT broker under load: 64 simulated lines of 10 gates, each
gate read once a second and every read a new value (so every read is a
sample), through one zylgate to one mosquitto, and a subscriber that counts.

    python3 bench/mqtt_bench.py --build build [--lines 64] [--seconds 30]

Prints its figures as JSON on standard output (bench/report.py puts them in
results.json):
- samples: stored in the window, and how many of them the subscriber never
  received (it must be none);
- latency_ms: from a sample's time (its read) to its arrival at the
  subscriber, median and p99. It holds the store's commit interval (samples
  are committed about every second and published from the database), so it
  is about half a second more than the broker's own part;
- cpu_percent: zylgate's user and system time over the window, in percent of
  one core.
"""
import argparse
import calendar
import json
import os
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_bench import cpu_seconds, gates_toml, print_figures, start_gateway, zylsim_at  # noqa: E402

GATES_PER_LINE = 10


def noisy_plant():
    """Ten values that move on every read: each tracks SP with noise."""
    parameters = [{"mnemonic": "SP", "form": "float", "decimals": 1, "value": 50.0}]
    parameters += [{"mnemonic": "P%d" % i, "form": "float", "decimals": 3, "value": 10.0 + i, "writable": False,
                    "track": {"target": "SP", "rate": 0.1, "noise": 1.0}} for i in range(GATES_PER_LINE)]
    return {"instruments": [{"group": "0", "unit": "1", "parameters": parameters}]}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_broker(folder):
    port = free_port()
    conf = os.path.join(folder, "broker.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n" % port)
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return broker, port
        except OSError:
            time.sleep(0.05)
    raise SystemExit("mosquitto did not start")


class Subscriber:
    """mosquitto_sub on every gate: (gate, sample time in ms) -> arrival time."""

    def __init__(self, port):
        self.arrivals = {}
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", "bench/gw/+/+",
             "-F", "%U\t%t\t%p"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            fields = line.rstrip("\n").split("\t", 2)
            if len(fields) != 3:
                continue
            if fields[1].endswith("/status"):  # a line's availability, no sample
                continue
            arrived, topic, payload = float(fields[0]), fields[1], json.loads(fields[2])
            self.arrivals.setdefault((topic.rsplit("/", 1)[1], time_ms(payload["time"])), arrived)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def time_ms(iso):
    seconds, fraction = iso.rstrip("Z").split(".")
    return calendar.timegm(time.strptime(seconds, "%Y-%m-%dT%H:%M:%S")) * 1000 + int(fraction)


def run(build, folder, lines, seconds):
    zylgate = os.path.join(build, "bin", "zylgate")
    sims = [zylsim_at(build, i, noisy_plant()) for i in range(lines)]
    links = [sim.link for sim in sims]
    broker, port = start_broker(folder)
    subscriber = Subscriber(port)
    try:
        toml = "".join('[[line]]\nname = "l%d"\nport = "%s"\ntimeout_ms = 200\n%s' % (
            i, link, gates_toml([("l%dg%d" % (i, g), "01 P%dF" % g, 1000) for g in range(GATES_PER_LINE)]))
            for i, link in enumerate(links))
        mqtt = '[mqtt]\nbroker = "mqtt://127.0.0.1:%d"\ntopic_prefix = "bench"\n' % port
        process, _ = start_gateway(zylgate, folder, 'name = "gw"\n' + mqtt + toml)
        time.sleep(5)  # every line polling, the first samples out
        began_ms = int(time.time() * 1000)
        cpu0, began = cpu_seconds(process.pid), time.monotonic()
        time.sleep(seconds)
        ended_ms = int(time.time() * 1000)
        cpu1, span = cpu_seconds(process.pid), time.monotonic() - began
        process.terminate()  # a clean stop publishes what the store still holds
        process.wait()
        time.sleep(1)
    finally:
        subscriber.stop()
        broker.terminate()
        for sim in sims:
            sim.close()
    db = sqlite3.connect(os.path.join(folder, "h.db"))
    stored = db.execute("SELECT gate, t_ms FROM samples WHERE t_ms BETWEEN ? AND ?", (began_ms, ended_ms)).fetchall()
    db.close()
    latencies = sorted((subscriber.arrivals[key] * 1000 - key[1]) for key in stored if key in subscriber.arrivals)
    missing = sum(1 for key in stored if key not in subscriber.arrivals)
    return {
        "lines": lines, "gates_per_line": GATES_PER_LINE, "seconds": round(span, 2),
        "samples": {"stored": len(stored), "per_second": round(len(stored) / span, 1), "missing": missing},
        "latency_ms": {"median": round(statistics.median(latencies), 1) if latencies else None,
                       "p99": round(latencies[int(len(latencies) * 0.99) - 1], 1) if latencies else None},
        "cpu_percent": round((cpu1 - cpu0) * 100 / span, 2),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--lines", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    load_at_start = [round(x, 2) for x in os.getloadavg()]
    with tempfile.TemporaryDirectory() as folder:
        print("running zylgate on %d lines to mosquitto ..." % args.lines, file=sys.stderr, flush=True)
        figures = run(args.build, folder, args.lines, args.seconds)
    print_figures(figures, load_at_start)


if __name__ == "__main__":
    main()
