#!/usr/bin/env python3
"""The Windows tests: the cross-built 32-bit DLLs checked and run under Wine.

  wine_tests.py --win-bin DIR --prefix DIR exports --objdump OBJDUMP
  wine_tests.py --win-bin DIR --prefix DIR prefix
  wine_tests.py --win-bin DIR --prefix DIR cases --linux-host EXE --lib-dir DIR [--zylsim EXE] TABLE...
  wine_tests.py --win-bin DIR --prefix DIR com-pty
  wine_tests.py --win-bin DIR --prefix DIR zylpoll --linux-zylpoll EXE --zylsim EXE --config PLANT
  wine_tests.py --win-bin DIR --prefix DIR zip --cpack-config FILE --version V --work DIR --zylsim EXE --config PLANT

Exit status 0 passed, 1 failed, 77 skipped on purpose (ZYL_SKIP_WINE=1). A
machine that cannot run Wine fails them with the reason and the command that
sets it up (make setup: scripts/setup.sh installs and registers what it needs):
untested, the DLL must not pass as tested.

Wine runs here with WINEDEBUG=-all in a private 32-bit prefix that is made once
(wineboot, about 20 s under an emulator) and kept beside the build. Each test
starts its own wineserver with its output in a log file, so no Wine process
holds the test's output open, and stops it at the end; the tests that use the
prefix therefore never run at the same time (CTest's RESOURCE_LOCK). The first
Wine program after a server start costs several seconds (Wine's own services
start): run more tables in one `cases` call rather than adding tests.
"""

import argparse
import contextlib
import difflib
import fcntl
import os
import re
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import tty
import zipfile

SKIPPED = 77
SKIP_SWITCH = "ZYL_SKIP_WINE"
INSTALL = "install it with `make setup` (as root; or `bash scripts/setup.sh all`)"
RUN_LIMIT_S = 600  # one Wine program; far above what any table needs


class NoWine(Exception):
    pass


class Failure(Exception):
    pass


