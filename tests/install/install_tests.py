#!/usr/bin/env python3
"""make install and the .deb, checked from the outside, as a user meets them.

  install_tests.py --build DIR --work DIR tree
  install_tests.py --build DIR --work DIR consumer --cc CC --cxx CXX --consumer SOURCE_DIR
  install_tests.py --build DIR --work DIR deb

tree      cmake --install with DESTDIR: every file below DESTDIR and the prefix, the
          files a host and a user need, nothing of the tests; the installed tools
          find the installed driver and simulator and read a gate; the man pages
          render cleanly; the bash completion offers every option of --help.
consumer  host programs outside the tree (a C host that loads the driver itself, a
          C++ host on the host library), built once with pkg-config and once with
          find_package against an installed prefix alone, read a gate from zylsim.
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

VERSION = "1.0.0"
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
    "LIBDIR/zyltorm/libzyltorm.so",
    "LIBDIR/zyltorm/libmodrak.so",
    "LIBDIR/libzyltorm_host.so.1",
    "LIBDIR/libzyltorm_host.so.1.0.0",
    "share/man/man1/zylpoll.1",
    "share/man/man1/zylsim.1",
    "share/bash-completion/completions/zylpoll",
    "share/bash-completion/completions/zylsim",
    "share/doc/zyltorm/LICENSE",
    "share/doc/zyltorm/CHANGELOG.md",
    # The Python package: _installed.py, written at installation, finds the driver.
    "lib/python3.*/dist-packages/zyltorm/__init__.py",
    "lib/python3.*/dist-packages/zyltorm/_installed.py",
    "lib/python3.*/dist-packages/zyltorm/*.py",
    "lib/python3.*/dist-packages/zyltorm/py.typed",
    "lib/python3.*/dist-packages/zyltorm-*.dist-info/METADATA",
    "lib/python3.*/dist-packages/zyltorm-*.dist-info/entry_points.txt",
    "share/doc/zyltorm/examples/python/*.py",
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
    """An installed zylsim serving the example plant on a pty of its own."""

    def __init__(self, program):
        self.program = program

    def __enter__(self):
        self.process = subprocess.Popen([self.program, "--config", PLANT], stdout=subprocess.PIPE,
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
    sim_version = run([zylsim, "--version"], env=env).strip()
    if sim_version != f"zylsim {VERSION}":
        raise Failure(f"zylsim --version printed '{sim_version}'")
    with Zylsim(zylsim) as sim:
        value = run([zylpoll, "--port", sim.device, "--count", "1", "--quiet", GATE], env=env).strip()
    if value != GATE_VALUE:
        raise Failure(f"the installed zylpoll read {value!r} from the installed zylsim, not {GATE_VALUE}")
    # Without --port it starts the zylsim beside it.
    run([zylpoll, "--count", "1", "--quiet"], env=env)
    print(f"{zylpoll} loads {driver} and reads {GATE} = {value} from {zylsim}")


def install(build, prefix=None, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    run(["cmake", "--install", build] + (["--prefix", prefix] if prefix else []), env=env)


# ---------------------------------------------------------------------------
# tree

def check_destdir_clean(stage, prefix):
    outside = [f for f in files_below(stage) if not ("/" + f).startswith(prefix + "/")]
    if outside:
        raise Failure(f"installed outside the prefix {prefix}: {', '.join(outside)}")
    leaks = []
    for name in files_below(stage):
        with open(os.path.join(stage, name), "rb") as f:
            if stage.encode() in f.read():
                leaks.append(name)
    if leaks:
        raise Failure(f"the staging folder {stage} is written into {', '.join(leaks)}")


def check_man_pages(prefix):
    pages = [os.path.join(prefix, "share", "man", f) for f in ("man1/zylpoll.1", "man1/zylsim.1", "man3/zyltorm.3")]
    for page in pages:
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
    for program in ("zylpoll", "zylsim"):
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
        check_man_pages(root)
        check_completions(root)
        print(f"installed tree below DESTDIR{prefix}: {len(files_below(root))} files, as expected")


# ---------------------------------------------------------------------------
# consumer

def cmd_consumer(args):
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        prefix = os.path.join(work, "prefix")
        install(args.build, prefix=prefix)
        # Nothing of the build tree from here on: the installed prefix alone.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PKG_CONFIG", "CMAKE_", "LD_LIBRARY"))}
        libdir = cache_value(args.build, "CMAKE_INSTALL_LIBDIR")
        env["PKG_CONFIG_PATH"] = os.path.join(prefix, libdir, "pkgconfig")

        def pkg_config(*what):
            return run(["pkg-config"] + list(what) + ["zyltorm"], env=env).strip()

        if pkg_config("--modversion") != VERSION:
            raise Failure(f"pkg-config --modversion zyltorm gives {pkg_config('--modversion')}")
        driver_dir, lib_dir = pkg_config("--variable=driverdir"), pkg_config("--variable=libdir")
        cflags, libs = pkg_config("--cflags").split(), pkg_config("--libs").split()
        warnings = ["-Wall", "-Wextra", "-Werror"]
        c_host, cxx_host = os.path.join(work, "read_gate"), os.path.join(work, "read_gate_host")
        run([args.cc] + warnings + cflags + [f'-DZYL_DRIVER_FILE="{driver_dir}/libzyltorm.so"',
                                             os.path.join(args.consumer, "read_gate.c"), "-o", c_host, "-ldl"], env=env)
        # The prefix is no system folder: the program is told where the host library is.
        run([args.cxx, "-std=c++17"] + warnings + cflags + [os.path.join(args.consumer, "read_gate_host.cpp"),
                                                            "-o", cxx_host] + libs + [f"-Wl,-rpath,{lib_dir}"], env=env)

        cmake_build = os.path.join(work, "cmake-build")
        run(["cmake", "-S", args.consumer, "-B", cmake_build, f"-DCMAKE_PREFIX_PATH={prefix}",
             f"-DCMAKE_C_COMPILER={args.cc}", f"-DCMAKE_CXX_COMPILER={args.cxx}"], env=env)
        run(["cmake", "--build", cmake_build], env=env)

        programs = {"pkg-config": [c_host, cxx_host],
                    "find_package": [os.path.join(cmake_build, name) for name in ("read_gate", "read_gate_host")]}
        with Zylsim(os.path.join(prefix, "bin", "zylsim")) as sim:
            for how, built in programs.items():
                for program in built:
                    value = run([program, sim.device, GATE], env=env).strip()
                    if value != GATE_VALUE:
                        raise Failure(f"{program} (built with {how}) read {value!r}, not {GATE_VALUE}")
                    print(f"{os.path.basename(program)} built with {how}: {GATE} = {value}")
        if not os.path.realpath(driver_dir).startswith(os.path.realpath(prefix)):
            raise Failure(f"pkg-config's driverdir {driver_dir} is not below the prefix {prefix}")


# ---------------------------------------------------------------------------
# deb

def deb_files(deb):
    """The files and links of a package, without its folders."""
    entries = run(["dpkg-deb", "-c", deb]).splitlines()
    return sorted(line.split(maxsplit=5)[5].split(" -> ")[0].lstrip(".") for line in entries
                  if not line.startswith("d"))


def check_deb(deb, package, wanted, libdir, depends):
    fields = {name: run(["dpkg-deb", "-f", deb, name]).strip() for name in ("Package", "Version", "Depends")}
    if fields["Package"] != package or fields["Version"] != VERSION:
        raise Failure(f"{deb}: package {fields['Package']} {fields['Version']}, not {package} {VERSION}")
    for dependency in depends:
        if not re.search(dependency, fields["Depends"]):
            raise Failure(f"{deb}: Depends '{fields['Depends']}' lacks {dependency}")
    files = deb_files(deb)
    expected = ["/usr/" + f.replace("LIBDIR", libdir) for f in wanted]
    missing = [pattern for pattern in expected if not fnmatch.filter(files, pattern)]
    extra = [f for f in files if not any(fnmatch.fnmatch(f, pattern) for pattern in expected)]
    if missing or extra:
        raise Failure(f"{deb}: missing {missing}, unexpected {extra}")
    with tempfile.TemporaryDirectory() as control:
        run(["dpkg-deb", "-e", deb, control])
        # Installing and removing only places and takes away files, and at most
        # lets ldconfig know of shared libraries.
        for script in sorted(set(os.listdir(control)) - {"control", "md5sums", "shlibs", "triggers"}):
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
        check_deb(debs["zyltorm"], "zyltorm", RUNTIME_FILES, libdir, [r"\blibc6\b", r"\blibstdc\+\+6\b"])
        check_deb(debs["zyltorm-dev"], "zyltorm-dev", DEV_FILES, libdir, [rf"\bzyltorm \(= {re.escape(VERSION)}\)"])
        root = os.path.join(work, "root")
        for deb in debs.values():
            run(["dpkg-deb", "-x", deb, root])
        check_tools(os.path.join(root, "usr"), libdir)
        for name, deb in sorted(debs.items()):
            print(f"{os.path.basename(deb)}: {len(deb_files(deb))} files")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder to install from")
    parser.add_argument("--work", required=True, help="a folder for the temporary trees")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("tree")
    consumer = commands.add_parser("consumer")
    consumer.add_argument("--cc", required=True)
    consumer.add_argument("--cxx", required=True)
    consumer.add_argument("--consumer", required=True, help="the consumer project's source folder")
    commands.add_parser("deb")
    args = parser.parse_args()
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
