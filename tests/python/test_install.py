"""The package as make install and the .deb lay it out: installed into a
prefix of its own, it finds the driver installed there, with no hint."""
import os
import subprocess
import sys

import pytest

import zyltorm

BUILD = os.environ.get("ZYLTORM_BUILD_DIR")

FINDS_AND_USES_THE_DRIVER = """
import importlib.metadata, zyltorm
from zyltorm.simulator import Zylsim
print(zyltorm.__file__)
print(zyltorm.find_driver())
print([e.value for e in importlib.metadata.entry_points(group="pytest11") if e.name == "zyltorm.testing"])
print(importlib.metadata.version("zyltorm"), zyltorm.__version__)
with Zylsim() as sim, zyltorm.open_line(sim) as line:
    print(line.read("01 SLF"))
"""


@pytest.mark.skipif(not BUILD, reason="ZYLTORM_BUILD_DIR names no build folder to install from")
def test_the_installed_package_finds_the_installed_driver(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True, capture_output=True)
    drivers = sorted(prefix.rglob("libzyltorm.so"))
    if not drivers:
        pytest.skip("this build installs no driver")
    [package] = [p.parent for p in prefix.glob("lib/python3*/dist-packages/zyltorm/__init__.py")]
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("ZYLTORM_DRIVER", "PYTHONPATH", "LD_LIBRARY_PATH")}
    environment["PYTHONPATH"] = str(package.parent)
    # zylsim from the build when this build installs none of its own.
    if not (prefix / "bin" / "zylsim").exists():
        environment["ZYLTORM_ZYLSIM"] = os.environ["ZYLTORM_ZYLSIM"]
    else:
        environment.pop("ZYLTORM_ZYLSIM", None)
    run = subprocess.run([sys.executable, "-c", FINDS_AND_USES_THE_DRIVER], cwd=str(tmp_path), env=environment,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    module, driver, plugin, versions, value = run.stdout.splitlines()
    assert module == str(package / "__init__.py")
    assert driver == str(drivers[0])
    assert plugin == "['zyltorm.testing']"
    assert versions == "%s %s" % (zyltorm.__version__, zyltorm.__version__)
    assert float(value) > 0