class Wine:
    def __init__(self, prefix, win_bin):
        self.prefix = os.path.abspath(prefix)
        self.win_bin = win_bin
        self.log_path = self.prefix + ".log"
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)  # no windows: console programs only
        self.env.update(WINEPREFIX=self.prefix, WINEARCH="win32", WINEDEBUG="-all",
                        # no prompts to install .NET or HTML engines while booting the prefix
                        WINEDLLOVERRIDES="mscoree,mshtml=")

    def version(self):
        try:
            done = subprocess.run(["wine", "--version"], env=self.env, capture_output=True, text=True, timeout=120)
        except (OSError, subprocess.TimeoutExpired) as error:
            raise NoWine(f"wine does not start: {error}")
        if done.returncode != 0:
            raise NoWine("wine does not start (this machine may not run 32-bit programs, which the set-up "
                         f"provides): {(done.stderr or done.stdout).strip()}")
        return done.stdout.strip()

    def ensure_prefix(self):
        """Makes the prefix unless one made by this Wine version is there."""
        version = self.version()
        stamp = self.prefix + ".stamp"
        os.makedirs(os.path.dirname(self.prefix), exist_ok=True)
        with open(self.prefix + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if os.path.exists(os.path.join(self.prefix, "system.reg")) and _read(stamp) == version:
                return False
            shutil.rmtree(self.prefix, ignore_errors=True)
            started = time.monotonic()
            with open(self.log_path, "ab") as log:
                for command in (["wineboot", "-i"], ["wineserver", "-w"]):
                    subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   timeout=RUN_LIMIT_S, check=False)
            if not os.path.exists(os.path.join(self.prefix, "system.reg")):
                raise Failure(f"wineboot made no prefix in {self.prefix}; see {self.log_path}")
            with open(stamp, "w") as out:
                out.write(version)
            print(f"made the Wine prefix {self.prefix} ({version}) in {time.monotonic() - started:.0f} s")
            return True

    @contextlib.contextmanager
    def server(self, name):
        """A wineserver of this test's own, its output in prefix.NAME.log. Wine's
        server takes the first pty it opens as its controlling terminal: keep a
        pty's master open until this ends, or the hang-up makes it dump all its
        objects into the log."""
        self.ensure_prefix()
        with open(f"{self.prefix}.{name}.log", "wb") as log:
            subprocess.run(["wineserver", "-k"], env=self.env, stdout=log, stderr=log, check=False)
            subprocess.run(["wineserver", "-w"], env=self.env, stdout=log, stderr=log, check=False)
            # Daemonises itself; persistent until killed below.
            subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                           check=True)
        try:
            yield self
        finally:
            subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, check=False)
            subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, check=False)

    def program(self, name):
        path = os.path.join(self.win_bin, name)
        if not os.path.exists(path):
            raise Failure(f"{path} is missing: build the cross build first (make build-win)")
        return path

    def start(self, program, args, stdin, stdout, stderr):
        return subprocess.Popen(["wine", self.program(program)] + args, env=self.env, stdin=stdin, stdout=stdout,
                                stderr=stderr)

    def run(self, program, args, stdin_path):
        with open(stdin_path, "rb") as stdin, tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = self.start(program, args, stdin, out, err)
            try:
                code = process.wait(timeout=RUN_LIMIT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                raise Failure(f"{program} did not end within {RUN_LIMIT_S} s")
            return code, _contents(out), _contents(err)

    @contextlib.contextmanager
    def com_port(self, name, device):
        """Links the device as COM port `name` (com2..com256) of the prefix."""
        # com1 is the machine's console (/dev/ttyS0) in a fresh prefix: never ours.
        if not re.fullmatch(r"com([2-9]|[1-9][0-9]+)", name):
            raise ValueError(f"not a COM port for tests: {name}")
        link = os.path.join(self.prefix, "dosdevices", name)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(device, link)
        try:
            yield "COM" + name[3:]
        finally:
            os.unlink(link)


class Pty:
    """A pseudo-terminal pair in raw mode; both ends stay open until closed, so
    the master never reads EIO while no Windows program holds the slave."""

    def __enter__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        return self

    def __exit__(self, *exc):
        os.close(self.slave)
        os.close(self.master)


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def _contents(stream):
    stream.seek(0)
    return stream.read().decode("latin-1")


# ---------------------------------------------------------------------------
# exports: the DLLs' import and export tables, as the host and Windows see them.

# DLLs present on every Windows the host runs on; anything else (libgcc_s_*.dll,
# libstdc++-6.dll, libwinpthread-1.dll) would be missing on the host's machine.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll"}


def pe_tables(objdump, path):
    out = subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    fmt = subprocess.run([objdump, "-f", path], capture_output=True, text=True, check=True).stdout
    exports, imports, dll, in_exports = [], {}, None, False
    for line in out.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            in_exports, dll = True, None
            continue
        named = re.match(r"\s+DLL Name: (\S+)", line)
        if named:
            dll, in_exports = named.group(1), False
            imports[dll] = []
            continue
        if not line.strip():
            in_exports, dll = False, None
            continue
        entry = re.match(r"\s+\[\s*\d+\] (\S+)$", line)
        if in_exports and entry:
            exports.append(entry.group(1))
        entry = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)$", line)
        if dll and entry:
            imports[dll].append(entry.group(1))
    return "file format pei-i386" in fmt, exports, imports


def cmd_exports(args, _wine):
    problems = []
    expected = {"ZYLTORM.dll": (["ZylMain"], {"MODRAK.dll": ["err"]}),
                "MODRAK.dll": (["err", "modrak_set_sink"], {}),
                "zylpoll.exe": ([], {})}  # loads the driver at run time, as a host does
    for name, (want_exports, own_imports) in expected.items():
        path = os.path.join(args.win_bin, name)
        if not os.path.exists(path):
            raise Failure(f"{path} is missing: build the cross build first (make build-win)")
        i386, exports, imports = pe_tables(args.objdump, path)
        print(f"{name}: exports {exports}, imports from {sorted(imports)}")
        if not i386:
            problems.append(f"{name} is not a 32-bit x86 DLL")
        if sorted(exports) != sorted(want_exports):
            problems.append(f"{name} exports {exports}, not exactly {want_exports}")
        for dll, names in imports.items():
            if dll in own_imports:
                if sorted(names) != sorted(own_imports[dll]):
                    problems.append(f"{name} imports {names} from {dll}, not {own_imports[dll]}")
            elif dll.lower() not in SYSTEM_DLLS:
                problems.append(f"{name} needs {dll}, which is no Windows system DLL")
        for dll in own_imports:
            if dll not in imports:
                problems.append(f"{name} does not import from {dll}")
    if problems:
        raise Failure("\n".join(problems))


