#!/usr/bin/env python3
"""Runs the README's walk-through, "From the .deb to a value on each face", as
it stands, with the programs of the build in place of the installed ones: the
README's own commands start zylsim and zylgate and ask each face for the value.
The fixed addresses and paths of the README become free ports and a folder of
this run, and mosquitto is started here on its port; installing (make deb, apt)
is left out. Each face's command must succeed and show the gate.

    walkthrough_test.py --readme README.md --bin build/bin --python python
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import peers  # noqa: E402

SECTION = "## From the .deb to a value on each face"
INSTALLING = ("make deb", "sudo apt")
# What each face's command must print, by a word of the command: the gate's
# good value, and on Modbus the set point (150) in zylgate's word order.
SHOWS = {
    "api/v1/gates/pv": r'"quality":"good"',
    "/metrics": r'zylgate_gate_value\{line="furnace",gate="pv",unit="°C"\} \d',
    "mosquitto_sub": r'zylgate/walk/furnace/pv \{.*"quality":"good"',
    "mbpoll": r"\[2\]:\s+150\b",
    "zyltorm.gateway": r"(?m)^\d+(\.\d+)?$",
    "/write": r'"result":0',
}
LIMIT_S = 20


def commands(readme):
    """The walk-through's shell commands in order; a here-document is one with its body."""
    text = readme.split(SECTION, 1)[1].split("\n## ", 1)[0]
    lines = [line[4:] for line in text.splitlines() if line.startswith("    ")]
    result, here_end = [], None
    for line in lines:
        if here_end is not None:
            result[-1] += "\n" + line
            here_end = None if line == here_end else here_end
            continue
        if line.startswith(INSTALLING):
            continue
        result.append(line)
        match = re.search(r"<<'(\w+)'", line)
        here_end = match.group(1) if match else None
    return result


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def local(command, folder, http, mqtt, modbus):
    """The command with this run's ports and paths in place of the README's."""
    command = command.replace("127.0.0.1:8080", "127.0.0.1:%d" % http)
    command = command.replace("127.0.0.1:5020", "127.0.0.1:%d" % modbus).replace("-p 5020", "-p %d" % modbus)
    command = command.replace('"mqtt://127.0.0.1"', '"mqtt://127.0.0.1:%d"' % mqtt)
    command = command.replace("mosquitto_sub -h", "mosquitto_sub -W %d -p %d -h" % (LIMIT_S, mqtt))
    command = command.replace("/tmp/zgwalk", os.path.join(folder, "zgwalk"))
    command = command.replace("/tmp/walk.db", os.path.join(folder, "walk.db"))
    return command.replace("xdg-open ", "curl -sf -o /dev/null ")  # the page is served


def until_shown(command, env, folder, wanted):
    """Runs a face's command until it succeeds showing what it must (the gateway
    and its first reads take a moment); the last try's output otherwise."""
    deadline = time.monotonic() + LIMIT_S
    while True:
        done = subprocess.run(command, shell=True, env=env, cwd=folder, capture_output=True, text=True,
                              timeout=LIMIT_S + 10)
        if done.returncode == 0 and re.search(wanted, done.stdout):
            return None
        if time.monotonic() > deadline:
            return "$ %s\nended %d, without %r:\n%s%s" % (command, done.returncode, wanted, done.stdout, done.stderr)
        time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--python", required=True)
    args = parser.parse_args()
    missing = [name for name in ("mosquitto", "mbpoll") if peers.missing_parts(name)]
    if any(os.environ.get(peers.switch(name)) == "1" for name in missing):
        return peers.SKIPPED
    if missing:
        print("missing: %s; %s" % (", ".join(missing), peers.INSTALL))
        return 1
    with open(args.readme, encoding="utf-8") as f:
        steps = commands(f.read())
    if not any("zylgate --config" in step for step in steps):
        print("no walk-through in " + args.readme)
        return 1
    env = dict(os.environ, PATH=os.path.abspath(args.bin) + ":" + os.environ["PATH"] + ":" + peers.SYSTEM_FOLDERS,
               PYTHONPATH=os.path.abspath(args.python))
    http, mqtt, modbus = free_port(), free_port(), free_port()
    failures, started = [], []
    with tempfile.TemporaryDirectory() as folder:
        started.append(subprocess.Popen(["mosquitto", "-p", str(mqtt)], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
        try:
            for step in steps:
                command = local(step, folder, http, mqtt, modbus)
                if command.rstrip().endswith("&"):  # a service the next steps ask
                    started.append(subprocess.Popen(command.rstrip()[:-1], shell=True, env=env, cwd=folder,
                                                    start_new_session=True))
                    continue
                wanted = next((shown for word, shown in SHOWS.items() if word in command), "")
                failure = until_shown(command, env, folder, wanted)
                if failure:
                    failures.append(failure)
        finally:
            for process in reversed(started):
                try:
                    os.killpg(process.pid, 15) if process is not started[0] else process.terminate()
                except ProcessLookupError:
                    pass
                process.wait()
    for failure in failures:
        print(failure + "\n")
    faces = sum(1 for step in steps if any(word in step for word in SHOWS))
    print("%d of %d faces of the README's walk-through show the value" % (faces - len(failures), faces))
    return 1 if failures or faces < len(SHOWS) else 0


if __name__ == "__main__":
    sys.exit(main())
