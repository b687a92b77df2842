#!/usr/bin/env python3
"""make install and the .deb, checked from the outside, as a user meets them.

  install_tests.py --build DIR --work DIR --version V tree
  install_tests.py --build DIR --work DIR --version V consumer --cc CC --cxx CXX --consumer DIR --examples DIR --expected DIR
  install_tests.py --build DIR --work DIR --version V deb

tree      cmake --install with DESTDIR: every file below DESTDIR and the prefix, the
          files a host and a user need, nothing of the tests; the installed tools
          find the installed driver and simulator and read a gate; the man pages
          render cleanly; the bash completion offers every option of --help.
consumer  the example hosts (a C host that loads the driver itself, a C++ host on the
          host library), built outside the tree once with pkg-config and once with
          find_package against an installed prefix alone, run against zylsim.
deb       cpack's two packages: their files, control fields and maintainer scripts;
          unpacked into a folder of their own, their zylpoll reads a gate from their
          zylsim.

Exit status 0 passed, 1 failed.
"""

import argparse
import fnmatch
import glob
import os
import re
import subprocess
import sys
import tempfile

VERSION = None  # the project's, from --version
RUN_LIMIT_S = 120
# A fixed value of the example plant: what every read here must give.
PLANT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "zylsim", "examples",
                     "plant.json")
GATE, GATE_VALUE = "01 PVF", "123.4"

# Below the prefix; LIBDIR is the build's lib folder (lib, or lib/<multiarch> for /usr);
# a pattern stands for files whose names hold the build type.
RUNTIME_FILES = [
    "bin/zylpoll",
    "bin/zylsim",
    "bin/zylgate",
    "lib/systemd/system/zylgate.service",
    "LIBDIR/zyltorm/libzyltorm.so",
    "LIBDIR/zyltorm/libmodrak.so",
    "LIBDIR/libzyltorm_host.so.1",
    "LIBDIR/libzyltorm_host.so.1.*.*",
    "share/man/man1/zylpoll.1",
    "share/man/man1/zylsim.1",
    "share/man/man1/zylgate.1",
    "share/man/man5/zylgate.toml.5",
    "share/bash-completion/completions/zylpoll",
    "share/bash-completion/completions/zylsim",
    "share/bash-completion/completions/zylgate",
    "share/doc/zyltorm/LICENSE",
    "share/doc/zyltorm/CHANGELOG.md",
    # The documents the README links to, and the examples man zylgate names.
    "share/doc/zyltorm/README.md",
    "share/doc/zyltorm/docs/install.md",
    "share/doc/zyltorm/docs/zylgate/index.md",
    "share/doc/zyltorm/docs/zylgate/modbus.md",
    "share/doc/zyltorm/docs/zylgate/configuration.md",
    "share/doc/zyltorm/docs/zylgate/grafana-dashboard.json",
    "share/doc/zyltorm/docs/zylgate/alerts.yml",
    "share/doc/zyltorm/examples/zylgate/demo.toml",
    "share/doc/zyltorm/examples/zylsim/plant.json",
    "share/doc/zyltorm/examples/zylpoll/furnace.json",
    # The Python package: _installed.py, written at installation, finds the driver.
    "lib/python3.*/dist-packages/zyltorm/__init__.py",
    "lib/python3.*/dist-packages/zyltorm/_installed.py",
    "lib/python3.*/dist-packages/zyltorm/*.py",
    "lib/python3.*/dist-packages/zyltorm/py.typed",
    "lib/python3.*/dist-packages/zyltorm-*.dist-info/METADATA",
    "lib/python3.*/dist-packages/zyltorm-*.dist-info/entry_points.txt",
    "share/doc/zyltorm/examples/python/*.py",
    "share/doc/zyltorm/python.md",
]
DEV_FILES = [
    "include/zyltorm/driver_interface.h",
    "include/zyltorm/hostlog.h",
    "include/zyltorm/host.hpp",
    "LIBDIR/libzyltorm_host.so",
    "LIBDIR/pkgconfig/zyltorm.pc",
    "LIBDIR/cmake/zyltorm/zyltormConfig.cmake",
    "LIBDIR/cmake/zyltorm/zyltormConfigVersion.cmake",
    "LIBDIR/cmake/zyltorm/zyltormTargets.cmake",
    "LIBDIR/cmake/zyltorm/zyltormTargets-*.cmake",
    "share/man/man3/zyltorm.3",
]
# What only the build and the tests use never reaches an installed tree.
NOT_INSTALLED = re.compile(r"\.a$|_test$|/zylsoak$|/bench_|/dlopen_host$|/zyl_test_host$|gtest|/fuzz")