def cmd_prefix(_args, wine):
    if not wine.ensure_prefix():
        print(f"the Wine prefix {wine.prefix} is there already")


def cmd_no_wine(_args, _wine):
    raise NoWine("wine is not installed")


# ---------------------------------------------------------------------------
# cases: the same tables through libzyltorm.so and, under Wine, ZYLTORM.dll.

def normalise(text, ports):
    """What may differ between the platforms: the build stamp (each library's own
    build time), port handle values and the ports' names ({NAME: device})."""
    text = re.sub(r"version compiled on .*? at time \d\d:\d\d:\d\d", "version compiled on <date> at time <time>", text)
    text = re.sub(r"file handle \d+", "file handle <handle>", text)
    for name, device in ports.items():
        text = re.sub(re.escape(device) + r"(?![0-9])", "$" + name, text)  # pts/1 is no part of pts/12
    return text


# Steps of the test host that call no driver operation and print no result.
HOST_STEPS = {"case", "foreign", "foreign-file"}


def step_count(table_path):
    count = 0
    with open(table_path, encoding="latin-1") as table:
        for line in table:
            words = line.split()
            if words and not words[0].startswith("#") and words[0] not in HOST_STEPS:
                count += 1
    return count


def port_args(ports):
    return [arg for name, device in ports.items() for arg in ("--port", f"{name}={device}")]


def run_linux(args, table, ports):
    with open(table, "rb") as stdin:
        done = subprocess.run([args.linux_host, "--lib-dir", args.lib_dir] + port_args(ports), stdin=stdin,
                              capture_output=True, timeout=RUN_LIMIT_S)
    return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")


class Zylsim:
    """The instrument simulator on a pty of its own, every frame traced to a file.
    A table asks for one per line `#! zylsim NAME OPTION...`; NAME is its $NAME
    in the table, a --config file is found beside the table."""

    START_LIMIT_S = 30

    def __init__(self, program, options, trace_path):
        self.program, self.options, self.trace_path = program, options, trace_path

    def __enter__(self):
        self.errors = tempfile.TemporaryFile()
        if os.path.exists(self.trace_path):
            os.unlink(self.trace_path)  # never compare an earlier run's trace
        # Unbuffered: select() sees the pipe itself.
        self.process = subprocess.Popen([self.program, "--trace", self.trace_path] + self.options, bufsize=0,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.errors)
        line = b""
        deadline = time.monotonic() + self.START_LIMIT_S
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([self.process.stdout], [], [], 0.2)[0]:
                byte = self.process.stdout.read(1)
                if not byte:
                    break
                line += byte
        self.device = line.decode("latin-1").strip()
        if not self.device.startswith("/dev/"):
            self.__exit__()
            raise Failure(f"zylsim {' '.join(self.options)} did not start: {self.messages.strip()}")
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.terminate()  # it writes the rest of its trace and its summary
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.messages = _contents(self.errors)
        self.errors.close()


def simulators(table):
    """The table's `#! zylsim NAME OPTION...` lines: [(NAME, options)]."""
    sims = []
    with open(table, encoding="latin-1") as text:
        for line in text:
            words = line.split()
            if words[:2] != ["#!", "zylsim"]:
                continue
            if len(words) < 3 or not re.fullmatch(r"[A-Z][A-Z0-9_]*", words[2]) or words[2] == "PORT":
                raise Failure(f"{table}: a zylsim line needs a NAME in capitals (not PORT): {line.strip()}")
            options = words[3:]
            for i, option in enumerate(options[:-1]):
                if option == "--config":
                    options[i + 1] = os.path.join(os.path.dirname(os.path.abspath(table)), options[i + 1])
            sims.append((words[2], options))
    return sims


