#!/usr/bin/env python3
"""zylgate as a Sparkplug B edge node under load: 64 simulated lines of 10
gates, each gate read once a second and every read a new value, through one
zylgate to one mosquitto, publishing both the Sparkplug B topics and the JSON
topics at once; a Node.js host decodes the Sparkplug payloads (with the npm
package sparkplug-payload, installed by scripts/setup.sh in
tests/zylgate/sparkplug) and mosquitto_sub counts the JSON ones.

    python3 bench/sparkplug_bench.py --build build [--lines 64] [--seconds 30]

Prints its figures as JSON on standard output, each output's as
bench/mqtt_bench.py prints them: samples stored and never received (must be
none), latency from a sample's read to its arrival (median, p99; it holds the
store's commit interval of about a second), and zylgate's CPU in percent of
one core for both outputs together.
"""
import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_bench import cpu_seconds, gates_toml, print_figures, start_gateway  # noqa: E402
from mqtt_bench import GATES_PER_LINE, Subscriber, noisy_plant, start_broker  # noqa: E402

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "zylgate", "sparkplug")


class SparkplugHost:
    """The Node.js host on spBv1.0/#: (gate, sample time in ms) -> arrival
    time in seconds, each DDATA metric named by its line's birth."""

    def __init__(self, port):
        self.arrivals = {}
        self.names = {}  # (line, alias) -> gate
        self.ready = threading.Event()
        self.process = subprocess.Popen(["node", os.path.join(HOST, "subscriber.js"), str(port), "bench-host"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, cwd=HOST)
        threading.Thread(target=self.read, daemon=True).start()
        if not self.ready.wait(30):
            raise SystemExit("the Node.js host did not subscribe")

    def read(self):
        for line in self.process.stdout:
            record = json.loads(line)
            if record.get("ready"):
                self.ready.set()
            kind, device = self.kind(record.get("topic", ""))
            if kind == "DBIRTH":
                for metric in record["payload"]["metrics"]:
                    self.names[(device, metric["alias"])] = metric["name"]
            elif kind == "DDATA":
                for metric in record["payload"]["metrics"]:
                    key = (self.names[(device, metric["alias"])], metric["timestamp"])
                    self.arrivals.setdefault(key, record["arrived"] / 1000)

    @staticmethod
    def kind(topic):
        parts = topic.split("/")
        return (parts[2], parts[4]) if len(parts) == 5 else (None, None)

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def figures(stored, arrivals):
    latencies = sorted((arrivals[key] * 1000 - key[1]) for key in stored if key in arrivals)
    return {"missing": sum(1 for key in stored if key not in arrivals),
            "latency_ms": {"median": round(statistics.median(latencies), 1) if latencies else None,
                           "p99": round(latencies[int(len(latencies) * 0.99) - 1], 1) if latencies else None}}


def run(build, folder, lines, seconds):
    zylsim, zylgate = os.path.join(build, "bin", "zylsim"), os.path.join(build, "bin", "zylgate")
    with open(os.path.join(folder, "plant.json"), "w") as f:
        json.dump(noisy_plant(), f)
    links = ["/tmp/zk%02d%02d" % (i, os.getpid() % 100) for i in range(lines)]
    sims = [subprocess.Popen([zylsim, "--config", os.path.join(folder, "plant.json"), "--link", link],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for link in links]
    broker, port = start_broker(folder)
    json_subscriber = Subscriber(port)
    host = SparkplugHost(port)
    try:
        while not all(os.path.exists(link) for link in links):
            time.sleep(0.05)
        toml = "".join('[[line]]\nname = "l%d"\nport = "%s"\ntimeout_ms = 200\n%s' % (
            i, link, gates_toml([("l%dg%d" % (i, g), "01 P%dF" % g, 1000) for g in range(GATES_PER_LINE)]))
            for i, link in enumerate(links))
        outputs = ('[mqtt]\nbroker = "mqtt://127.0.0.1:%d"\ntopic_prefix = "bench"\n'
                   '[sparkplug]\ngroup_id = "bench"\n' % port)
        process, _ = start_gateway(zylgate, folder, 'name = "gw"\n' + outputs + toml)
        time.sleep(5)  # every line polling and born, the first samples out
        began_ms = int(time.time() * 1000)
        cpu0, began = cpu_seconds(process.pid), time.monotonic()
        time.sleep(seconds)
        ended_ms = int(time.time() * 1000)
        cpu1, span = cpu_seconds(process.pid), time.monotonic() - began
        process.terminate()  # a clean stop publishes what the store still holds
        process.wait()
        time.sleep(1)
    finally:
        json_subscriber.stop()
        host.stop()
        broker.terminate()
        for sim in sims:
            sim.terminate()
        for sim in sims:
            sim.wait()
    db = sqlite3.connect(os.path.join(folder, "h.db"))
    stored = db.execute("SELECT gate, t_ms FROM samples WHERE t_ms BETWEEN ? AND ?", (began_ms, ended_ms)).fetchall()
    db.close()
    return {
        "lines": lines, "gates_per_line": GATES_PER_LINE, "seconds": round(span, 2),
        "samples": {"stored": len(stored), "per_second": round(len(stored) / span, 1)},
        "sparkplug": figures(stored, host.arrivals),
        "json_topics": figures(stored, json_subscriber.arrivals),
        "cpu_percent_both_outputs": round((cpu1 - cpu0) * 100 / span, 2),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--lines", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    load_at_start = [round(x, 2) for x in os.getloadavg()]
    with tempfile.TemporaryDirectory() as folder:
        print("running zylgate on %d lines to mosquitto, Sparkplug B and JSON ..." % args.lines, file=sys.stderr,
              flush=True)
        figures_of_run = run(args.build, folder, args.lines, args.seconds)
    print_figures(figures_of_run, load_at_start)


if __name__ == "__main__":
    main()