# The maintainer scripts CPack writes for packages with shared libraries.
LDCONFIG_SCRIPT_LINES = {"#!/bin/sh", "", "set -e", 'if [ "$1" = "configure" ]; then', 'if [ "$1" = "remove" ]; then',
                         "\tldconfig", "fi"}


class Failure(Exception):
    pass


def run(command, **kwargs):
    kwargs.setdefault("timeout", RUN_LIMIT_S)
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise Failure(f"{' '.join(command)} ended with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise Failure(f"{name} is not in {build}/CMakeCache.txt")


def files_below(root):
    found = []
    for folder, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, name), root) for name in names]
    return sorted(found)


def check_files(prefix, wanted, libdir):
    missing = [f for f in wanted if not glob.glob(os.path.join(prefix, f.replace("LIBDIR", libdir)))]
    if missing:
        raise Failure(f"missing below {prefix}: {', '.join(missing)}")


class Zylsim:
    """An installed zylsim on a pty of its own, by default serving the example plant."""

    def __init__(self, program, options=("--config", PLANT)):
        self.program, self.options = program, list(options)

    def __enter__(self):
        self.process = subprocess.Popen([self.program] + self.options, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.device = self.process.stdout.readline().strip()
        if not self.device:
            self.process.wait(timeout=RUN_LIMIT_S)
            raise Failure(f"{self.program} did not start (exit {self.process.returncode})")
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=RUN_LIMIT_S)


def check_tools(prefix, libdir):
    """The installed zylpoll loads the installed driver and reads a gate from the
    installed zylsim, with nothing of the build tree on any path."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "ZYLPOLL_DRIVER", "ZYLPOLL_SIM", "ZYLTORM_DRIVER")}
    zylpoll, zylsim = os.path.join(prefix, "bin", "zylpoll"), os.path.join(prefix, "bin", "zylsim")
    version = run([zylpoll, "--version"], env=env)
    driver = os.path.realpath(os.path.join(prefix, libdir, "zyltorm", "libzyltorm.so"))
    expected = [f"zylpoll {VERSION}", f'driver "Eurotherm" (code 70), {driver}']
    lines = version.splitlines()
    if lines[:2] != expected or len(lines) != 3 or not re.fullmatch(
            r"version compiled on [A-Z][a-z]{2} [ 0-9]\d \d{4} at time \d\d:\d\d:\d\d", lines[2]):
        raise Failure(f"zylpoll --version printed\n{version}\nnot\n" + "\n".join(expected) +
                      "\nversion compiled on MMM DD YYYY at time HH:MM:SS")
    for program in ("zylsim", "zylgate"):
        for flag in ("--version", "-V"):
            printed = run([os.path.join(prefix, "bin", program), flag], env=env).strip()
            if printed != f"{program} {VERSION}":
                raise Failure(f"{program} {flag} printed '{printed}'")
    with Zylsim(zylsim) as sim:
        value = run([zylpoll, "--port", sim.device, "--count", "1", "--quiet", GATE], env=env).strip()
    if value != GATE_VALUE:
        raise Failure(f"the installed zylpoll read {value!r} from the installed zylsim, not {GATE_VALUE}")
    # Without --port it starts the zylsim beside it.
    run([zylpoll, "--count", "1", "--quiet"], env=env)
    print(f"{zylpoll} loads {driver} and reads {GATE} = {value} from {zylsim}")


def config_path(prefix):
    """Where zylgate's configuration goes: /etc for /usr, else below the prefix."""
    return "/etc/zylgate/zylgate.toml" if prefix == "/usr" else os.path.join(prefix, "etc", "zylgate", "zylgate.toml")


