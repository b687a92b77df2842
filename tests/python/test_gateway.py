"""The gateway client against a real zylgate on a loopback port, polling a
zylsim line: the answers, and zylgate's refusals as the package's
exceptions with its status and reason."""
import datetime
import os
import random
import re
import socket
import subprocess
import threading
import time

import pytest

import zyltorm
from zyltorm.gateway import Client

ZYLGATE = os.environ.get("ZYLTORM_ZYLGATE")
TOKEN = "s3cret-token"

PLANT = {"instruments": [{"group": "0", "unit": "1", "parameters": [
    {"mnemonic": "PV", "form": "float", "decimals": 1, "value": 123.4, "writable": False},
    {"mnemonic": "SP", "form": "float", "decimals": 2, "value": 80.0, "min": -100, "max": 1000},
    {"mnemonic": "ID", "form": "string", "value": "Furnace 1"},
    {"mnemonic": "OP", "form": "float", "decimals": 1, "value": 50.0},
]}]}

CONFIG = """
[gateway]
name = "test"
listen = "127.0.0.1:0"
database = "{database}"
token = "{token}"
heartbeat_s = 3600

[[line]]
name = "l1"
port = "{port}"
timeout_ms = 100

[[line.gate]]
name = "pv"
address = "01 PVF"
interval_ms = 50

[[line.gate]]
name = "sp"
address = "01 SPF"
interval_ms = 200
writable = true

[[line.gate]]
name = "label"
address = "01 IDS"
interval_ms = 500

[[line.gate]]
name = "op"
address = "01 OPF"
interval_ms = 50
writable = true
description = "zone 1 heater output"
unit = "%"
scale = 0.5
offset = 10
min = 0
max = 100
decimals = 1

[[line.gate]]
name = "ghost"
address = "09 SPF"
interval_ms = 60000
writable = true
"""


