#!/usr/bin/env python3
"""zylgate under load: 16 wire-paced 9600-baud lines of 10 gates each, polled
as fast as the wire allows while 100 API requests a second are answered; and
one line with a dead station beside a healthy one.

    python3 bench/gateway_bench.py --build build [--seconds 12]

Prints its figures as JSON on standard output (bench/report.py puts them in
results.json):
- wire_efficiency: per line, the characters zylsim counted on the wire in the
  window over what 9600 baud carries (960 a second at 10 bits a character);
- cpu_ms_per_line_second: zylgate's user and system time over lines x seconds;
- api: requests answered and their latency;
- dead_station_keep: the live gates' rate on the line with a dead station over
  the rate of the same gates on a healthy line, measured once it is backed off
  (a window that holds one of its probes);
- write_flood: the live gates' read rate on a paced line while clients write
  in a loop to its silent station (1 and 16 clients; and 16 with
  silent_station_writes = "try", each write tried on the line) or to a live
  gate (1 client), beside the rate without writes, and the API's latency
  meanwhile.
"""
import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
from zyltorm.simulator import Zylsim  # noqa: E402

WIRE_CHARS_PER_SECOND = 960.0  # 9600 baud, 10 bits a character at 7E1


def plant(units):
    return {"instruments": [{"group": "0", "unit": unit, "parameters": [
        {"mnemonic": "P%d" % i, "form": "float", "decimals": 1, "value": 10.0 + i, "writable": False}
        for i in range(10)]} for unit in units]}


def zylsim_at(build, index, plant_config, options=()):
    """zylsim serving a plant at a link the driver's port field holds (11 characters)."""
    return Zylsim(plant_config, link="/tmp/zb%02d%02d" % (index, os.getpid() % 100), options=options,
                  program=os.path.join(build, "bin", "zylsim"))


def paced_line(build, index, plant_config=None):
    """zylsim at the pace of its 9600-baud wire."""
    return zylsim_at(build, index, plant_config or plant("1"), ["--baud-pace"])


def wire_chars(line):
    """The characters zylsim has counted on its wire so far, both ways."""
    counters = line.counters()
    return counters["bytes_in"] + counters["bytes_out"]


def gates_toml(station_gates):
    """[[line.gate]] tables: (name, address, interval_ms)."""
    return "".join('[[line.gate]]\nname = "%s"\naddress = "%s"\ninterval_ms = %d\n' % gate for gate in station_gates)


def start_gateway(zylgate, folder, lines_toml):
    config = os.path.join(folder, "zylgate.toml")
    with open(config, "w") as f:
        f.write('[gateway]\nlisten = "127.0.0.1:0"\ndatabase = "%s"\n%s' % (os.path.join(folder, "h.db"), lines_toml))
    process = subprocess.Popen([zylgate, "--config", config], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
    for line in process.stderr:
        if "serving http://" in line:
            port = int(line.split("serving http://")[1].split("/")[0].split(":")[1])
            threading.Thread(target=lambda: [None for _ in process.stderr], daemon=True).start()
            return process, port
    raise SystemExit("zylgate did not start")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reads(port):
    """gate -> read transactions so far."""
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=30) as response:
        text = response.read().decode()
    counts = {}
    for line in text.splitlines():
        if line.startswith("zylgate_transactions_total{") and 'op="read"' in line:
            gate = line.split('gate="')[1].split('"')[0]
            counts[gate] = counts.get(gate, 0) + float(line.rsplit(" ", 1)[1])
    return counts


class ApiLoad:
    """Requests at a fixed rate, alternating the gate list and the metrics."""

    def __init__(self, port, per_second):
        self.port, self.period = port, 1.0 / per_second
        self.latencies, self.failures = [], 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        paths = ["/api/v1/gates", "/metrics"]
        next_time = time.monotonic()
        while not self.stopping:
            began = time.monotonic()
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, paths[len(self.latencies) % 2]),
                                            timeout=10) as response:
                    response.read()
                self.latencies.append((time.monotonic() - began) * 1000)
            except OSError:
                self.failures += 1
            next_time += self.period
            time.sleep(max(0.0, next_time - time.monotonic()))