def verify_service_unit(unit_text):
    """systemd's own reading of the unit (its programs where they are now):
    a key it does not know, or a value it cannot take, it would skip with a
    warning in the journal, and the service would run without that setting."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "zylgate.service")
        with open(path, "w") as f:
            f.write(unit_text)
        verified = subprocess.run(["systemd-analyze", "verify", path], capture_output=True, text=True,
                                  timeout=RUN_LIMIT_S)
    said = [line for line in (verified.stdout + verified.stderr).splitlines() if "zylgate.service" in line]
    if verified.returncode != 0 or said:
        raise Failure("systemd-analyze verify zylgate.service:\n" + verified.stdout + verified.stderr)


def check_service_unit(root, prefix, config_root=None):
    """The systemd unit below root runs the zylgate installed with it on the
    configuration installed with it, wherever the prefix was (root is where the
    prefix's files are now, prefix what they were installed for; config_root,
    where / is now, for a configuration outside the prefix)."""
    with open(os.path.join(root, "lib", "systemd", "system", "zylgate.service")) as f:
        unit_text = f.read()
    commands = re.findall(r"^ExecStart(?:Pre)?=(\S+).* --config (\S+)$", unit_text, re.MULTILINE)
    wanted = (os.path.join(prefix, "bin", "zylgate"), config_path(prefix))
    if len(commands) != 2 or set(commands) != {wanted}:
        raise Failure(f"zylgate.service runs {commands}, not {wanted}")
    config = (config_root or "") + wanted[1]
    if not os.path.isfile(config):
        raise Failure(f"the configuration zylgate.service names is not installed: {config}")
    verify_service_unit(unit_text.replace(wanted[0], os.path.join(root, "bin", "zylgate")))
    # The example refuses to run until a line is filled in, and says so.
    checked = subprocess.run([os.path.join(root, "bin", "zylgate"), "--check", "--config", config],
                             capture_output=True, text=True, timeout=RUN_LIMIT_S)
    if checked.returncode != 2 or "no [[line]]" not in checked.stderr:
        raise Failure(f"zylgate --check on the installed example configuration ended {checked.returncode}:\n"
                      f"{checked.stdout}{checked.stderr}")
    print(f"zylgate.service runs {wanted[0]} on {wanted[1]}")


def install(build, prefix=None, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    run(["cmake", "--install", build] + (["--prefix", prefix] if prefix else []), env=env)


# ---------------------------------------------------------------------------
# tree

def check_destdir_clean(stage, prefix):
    outside = [f for f in files_below(stage)
               if not ("/" + f).startswith(prefix + "/") and "/" + f != config_path(prefix)]
    if outside:
        raise Failure(f"installed outside the prefix {prefix}: {', '.join(outside)}")
    leaks = []
    for name in files_below(stage):
        with open(os.path.join(stage, name), "rb") as f:
            if stage.encode() in f.read():
                leaks.append(name)
    if leaks:
        raise Failure(f"the staging folder {stage} is written into {', '.join(leaks)}")


MAN_PAGES = ("man1/zylgate.1", "man1/zylpoll.1", "man1/zylsim.1", "man3/zyltorm.3", "man5/zylgate.toml.5")


def check_man_pages(prefix):
    for name in MAN_PAGES:
        page = os.path.join(prefix, "share", "man", name)
        with open(page) as f:
            text = f.read()
        if f'"ZYLTORM {VERSION}"' not in text:
            raise Failure(f"{page} does not name version {VERSION}")
        # Each page leads to the others.
        see_also = text.split(".SH SEE ALSO", 1)[-1]
        others = {f"{os.path.basename(n).rsplit('.', 1)[0]} ({n[3]})" for n in MAN_PAGES if n != name}
        missing = [other for other in sorted(others) if f".BR {other}" not in see_also]
        if missing:
            raise Failure(f"{page}: SEE ALSO does not name {', '.join(missing)}")
        done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True, text=True,
                              timeout=RUN_LIMIT_S)
        if done.returncode != 0 or done.stderr:
            raise Failure(f"{page} does not render cleanly:\n{done.stderr}")


def completion_offers(script, program, word):
    """What the completion function offers for `program word`, with just enough
    of bash-completion's helpers for it to run."""
    shell = f"""
_init_completion() {{ cur=${{COMP_WORDS[COMP_CWORD]}}; prev=${{COMP_WORDS[COMP_CWORD-1]}};
                     words=("${{COMP_WORDS[@]}}"); cword=$COMP_CWORD; }}
_filedir() {{ :; }}
compopt() {{ :; }}
source {script}
COMP_WORDS=({program} {word}); COMP_CWORD=1
_{program}
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    return set(run(["bash", "-c", shell]).split())


def check_completions(prefix):
    for program in ("zylpoll", "zylsim", "zylgate"):
        help_text = run([os.path.join(prefix, "bin", program), "--help"])
        options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", help_text.split("Options:", 1)[1]))
        offered = completion_offers(os.path.join(prefix, "share", "bash-completion", "completions", program),
                                    program, "--")
        if options - offered:
            raise Failure(f"the bash completion of {program} does not offer {', '.join(sorted(options - offered))}")
        if offered - options:
            raise Failure(f"the bash completion of {program} offers {', '.join(sorted(offered - options))}, "
                          "which --help does not list")


def cmd_tree(args):
    prefix = "/usr"
    with tempfile.TemporaryDirectory(dir=args.work) as stage:
        install(args.build, prefix=prefix, destdir=stage)
        root = stage + prefix
        libdir = cache_value(args.build, "CMAKE_INSTALL_LIBDIR")
        check_destdir_clean(stage, prefix)
        check_files(root, RUNTIME_FILES + DEV_FILES, libdir)
        unwanted = [f for f in files_below(root) if NOT_INSTALLED.search("/" + f)]
        if unwanted:
            raise Failure(f"build and test files installed: {', '.join(unwanted)}")
        runpath = run(["readelf", "-d", os.path.join(root, libdir, "zyltorm", "libzyltorm.so")])
        if not re.search(r"RUNPATH.*\[\$ORIGIN\]", runpath):
            raise Failure("the installed driver does not find libmodrak.so beside it (RUNPATH $ORIGIN)")
        check_tools(root, libdir)
        check_service_unit(root, prefix, config_root=stage)
        check_man_pages(root)
        check_completions(root)
        print(f"installed tree below DESTDIR{prefix}: {len(files_below(root))} files, as expected")


# ---------------------------------------------------------------------------
# consumer

def check_example_output(program, how, output, expected_path):
    """Every line the example's own test expects, as run_example.sh checks it."""
    with open(expected_path) as f:
        missing = [line for line in f.read().splitlines() if line not in output.splitlines()]
    if missing:
        raise Failure(f"{program} (built with {how}) did not print:\n" + "\n".join(missing) + f"\nbut:\n{output}")
    print(f"{os.path.basename(program)} built with {how}: as expected")