def sim_com_names():
    """COM ports for a table's simulators: com5 and com12 are its bare pty."""
    return (f"com{n}" for n in range(6, 257) if n != 12)


def trace_lines(path):
    """A trace without its timestamps: the frames both ways, decoded, in order."""
    text = _read(path) or ""
    return [re.sub(r"^\d\d:\d\d:\d\d\.\d+ ", "", line) for line in text.splitlines()]


def cmd_cases(args, wine):
    """Each table runs on each platform with ptys of its own (a pty keeps what
    one open did to its line state): its bare pty $PORT, pts/N on Linux and COM5
    under Wine with COM12 linked to the same pty, nobody answering on it; and a
    zylsim for each of its `#! zylsim` lines, linked as COM6, COM7... under Wine.
    The DLL must print what the Linux library printed, and each simulator must
    have seen the same frames on both platforms. A table named NAME.windows.txt
    holds what only Windows has (COM names, say): it runs under Wine alone and
    must print what NAME.windows.expected holds."""
    failures, traced = [], []
    # What each platform printed and each simulator traced, kept for a look after a failure.
    run_dir = os.path.join(os.path.dirname(wine.prefix), "runs")
    os.makedirs(run_dir, exist_ok=True)
    # The ptys and simulators outlive the server (see Wine.server).
    with contextlib.ExitStack() as keep, wine.server("cases"):
        for table in args.tables:
            name = os.path.basename(table)
            windows_only = name.endswith(".windows.txt")
            platforms = ["windows"] if windows_only else ["linux", "windows"]
            sims = simulators(table)
            if sims and not args.zylsim:
                raise Failure(f"{name} needs zylsim: give --zylsim")
            traces = {sim: {platform: os.path.join(run_dir, f"{name[:-len('.txt')]}.{sim}.{platform}.trace")
                            for platform in platforms} for sim, _ in sims}
            ports, texts = {}, {}
            for platform in platforms:
                with contextlib.ExitStack() as links:
                    ports[platform] = start_ports(args, wine, platform, sims, traces, keep, links)
                    if platform == "linux":
                        code, out, err = run_linux(args, table, ports[platform])
                    else:
                        code, out, err = wine.run("zyl_test_host.exe", port_args(ports[platform]), table)
                if code != 0:
                    failures.append(f"{name}: the {platform} host ended with {code}: {err.strip()}\n{out}")
                texts[platform] = normalise(out, ports[platform])
                with open(os.path.join(run_dir, f"{name[:-len('.txt')]}.{platform}.out"), "w") as kept:
                    kept.write(texts[platform])
            failures += compare_output(table, texts)
            if not windows_only:
                traced += [(name, sim, paths) for sim, paths in traces.items()]
    # Each simulator has written its whole trace once stopped.
    for name, sim, paths in traced:
        failures += compare_traces(name, sim, paths)
    if failures:
        raise Failure("\n\n".join(failures))


def start_ports(args, wine, platform, sims, traces, keep, links):
    """The table's bare pty and simulators for one platform: {NAME: device} as
    the host names them. Under Wine the COM links last while `links` is open."""
    pty = keep.enter_context(Pty())
    devices = {"PORT": pty.path}
    for sim, options in sims:
        devices[sim] = keep.enter_context(Zylsim(args.zylsim, options, traces[sim][platform])).device
    if platform == "linux":
        return {name: device[len("/dev/"):] for name, device in devices.items()}
    ports = {"PORT": links.enter_context(wine.com_port("com5", pty.path))}
    links.enter_context(wine.com_port("com12", pty.path))
    for (sim, _), com in zip(sims, sim_com_names()):
        ports[sim] = links.enter_context(wine.com_port(com, devices[sim]))
    return ports


