"""The package as Python users get it: installed by pip into a fresh virtual
environment without network, finding an installed driver through
pkg-config; its wheel; its version, the project's; its typing."""
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import zyltorm

SOURCE = Path(zyltorm.__file__).resolve().parent.parent
BUILD = os.environ.get("ZYLTORM_BUILD_DIR")
ZYLPOLL = os.environ.get("ZYLTORM_ZYLPOLL")
OFFLINE = {"PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1"}

USES_THE_INSTALLED_PACKAGE = """
import importlib.metadata, pathlib, zyltorm
from zyltorm.simulator import Zylsim
print(zyltorm.__file__)
print(zyltorm.find_driver())
print(importlib.metadata.version("zyltorm"), zyltorm.__version__)
print([e.value for e in importlib.metadata.entry_points(group="pytest11") if e.name == "zyltorm.testing"])
print((pathlib.Path(zyltorm.__file__).parent / "py.typed").is_file())
with Zylsim() as sim, zyltorm.open_line(sim) as line:
    print(line.read("01 SLF"))
"""


def source_copy(folder):
    """python/ as a fresh checkout has it: what pip and build leave behind
    (build/, *.egg-info) must neither help nor land in the source tree."""
    copy = folder / "python"
    shutil.copytree(str(SOURCE), str(copy), ignore=shutil.ignore_patterns(
        "__pycache__", "build", "dist", "*.egg-info", "_installed.py"))
    return copy


def run(arguments, **options):
    done = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                          timeout=300, **options)
    assert done.returncode == 0, "%s:\n%s" % (" ".join(map(str, arguments)), done.stdout)
    return done.stdout


@pytest.mark.skipif(not BUILD, reason="ZYLTORM_BUILD_DIR names no build folder to install the driver from")
def test_pip_installs_into_a_fresh_venv_offline_and_the_package_finds_the_installed_driver(tmp_path):
    prefix = tmp_path / "prefix"
    run(["cmake", "--install", BUILD, "--prefix", str(prefix)])
    [pc_file] = prefix.rglob("pkgconfig/zyltorm.pc")
    [driver] = prefix.rglob("zyltorm/libzyltorm.so")

    venv = tmp_path / "venv"
    # Debian's pip from the system's site-packages: a pip of the venv's own
    # would add a quarter of a minute and test nothing more.
    run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)])
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("ZYLTORM_DRIVER", "PYTHONPATH", "LD_LIBRARY_PATH") and not name.startswith("PIP_")}
    environment.update(OFFLINE)
    source = source_copy(tmp_path)
    install = [str(venv / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation", str(source)]
    run(install, env=environment, cwd=str(tmp_path))
    # Again, over the first, with the source tree on PYTHONPATH as one working
    # in it has: the first is what pip replaces, not metadata the build left
    # in the tree, which pip took for an installation it could not uninstall.
    again = run(install, env=dict(environment, PYTHONPATH=str(source)), cwd=str(tmp_path))
    assert "Successfully uninstalled zyltorm" in again and "Can't uninstall" not in again, again
    assert not list(source.glob("*.egg-info"))

    environment["PKG_CONFIG_PATH"] = str(pc_file.parent)
    if (prefix / "bin" / "zylsim").exists():  # else the build's, from ZYLTORM_ZYLSIM
        environment.pop("ZYLTORM_ZYLSIM", None)
        environment["PATH"] = "%s:%s" % (prefix / "bin", environment.get("PATH", ""))
    output = run([str(venv / "bin" / "python"), "-c", USES_THE_INSTALLED_PACKAGE], env=environment,
                 cwd=str(tmp_path)).splitlines()
    module, found, versions, plugin, typed, value = output
    assert Path(module).parent.parent == next((venv / "lib").glob("python3*/site-packages"))
    assert Path(found).resolve() == driver.resolve()
    assert versions == "%s %s" % (zyltorm.__version__, zyltorm.__version__)
    assert (plugin, typed) == ("['zyltorm.testing']", "True")
    assert float(value) >= 0


def test_a_wheel_and_an_sdist_build_offline(tmp_path):
    source = source_copy(tmp_path)
    run([sys.executable, "-m", "build", "--no-isolation", "--outdir", str(tmp_path / "dist"), str(source)],
        env=dict(os.environ, **OFFLINE))
    [wheel] = (tmp_path / "dist").glob("zyltorm-%s-py3-none-any.whl" % zyltorm.__version__)
    assert list((tmp_path / "dist").glob("zyltorm-%s.tar.gz" % zyltorm.__version__))
    with zipfile.ZipFile(str(wheel)) as contents:
        names = set(contents.namelist())
        info = "zyltorm-%s.dist-info/" % zyltorm.__version__
        entry_points = contents.read(info + "entry_points.txt").decode()
    package = {name for name in names if not name.startswith(info)}
    expected = {"zyltorm/" + p.name for p in (SOURCE / "zyltorm").glob("*.py")} | {"zyltorm/py.typed"}
    assert package == expected
    assert re.search(r"\[pytest11\]\s+zyltorm\.testing = zyltorm\.testing", entry_points)


@pytest.mark.skipif(not ZYLPOLL, reason="ZYLTORM_ZYLPOLL names no zylpoll (this build has none)")
def test_the_version_is_the_projects():
    shown = subprocess.run([ZYLPOLL, "--version"], stdout=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert shown.stdout.splitlines()[0] == "zylpoll " + zyltorm.__version__
    assert re.fullmatch(r"\d+\.\d+\.\d+", zyltorm.__version__)


def test_mypy_strict_finds_nothing(tmp_path):
    mypy = shutil.which("mypy")
    if mypy is None:
        pytest.fail("mypy is not installed (Debian: mypy; scripts/setup.sh installs it)")
    # A cache in the build folder makes the runs after the first quick.
    cache = Path(BUILD) / "mypy-cache" if BUILD else tmp_path
    checked = run([mypy, "--strict", "--cache-dir", str(cache), str(SOURCE / "zyltorm")], cwd=str(SOURCE))
    assert checked.startswith("Success: no issues found")


def test_the_reference_covers_every_public_name_and_refuses_one_without_a_docstring(tmp_path, monkeypatch):
    page = tmp_path / "python.md"
    run([sys.executable, str(SOURCE / "make_reference.py"), str(page)])
    text = page.read_text()
    for heading in ("## `zyltorm.aio`", "### async function `zyltorm.aio.open_line(", "- async `read(",
                    "### class `zyltorm.gateway.Client(", "- `history(", "### class `zyltorm.GatewayError",
                    "`zyltorm.__version__`: the project's version, `%s`" % zyltorm.__version__):
        assert heading in text

    monkeypatch.syspath_prepend(str(SOURCE))
    import make_reference
    monkeypatch.setattr(zyltorm.aio.Line.read, "__doc__", None)
    monkeypatch.setattr(zyltorm.gateway.Client, "__doc__", None)
    assert make_reference.reference()[1] == ["zyltorm.aio.Line.read", "zyltorm.gateway.Client"]