def cmd_consumer(args):
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        prefix = os.path.join(work, "prefix")
        install(args.build, prefix=prefix)
        check_service_unit(prefix, prefix)
        # Nothing of the build tree from here on: the installed prefix alone.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PKG_CONFIG", "CMAKE_", "LD_LIBRARY", "ZYLTORM_", "ZYLPOLL_"))}
        libdir = cache_value(args.build, "CMAKE_INSTALL_LIBDIR")
        env["PKG_CONFIG_PATH"] = os.path.join(prefix, libdir, "pkgconfig")

        def pkg_config(*what):
            return run(["pkg-config"] + list(what) + ["zyltorm"], env=env).strip()

        if pkg_config("--modversion") != VERSION:
            raise Failure(f"pkg-config --modversion zyltorm gives {pkg_config('--modversion')}")
        driver_dir, lib_dir = pkg_config("--variable=driverdir"), pkg_config("--variable=libdir")
        cflags, libs = pkg_config("--cflags").split(), pkg_config("--libs").split()
        warnings = ["-Wall", "-Wextra", "-Werror"]
        by_pkg_config = os.path.join(work, "pkg-config")
        os.makedirs(by_pkg_config)
        run([args.cc, "-std=c11"] + warnings + cflags +
            [os.path.join(args.examples, "c_host.c"), "-o", os.path.join(by_pkg_config, "c_host"), "-ldl"], env=env)
        # The prefix is no system folder: the program is told where the host library is.
        run([args.cxx, "-std=c++17"] + warnings + cflags + [os.path.join(args.examples, "cpp_host.cpp"), "-o",
                                                            os.path.join(by_pkg_config, "cpp_host")] + libs +
            [f"-Wl,-rpath,{lib_dir}"], env=env)

        by_find_package = os.path.join(work, "find_package")
        run(["cmake", "-S", args.consumer, "-B", by_find_package, f"-DCMAKE_PREFIX_PATH={prefix}",
             f"-DZYL_EXAMPLES={args.examples}", f"-DCMAKE_C_COMPILER={args.cc}", f"-DCMAKE_CXX_COMPILER={args.cxx}"],
            env=env)
        run(["cmake", "--build", by_find_package], env=env)
        with open(os.path.join(by_find_package, "driver_file.txt")) as f:
            drivers = {"pkg-config": os.path.join(driver_dir, "libzyltorm.so"), "find_package": f.read().strip()}
        for how, driver in drivers.items():
            if not os.path.realpath(driver).startswith(os.path.realpath(prefix) + "/"):
                raise Failure(f"{how} names the driver {driver}, which is not below the prefix {prefix}")

        # The demo plant the examples' own tests expect.
        for how, folder in (("pkg-config", by_pkg_config), ("find_package", by_find_package)):
            with Zylsim(os.path.join(prefix, "bin", "zylsim"), []) as sim:
                c_host = os.path.join(folder, "c_host")
                output = run([c_host, drivers[how], sim.device[len("/dev/"):]], env=env)
                check_example_output(c_host, how, output, os.path.join(args.expected, "c_host.expected"))
            with Zylsim(os.path.join(prefix, "bin", "zylsim"), []) as sim:
                # Without a driver named it finds the installed one by itself.
                cpp_host = os.path.join(folder, "cpp_host")
                output = run([cpp_host, sim.device], env=env)
                check_example_output(cpp_host, how, output, os.path.join(args.expected, "cpp_host.expected"))


