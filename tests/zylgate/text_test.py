"""zylgate and an instrument that answers 8-bit text on an 8-bit line: zylsim
on a pseudo-terminal at 9600-8N1 holding a text of bytes above 0x7F, the
gateway's API, history, --once output and MQTT (a real mosquitto) carrying it
as one character per byte, and writes taking it back to the same bytes.

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import copy
import json
import sqlite3
import subprocess
import time

import peers
import pytest

from gateway_rig import BASE, GATES, PLANT, ZYLGATE, config_text, mqtt_settings, set_request, wait_for

peers.require("mosquitto")

# zylsim sends these as the bytes 63 61 66 E9 20 B0 43.
TEXT = "caf\u00e9 \u00b0C"
LINE_8N1 = 'settings = "9600-8N1"'


def plant_with_text(text):
    plant = copy.deepcopy(PLANT)
    for parameter in plant["instruments"][0]["parameters"]:
        if parameter["mnemonic"] == "ID":
            parameter["value"] = text
    return plant


@pytest.fixture
def line(rig):
    """zylsim at 8N1 with an 8-bit text in ID, tracing what goes over the line."""
    return rig.simulator(plant_with_text(TEXT), options=["--line", "9600-8N1"], trace=True)


# A gate named status would take the line's availability topic under [mqtt].
TEXT_GATES = GATES.replace('name = "status"', 'name = "word"')


def start_gateway(rig, sim, extra=""):
    return rig.gateway(config_text(rig.database, sim.link, TEXT_GATES, extra, LINE_8N1))


def label_reads(gateway, text):
    return gateway.gates()["label"]["value"] == text


def test_8bit_text_is_one_character_per_byte_everywhere_and_written_back_as_the_same_bytes(line, rig):
    database = rig.database
    gateway = start_gateway(rig, line)
    wait_for("the text read", lambda: label_reads(gateway, TEXT), 20)
    assert gateway.get_json("/api/v1/gates/label")["value"] == TEXT
    wait_for("the text stored", lambda: gateway.get_json("/api/v1/gates/label/history")["samples"], 10)
    assert gateway.get_json("/api/v1/gates/label/history")["samples"][-1]["value"] == TEXT
    assert gateway.metric("zylgate_transactions_total", gate="label", result="0") >= 1

    written = "K\u00f6ln \u00b15 \u00b5m"
    status, body = gateway.write("label", written)
    assert status == 200 and body["value"] == written, body
    assert line.values("01")["ID"] == written
    with open(line.trace_file, encoding="latin-1") as f:
        assert "K<F6>ln <B1>5 <B5>m" in f.read()
    wait_for("the text written read back", lambda: label_reads(gateway, written), 20)

    # No byte on the line stands for a character above U+00FF: refused before the line.
    writes_before = gateway.metric("zylgate_transactions_total", op="write")
    status, body = gateway.write("label", "5 \u20ac")
    assert status == 400 and "U+00FF" in body["error"], body
    assert gateway.metric("zylgate_transactions_total", op="write") == writes_before
    assert line.values("01")["ID"] == written
    assert gateway.stop() == 0

    # SQLite holds the texts as UTF-8, readable by any tool.
    db = sqlite3.connect(database)
    texts = [row[0] for row in db.execute("SELECT value FROM samples WHERE gate = 'label' ORDER BY rowid")]
    db.close()
    assert texts[0] == TEXT and texts[-1] == written

    done = subprocess.run([ZYLGATE, "--once", "--config", gateway.config_path], capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    once = {g["name"]: g for g in json.loads(done.stdout.decode("utf-8"))["gates"]}
    assert once["label"]["value"] == written


def test_a_7_bit_line_refuses_a_text_it_cannot_carry_before_the_line(line, rig):
    gateway = rig.gateway(config_text(rig.database, line.link, GATES, "", 'settings = "9600-7E1"'))
    wait_for("the text read", lambda: gateway.gates()["label"]["result"] == 0, 20)
    status, body = gateway.write("label", "K\u00f6ln")
    assert status == 400 and "7 data bits" in body["error"], body
    assert gateway.metric("zylgate_transactions_total", op="write") == 0
    assert line.values("01")["ID"] == TEXT
    status, body = gateway.write("label", "Koeln")
    assert status == 200, body
    assert line.values("01")["ID"] == "Koeln"


def test_8bit_text_over_mqtt_and_rows_of_raw_bytes_an_older_gateway_stored(line, rig):
    database = rig.database
    first = start_gateway(rig, line)
    wait_for("the text read", lambda: label_reads(first, TEXT), 20)
    assert first.stop() == 0
    # A row as an older gateway kept it: the instrument's bytes as they came,
    # not UTF-8; the forwarder's position just before it, so that it is due.
    db = sqlite3.connect(database)
    newest = db.execute("SELECT MAX(rowid) FROM samples").fetchone()[0]
    db.execute("INSERT INTO forwarded (name, row) VALUES ('mqtt', ?) "
               "ON CONFLICT(name) DO UPDATE SET row = excluded.row", (newest,))
    db.execute("INSERT INTO samples (gate, t_ms, value, result, quality) "
               "VALUES ('label', ?, CAST(x'4f66656e20fc' AS TEXT), 0, 'good')", (int(time.time() * 1000) - 60000,))
    db.commit()
    db.close()
    old_text = "Ofen \u00fc"

    broker = rig.broker()
    sub = rig.subscriber(broker)
    gateway = start_gateway(rig, line, "\n" + mqtt_settings(broker))

    def label_values():
        return [payload["value"] for gate, payload in sub.samples() if gate == "label"]

    wait_for("the old row and a new reading", lambda: old_text in label_values() and
             label_values()[-1] == TEXT, 20)
    history = gateway.get_json("/api/v1/gates/label/history?from=0&limit=100000")["samples"]
    assert history[0]["value"] == old_text, history[:3]

    # A write over MQTT: the payload's UTF-8 text goes to the line as one byte per character.
    set_request(broker, "label", "Gr\u00fc\u00dfe")
    wait_for("the write's result", lambda: sub.on(BASE + "l1/label/result"), 20)
    assert json.loads(sub.on(BASE + "l1/label/result")[0]["payload"])["status"] == 200
    assert line.values("01")["ID"] == "Gr\u00fc\u00dfe"
    wait_for("the new text published", lambda: label_values()[-1] == "Gr\u00fc\u00dfe", 20)
    time.sleep(0.5)
    assert gateway.process.poll() is None
    assert gateway.stop() == 0
