"""The real programs and packages a test file runs against (its peers), looked
for before the file's tests are collected.

    import peers
    peers.require("prometheus")   # at the top of the test file, before importing a peer's module

A peer that is missing fails the file with the command that installs it: a
test that quietly passes without its peer tests nothing. Only a switch set on
purpose, ZYL_SKIP_<PEER>=1 (ZYL_SKIP_PROMETHEUS=1), skips the file instead; a
run whose every file was skipped so ends with status 77, which ctest counts as
a skip (SKIP_RETURN_CODE), never as a pass. The conftest.py of the tests
takes pytest_sessionfinish from here for that."""

import importlib.util
import os
import shutil

import pytest

SKIPPED = 77
INSTALL = "install it with `make setup` (as root; or `bash scripts/setup.sh all`)"
SPARKPLUG_HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "zylgate", "sparkplug")

# Each peer: what it is, then the programs on PATH, Python modules and folders it takes.
PEERS = {
    "mosquitto": ("the MQTT broker mosquitto and its clients (Debian: mosquitto, mosquitto-clients)",
                  ["mosquitto", "mosquitto_sub", "mosquitto_pub", "mosquitto_passwd"], [], []),
    "openssl": ("openssl, which makes the TLS broker's certificates", ["openssl"], [], []),
    "chromium": ("headless chromium driven by Selenium (Debian: chromium, chromium-driver, python3-selenium)",
                 ["chromium", "chromedriver"], ["selenium"], []),
    "ser2net": ("the terminal server ser2net", ["ser2net"], [], []),
    "prometheus": ("Prometheus and promtool (Debian: prometheus)", ["prometheus", "promtool"], [], []),
    "mbpoll": ("the Modbus client mbpoll", ["mbpoll"], [], []),
    "pymodbus": ("the Modbus client pymodbus (Debian: python3-pymodbus, python3-serial-asyncio)", [],
                 ["pymodbus.client", "serial_asyncio"], []),
    "node": ("the Sparkplug host's Node.js and its npm packages (tests/zylgate/sparkplug; "
             "`bash scripts/setup.sh node` installs them alone)", ["node"], [],
             [os.path.join(SPARKPLUG_HOST, "node_modules", "sparkplug-payload")]),
}

# System programs (ser2net, mosquitto) live in sbin, which a user's PATH may lack.
SYSTEM_FOLDERS = "/usr/local/sbin:/usr/sbin:/sbin"

_skipped = []


class MissingPeer(Exception):
    """A peer a test file needs is not on this machine."""


def switch(name):
    """The environment variable that skips the tests of a peer on purpose."""
    return "ZYL_SKIP_" + name.upper()


def missing_parts(name):
    """What of a peer is not found here: programs, modules, folders."""
    _, programs, modules, folders = PEERS[name]
    path = os.environ.get("PATH", "") + ":" + SYSTEM_FOLDERS
    return ([program for program in programs if shutil.which(program, path=path) is None] +
            [module for module in modules if _find_module(module) is None] +
            [folder for folder in folders if not os.path.isdir(folder)])


def _find_module(module):
    try:
        return importlib.util.find_spec(module)
    except ImportError:  # its parent package is missing
        return None


def require(*names):
    """Fails the calling test file when a peer is missing, or skips it when
    the peer's ZYL_SKIP_ switch is set; does nothing when all are here."""
    for name in names:
        if os.environ.get(switch(name)) == "1":
            _skipped.append(name)
            pytest.skip("skipped on purpose (%s=1): %s" % (switch(name), PEERS[name][0]), allow_module_level=True)
    for name in names:
        missing = missing_parts(name)
        if missing:
            raise MissingPeer("%s is missing (no %s): %s, or set %s=1 to skip these tests on purpose"
                              % (PEERS[name][0], ", ".join(missing), INSTALL, switch(name)))


def pytest_sessionfinish(session, exitstatus):
    """A run that skipped on purpose and ran nothing else ends with 77."""
    if _skipped and session.testscollected == 0 and exitstatus in (pytest.ExitCode.OK,
                                                                    pytest.ExitCode.NO_TESTS_COLLECTED):
        session.exitstatus = SKIPPED