def compare_output(table, texts):
    name = os.path.basename(table)
    if "linux" in texts:
        reference, expected = "libzyltorm.so", texts["linux"]
    else:
        reference = table[:-len(".txt")] + ".expected"
        expected = _read(reference)
        if expected is None:
            return [f"{name}: {reference} is missing; ZYLTORM.dll printed:\n{texts['windows']}"]
    failures = []
    steps = len(re.findall(r"^  \S.* -> -?\d+$", texts["windows"], re.M))
    if steps != step_count(table):
        failures.append(f"{name}: {steps} results for {step_count(table)} steps")
    if expected != texts["windows"]:
        diff = difflib.unified_diff(expected.splitlines(), texts["windows"].splitlines(), reference,
                                    "ZYLTORM.dll (Wine)", lineterm="")
        failures.append(f"{name}: the DLL differs from {reference}:\n" + "\n".join(diff))
    elif not failures:
        print(f"{name}: {steps} steps, ZYLTORM.dll under Wine printed what {os.path.basename(reference)} did")
    return failures


def compare_traces(name, sim, paths):
    linux, windows = trace_lines(paths["linux"]), trace_lines(paths["windows"])
    if not linux:
        return [f"{name}: zylsim {sim} traced nothing ({paths['linux']})"]
    if linux != windows:
        diff = difflib.unified_diff(linux, windows, paths["linux"], paths["windows"], lineterm="")
        return [f"{name}: zylsim {sim} saw other bytes from the DLL than from libzyltorm.so:\n" + "\n".join(diff)]
    print(f"{name}: zylsim {sim} saw the same {len(linux)} frames from both")
    return []


# ---------------------------------------------------------------------------
# zylpoll: the host tool, zylpoll.exe under Wine and zylpoll on Linux, each
# against a zylsim of its own serving the same plant.

# One after the other on the same simulator. The first opens with the host's
# default line (9600 7E1); a pty takes that once under Wine (see line.txt), so
# the second asks for 8N1.
ZYLPOLL_RUNS = [
    ["--timeout", "100", "--json", "--write", "1", "01 HYY3", "01 ROF"],
    ["--line", "9600-8N1", "--timeout", "100", "--count", "2", "--interval", "0", "--csv",
     "01 HYY", "01 FAF", "01 IAI", "01 PBp", "01 STS", "01 CBX0103", "01 HYY3", "012PVF", "15 PVP", "01 QQY", "99 HYY"],
]


def even_out_zylpoll(text, port):
    """What differs from run to run and platform to platform: times, latencies,
    rates, the port's name and the console's line ends."""
    text = text.replace("\r\n", "\n")
    text = re.sub(re.escape(port) + r"(?![0-9])", "$PORT", text)
    text = re.sub(r'"(time|latency_ms|transactions_per_s)":("[^"]*"|\{[^}]*\}|[0-9.]+)', r'"\1":_', text)
    text = re.sub(r"^\d{4}-\d\d-\d\dT[0-9:.]+Z,(\d+,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*),[0-9.]+,", r"_,\1,_,", text,
                  flags=re.M)
    return re.sub(r"^latency min/median/max = .*", "latency _", text, flags=re.M)


def cmd_zylpoll(args, wine):
    outputs, traces = {}, {}
    run_dir = os.path.join(os.path.dirname(wine.prefix), "runs")
    os.makedirs(run_dir, exist_ok=True)
    with contextlib.ExitStack() as keep, wine.server("zylpoll"):
        for platform in ("linux", "windows"):
            traces[platform] = os.path.join(run_dir, f"zylpoll.{platform}.trace")
            device = keep.enter_context(Zylsim(args.zylsim, ["--config", args.config], traces[platform])).device
            with contextlib.ExitStack() as links:
                port = device if platform == "linux" else links.enter_context(wine.com_port("com5", device))
                runs = []
                for run_args in ZYLPOLL_RUNS:
                    if platform == "linux":
                        done = subprocess.run([args.linux_zylpoll, "--port", port] + run_args, stdin=subprocess.DEVNULL,
                                              capture_output=True, timeout=RUN_LIMIT_S)
                        code, out, err = done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")
                    else:
                        code, out, err = wine.run("zylpoll.exe", ["--port", port] + run_args, os.devnull)
                    runs.append(f"$ zylpoll {shlex.join(run_args)}\nexit {code}\n{out}{err}")
            outputs[platform] = even_out_zylpoll("".join(runs), port)
            with open(os.path.join(run_dir, f"zylpoll.{platform}.out"), "w") as kept:
                kept.write(outputs[platform])
    failures = []
    if outputs["linux"] != outputs["windows"]:
        diff = difflib.unified_diff(outputs["linux"].splitlines(), outputs["windows"].splitlines(), "zylpoll (Linux)",
                                    "zylpoll.exe (Wine)", lineterm="")
        failures.append("zylpoll.exe printed other values, results or exit codes than zylpoll:\n" + "\n".join(diff))
    else:
        print(outputs["windows"], end="")
        print(f"zylpoll.exe under Wine printed what zylpoll did in {len(ZYLPOLL_RUNS)} runs")
    failures += compare_traces("zylpoll", "PLANT", traces)
    if failures:
        raise Failure("\n\n".join(failures))


