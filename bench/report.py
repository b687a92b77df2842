#!/usr/bin/env python3
"""Runs the benchmark programs, prints a short table, and writes the figures of
this run as JSON and an SVG chart.

    python3 bench/report.py --build build [--json bench/results.json] [--svg bench/results.svg]

The programs are bench_cpu (the driver's CPU cost on the scripted port) and
bench_line (pseudo-terminal round trips, wire-paced lines, the failure cost);
their Google Benchmark JSON is kept beside the results as *.raw.json. Then
bench/gateway_bench.py runs zylgate on 16 paced lines, beside a dead station and
under write floods; bench/mqtt_bench.py runs it on 64 lines to a mosquitto broker,
bench/sparkplug_bench.py the same as a Sparkplug B edge node beside the JSON topics;
bench/http_bench.py measures its HTTP API beside 1000 idle and 50 slowloris
connections; bench/modbus_bench.py reads it from 32 Modbus TCP clients beside
two paced lines; bench/python_aio_bench.py polls two paced lines at once through the
Python package's asyncio lines.
"""
import argparse
import datetime
import json
import math
import os
import platform
import statistics
import subprocess
import sys

# The figures a reader looks for first, at the top of results.json.
HEADLINE = ["driver_vs_libmodbus", "driver_vs_raw_bulk", "driver_vs_raw_bytewise", "wire_efficiency",
            "scaling_8_lines", "allocations_per_op"]
PTY_KINDS = ["driver", "libmodbus", "raw_bulk", "raw_bytewise"]
SCALING_LINES = [1, 2, 4, 8]
TERMINAL_SERVER_CLIENTS = ["direct", "tcp", "rfc2217"]


