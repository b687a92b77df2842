"""The plant the Python tests serve with zylsim, and a line to it."""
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


@pytest.fixture
def line(zylsim):
    """A line to the test's zylsim."""
    with zyltorm.open_line(zylsim) as opened:
        yield opened