# ---------------------------------------------------------------------------
# com-pty: what Wine makes of a pty linked as a COM port (see com_probe.cpp).

PROBE_CHECKS = {"com5_opens", "driver_line_state", "timeouts", "bare_com12_not_found", "prefixed_com12_opens",
                "write_all_bytes", "read_all_bytes", "queue_count", "read_returns_what_came",
                "silent_read_times_out"}


def serve_probe(master, process):
    """The probe's peer; returns what it received that it did not expect."""
    received, stage, unexpected = bytearray(), 0, bytearray()
    deadline = time.monotonic() + RUN_LIMIT_S
    while process.poll() is None and time.monotonic() < deadline:
        if select.select([master], [], [], 0.2)[0]:
            received += os.read(master, 4096)
        if stage == 0 and len(received) >= 256:
            if bytes(received[:256]) != bytes(range(256)):
                unexpected += received[:256]
            del received[:256]
            os.write(master, bytes(reversed(range(256))))
            stage = 1
        if stage == 1 and received[:1] == b"Q":
            del received[:1]
            os.write(master, b"0123456789")
            stage = 2
    if process.poll() is None:
        process.kill()
        raise Failure(f"the COM probe did not end within {RUN_LIMIT_S} s")
    return unexpected + received, stage


def cmd_com_pty(_args, wine):
    with Pty() as pty, wine.server("com-pty"), wine.com_port("com5", pty.path), wine.com_port("com12", pty.path):
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = wine.start("zyl_com_probe.exe", [], subprocess.DEVNULL, out, err)
            unexpected, stage = serve_probe(pty.master, process)
            output, errors = _contents(out), _contents(err)
    print(f"pty {pty.path} as COM5 and COM12:\n{output}", end="")
    checks = dict(re.findall(r"^check (\S+) (ok|FAIL)", output, re.M))
    problems = [f"{name} failed" for name, state in checks.items() if state != "ok"]
    problems += [f"{name} was not reported" for name in sorted(PROBE_CHECKS - set(checks))]
    if stage != 2:
        problems.append(f"the peer's exchange stopped at stage {stage} of 2")
    if unexpected:
        problems.append(f"the peer received bytes it did not expect: {bytes(unexpected)!r}")
    if process.returncode != 0 and not problems:
        problems.append(f"the probe ended with {process.returncode}: {errors.strip()}")
    if problems:
        raise Failure("\n".join(problems))


# ---------------------------------------------------------------------------
# zip: the Windows package as an integrator unpacks it, and its zylpoll.exe run
# from the unpacked folder.

ZIP_FILES = {"ZYLTORM.dll", "MODRAK.dll", "zylpoll.exe", "README.txt", "LICENSE.txt",
             "include/zyltorm/driver_interface.h", "include/zyltorm/hostlog.h"}
ZIP_GATE, ZIP_GATE_VALUE = "01 PVF", "123.4"  # a fixed value of the plant given