def run_benchmarks(program, raw_path):
    """Runs one benchmark program; its results by benchmark name."""
    print(f"running {os.path.basename(program)} ...", file=sys.stderr, flush=True)
    done = subprocess.run([program, f"--benchmark_out={raw_path}", "--benchmark_out_format=json"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{program} failed ({done.returncode}):\n{done.stderr}")
    with open(raw_path) as raw:
        document = json.load(raw)
    results = {}
    for entry in document["benchmarks"]:
        if entry.get("error_occurred"):
            raise SystemExit(f"{entry['name']}: {entry.get('error_message', 'failed')}")
        # Fixed iteration counts show in the name; the figures are known without them.
        results[entry["name"].split("/iterations:")[0]] = entry
    return results


def script_figures(build, name):
    """The figures a benchmark script of this folder prints as JSON."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    done = subprocess.run([sys.executable, script, "--build", build], stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{name} failed ({done.returncode})")
    return json.loads(done.stdout)


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu_model": model, "kernel": platform.release(),
            "load_average_at_start": [round(x, 2) for x in os.getloadavg()]}


def project_version(build):
    """The version project() gave the build, as the programs report it."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("CMAKE_PROJECT_VERSION:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def source_commit():
    """The commit the run was built from; "-dirty" when tracked files differ from it."""
    def git(*args):
        done = subprocess.run(["git", *args], capture_output=True, text=True,
                              cwd=os.path.dirname(os.path.abspath(__file__)))
        return done.stdout.strip() if done.returncode == 0 else None
    commit = git("rev-parse", "--short=12", "HEAD")
    if commit is None:
        return "unknown"
    return commit + ("-dirty" if git("status", "--porcelain", "--untracked-files=no") else "")


def run_info(build):
    """What a figure must be read against: when, from which source, which version."""
    return {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "commit": source_commit(), "version": project_version(build)}


def cpu_figures(results):
    figures = {}
    for name, entry in results.items():
        if not name.startswith("cpu/"):
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[entry["time_unit"]]
        figures[name[len("cpu/"):]] = {"cpu_ns": round(entry["cpu_time"] * scale, 1),
                                       "real_ns": round(entry["real_time"] * scale, 1),
                                       "allocs_per_op": entry["allocs_per_op"]}
    return figures


def pty_figures(results):
    rounds = []
    for name in sorted(n for n in results if n.startswith("pty/round:")):
        entry = results[name]
        kinds = {kind: {"p50_us": round(entry[f"{kind}_p50_us"], 2),
                        "p99_us": round(entry[f"{kind}_p99_us"], 2),
                        "allocs_per_op": entry[f"{kind}_allocs_per_op"]} for kind in PTY_KINDS}
        median = {kind: kinds[kind]["p50_us"] for kind in PTY_KINDS}
        rounds.append({"kinds": kinds, "ratios": {
            "driver_vs_libmodbus": round(median["driver"] / median["libmodbus"], 3),
            "driver_vs_raw_bulk": round(median["driver"] / median["raw_bulk"], 3),
            "driver_vs_raw_bytewise": round(median["driver"] / median["raw_bytewise"], 3),
            "raw_bulk_vs_raw_bytewise": round(median["raw_bulk"] / median["raw_bytewise"], 3),
            "libmodbus_vs_raw_bytewise": round(median["libmodbus"] / median["raw_bytewise"], 3)}})
    return rounds


def paced_figures(results):
    line = results["paced/line"]
    limit = line["wire_limit_tx_per_s"]
    paced = {"wire_bytes_per_tx": line["wire_bytes_per_tx"], "wire_limit_tx_per_s": round(limit, 2)}
    for client in ["driver", "raw_bulk"]:
        paced[client] = {"tx_per_s": round(line[f"{client}_tx_per_s"], 2),
                         "p50_ms": round(line[f"{client}_p50_us"] / 1e3, 3),
                         "p99_ms": round(line[f"{client}_p99_us"] / 1e3, 3),
                         "efficiency": round(line[f"{client}_tx_per_s"] / limit, 4)}
    paced["driver"]["allocs_per_op"] = line["driver_allocs_per_op"]
    single = results["paced/lines:1"]["tx_per_s"]
    scaling = []
    for lines in SCALING_LINES:
        total = results[f"paced/lines:{lines}"]["tx_per_s"]
        scaling.append({"lines": lines, "tx_per_s": round(total, 2),
                        "ratio": round(total / (lines * single), 4)})
    return paced, scaling


def terminal_server_figures(results):
    """The paced line opened directly and through ser2net, raw and telnet;
    None where ser2net is not installed."""
    entry = results.get("paced/terminal_server")
    if entry is None:
        return None
    figures = {client: {"tx_per_s": round(entry[f"{client}_tx_per_s"], 2),
                        "p50_ms": round(entry[f"{client}_p50_us"] / 1e3, 3),
                        "p99_ms": round(entry[f"{client}_p99_us"] / 1e3, 3),
                        "efficiency": round(entry[f"{client}_efficiency"], 4)} for client in TERMINAL_SERVER_CLIENTS}
    for client in TERMINAL_SERVER_CLIENTS[1:]:
        figures[client]["vs_direct"] = round(figures[client]["efficiency"] / figures["direct"]["efficiency"], 4)
    return figures


def failure_figures(results):
    entry = results["failure/silent_instrument"]
    return {"p50_ms": round(entry["p50_ms"], 1), "max_ms": round(entry["max_ms"], 1),
            "floor_ms": entry["floor_ms"], "ratio_to_floor": round(entry["p50_ms"] / entry["floor_ms"], 4)}


def headline(cpu, rounds, paced, scaling):
    ratios = {key: round(statistics.mean(r["ratios"][key] for r in rounds), 3) for key in rounds[0]["ratios"]}
    allocations = {f"cpu/{name}": figures["allocs_per_op"] for name, figures in cpu.items()}
    allocations["pty/driver"] = max(r["kinds"]["driver"]["allocs_per_op"] for r in rounds)
    allocations["paced/driver"] = paced["driver"]["allocs_per_op"]
    return {
        "driver_vs_libmodbus": ratios["driver_vs_libmodbus"],
        "driver_vs_raw_bulk": ratios["driver_vs_raw_bulk"],
        "driver_vs_raw_bytewise": ratios["driver_vs_raw_bytewise"],
        "wire_efficiency": paced["driver"]["efficiency"],
        "scaling_8_lines": next(s["ratio"] for s in scaling if s["lines"] == 8),
        "allocations_per_op": max(allocations.values()),
        "allocations_by_operation": allocations,
        "ratios_mean_of_rounds": ratios,
    }


def print_table(results):
    run = results["run"]
    out = [f"ZYLTORM {run['version']}, commit {run['commit']}, run {run['date']}", ""]
    out.append("CPU cost per operation (scripted port, no system calls)")
    out.append(f"  {'operation':<26}{'cpu ns':>10}{'allocs':>8}")
    for name, figures in results["cpu"].items():
        out.append(f"  {name:<26}{figures['cpu_ns']:>10.1f}{figures['allocs_per_op']:>8g}")
    out.append("")
    out.append("Pseudo-terminal round trip, one float read (median / p99, microseconds)")
    header = "  " + f"{'round':<7}" + "".join(f"{kind:>22}" for kind in PTY_KINDS)
    out.append(header)
    for index, round_figures in enumerate(results["pty_rounds"], 1):
        cells = "".join(f"{round_figures['kinds'][k]['p50_us']:>12.1f} /{round_figures['kinds'][k]['p99_us']:>8.1f}"
                        for k in PTY_KINDS)
        out.append(f"  {index:<7}{cells}")
    for index, round_figures in enumerate(results["pty_rounds"], 1):
        r = round_figures["ratios"]
        out.append(f"  round {index}: driver/libmodbus {r['driver_vs_libmodbus']:.3f}   "
                   f"driver/raw-bulk {r['driver_vs_raw_bulk']:.3f}   "
                   f"driver/raw-bytewise {r['driver_vs_raw_bytewise']:.3f}   "
                   f"(raw-bulk/raw-bytewise {r['raw_bulk_vs_raw_bytewise']:.3f}, "
                   f"libmodbus/raw-bytewise {r['libmodbus_vs_raw_bytewise']:.3f})")
    out.append(f"  the rounds differ by {100 * results['pty_rounds_spread']:.1f} % in driver/raw-bulk "
               "(load average {} at the start, {} at the end)".format(
                   results["machine"]["load_average_at_start"], results["machine"]["load_average_at_end"]))
    out.append("")
    paced = results["paced"]
    out.append(f"Wire-paced line, 9600 7E1, {paced['wire_bytes_per_tx']:g} characters per transaction: "
               f"limit {paced['wire_limit_tx_per_s']:.2f} tx/s")
    for client in ["driver", "raw_bulk"]:
        figures = paced[client]
        out.append(f"  {client:<10}{figures['tx_per_s']:>8.2f} tx/s  {100 * figures['efficiency']:6.2f} % of the limit"
                   f"   median {figures['p50_ms']:.3f} ms, p99 {figures['p99_ms']:.3f} ms")
    out.append("Scaling, one host thread and one paced line each")
    for row in results["scaling"]:
        out.append(f"  {row['lines']} line{'s' if row['lines'] > 1 else ' '}  {row['tx_per_s']:>8.2f} tx/s"
                   f"   {row['ratio']:.3f} of lines x one line")
    if results.get("terminal_server"):
        out.append("The same paced line through a terminal server (ser2net on loopback), in turns with it opened directly")
        for client, figures in results["terminal_server"].items():
            versus = f"   {figures['vs_direct']:.4f} of direct" if "vs_direct" in figures else ""
            out.append(f"  {client:<10}{figures['tx_per_s']:>8.2f} tx/s  {100 * figures['efficiency']:6.2f} % of the limit"
                       f"   median {figures['p50_ms']:.3f} ms, p99 {figures['p99_ms']:.3f} ms{versus}")
    failure = results["failure"]
    out.append(f"Failure: silent instrument, 100 ms read time-out: {failure['p50_ms']:.1f} ms "
               f"(floor {failure['floor_ms']:g} ms, {failure['ratio_to_floor']:.4f} of it)")
    gateway = results["gateway"]
    busy, dead = gateway["busy"], gateway["dead_station"]
    out.append(f"zylgate, {busy['lines']} paced lines x {busy['gates_per_line']} gates, "
               f"{busy['api']['requests'] / busy['seconds']:.0f} API requests/s for {busy['seconds']:.0f} s")
    out.append(f"  wire efficiency median {100 * busy['wire_efficiency']['median']:.2f} %, "
               f"min {100 * busy['wire_efficiency']['min']:.2f} %   CPU {busy['cpu_ms_per_line_second']:.2f} ms "
               f"per line-second   API p50 {busy['api']['p50_ms']:.2f} ms, p99 {busy['api']['p99_ms']:.2f} ms, "
               f"{busy['api']['failures']} failed")
    out.append(f"  (load average {gateway['load_average_at_start']} at its start, {gateway['load_average_at_end']} at its end)")
    out.append(f"  a dead station backed off: its line's live gates keep {100 * dead['keep']:.2f} % of the rate "
               f"of a healthy line ({dead['dead_station_probes']:g} probes in {dead['seconds']:.0f} s)")
    flood = gateway["write_flood"]
    out.append(f"  write floods on a paced line, live gates at {flood['quiet']['live_reads_per_s']:.2f} reads/s "
               f"without writes:")
    for name, what in [("silent_1_client", "1 client to its silent station"),
                       ("silent_16_clients", "16 clients to its silent station"),
                       ("tried_16_clients", "16 clients to it, tried (\"try\")"),
                       ("live_1_client", "1 client to a live gate")]:
        if name not in flood:  # figures of a run before that window was measured
            continue
        window = flood[name]
        writes = ", ".join(f"{count} x {status}" for status, count in sorted(window["writes"].items()))
        out.append(f"    {what:<33} {window['live_reads_per_s']:>6.2f} reads/s ({100 * window['keep']:.1f} %), "
                   f"API p99 {window['api_p99_ms']:.2f} ms; writes {writes}")
    mqtt = results["gateway_mqtt"]
    out.append(f"zylgate to mosquitto, {mqtt['lines']} lines x {mqtt['gates_per_line']} gates at 1 Hz for "
               f"{mqtt['seconds']:.0f} s: {mqtt['samples']['per_second']:.0f} samples/s, "
               f"{mqtt['samples']['missing']} of {mqtt['samples']['stored']} missing")
    out.append(f"  sample to subscriber median {mqtt['latency_ms']['median']} ms, p99 {mqtt['latency_ms']['p99']} ms"
               f" (the store commits every second)   zylgate CPU {mqtt['cpu_percent']:.2f} % of a core")
    http = results["gateway_http"]
    out.append(f"zylgate's HTTP API, p50 / p99 (failed) alone, then beside {http['idle']} idle and "
               f"{http['slowloris']} slowloris connections")
    for path in ("healthz", "gates"):
        quiet, hostile = http["none"][path], http["hostile"][path]
        out.append(f"  {path:8} {quiet['p50_ms']:.2f} / {quiet['p99_ms']:.2f} ms ({quiet['failed']})   "
                   f"{hostile['p50_ms']:.2f} / {hostile['p99_ms']:.2f} ms ({hostile['failed']})")
    modbus = results.get("gateway_modbus")
    if modbus:
        reads, wire = modbus["read_ms"], modbus["wire_efficiency"]
        out.append(f"zylgate's Modbus TCP, {modbus['clients']} clients x {modbus['registers']} registers at "
                   f"{modbus['reads_per_second_each']} Hz: read p50 {reads['p50']:.2f} ms, p99 {reads['p99']:.2f} ms "
                   f"(goal < 5), {reads['exceptions']} exceptions, {reads['failures']} failed")
        out.append(f"  wire efficiency without clients {wire['without_clients']:.3f}, with them "
                   f"{wire['with_clients']:.3f} (goal: the same within noise)   zylgate CPU {modbus['cpu_percent']:.2f} %")
    aio = results.get("python_aio")
    if aio:
        out.append(f"zyltorm.aio, two paced lines from one event loop: {aio['reads_per_second_together']:.1f} reads/s, "
                   f"{100 * aio['together_vs_sum']:.1f} % of the two lines' rates alone (goal 95 %)")
    out.append("")
    out.append("Summary: " + "  ".join(f"{key} {results[key]}" for key in HEADLINE))
    print("\n".join(out))


# ---- the chart ---------------------------------------------------------------

COLOURS = {"driver": "#1f77b4", "libmodbus": "#ff7f0e", "raw_bulk": "#2ca02c", "raw_bytewise": "#9467bd",
           "ideal": "#bbbbbb", "limit": "#d62728"}


def svg_text(x, y, text, size=12, anchor="start", weight="normal", colour="black"):
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" '
            f'font-weight="{weight}" font-family="sans-serif" fill="{colour}">{text}</text>')


class LinearScale:
    """Values from 0 to top along the bar's length, ticks at 1, 2 or 5 times a power of ten."""

    def __init__(self, top, unit):
        self.top, self.unit = top, unit

    def fraction(self, value):
        return max(0.0, min(1.0, value / self.top))

    def ticks(self):
        raw = self.top / 5
        power = 10 ** math.floor(math.log10(raw))
        step = next(m * power for m in (1, 2, 5, 10) if m * power >= raw)
        return [(i * step, f"{i * step:g} {self.unit}") for i in range(int(self.top / step) + 1)]


class LogScale:
    """Decades from the one below the smallest value to the one above the largest, so that a
    bar of 14 ns stays readable beside one of 8 µs."""

    def __init__(self, low, high, unit_names):
        self.low = 10 ** math.floor(math.log10(low))
        self.high = 10 ** math.ceil(math.log10(high))
        if self.high <= self.low:
            self.high = self.low * 10
        self.unit_names = unit_names  # [(factor, name)] from the largest: (1000, "µs"), (1, "ns")

    def fraction(self, value):
        value = max(value, self.low)
        return max(0.0, min(1.0, math.log10(value / self.low) / math.log10(self.high / self.low)))

    def label(self, value):
        factor, name = next(((f, n) for f, n in self.unit_names if value >= f), self.unit_names[-1])
        return f"{value / factor:g} {name}"

    def ticks(self):
        decades = round(math.log10(self.high / self.low))
        return [(self.low * 10 ** i, self.label(self.low * 10 ** i)) for i in range(decades + 1)]


def bar_panel(x0, y0, width, title, rows, unit, scale, marker=None):
    """Horizontal bars on an axis of the scale: rows of (label, value, colour[, p99 for the text]);
    marker: (value, label)."""
    parts = [svg_text(x0, y0, title, 14, weight="bold")]
    label_width, bar_height, gap = 150, 16, 6
    plot = width - label_width - 110
    left = x0 + label_width
    top = y0 + 8
    y = y0 + 14
    for row in rows:
        label, value, colour = row[0], row[1], row[2]
        length = plot * scale.fraction(value)
        parts.append(svg_text(left - 6, y + 12, label, 11, "end"))
        parts.append(f'<rect x="{left}" y="{y}" width="{length:.1f}" height="{bar_height}" fill="{colour}"/>')
        text = f"{value:.4g} {unit}"
        if len(row) > 3:
            text += f" (p99 {row[3]:.4g} {unit})"
        parts.append(svg_text(left + length + 4, y + 12, text, 10))
        y += bar_height + gap
    # The axis: a line below the bars, a tick, a faint grid line and a label at each step.
    parts.append(f'<line x1="{left}" x2="{left + plot}" y1="{y}" y2="{y}" stroke="black"/>')
    for value, label in scale.ticks():
        tx = left + plot * scale.fraction(value)
        parts.append(f'<line x1="{tx:.1f}" x2="{tx:.1f}" y1="{top}" y2="{y}" stroke="#dddddd"/>')
        parts.append(f'<line x1="{tx:.1f}" x2="{tx:.1f}" y1="{y}" y2="{y + 4}" stroke="black"/>')
        parts.append(svg_text(tx, y + 15, label, 9, "middle", colour="#444444"))
    y += 20
    if marker is not None:
        mx = left + plot * scale.fraction(marker[0])
        parts.append(f'<line x1="{mx:.1f}" x2="{mx:.1f}" y1="{top}" y2="{y}" stroke="{COLOURS["limit"]}" '
                     f'stroke-width="2"/>')
        parts.append(svg_text(mx, y + 12, marker[1], 10, "middle"))
        y += 16
    return parts, y + 18


def write_svg(results, path):
    width = 820
    parts = []
    y = 30
    run = results["run"]
    parts.append(svg_text(20, y, f"ZYLTORM {run['version']} benchmarks: one run, {run['date']}, commit "
                          f"{run['commit']}", 16, weight="bold"))
    m = results["machine"]
    parts.append(svg_text(20, y + 18, f"{m['nproc']} cores, {m['cpu_model']}, kernel {m['kernel']}", 11))
    y += 48

    for index, round_figures in enumerate(results["pty_rounds"], 1):
        kinds = round_figures["kinds"]
        top = max(kinds[k]["p50_us"] for k in PTY_KINDS) * 1.8
        rows = [(k, kinds[k]["p50_us"], COLOURS[k], kinds[k]["p99_us"]) for k in PTY_KINDS]
        panel, y = bar_panel(20, y, width, f"Pty round trip, median per transaction (round {index})", rows, "µs",
                             LinearScale(top, "µs"))
        parts += panel

    paced = results["paced"]
    limit = paced["wire_limit_tx_per_s"]
    rows = [("driver", paced["driver"]["tx_per_s"], COLOURS["driver"]),
            ("raw bulk loop", paced["raw_bulk"]["tx_per_s"], COLOURS["raw_bulk"])]
    panel, y = bar_panel(20, y, width, "Wire-paced line, 9600 7E1: transactions per second", rows, "tx/s",
                         LinearScale(limit * 1.15, "tx/s"), (limit, f"wire limit {limit:.2f}"))
    parts += panel

    top = max(max(r["tx_per_s"], r["lines"] * results["scaling"][0]["tx_per_s"]) for r in results["scaling"]) * 1.2
    rows = []
    for r in results["scaling"]:
        rows.append((f"{r['lines']} line(s)", r["tx_per_s"], COLOURS["driver"]))
        rows.append((f"ideal {r['lines']} x one", r["lines"] * results["scaling"][0]["tx_per_s"], COLOURS["ideal"]))
    panel, y = bar_panel(20, y, width, "Scaling: total transactions per second, one thread per line", rows,
                         "tx/s", LinearScale(top, "tx/s"))
    parts += panel

    failure = results["failure"]
    rows = [("silent instrument", failure["p50_ms"], COLOURS["driver"])]
    panel, y = bar_panel(20, y, width, "Failure cost: read of a silent instrument, 100 ms time-out", rows, "ms",
                         LinearScale(failure["floor_ms"] * 1.3, "ms"),
                         (failure["floor_ms"], "floor 4 x 100 + 3 x 200 ms"))
    parts += panel

    cpu = results["cpu"]
    values = [f["cpu_ns"] for f in cpu.values()]
    rows = [(name, f["cpu_ns"], COLOURS["driver"]) for name, f in cpu.items()]
    title = "CPU per operation on the scripted port, log scale"
    if results["allocations_per_op"] == 0:
        title += " (0 allocations each)"
    panel, y = bar_panel(20, y, width, title, rows, "ns",
                         LogScale(min(values), max(values), [(1e6, "ms"), (1e3, "µs"), (1, "ns")]))
    parts += panel

    height = y + 10
    svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}">', f'<rect width="{width}" height="{height}" fill="white"/>']
    svg += parts
    svg.append("</svg>")
    with open(path, "w", encoding="utf-8") as out:
        out.write("\n".join(svg) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the build folder with bin/bench_cpu and bin/bench_line")
    parser.add_argument("--json", default="bench/results.json")
    parser.add_argument("--svg", default="bench/results.svg")
    args = parser.parse_args()

    results = {"run": run_info(args.build), "machine": machine()}
    stem = os.path.splitext(args.json)[0]
    cpu = run_benchmarks(os.path.join(args.build, "bin", "bench_cpu"), stem + ".cpu.raw.json")
    line = run_benchmarks(os.path.join(args.build, "bin", "bench_line"), stem + ".line.raw.json")
    results["cpu"] = cpu_figures(cpu)
    results["pty_rounds"] = pty_figures(line)
    results["paced"], results["scaling"] = paced_figures(line)
    results["failure"] = failure_figures(line)
    results["terminal_server"] = terminal_server_figures(line)
    results["gateway"] = script_figures(args.build, "gateway_bench.py")
    results["gateway_mqtt"] = script_figures(args.build, "mqtt_bench.py")
    results["gateway_sparkplug"] = script_figures(args.build, "sparkplug_bench.py")
    results["gateway_http"] = script_figures(args.build, "http_bench.py")
    results["gateway_modbus"] = script_figures(args.build, "modbus_bench.py")
    results["python_aio"] = script_figures(args.build, "python_aio_bench.py")
    results["machine"]["load_average_at_end"] = [round(x, 2) for x in os.getloadavg()]
    # How far apart the two rounds came out: this machine's noise in this run.
    bulk = [r["ratios"]["driver_vs_raw_bulk"] for r in results["pty_rounds"]]
    results["pty_rounds_spread"] = round((max(bulk) - min(bulk)) / statistics.mean(bulk), 4)
    # The headline first in the file, the details after it.
    results = {**headline(results["cpu"], results["pty_rounds"], results["paced"], results["scaling"]),
               **results}

    print_table(results)
    with open(args.json, "w") as out:
        json.dump(results, out, indent=2)
        out.write("\n")
    write_svg(results, args.svg)
    print(f"\nwrote {args.json} and {args.svg}")


if __name__ == "__main__":
    main()
