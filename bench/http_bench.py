#!/usr/bin/env python3
"""zylgate's HTTP API under hostile load: the latency of /healthz and
/api/v1/gates with no other client, then beside 1000 idle connections and 50
slowloris connections (one header byte every 4 s), all from this machine.

    python3 bench/http_bench.py --build build [--idle 1000] [--slow 50] [--zylgate PATH --no-caps]

Requests come at 20 a second, 300 per path and phase, each on a new
connection; one that gets no answer within 5 s counts as failed, at 5000 ms.
Connections the server closes (its request deadline) are opened again, as an
attacker would.
--zylgate measures another build (the gateway of an older commit); --no-caps
leaves out the connection caps of its configuration, which an older
gateway does not know. Prints its figures as JSON on standard output
(bench/report.py puts them in results.json under "gateway_http").
"""
import argparse
import json
import os
import resource
import select
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_bench import gates_toml, paced_line, start_gateway  # noqa: E402

TIMEOUT_S = 5.0
PATHS = ["/healthz", "/api/v1/gates"]


def request(port, path):
    """Milliseconds to a whole answer, or None."""
    began = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S) as s:
            s.settimeout(max(0.01, TIMEOUT_S - (time.monotonic() - began)))
            s.sendall(b"GET %s HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n" % path.encode())
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        if not answer.startswith(b"HTTP/1.1 200"):
            return None
        return (time.monotonic() - began) * 1000
    except OSError:
        return None


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def measure(port, count, window_s, rate):
    """p50/p99 per path of `count` requests each at `rate` a second (or as many
    as the window takes)."""
    latencies = {path: [] for path in PATHS}
    failures = {path: 0 for path in PATHS}
    began = time.monotonic()
    for i in range(count * len(PATHS)):
        time.sleep(max(0.0, began + i / rate - time.monotonic()))
        if time.monotonic() > began + window_s:
            break
        path = PATHS[i % len(PATHS)]
        ms = request(port, path)
        if ms is None:
            failures[path] += 1
            ms = TIMEOUT_S * 1000
        latencies[path].append(ms)
    return {path.strip("/").replace("api/v1/", ""): {
        "requests": len(values), "failed": failures[path],
        "p50_ms": round(statistics.median(values), 2), "p99_ms": round(percentile(values, 0.99), 2)}
        for path, values in latencies.items() if values}


class Hostile:
    """Idle connections that send nothing and slowloris connections that send a
    header byte every 4 s; each one the server closes is opened again."""

    def __init__(self, port, idle, slow):
        self.port = port
        self.idle = [self.open() for _ in range(idle)]
        self.slow = [self.open(slow=True) for _ in range(slow)]
        self.reopened = 0
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.watch, daemon=True),
                        threading.Thread(target=self.drip, daemon=True)]
        for thread in self.threads:
            thread.start()

    def open(self, slow=False):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT_S)
            s.setblocking(False)
            if slow:
                s.send(b"GET /api/v1/gates HTTP/1.1\r\nHost: bench\r\n")
            return s
        except OSError:
            return None

    def watch(self):
        while not self.stopping.is_set():
            for group, slow in ((self.idle, False), (self.slow, True)):
                for i, s in enumerate(group):
                    if s is None or self.closed(s):
                        if s is not None:
                            s.close()
                        group[i] = self.open(slow)
                        self.reopened += 1
            self.stopping.wait(0.5)

    @staticmethod
    def closed(s):
        poller = select.poll()  # select() takes no descriptor beyond 1023
        poller.register(s, select.POLLIN)
        if not poller.poll(0):
            return False
        try:
            return not s.recv(4096)
        except BlockingIOError:
            return False
        except OSError:
            return True

    def drip(self):
        while not self.stopping.wait(4):
            for s in list(self.slow):
                try:
                    if s is not None:
                        s.send(b"X")
                except OSError:
                    pass

    def open_count(self):
        return sum(s is not None for s in self.idle + self.slow)

    def close(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()
        for s in self.idle + self.slow:
            if s is not None:
                s.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--zylgate", help="the zylgate to measure (default: the build's)")
    parser.add_argument("--no-caps", action="store_true", help="no connection caps in the configuration")
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--slow", type=int, default=50)
    parser.add_argument("--requests", type=int, default=300, help="per path and phase")
    parser.add_argument("--rate", type=float, default=20, help="requests a second: 300 each take 30 s, "
                        "long enough for the server to close and the attacker to reopen connections")
    parser.add_argument("--window", type=float, default=60, help="seconds per phase at most")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    zylgate = args.zylgate or os.path.join(args.build, "bin", "zylgate")
    with tempfile.TemporaryDirectory() as folder:
        line = paced_line(args.build, 90)
        caps = "" if args.no_caps else "max_connections = 4000\nmax_connections_per_client = 4000\n"
        lines = caps + '[[line]]\nname = "l1"\nport = "%s"\n%s' % (
            line.link, gates_toml([("p%d" % i, "01 P%dF" % i, 200) for i in range(10)]))
        process, port = start_gateway(zylgate, folder, lines)
        try:
            time.sleep(2)
            print("HTTP API with no other client ...", file=sys.stderr, flush=True)
            quiet = measure(port, args.requests, args.window, args.rate)
            print("HTTP API beside %d idle and %d slowloris connections ..." % (args.idle, args.slow),
                  file=sys.stderr, flush=True)
            hostile = Hostile(port, args.idle, args.slow)
            time.sleep(5)  # past the first drips
            loaded = measure(port, args.requests, args.window, args.rate)
            held = hostile.open_count()
            reopened = hostile.reopened
            hostile.close()
            alive = process.poll() is None
        finally:
            process.terminate()
            process.wait()
            line.close()
    print(json.dumps({"idle": args.idle, "slowloris": args.slow, "none": quiet, "hostile": loaded,
                      "hostile_connections_open_at_end": held, "hostile_reopened": reopened,
                      "zylgate_alive": alive}, indent=2))


if __name__ == "__main__":
    main()
