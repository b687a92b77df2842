#!/usr/bin/env python3
"""The Windows tests: the cross-built 32-bit DLLs checked and run under Wine.

  wine_tests.py --win-bin DIR --prefix DIR exports --objdump OBJDUMP
  wine_tests.py --win-bin DIR --prefix DIR prefix
  wine_tests.py --win-bin DIR --prefix DIR cases --linux-host EXE --lib-dir DIR TABLE...
  wine_tests.py --win-bin DIR --prefix DIR com-pty

Exit status 0 passed, 1 failed, 77 skipped: the machine cannot run Wine (the
reason is printed; scripts/setup.sh installs and registers what it needs).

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
import shutil
import subprocess
import sys
import tempfile
import time
import tty

SKIPPED = 77
RUN_LIMIT_S = 600  # one Wine program; far above what any table needs


class Skip(Exception):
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
            raise Skip(f"wine does not start: {error}")
        if done.returncode != 0:
            raise Skip("wine does not start (this machine may not run 32-bit programs; scripts/setup.sh as root "
                       f"sets that up): {(done.stderr or done.stdout).strip()}")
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
                "MODRAK.dll": (["err", "modrak_set_sink"], {})}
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
    raise Skip("wine is not installed (scripts/setup.sh installs it as root); the Windows tests are skipped")


# ---------------------------------------------------------------------------
# cases: the same tables through libzyltorm.so and, under Wine, ZYLTORM.dll.

def normalise(text, port):
    """What may differ between the platforms: the build stamp (each library's own
    build time), port handle values and the port's name."""
    text = re.sub(r"version compiled on .*? at time \d\d:\d\d:\d\d", "version compiled on <date> at time <time>", text)
    text = re.sub(r"file handle \d+", "file handle <handle>", text)
    if port:
        text = text.replace(port, "$PORT")
    return text


def step_count(table_path):
    count = 0
    with open(table_path, encoding="latin-1") as table:
        for line in table:
            words = line.split()
            if words and not words[0].startswith("#") and words[0] != "case":
                count += 1
    return count


def run_linux(args, table, port):
    with open(table, "rb") as stdin:
        done = subprocess.run([args.linux_host, "--lib-dir", args.lib_dir, "--port", port], stdin=stdin,
                              capture_output=True, timeout=RUN_LIMIT_S)
    return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")


def cmd_cases(args, wine):
    """Each table runs on each platform with a pty of its own as $PORT (a pty
    keeps what one open did to its line state): pts/N on Linux, COM5 under Wine,
    with COM12 linked to the same pty. No peer answers on it yet. A table named
    NAME.windows.txt holds what only Windows has (COM names, say): it runs under
    Wine alone and must print what NAME.windows.expected holds."""
    failures = []
    # The ptys outlive the server (see Wine.server).
    with contextlib.ExitStack() as ptys, wine.server("cases"):
        for table in args.tables:
            name = os.path.basename(table)
            windows_only = name.endswith(".windows.txt")
            platforms = ["windows"] if windows_only else ["linux", "windows"]
            ports, texts = {}, {}
            for platform in platforms:
                pty = ptys.enter_context(Pty())
                if platform == "linux":
                    ports[platform] = pty.path[len("/dev/"):]
                    run = run_linux(args, table, ports[platform])
                else:
                    with wine.com_port("com5", pty.path) as ports[platform], wine.com_port("com12", pty.path):
                        run = wine.run("zyl_test_host.exe", ["--port", ports[platform]], table)
                code, out, err = run
                if code != 0:
                    failures.append(f"{name}: the {platform} host ended with {code}: {err.strip()}\n{out}")
                texts[platform] = normalise(out, ports[platform])
            if windows_only:
                reference = table[:-len(".txt")] + ".expected"
                expected = _read(reference)
                if expected is None:
                    failures.append(f"{name}: {reference} is missing; ZYLTORM.dll printed:\n{texts['windows']}")
                    continue
            else:
                reference, expected = "libzyltorm.so", texts["linux"]
            steps = len(re.findall(r"^  \S.* -> -?\d+$", texts["windows"], re.M))
            if steps != step_count(table):
                failures.append(f"{name}: {steps} results for {step_count(table)} steps")
            if expected != texts["windows"]:
                diff = difflib.unified_diff(expected.splitlines(), texts["windows"].splitlines(), reference,
                                            "ZYLTORM.dll (Wine)", lineterm="")
                failures.append(f"{name}: the DLL differs from {reference}:\n" + "\n".join(diff))
            else:
                print(f"{name}: {steps} steps, ZYLTORM.dll under Wine printed what {os.path.basename(reference)} did")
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
    cases.add_argument("tables", nargs="+")
    commands.add_parser("com-pty")
    args = parser.parse_args()

    handlers = {"exports": cmd_exports, "prefix": cmd_prefix, "no-wine": cmd_no_wine, "cases": cmd_cases,
                "com-pty": cmd_com_pty}
    try:
        handlers[args.command](args, Wine(args.prefix, args.win_bin))
    except Skip as reason:
        print(f"SKIPPED: {reason}")
        return SKIPPED
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
