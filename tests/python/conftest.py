"""The plant the Python tests serve with zylsim, a line to it, and
simulators at short links that a test's own programs open."""
import os
import random
import time

import pytest

import zyltorm

# Station 01 has a parameter of every wire form the gate types meet.
PLANT = {"instruments": [{"group": "0", "unit": "1", "parameters": [
    {"mnemonic": "PV", "form": "float", "decimals": 1, "value": 123.4, "writable": False},
    {"mnemonic": "SP", "form": "float", "decimals": 2, "value": 80.0, "min": -100, "max": 1000},
    {"mnemonic": "OP", "form": "five", "value": -12.3},
    {"mnemonic": "PV", "channel": "2", "form": "packed6", "value": 45.25, "writable": False},
    {"mnemonic": "ST", "form": "hex2", "value": 13},
    {"mnemonic": "SW", "form": "hex4", "value": 240},
    {"mnemonic": "SL", "form": "hex8", "value": 0},
    {"mnemonic": "LR", "form": "hex", "value": 4660},
    {"mnemonic": "ID", "form": "string", "value": "Furnace 1"},
    {"mnemonic": "AL", "form": "composite", "fields": [
        {"form": "hex4", "value": 100}, {"form": "hex4", "value": 200}, {"form": "hex4", "value": 300}]},
    {"mnemonic": "CF", "form": "composite", "fields": [
        {"form": "float", "decimals": 1, "value": 35.5}, {"form": "float", "decimals": 2, "value": -1.25}]},
    {"mnemonic": "CS", "form": "composite", "fields": [
        {"form": "string", "value": "auto"}, {"form": "string", "value": "man"}]},
]}]}

# A read time-out short enough that a silent instrument costs about a second.
SHORT_TIMEOUT_MS = 100
# How long a simulator's link may take to open, on a machine loaded with builds and sanitizers.
LINK_SECONDS = 30


@pytest.fixture
def line(zylsim):
    """A line to the test's zylsim."""
    with zyltorm.open_line(zylsim) as opened:
        yield opened


@pytest.fixture
def linked_zylsim(zylsim_factory):
    """Starts a simulator (zylsim_factory's arguments) at a short link of its
    own and gives it once the link opens as a terminal, so that a program the
    test starts finds its port there however loaded the machine; fails after
    LINK_SECONDS naming the link, its device and why it did not open."""
    links = []

    def start(plant=None, **options):
        link = free_link()
        links.append(link)
        simulator = zylsim_factory(plant, link=link, **options)
        wait_until_it_opens(link, simulator)
        return simulator

    yield start
    for link in links:
        if os.path.lexists(link):
            os.unlink(link)


def free_link():
    """A free path of at most 11 characters, as the driver's port field holds."""
    for _ in range(100):
        path = "/tmp/zx%04x" % random.getrandbits(16)
        if not os.path.lexists(path):
            return path
    pytest.fail("no free link path in /tmp", pytrace=False)


def wait_until_it_opens(link, simulator):
    give_up = time.monotonic() + LINK_SECONDS
    while True:
        try:
            os.close(os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))
            return
        except OSError as error:
            why = error
        if time.monotonic() > give_up or not simulator.running:
            pytest.fail("waited %d s for zylsim's link %s (to %s, zylsim %s) to open as a terminal: %s; zylsim said: %s"
                        % (LINK_SECONDS, link, simulator.device, "running" if simulator.running else "ended", why,
                           simulator.stderr.strip() or "nothing"), pytrace=False)
        time.sleep(0.05)
