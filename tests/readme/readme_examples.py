#!/usr/bin/env python3
"""Runs the zylpoll examples of a documentation page (docs/zylpoll.md) as they
stand and compares the shape of what they print with what the page shows.

Each indented `$ build/bin/zylpoll ...` line is a command; the indented lines
after it, up to the next command or the end of the block, are its output as
a terminal shows it (standard output and standard error). The simulator the
page starts (`build/bin/zylsim ... --link /tmp/zylsim-port &`) is started
first, with the link in a folder of this run. Shapes, not figures, are
compared: times, dates, latencies and every number outside a word become '#',
runs of blanks one blank; a line "..." stands for any number of lines.

    readme_examples.py --page docs/zylpoll.md --bin build/bin
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

LINK = "/tmp/zylsim-port"
PROGRAMS = "build/bin/"


def examples(page):
    """(command words, expected lines) of every zylpoll example, in order; and
    the words of the command that starts the simulator."""
    runs, simulator = [], None
    block = []
    for line in page.splitlines() + [""]:
        if line.startswith("    ") or (line == "" and block):
            block.append(line[4:])
            continue
        runs += commands(block)
        block = []
    for line in page.splitlines():
        words = line.strip().split()
        if words[:1] == [PROGRAMS + "zylsim"] and LINK in words and words[-1] == "&":
            simulator = words[:-1]
    return runs, simulator


def commands(block):
    runs = []
    for line in block:
        if line.startswith("$ " + PROGRAMS + "zylpoll"):
            runs.append((shlex.split(line[2:]), []))
        elif runs:
            runs[-1][1].append(line)
    for _, expected in runs:
        while expected and expected[-1] == "":
            expected.pop()
    return runs


def shape(line):
    line = re.sub(r"/\S*libzyltorm\.so", "DRIVER", line)
    line = re.sub(r"\d{4}-\d\d-\d\dT[0-9:.]+Z", "TIME", line)  # its T would keep the hour as a word
    line = re.sub(r"0x[0-9A-Fa-f]+", "0x#", line)
    line = re.sub(r"\{[0-9A-F]{2}\}", "{##}", line)  # block checks
    line = re.sub(r"\[[0-9A-F ]+\]", lambda m: re.sub(r"[0-9A-F]{2}", "##", m.group(0)), line)  # bytes
    line = re.sub(r"(?<![A-Za-z])\d+(\.\d+)?", "#", line)  # not in words: int16 is no figure
    return re.sub(r"\s+", " ", line).strip()


def matches(expected, actual):
    """Whether the actual lines have the expected shapes; "..." skips lines."""
    memo = {}

    def at(i, j):
        if (i, j) not in memo:
            if i == len(expected):
                result = j == len(actual)
            elif expected[i].strip() == "...":
                result = at(i + 1, j) or (j < len(actual) and at(i, j + 1))
            else:
                result = j < len(actual) and shape(expected[i]) == shape(actual[j]) and at(i + 1, j + 1)
            memo[(i, j)] = result
        return memo[(i, j)]

    sys.setrecursionlimit(10000)
    return at(0, 0)


def start_simulator(words, bin_dir, link):
    command = [os.path.join(bin_dir, words[0][len(PROGRAMS):])] + [link if w == LINK else w for w in words[1:]]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if os.path.islink(link):
            return process
        time.sleep(0.01)
    process.kill()
    raise SystemExit("the page's simulator did not come up: " + " ".join(command))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", required=True)
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    with open(args.page, encoding="utf-8") as page:
        runs, simulator_words = examples(page.read())
    if not runs or simulator_words is None:
        raise SystemExit("no zylpoll examples, or no simulator for them, in " + args.page)
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        link = os.path.join(folder, "zylsim-port")
        simulator = start_simulator(simulator_words, args.bin, link)
        try:
            for words, expected in runs:
                command = [os.path.join(args.bin, "zylpoll")] + [link if w == LINK else w for w in words[1:]]
                done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                      timeout=120)
                actual = done.stdout.replace(link, LINK).splitlines()
                if not matches(expected, actual):
                    failures.append("$ " + shlex.join(words) + "\nthe page shows:\n  " + "\n  ".join(expected) +
                                    "\nit prints:\n  " + "\n  ".join(actual))
        finally:
            simulator.terminate()
            simulator.wait()
    for failure in failures:
        print(failure + "\n")
    print(f"{len(runs) - len(failures)} of {len(runs)} examples of {args.page} print what it shows")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
