#!/usr/bin/env python3
"""bench/report.py's outputs from a fixture of one run's figures: results.json
says when, from which commit and which version the figures come; the chart's
CPU panel is on a log scale with an axis, so the 14 ns bar is readable beside
the 8 us one; units are written as a reader writes them (µs).

    report_test.py path/to/bench/report.py
"""
import importlib.util
import math
import os
import re
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

SVG = "{http://www.w3.org/2000/svg}"


def load_report(path):
    found = importlib.util.spec_from_file_location("report", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


report = load_report(sys.argv.pop(1) if len(sys.argv) > 1 else
                     os.path.join(os.path.dirname(__file__), "..", "..", "bench", "report.py"))

CPU_NS = {"AddressParser": 14.2, "SingleWrite:string": 39.8, "SingleRead:float": 206.1, "Receive:2046": 7988.4}


def fixture():
    kinds = {k: {"p50_us": 20.0 + i, "p99_us": 90.0 + i, "allocs_per_op": 0}
             for i, k in enumerate(report.PTY_KINDS)}
    return {
        "allocations_per_op": 0,
        "run": {"date": "2026-12-12T22:30:00Z", "commit": "0123456789ab", "version": "1.0.0"},
        "machine": {"nproc": 2, "cpu_model": "test CPU", "kernel": "6.0"},
        "cpu": {name: {"cpu_ns": ns, "real_ns": ns, "allocs_per_op": 0} for name, ns in CPU_NS.items()},
        "pty_rounds": [{"kinds": kinds}],
        "paced": {"wire_limit_tx_per_s": 50.5, "driver": {"tx_per_s": 49.5}, "raw_bulk": {"tx_per_s": 49.2}},
        "scaling": [{"lines": n, "tx_per_s": 49.7 * n} for n in report.SCALING_LINES],
        "failure": {"p50_ms": 1001.4, "floor_ms": 1000},
    }


class Chart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "results.svg")
            report.write_svg(fixture(), path)
            with open(path, encoding="utf-8") as svg:
                cls.text = svg.read()
        cls.root = ElementTree.fromstring(cls.text)

    def cpu_bars(self):
        """Width of each CPU bar, by the label beside it."""
        elements = list(self.root.iter())
        bars = {}
        for i, element in enumerate(elements):
            if element.tag == SVG + "text" and element.text in CPU_NS:
                rect = next(e for e in elements[i + 1:] if e.tag == SVG + "rect")
                bars[element.text] = float(rect.get("width"))
        return bars

    def test_cpu_bars_are_on_a_log_scale(self):
        bars = self.cpu_bars()
        self.assertEqual(set(bars), set(CPU_NS))
        # A linear scale would give the 14 ns bar 0.2 % of the longest one's length.
        self.assertGreater(bars["AddressParser"], 20 * bars["Receive:2046"] * 14.2 / 7988.4)
        # Equal ratios of time make equal steps of length.
        step = bars["SingleRead:float"] - bars["AddressParser"]
        self.assertAlmostEqual(step / math.log10(206.1 / 14.2),
                               (bars["Receive:2046"] - bars["SingleRead:float"]) / math.log10(7988.4 / 206.1),
                               delta=0.5)

    def test_cpu_axis_is_labelled_by_decades(self):
        labels = [e.text for e in self.root.iter(SVG + "text")]
        for tick in ["10 ns", "100 ns", "1 µs", "10 µs"]:
            self.assertIn(tick, labels)
        self.assertTrue(any("log scale" in (label or "") for label in labels))

    def test_microseconds_are_written_as_such(self):
        self.assertIn("µs", self.text)
        self.assertIsNone(re.search(r"\bus\b", self.text), "a unit written as 'us'")

    def test_header_names_the_run(self):
        self.assertIn("1.0.0", self.text)
        self.assertIn("0123456789ab", self.text)
        self.assertIn("2026-12-12T22:30:00Z", self.text)


class RunInfo(unittest.TestCase):
    def test_version_comes_from_the_build_and_commit_from_git(self):
        with tempfile.TemporaryDirectory() as build:
            with open(os.path.join(build, "CMakeCache.txt"), "w") as cache:
                cache.write("CMAKE_PROJECT_VERSION:STATIC=4.5.6\n")
            info = report.run_info(build)
        self.assertEqual(info["version"], "4.5.6")
        self.assertRegex(info["date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertRegex(info["commit"], r"^([0-9a-f]{12}(-dirty)?|unknown)$")

    def test_a_build_without_a_cache_has_an_unknown_version(self):
        with tempfile.TemporaryDirectory() as build:
            self.assertEqual(report.run_info(build)["version"], "unknown")


if __name__ == "__main__":
    unittest.main()