def wait_for(what, predicate, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


@pytest.fixture
def gateway(zylsim_factory, tmp_path):
    """zylgate on a free loopback port with one line to a zylsim: its URL and the zylsim."""
    if not ZYLGATE:
        pytest.skip("ZYLTORM_ZYLGATE names no zylgate (this build has none)")
    link = "/tmp/zc%04x" % random.getrandbits(16)
    simulator = zylsim_factory(PLANT, link=link)
    config = tmp_path / "zylgate.toml"
    config.write_text(CONFIG.format(database=tmp_path / "history.db", token=TOKEN, port=link))
    process = subprocess.Popen([ZYLGATE, "--config", str(config)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, universal_newlines=True)
    events = []
    threading.Thread(target=lambda: events.extend(process.stderr), daemon=True).start()
    try:
        serving = wait_for("zylgate to listen",
                           lambda: next((m for m in map(re.compile(r"serving (http://[\d.]+:\d+)/").search, events)
                                         if m), None))
        yield serving.group(1), simulator
    finally:
        process.terminate()
        process.wait(60)
        if os.path.lexists(link):
            os.unlink(link)


def test_state_gates_history_and_a_write(gateway):
    url, zylsim = gateway
    client = Client(url, token=TOKEN)
    wait_for("a good read of pv", lambda: client.gate("pv")["quality"] == "good")

    state = client.gates()
    assert (state["gateway"], state["token_required"]) == ("test", True)
    assert {gate["name"] for gate in state["gates"]} == {"pv", "sp", "label", "op", "ghost"}
    assert {gate["name"] for gate in client.gates(line="l1")["gates"]} == {"pv", "sp", "label", "op", "ghost"}
    assert client.gate("pv")["value"] == pytest.approx(123.4)

    answer = client.write("sp", 99.5)
    assert (answer["result"], answer["quality"]) == (0, "good")
    assert zylsim.value("01", "SP") == 99.5

    # A steady value is stored once (then at each heartbeat).
    [sample] = wait_for("the stored sample", lambda: client.history("pv")["samples"])
    assert (sample["quality"], sample["value"]) == ("good", pytest.approx(123.4))
    # Ranges as datetimes (aware, and naive in local time), milliseconds and UTC texts.
    stored = datetime.datetime.fromtimestamp(sample["t_ms"] / 1000, datetime.timezone.utc)
    second = datetime.timedelta(seconds=1)
    for start, end, count in [
            (stored - second, stored + second, 1), (stored + second, None, 0),
            (None, (stored - second).astimezone().replace(tzinfo=None), 0),
            (sample["t_ms"], sample["t_ms"], 1), (sample["t_ms"] + 1, None, 0),
            ((stored - second).strftime("%Y-%m-%dT%H:%M:%SZ"), None, 1)]:
        assert len(client.history("pv", start, end)["samples"]) == count, (start, end)
    trend = client.history("pv", stored - second, stored + second, points=5)
    assert trend["bucket_ms"] > 0 and trend["samples"] == [sample]


def test_a_scaled_gate_with_its_metadata(gateway):
    url, zylsim = gateway
    client = Client(url, token=TOKEN)
    gate = wait_for("a good read of op", lambda: (lambda g: g["quality"] == "good" and g)(client.gate("op")))
    assert {key: gate.get(key) for key in ("description", "unit", "min", "max", "decimals", "scale", "offset")} == {
        "description": "zone 1 heater output", "unit": "%", "min": 0, "max": 100, "decimals": 1,
        "scale": 0.5, "offset": 10}
    assert (gate["value"], gate["raw"]) == (pytest.approx(35.0), pytest.approx(50.0))
    listed = next(g for g in client.gates()["gates"] if g["name"] == "op")
    assert (listed["unit"], listed["description"]) == ("%", "zone 1 heater output")

    # A write is in engineering units, taken back to the instrument's raw value.
    assert client.write("op", 30)["result"] == 0
    assert zylsim.value("01", "OP") == pytest.approx(40.0)
    # Past the gate's limits: refused by zylgate, nothing sent.
    with pytest.raises(zyltorm.GatewayError) as refused:
        client.write("op", 100.5)
    assert refused.value.status == 400 and "100" in refused.value.reason, refused.value.reason
    assert zylsim.value("01", "OP") == pytest.approx(40.0)

    history = wait_for("op's samples", lambda: (lambda h: len(h["samples"]) >= 2 and h)(client.history("op")))
    assert history["unit"] == "%"
    assert (history["samples"][-1]["value"], history["samples"][-1]["raw"]) == (pytest.approx(30.0),
                                                                                pytest.approx(40.0))


# What zylgate refuses, and what becomes of it: (call, exception, status, reason pattern).
REFUSALS = [
    (lambda c: c.gate("nonesuch"), zyltorm.GatewayError, 404, "no gate named 'nonesuch'"),
    (lambda c: c.write("pv", 1.0), zyltorm.GatewayError, 403, "not writable"),
    (lambda c: c.write("sp", "hot"), zyltorm.GatewayError, 400, "does not fit gate 'sp'"),
    (lambda c: c.history("label", 0, None, points=10), zyltorm.GatewayError, 400, "no single number"),
    (lambda c: Client(c.url).write("sp", 1.0), zyltorm.GatewayError, 401, "bearer token"),
    (lambda c: Client(c.url, token="wrong").write("sp", 1.0), zyltorm.GatewayError, 401, "bearer token"),
    # Past the instrument's limit: zylgate sends it, the instrument answers NAK.
    (lambda c: c.write("sp", 5000.0), zyltorm.RefusedError, 502, r"0x15 i\.s\.o\. ACK"),
    # No instrument at station 09: no answer after every try.
    (lambda c: c.write("ghost", 1.0), zyltorm.LinkError, 502, "."),
]


def answered_reason(client, error):
    """zylgate's own plain reason of the gate's last write."""
    return client.gate(error.address)["last_write"]["reason"]


def test_refusals_raise_the_packages_exceptions_with_status_and_reason(gateway):
    client = Client(gateway[0], token=TOKEN)
    wait_for("a good read of sp", lambda: client.gate("sp")["quality"] == "good")
    for call, kind, status, reason in REFUSALS:
        with pytest.raises(kind) as raised:
            call(client)
        error = raised.value
        assert (type(error), error.status) == (kind, status), error
        assert re.search(reason, error.reason), error.reason
        assert str(error).startswith(error.operation) and str(status) in str(error)
        if kind is not zyltorm.GatewayError:
            assert (error.result, error.operation) == ({zyltorm.RefusedError: 1, zyltorm.LinkError: 2}[kind], "write")
            assert error.messages and error.messages[-1].level == zyltorm.gateway.UNKNOWN_LEVEL
            assert error.plain_reason == answered_reason(client, error), error.plain_reason


def test_no_gateway_and_values_refused_before_sending():
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        url = "http://127.0.0.1:%d" % unused.getsockname()[1]
    client = Client(url, timeout=10)
    with pytest.raises(zyltorm.GatewayError) as unreachable:
        client.gates()
    assert (unreachable.value.status, unreachable.value.result) == (None, None)
    assert url in unreachable.value.reason

    # Each refused here, before any traffic: nothing listens to tell otherwise.
    for call, kind in [
            (lambda: Client("ftp://127.0.0.1:21"), ValueError),
            (lambda: Client("127.0.0.1:8080"), ValueError),
            (lambda: Client(url, token="two words"), ValueError),
            (lambda: client.gate(""), ValueError),
            (lambda: client.write("sp", float("nan")), ValueError),
            (lambda: client.write("sp", b"bytes"), TypeError),
            (lambda: client.write("sp", {"value": 1}), TypeError),
            (lambda: client.history("pv", 1.5e12), TypeError),  # seconds or milliseconds?
            (lambda: client.history("pv", None, None, points=0), ValueError),
            (lambda: client.history("pv", limit=True), ValueError)]:
        with pytest.raises(kind):
            call()