def cmd_zip(args, wine):
    os.makedirs(args.work, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        # cpack puts the package in packages/ below the folder it runs in.
        done = subprocess.run(["cpack", "--config", args.cpack_config, "-B", work], cwd=work, capture_output=True,
                              text=True, timeout=RUN_LIMIT_S)
        if done.returncode != 0:
            raise Failure(f"cpack of the cross build failed:\n{done.stdout}{done.stderr}")
        top = f"zyltorm-{args.version}-win32"
        path = os.path.join(work, "packages", top + ".zip")
        if not os.path.exists(path):
            raise Failure(f"cpack made {os.listdir(os.path.join(work, 'packages'))}, not {top}.zip")
        with zipfile.ZipFile(path) as package:
            names = {name[len(top) + 1:] for name in package.namelist() if not name.endswith("/")}
            if any(not name.startswith(top + "/") for name in package.namelist()) or names != ZIP_FILES:
                raise Failure(f"{top}.zip holds {sorted(package.namelist())}, not {top}/ and {sorted(ZIP_FILES)}")
            package.extractall(work)
        unpacked = Wine(wine.prefix, os.path.join(work, top))
        trace = os.path.join(work, "zylsim.trace")
        with unpacked.server("zip"), Zylsim(args.zylsim, ["--config", args.config], trace) as sim, \
                unpacked.com_port("com5", sim.device) as port:
            code, version, err = unpacked.run("zylpoll.exe", ["--version"], os.devnull)
            lines = version.replace("\r\n", "\n").splitlines()
            if code != 0 or lines[:1] != [f"zylpoll {args.version}"] or len(lines) != 3 or \
                    not lines[1].endswith(f"{top}\\ZYLTORM.dll") or not lines[2].startswith("version compiled on "):
                raise Failure(f"zylpoll.exe --version from the zip ended with {code} and printed\n{version}{err}")
            code, value, err = unpacked.run("zylpoll.exe", ["--port", port, "--count", "1", "--quiet", ZIP_GATE],
                                            os.devnull)
            if code != 0 or value.strip() != ZIP_GATE_VALUE:
                raise Failure(f"zylpoll.exe from the zip read {value.strip()!r} (exit {code}), not {ZIP_GATE_VALUE}:\n"
                              f"{err}")
    print(f"{top}.zip: {', '.join(sorted(ZIP_FILES))}\n{version}zylpoll.exe from it read {ZIP_GATE} = {value}", end="")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--win-bin", required=True, help="the cross build's bin folder")
    parser.add_argument("--prefix", required=True, help="the Wine prefix to make once and use")
    commands = parser.add_subparsers(dest="command", required=True)
    exports = commands.add_parser("exports")
    exports.add_argument("--objdump", required=True)
    commands.add_parser("prefix")
    commands.add_parser("no-wine")
    cases = commands.add_parser("cases")
    cases.add_argument("--linux-host", required=True)
    cases.add_argument("--lib-dir", required=True)
    cases.add_argument("--zylsim", help="the simulator, for tables with `#! zylsim` lines")
    cases.add_argument("tables", nargs="+")
    commands.add_parser("com-pty")
    zylpoll = commands.add_parser("zylpoll")
    zylpoll.add_argument("--linux-zylpoll", required=True)
    zylpoll.add_argument("--zylsim", required=True)
    zylpoll.add_argument("--config", required=True, help="the plant both simulators serve")
    package = commands.add_parser("zip")
    package.add_argument("--cpack-config", required=True, help="the cross build's CPackConfig.cmake")
    package.add_argument("--version", required=True, help="the project's version")
    package.add_argument("--work", required=True, help="a folder for the package and its unpacked files")
    package.add_argument("--zylsim", required=True)
    package.add_argument("--config", required=True, help="the plant zylsim serves")
    args = parser.parse_args()

    handlers = {"exports": cmd_exports, "prefix": cmd_prefix, "no-wine": cmd_no_wine, "cases": cmd_cases,
                "com-pty": cmd_com_pty, "zylpoll": cmd_zylpoll, "zip": cmd_zip}
    if os.environ.get(SKIP_SWITCH) == "1" and args.command != "exports":  # the exports need no Wine
        print(f"SKIPPED on purpose ({SKIP_SWITCH}=1)")
        return SKIPPED
    try:
        handlers[args.command](args, Wine(args.prefix, args.win_bin))
    except NoWine as reason:
        print(f"FAILED: {reason}: {INSTALL}, or set {SKIP_SWITCH}=1 to skip the Windows tests on purpose")
        return 1
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