# ---------------------------------------------------------------------------
# deb

def deb_files(deb):
    """The files and links of a package, without its folders."""
    entries = run(["dpkg-deb", "-c", deb]).splitlines()
    return sorted(line.split(maxsplit=5)[5].split(" -> ")[0].lstrip(".") for line in entries
                  if not line.startswith("d"))


def check_deb(deb, package, wanted, libdir, depends, not_wanted=None):
    """The package's fields and maintainer scripts; the files it must have, and
    none of those in not_wanted (default: none but its own) or of the build."""
    fields = {name: run(["dpkg-deb", "-f", deb, name]).strip() for name in ("Package", "Version", "Depends")}
    if fields["Package"] != package or fields["Version"] != VERSION:
        raise Failure(f"{deb}: package {fields['Package']} {fields['Version']}, not {package} {VERSION}")
    for dependency in depends:
        if not re.search(dependency, fields["Depends"]):
            raise Failure(f"{deb}: Depends '{fields['Depends']}' lacks {dependency}")
    files = deb_files(deb)

    def matches(name, patterns):
        return any(fnmatch.fnmatch(name, "/usr/" + pattern.replace("LIBDIR", libdir)) for pattern in patterns)

    missing = [p for p in wanted if not any(matches(f, [p]) for f in files)]
    misplaced = [f for f in files if NOT_INSTALLED.search(f) or
                 (matches(f, not_wanted) if not_wanted is not None else not matches(f, wanted))]
    if missing or misplaced:
        raise Failure(f"{deb}: missing {missing}, not its own {misplaced}")
    with tempfile.TemporaryDirectory() as control:
        run(["dpkg-deb", "-e", deb, control])
        # Installing and removing only places and takes away files, and at most
        # lets ldconfig know of shared libraries.
        conffiles = os.path.join(control, "conffiles")
        if os.path.exists(conffiles):
            with open(conffiles) as f:
                listed = f.read().split()
            if listed != [config for config in files if config.startswith("/etc/")]:
                raise Failure(f"{deb}: conffiles lists {listed}, not its files under /etc")
        for script in sorted(set(os.listdir(control)) - {"control", "md5sums", "shlibs", "triggers", "conffiles"}):
            with open(os.path.join(control, script)) as f:
                lines = set(f.read().splitlines())
            if script not in ("postinst", "postrm") or not lines <= LDCONFIG_SCRIPT_LINES:
                raise Failure(f"{deb}: its {script} does more than run ldconfig:\n" + "\n".join(sorted(lines)))
    return files


