#!/usr/bin/env python3
"""zylgate's Modbus TCP server under load: 32 clients each reading 100
holding registers 10 times a second from 2 wire-paced 9600-baud lines of 25
float gates (one unit, the gates' 100 registers one after the other).

    python3 bench/modbus_bench.py --build build [--seconds 12]

Prints its figures as JSON on standard output (bench/report.py puts them in
results.json):
- read_ms: the time from a request's send to its whole response at the
  client, p50 and p99, and how many reads answered an exception or failed;
- wire_efficiency: the lines' characters on the wire over what 9600 baud
  carries, without Modbus clients and with them: reads are served from the
  snapshot, so the two must be the same within the machine's noise;
- cpu_percent: zylgate's user and system time with the clients, in percent of one core.
"""
import argparse
import os
import selectors
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_bench import (WIRE_CHARS_PER_SECOND, cpu_seconds, gates_toml, paced_line, print_figures,  # noqa: E402
                           wire_chars)

LINES, GATES_PER_LINE, CLIENTS, RATE, REGISTERS = 2, 25, 32, 10, 100


def start_gateway(zylgate, folder, lines_toml):
    config = os.path.join(folder, "zylgate.toml")
    with open(config, "w") as f:
        f.write('[gateway]\nlisten = "127.0.0.1:0"\ndatabase = "%s"\n[modbus]\nlisten = "127.0.0.1:0"\nunit_id = 1\n'
                'max_connections = 64\n%s' % (os.path.join(folder, "h.db"), lines_toml))
    process = subprocess.Popen([zylgate, "--config", config], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
    for line in process.stderr:
        if "serving modbus " in line:
            port = int(line.split("serving modbus ")[1].split()[0].rsplit(":", 1)[1])
            threading.Thread(target=lambda: [None for _ in process.stderr], daemon=True).start()
            return process, port
    raise SystemExit("zylgate did not start its Modbus server")


class Clients:
    """CLIENTS connections, each reading the 100 registers RATE times a second,
    their turns spread evenly; one thread with a selector, so that the
    figures are the server's and not a crowd of client threads'."""

    def __init__(self, port):
        self.port = port
        self.latencies, self.exceptions, self.failures = [], 0, 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def reset(self):
        self.latencies, self.exceptions, self.failures = [], 0, 0

    def run(self):
        selector = selectors.DefaultSelector()
        start = time.monotonic()
        state = []
        for i in range(CLIENTS):
            # Each client a host of its own, as the HMIs it stands for are (every 127.x address is this
            # machine's): one address holds max_connections_per_client at most.
            sock = socket.create_connection(("127.0.0.1", self.port), source_address=("127.0.0.%d" % (2 + i), 0))
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.setblocking(False)
            client = {"sock": sock, "next": start + i / (RATE * CLIENTS), "sent": None, "data": b"", "tid": 0}
            selector.register(sock, selectors.EVENT_READ, client)
            state.append(client)
        while not self.stopping:
            now = time.monotonic()
            for client in state:
                if client["sent"] is None and now >= client["next"]:
                    client["tid"] = (client["tid"] + 1) & 0xFFFF
                    client["sent"] = time.perf_counter()
                    client["sock"].send(struct.pack(">HHHBBHH", client["tid"], 0, 6, 1, 3, 0, REGISTERS))
                    client["next"] += 1.0 / RATE
            due = min(c["next"] for c in state if c["sent"] is None) if any(c["sent"] is None for c in state) \
                else now + 0.1
            for key, _ in selector.select(max(0.0, due - time.monotonic())):
                client = key.data
                chunk = client["sock"].recv(4096)
                if not chunk:
                    self.failures += 1
                    self.stopping = True
                    break
                client["data"] += chunk
                data = client["data"]
                if len(data) >= 7 and len(data) >= 6 + struct.unpack(">H", data[4:6])[0]:
                    self.latencies.append((time.perf_counter() - client["sent"]) * 1000)
                    if data[7] & 0x80:
                        self.exceptions += 1
                    client["data"], client["sent"] = b"", None
        for client in state:
            client["sock"].close()


def wire(lines, seconds):
    chars0, began = [wire_chars(line) for line in lines], time.monotonic()
    time.sleep(seconds)
    chars1, span = [wire_chars(line) for line in lines], time.monotonic() - began
    return [round((b - a) / (WIRE_CHARS_PER_SECOND * span), 4) for a, b in zip(chars0, chars1)]


def run(build, folder, seconds):
    zylgate = os.path.join(build, "bin", "zylgate")
    lines = [paced_line(build, 40 + i) for i in range(LINES)]
    toml = "".join('[[line]]\nname = "m%d"\nport = "%s"\ntimeout_ms = 200\n%s' % (
        i, line.link, gates_toml([("m%dg%d" % (i, g), "01 P%dF" % (g % 10), 10) for g in range(GATES_PER_LINE)]))
        for i, line in enumerate(lines))
    process, port = start_gateway(zylgate, folder, toml)
    try:
        time.sleep(3)  # every line polling
        alone = wire(lines, seconds)
        clients = Clients(port)
        clients.thread.start()
        time.sleep(1)
        clients.reset()
        cpu0, began = cpu_seconds(process.pid), time.monotonic()
        served = wire(lines, seconds)
        cpu = (cpu_seconds(process.pid) - cpu0) / (time.monotonic() - began)
        clients.stopping = True
        clients.thread.join(timeout=10)
    finally:
        process.terminate()
        process.wait()
        for line in lines:
            line.close()
    latencies = sorted(clients.latencies) or [0]
    return {
        "clients": CLIENTS, "reads_per_second_each": RATE, "registers": REGISTERS, "lines": LINES,
        "gates_per_line": GATES_PER_LINE, "seconds": seconds,
        "read_ms": {"reads": len(latencies), "p50": round(latencies[len(latencies) // 2], 3),
                    "p99": round(latencies[max(0, int(len(latencies) * 0.99) - 1)], 3),
                    "exceptions": clients.exceptions, "failures": clients.failures},
        "wire_efficiency": {"without_clients": round(statistics.median(alone), 4),
                            "with_clients": round(statistics.median(served), 4),
                            "per_line_without": alone, "per_line_with": served},
        "cpu_percent": round(cpu * 100, 2),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=12)
    args = parser.parse_args()
    load = [round(x, 2) for x in os.getloadavg()]
    with tempfile.TemporaryDirectory() as folder:
        print_figures(run(args.build, folder, args.seconds), load)


if __name__ == "__main__":
    main()