def busy_lines(build, folder, seconds, count):
    zylgate = os.path.join(build, "bin", "zylgate")
    lines = [paced_line(build, i) for i in range(count)]
    toml = "".join('[[line]]\nname = "l%d"\nport = "%s"\ntimeout_ms = 200\n%s' % (
        i, line.link, gates_toml([("l%dg%d" % (i, g), "01 P%dF" % g, 10) for g in range(10)]))
        for i, line in enumerate(lines))
    process, port = start_gateway(zylgate, folder, toml)
    load = ApiLoad(port, 100)
    load.thread.start()
    time.sleep(3)  # every line polling, the API under load
    chars0 = [wire_chars(line) for line in lines]
    cpu0, began, requests0 = cpu_seconds(process.pid), time.monotonic(), len(load.latencies)
    time.sleep(seconds)
    chars1 = [wire_chars(line) for line in lines]
    cpu1, span = cpu_seconds(process.pid), time.monotonic() - began
    requests = len(load.latencies) - requests0
    load.stopping = True
    process.terminate()
    process.wait()
    for line in lines:
        line.close()
    efficiency = [(b - a) / (WIRE_CHARS_PER_SECOND * span) for a, b in zip(chars0, chars1)]
    latencies = sorted(load.latencies) or [0]
    return {
        "lines": len(lines), "gates_per_line": 10, "seconds": round(span, 2),
        "wire_efficiency": {"median": round(statistics.median(efficiency), 4), "min": round(min(efficiency), 4),
                            "max": round(max(efficiency), 4)},
        "cpu_ms_per_line_second": round((cpu1 - cpu0) * 1000 / (len(lines) * span), 3),
        "api": {"requests": requests, "failures": load.failures,
                "p50_ms": round(latencies[len(latencies) // 2], 2),
                "p99_ms": round(latencies[int(len(latencies) * 0.99) - 1], 2)},
    }


def dead_station(build, folder):
    """Line a: 9 live gates and one of a station nobody answers for; line b:
    the same 9 live gates alone. The window runs from 20 s, when probes come
    every 16 s, to 52 s: it holds one probe (about 1 s of the line)."""
    zylgate = os.path.join(build, "bin", "zylgate")
    lines = [paced_line(build, 20), paced_line(build, 21)]
    live = lambda name: [("%sg%d" % (name, g), "01 P%dF" % g, 10) for g in range(9)]
    toml = ('[[line]]\nname = "a"\nport = "%s"\ntimeout_ms = 100\n%s' % (
        lines[0].link, gates_toml(live("a") + [("dead", "09 P0F", 10)])) +
        '[[line]]\nname = "b"\nport = "%s"\ntimeout_ms = 100\n%s' % (lines[1].link, gates_toml(live("b"))))
    process, port = start_gateway(zylgate, folder, toml)
    time.sleep(20)
    first, began = reads(port), time.monotonic()
    time.sleep(32)
    last, span = reads(port), time.monotonic() - began
    process.terminate()
    process.wait()
    for line in lines:
        line.close()
    rate = lambda prefix: sum(last[g] - first.get(g, 0) for g in last if g.startswith(prefix)) / span
    return {"seconds": round(span, 2), "live_rate_with_dead_station": round(rate("ag"), 2),
            "live_rate_healthy": round(rate("bg"), 2),
            "dead_station_probes": last.get("dead", 0) - first.get("dead", 0),
            "keep": round(rate("ag") / rate("bg"), 4)}


class WriteFlood:
    """Clients writing one gate in a loop; their answers by status."""

    def __init__(self, port, gate, clients):
        self.url = "http://127.0.0.1:%d/api/v1/gates/%s/write" % (port, gate)
        self.statuses = {}
        self.stopping = False
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(clients)]

    def run(self):
        while not self.stopping:
            request = urllib.request.Request(self.url, data=b'{"value": 1}', method="POST",
                                             headers={"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(request, timeout=90) as response:
                    status = response.status
            except urllib.error.HTTPError as error:
                status = error.code
            except OSError:
                status = "failed"
            self.statuses[status] = self.statuses.get(status, 0) + 1

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *_):
        self.stopping = True
        for thread in self.threads:
            thread.join()


def write_flood(build, folder, seconds):
    """One paced line: 9 live gates every 10 ms (the line always busy) and a
    writable gate of a station nobody answers for, backed off before the
    windows start. Each window counts the live gates' reads. The gateway runs
    twice on it: silent_station_writes = "refuse", then "try"."""
    zylgate = os.path.join(build, "bin", "zylgate")
    writable = plant("1")
    writable["instruments"][0]["parameters"][0]["writable"] = True
    line = paced_line(build, 30, writable)
    gates = gates_toml([("g%d" % g, "01 P%dF" % g, 10) for g in range(9)] + [("dead", "09 P0F", 10)])
    gates = gates.replace('name = "g0"\naddress = "01 P0F"', 'name = "g0"\naddress = "01 P0F"\nwritable = true')
    gates = gates.replace('name = "dead"\naddress = "09 P0F"', 'name = "dead"\naddress = "09 P0F"\nwritable = true')

    def start(mode):
        process, port = start_gateway(zylgate, folder, '[[line]]\nname = "a"\nport = "%s"\ntimeout_ms = 100\n'
                                      'silent_station_writes = "%s"\n%s' % (line.link, mode, gates))
        time.sleep(5)  # the dead station tried three times and backed off
        return process, port

    def window(port, gate=None, clients=0):
        api = ApiLoad(port, 20)
        api.thread.start()
        flood = WriteFlood(port, gate, clients)
        # The reads counted while the clients write, from a second after
        # the first (which had the line to itself) to the end, not while the
        # last of them waits for its answer (a whole second of a try).
        with flood if clients else contextlib.nullcontext():
            if clients:
                time.sleep(1)
            first, began = reads(port), time.monotonic()
            time.sleep(seconds)
            last, span = reads(port), time.monotonic() - began
        api.stopping = True
        latencies = sorted(api.latencies) or [0]
        live = sum(last[g] - first.get(g, 0) for g in last if g != "dead")
        return {"live_reads_per_s": round(live / span, 2), "writes": flood.statuses,
                "api_p99_ms": round(latencies[int(len(latencies) * 0.99) - 1], 2), "api_failures": api.failures}

    process, port = start("refuse")
    figures = {"seconds": seconds, "quiet": window(port), "silent_1_client": window(port, "dead", 1),
               "silent_16_clients": window(port, "dead", 16), "live_1_client": window(port, "g0", 1)}
    process.terminate()
    process.wait()
    process, port = start("try")
    figures["tried_16_clients"] = window(port, "dead", 16)
    process.terminate()
    process.wait()
    line.close()
    quiet = figures["quiet"]["live_reads_per_s"]
    for name in ["silent_1_client", "silent_16_clients", "live_1_client", "tried_16_clients"]:
        figures[name]["keep"] = round(figures[name]["live_reads_per_s"] / quiet, 4)
    return figures


def print_figures(figures, load_at_start):
    """The figures as JSON on standard output, with the load averages of the
    run: paced lines stretch when the machine is busy, the load says how busy."""
    figures["load_average_at_start"] = load_at_start
    figures["load_average_at_end"] = [round(x, 2) for x in os.getloadavg()]
    json.dump(figures, sys.stdout, indent=2)
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=12)
    parser.add_argument("--lines", type=int, default=16, help="paced lines of the busy run")
    parser.add_argument("--busy-only", action="store_true", help="leave out the dead station's minute")
    parser.add_argument("--write-flood-only", action="store_true", help="only the write floods")
    args = parser.parse_args()
    load_at_start = [round(x, 2) for x in os.getloadavg()]
    with tempfile.TemporaryDirectory() as folder:
        figures = {}
        if not args.write_flood_only:
            print("running zylgate on %d paced lines ..." % args.lines, file=sys.stderr, flush=True)
            figures["busy"] = busy_lines(args.build, folder, args.seconds, args.lines)
        if not args.busy_only and not args.write_flood_only:
            print("running zylgate with a dead station (about a minute) ...", file=sys.stderr, flush=True)
            figures["dead_station"] = dead_station(args.build, folder)
        if not args.busy_only:
            print("running zylgate under write floods (about a minute) ...", file=sys.stderr, flush=True)
            figures["write_flood"] = write_flood(args.build, folder, 8)
    print_figures(figures, load_at_start)


if __name__ == "__main__":
    main()