def cmd_deb(args):
    libdir = cache_value(args.build, "CMAKE_INSTALL_LIBDIR")
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        # The packages go to packages/ below the folder cpack runs in.
        run(["cpack", "--config", os.path.join(args.build, "CPackConfig.cmake"), "-G", "DEB", "-B", work],
            cwd=work, timeout=600)
        debs = {re.sub(r"_.*", "", name): os.path.join(work, "packages", name)
                for name in os.listdir(os.path.join(work, "packages")) if name.endswith(".deb")}
        if sorted(debs) != ["zyltorm", "zyltorm-dev"]:
            raise Failure(f"cpack made {sorted(debs)}, not zyltorm and zyltorm-dev")
        # Programs and folders of other parts may join the runtime package; the
        # development files stay in theirs.
        runtime = debs["zyltorm"]
        check_deb(runtime, "zyltorm", RUNTIME_FILES, libdir, [r"\blibc6\b", r"\blibstdc\+\+6\b"],
                  not_wanted=DEV_FILES)
        # It carries the Python package, which is no use without python3.
        recommends = run(["dpkg-deb", "-f", runtime, "Recommends"]).strip()
        if not re.search(r"\bpython3\b", recommends):
            raise Failure(f"{runtime}: Recommends '{recommends}' lacks python3")
        check_deb(debs["zyltorm-dev"], "zyltorm-dev", DEV_FILES, libdir, [rf"\bzyltorm \(= {re.escape(VERSION)}\)"])
        root = os.path.join(work, "root")
        for deb in debs.values():
            run(["dpkg-deb", "-x", deb, root])
        check_tools(os.path.join(root, "usr"), libdir)
        # zylgate's configuration is the administrator's: dpkg keeps their edits.
        if run(["dpkg-deb", "--info", runtime, "conffiles"]).split() != ["/etc/zylgate/zylgate.toml"]:
            raise Failure(f"{runtime} does not carry /etc/zylgate/zylgate.toml as a conffile")
        if "zylgate" not in run(["dpkg-deb", "-f", runtime, "Description"]):
            raise Failure(f"{runtime}: its description does not name zylgate")
        maintainer = run(["dpkg-deb", "-f", runtime, "Maintainer"]).strip()
        if not re.fullmatch(r"[^<>]+ <[^@<> ]+@[^@<> ]+\.[a-z]+>", maintainer):
            raise Failure(f"{runtime}: Maintainer '{maintainer}' is not a name and an address")
        check_service_unit(os.path.join(root, "usr"), "/usr", config_root=root)
        for name, deb in sorted(debs.items()):
            print(f"{os.path.basename(deb)}: {len(deb_files(deb))} files")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder to install from")
    parser.add_argument("--work", required=True, help="a folder for the temporary trees")
    parser.add_argument("--version", required=True, help="the project's version")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("tree")
    consumer = commands.add_parser("consumer")
    consumer.add_argument("--cc", required=True)
    consumer.add_argument("--cxx", required=True)
    consumer.add_argument("--consumer", required=True, help="the consumer project's source folder")
    consumer.add_argument("--examples", required=True, help="the example hosts' folder")
    consumer.add_argument("--expected", required=True, help="the folder of the examples' expected outputs")
    commands.add_parser("deb")
    args = parser.parse_args()
    global VERSION
    VERSION = args.version
    os.makedirs(args.work, exist_ok=True)
    handlers = {"tree": cmd_tree, "consumer": cmd_consumer, "deb": cmd_deb}
    try:
        handlers[args.command](args)
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
