"""zylgate against a real broker: Debian's mosquitto started by each test on a
free loopback port with a configuration of its own, mosquitto_sub as the
subscriber, zylsim as the plant, the SQLite store as the record of what had to
arrive.

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import time

import pytest

import gateway_rig
import peers
from gateway_rig import (BASE, DEAD, PREFIX, ZYLGATE, config_text, mqtt_settings, refusing_settings, set_request,
                         wait_for)
from meta_test import METADATA_GATES

peers.require("mosquitto", "openssl")

# A gate's topic must not be its line's availability topic, <line>/status.
GATES = gateway_rig.GATES.replace('name = "status"', 'name = "word"')
GATE_LINES = {"pv", "sp", "word", "bit4", "label", "alarms", "pv2"}


def iso(t_ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t_ms // 1000)) + ".%03dZ" % (t_ms % 1000)


def stored_samples(database):
    """(gate, payload as it must arrive) of every stored sample, in the order stored."""
    db = sqlite3.connect(database)
    rows = db.execute("SELECT gate, t_ms, value, result, quality FROM samples ORDER BY rowid").fetchall()
    db.close()
    return [(gate, {"value": json.loads(value) if gate == "alarms" and value is not None else value,
                    "time": iso(t_ms), "result": result, "quality": quality})
            for gate, t_ms, value, result, quality in rows]


def key(sample):
    gate, payload = sample
    return gate, json.dumps(payload, sort_keys=True)


def assert_arrived_in_order(stored, received):
    """Every stored sample arrived (once or more), and in the order stored."""
    first_seen = {}
    for position, sample in enumerate(received):
        first_seen.setdefault(key(sample), position)
    missing = [s for s in stored if key(s) not in first_seen]
    assert not missing, "%d of %d samples never arrived, first %s" % (len(missing), len(stored), missing[:3])
    positions = [first_seen[key(s)] for s in stored]
    assert positions == sorted(positions), "samples arrived out of the order stored"


class Mqtt:
    """A simulator and a broker, and gateways and subscribers to start on them."""

    def __init__(self, rig, sim, broker):
        self.rig = rig
        self.sim = sim
        self.broker = broker
        self.database = rig.database

    def gateway(self, mqtt_extra="", gateway_extra="", gates=GATES, timeout_ms=100, env=None):
        return self.rig.gateway(config_text(self.database, self.sim.link, gates, gateway_extra + "\n" +
                                            mqtt_settings(self.broker, mqtt_extra), timeout_ms=timeout_ms), env)

    def subscriber(self, topic=PREFIX + "/#", args=()):
        return self.rig.subscriber(self.broker, topic, args)


@pytest.fixture
def mqtt(rig, plant, broker):
    """zylsim (of the test's zylsim marker), mosquitto, and gateways and
    subscribers to start on them."""
    return Mqtt(rig, plant[0], broker)


def test_every_stored_sample_arrives_retained_with_its_payload_between_online_and_offline(mqtt):
    sub = mqtt.subscriber()
    gateway = mqtt.gateway()
    wait_for("samples published", lambda: gateway.metric("zylgate_mqtt_published_total") >= 40, 20)
    assert gateway.metric("zylgate_mqtt_connected") == 1
    assert gateway.stop() == 0
    wait_for("offline", lambda: [m["payload"] for m in sub.on(BASE + "status")] == ["online", "offline"], 10)

    stored = stored_samples(mqtt.database)
    assert {gate for gate, _ in stored} == GATE_LINES
    assert_arrived_in_order(stored, sub.samples())
    assert {"value": [100, 200, 300], "result": 0, "quality": "good"}.items() <= dict(
        [s for s in sub.samples() if s[0] == "alarms"][0][1]).items()

    # A subscriber that comes later finds each gate's last stored sample, and the status.
    late = mqtt.subscriber(PREFIX + "/#")
    last = dict(stored)
    wait_for("the retained values", lambda: len(late.samples()) >= len(GATE_LINES), 10)
    assert all(m["retain"] for m in late.messages)
    assert dict(late.samples()) == last
    assert [m["payload"] for m in late.on(BASE + "status")] == ["offline"]


def test_the_last_will_says_offline_when_zylgate_is_killed(mqtt):
    sub = mqtt.subscriber(BASE + "status")
    gateway = mqtt.gateway()
    wait_for("online", lambda: [m["payload"] for m in sub.on(BASE + "status")] == ["online"], 10)
    gateway.stop(signal.SIGKILL)
    wait_for("the last will", lambda: [m["payload"] for m in sub.on(BASE + "status")] == ["online", "offline"], 10)


def test_set_requests_reach_zylsim_and_their_results_come_back(mqtt):
    sub = mqtt.subscriber()
    gateway = mqtt.gateway()
    wait_for("every gate read", lambda: all(g["result"] == 0 for g in gateway.gates().values()), 20)

    cases = [("sp", "120.5", "SL", 120.5), ("sp", '{"value": 99.5}', "SL", 99.5),
             ("label", "Furnace 9", "ID", "Furnace 9"), ("label", '"12"', "ID", "12"), ("label", "100\n", "ID", "100"),
             ("alarms", "[150, 250, 350]", "AL", [150, 250, 350]), ("bit4", "false", "SW", 0xE0)]
    for number, (gate, payload, mnemonic, held) in enumerate(cases, 1):
        set_request(mqtt.broker, gate, payload)
        results = lambda: [json.loads(m["payload"]) for m in sub.on(BASE + "l1/%s/result" % gate)]
        wait_for("the result of %s <- %r" % (gate, payload), lambda: len(results()) == [c[0] for c in cases[:number]].count(gate), 20)
        answer = results()[-1]
        assert (answer["status"], answer["result"], answer["quality"]) == (200, 0, "good"), answer
        assert sim_value(mqtt, mnemonic) == held, (gate, payload)

    # MQTT 5: the result with the request's correlation data.
    replies = mqtt.subscriber(BASE + "l1/sp/result", ["-V", "5"])
    set_request(mqtt.broker, "sp", "42", ["-V", "5", "-D", "publish", "correlation-data", "req-7"])
    wait_for("the reply", lambda: replies.on(BASE + "l1/sp/result"), 20)
    reply = replies.on(BASE + "l1/sp/result")[0]
    assert reply["correlation"] == "req-7" and json.loads(reply["payload"])["status"] == 200
    assert sim_value(mqtt, "SL") == 42

    # The instrument refuses a value out of its range: the driver's account comes back.
    set_request(mqtt.broker, "sp", "5000")
    wait_for("the refusal", lambda: any(json.loads(m["payload"]).get("status") == 502
                                        for m in sub.on(BASE + "l1/sp/result")), 20)
    assert sim_value(mqtt, "SL") == 42


@pytest.mark.zylsim(trace=True)
def test_a_set_request_answered_504_never_reaches_the_instrument(mqtt):
    trace = mqtt.sim.trace_file
    sub = mqtt.subscriber()
    # Polls of the dead station hold the line for seconds; a write waits 0.3 s.
    gateway = mqtt.gateway(gates=GATES + DEAD, timeout_ms=1000, env={"ZYLGATE_WRITE_WAIT_MS": "300"})
    wait_for("zylgate connected", lambda: gateway.metric("zylgate_mqtt_connected") == 1, 20)
    topic = BASE + "l1/sp/result"

    def result_of(value):
        set_request(mqtt.broker, "sp", "%.1f" % value)
        count = len(sub.on(topic))
        wait_for("the result of %.1f" % value, lambda: len(sub.on(topic)) > count, 20)
        return json.loads(sub.on(topic)[-1]["payload"])

    late = None
    for attempt in range(60):
        answer = result_of(300.0 + attempt)
        if answer["status"] == 504:
            assert "it will not be sent" in answer["error"], answer
            late = 300.0 + attempt
            break
    assert late is not None, "no request came while the line was busy"
    # Once the line carries a later request, it is past where the late one stood in its queue.
    wait_for("a later request carried", lambda: result_of(777.5)["status"] == 200, 60)
    wait_for("the later request traced", lambda: "SL777.5" in open(trace, errors="replace").read(), 10)
    assert ("SL%.1f" % late) not in open(trace, errors="replace").read()


# Response topics of MQTT 5 write requests that the gateway configured below
# with reply_prefix "replies/" refuses, and part of the reason it gives.
REFUSED_REPLY_TOPICS = [
    (PREFIX + "/gw2/l1/sp", "outside reply_prefix replies/#"),  # another gateway's gate
    (PREFIX + "/gw2/status", "outside reply_prefix"),  # and its status
    (BASE + "status", "inside this gateway's topics"),
    (BASE + "l1/pv", "inside this gateway's topics"),
    ("spBv1.0/STATE/scada", "Sparkplug B namespace"),  # a primary host's state
    ("spBv1.0/plant/NDEATH/test", "Sparkplug B namespace"),  # this node's death and data
    ("spBv1.0/plant/DDATA/test/l1", "Sparkplug B namespace"),
    ("elsewhere/me", "outside reply_prefix"),
    ("replies/+/me", "wildcard"),
]


def test_a_response_topic_is_taken_only_below_reply_prefix_and_a_refused_one_writes_nothing(mqtt):
    everything = mqtt.subscriber("#", ["-V", "5"])
    gateway = mqtt.gateway('reply_prefix = "replies/"')
    wait_for("every gate read", lambda: all(g["result"] == 0 for g in gateway.gates().values()), 20)
    result_topic = BASE + "l1/sp/result"
    for number, (topic, reason) in enumerate(REFUSED_REPLY_TOPICS, 1):
        set_request(mqtt.broker, "sp", "42", ["-V", "5", "-D", "publish", "response-topic", topic,
                                             "-D", "publish", "correlation-data", "c%d" % number])
        wait_for("the refusal on the result topic", lambda: len(everything.on(result_topic)) == number, 20)
        refusal = everything.on(result_topic)[-1]
        answer = json.loads(refusal["payload"])
        assert (answer["status"], answer["reason_code"]) == (400, 0x90), (topic, answer)
        assert reason in answer["error"] and "nothing written" in answer["error"], (topic, answer)
        assert refusal["correlation"] == "c%d" % number
        gateway.wait_event(r"mqtt: write request on \S+/sp/set refused: its response topic \"%s\" .*%s" %
                           (re.escape(topic), re.escape(reason)))
    # No result went anywhere but the result topic, and nothing was written.
    assert [m["topic"] for m in everything.messages if '"status"' in m["payload"]] == \
        [result_topic] * len(REFUSED_REPLY_TOPICS)
    assert not [m for m in everything.messages if m["topic"].startswith(("spBv1.0/", PREFIX + "/gw2/"))]
    assert [m["payload"] for m in everything.on(BASE + "status")] == ["online"]
    assert sim_value(mqtt, "SL") == 150.0

    # Below reply_prefix: carried out, the result there.
    set_request(mqtt.broker, "sp", "42", ["-V", "5", "-D", "publish", "response-topic", "replies/hmi-3",
                                         "-D", "publish", "correlation-data", "ok"])
    wait_for("the reply", lambda: everything.on("replies/hmi-3"), 20)
    reply = everything.on("replies/hmi-3")[0]
    assert reply["correlation"] == "ok" and json.loads(reply["payload"])["status"] == 200
    assert sim_value(mqtt, "SL") == 42


def sim_value(mqtt, mnemonic):
    return mqtt.sim.values("01")[mnemonic]


REFUSED = [
    # (gate, payload, status, part of the message)
    ("pv", "1", 403, "not writable"),
    ("sp", "hot", 400, "does not fit gate 'sp'"),
    ("sp", "1e40", 400, "does not fit"),
    ("sp", '{"value": 1, "also": 2}', 400, '{"value": ...} alone'),
    ("alarms", "[1, 2]", 400, "exactly 3 values"),
    ("label", "tab\there", 400, "U+0020 to U+00FF"),
    ("bit4", "2", 400, "digital"),
    ("nope", "1", 404, "no gate named 'nope'"),
]


def test_refused_set_requests_never_reach_the_line(mqtt):
    sub = mqtt.subscriber()
    # A retained request, which the broker hands over at every (re)connection:
    # carrying it out would write it again each time.
    set_request(mqtt.broker, "sp", "100", ["-r"])
    gateway = mqtt.gateway()
    wait_for("every gate read", lambda: all(g["result"] == 0 for g in gateway.gates().values()), 20)
    wait_for("the retained request refused", lambda: sub.on(BASE + "l1/sp/result"), 20)
    assert "retained" in json.loads(sub.on(BASE + "l1/sp/result")[0]["payload"])["error"]
    sub.messages.clear()
    before = mqtt.sim.values("01")
    del before["PV"]  # it drifts
    assert before["SL"] == 150.0
    for gate, payload, status, message in REFUSED:
        set_request(mqtt.broker, gate, payload)
        topic = BASE + "l1/%s/result" % gate
        wait_for("the refusal of %s <- %r" % (gate, payload), lambda: sub.on(topic), 20)
        answer = json.loads(sub.on(topic)[-1]["payload"])
        assert answer["status"] == status and message in answer["error"], (gate, payload, answer)
        sub.messages = [m for m in sub.messages if m["topic"] != topic]
    after = mqtt.sim.values("01")
    del after["PV"]
    assert after == before
    assert gateway.metric("zylgate_transactions_total", op="write") == 0


def test_writes_turned_off_are_refused_over_mqtt_too(mqtt):
    sub = mqtt.subscriber()
    gateway = mqtt.gateway(gateway_extra="writes = false")
    wait_for("every gate read", lambda: all(g["result"] == 0 for g in gateway.gates().values()), 20)
    set_request(mqtt.broker, "sp", "100")
    wait_for("the refusal", lambda: sub.on(BASE + "l1/sp/result"), 20)
    assert "turned off" in json.loads(sub.on(BASE + "l1/sp/result")[0]["payload"])["error"]
    assert mqtt.sim.values("01")["SL"] == 150.0


def arrived(stored, received):
    """Whether every one of these stored samples has arrived."""
    seen = {key(sample) for sample in received}
    return all(key(sample) in seen for sample in stored)


def test_samples_stored_while_the_broker_is_away_arrive_afterwards_in_order(mqtt):
    # A session that outlives the broker's restart: what the gateway publishes
    # before this subscriber is back waits for it in the broker.
    sub = mqtt.subscriber(args=["-c", "-i", "zg-test-subscriber"])
    gateway = mqtt.gateway()
    wait_for("samples published", lambda: gateway.metric("zylgate_mqtt_published_total") >= 20, 20)

    mqtt.broker.stop()
    wait_for("the loss noticed", lambda: gateway.metric("zylgate_mqtt_connected") == 0, 10)
    stored_before = gateway.metric("zylgate_samples_stored_total")
    wait_for("samples stored while the broker is away",
             lambda: gateway.metric("zylgate_samples_stored_total") >= stored_before + 30, 20)
    assert gateway.metric("zylgate_mqtt_backlog_samples") >= 30
    assert gateway.find_event(r"mqtt: connection to mqtt://127.0.0.1:\d+ lost: .*; samples wait in the store")
    # The lines kept their pace meanwhile.
    assert all(g["result"] == 0 for g in gateway.gates().values())

    events_before = len(gateway.events)
    mqtt.broker.start()
    wait_for("the reconnection", lambda: any(re.search(r"mqtt: connected .* publishing \d+ samples stored", event)
                                             for event in gateway.events[events_before:]), 90)
    # The gateway and the subscriber come back in either order; either way
    # each sample stored so far reaches the subscriber.
    away = stored_samples(mqtt.database)
    wait_for("the samples stored so far at the subscriber", lambda: arrived(away, sub.samples()), 60)
    assert gateway.stop() == 0
    wait_for("offline", lambda: sub.on(BASE + "status")[-1:] and sub.on(BASE + "status")[-1]["payload"] == "offline",
             20)
    assert_arrived_in_order(stored_samples(mqtt.database), sub.samples())


def test_a_broker_started_again_is_ready_only_once_it_runs_itself(broker):
    # Its port, free while it is away, may be taken by another program, which
    # must not pass for the broker.
    broker.stop()
    with socket.socket() as squatter:
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("127.0.0.1", broker.port))
        squatter.listen()
        with pytest.raises(AssertionError, match="mosquitto ended"):
            broker.start()
    assert broker.start().process.poll() is None


def forwarded_row(database):
    db = sqlite3.connect(database)
    row = db.execute("SELECT row FROM forwarded WHERE name = 'mqtt'").fetchone()
    newest = db.execute("SELECT MAX(rowid) FROM samples").fetchone()[0]
    db.close()
    return (row[0] if row else 0), newest


@pytest.mark.parametrize("qos", [1, 2])
def test_a_sample_counts_as_delivered_only_once_the_broker_confirmed_it(mqtt, qos):
    gateway = mqtt.gateway("qos = %d" % qos)
    wait_for("samples published", lambda: gateway.metric("zylgate_mqtt_published_total") >= 20, 20)

    # Frozen, the broker's socket still takes bytes but it confirms nothing.
    mqtt.broker.process.send_signal(signal.SIGSTOP)
    try:
        _, frozen_at = forwarded_row(mqtt.database)
        stored = gateway.metric("zylgate_samples_stored_total")
        wait_for("samples stored while the broker is frozen",
                 lambda: gateway.metric("zylgate_samples_stored_total") >= stored + 40, 20)
        time.sleep(1.5)  # past the next keeping of the position (every second)
        position, newest = forwarded_row(mqtt.database)
        assert position <= frozen_at < newest - 30
        assert gateway.metric("zylgate_mqtt_backlog_samples") >= newest - frozen_at
        assert gateway.metric("zylgate_mqtt_connected") == 1
    finally:
        mqtt.broker.process.send_signal(signal.SIGCONT)
    wait_for("the frozen samples confirmed", lambda: forwarded_row(mqtt.database)[0] > newest, 30)
    assert gateway.stop() == 0


def test_samples_of_a_run_without_broker_go_out_at_the_next_start(mqtt):
    mqtt.broker.stop()
    gateway = mqtt.gateway()
    wait_for("samples stored", lambda: gateway.metric("zylgate_samples_stored_total") >= 20, 20)
    assert gateway.find_event(r"mqtt: mqtt://127.0.0.1:\d+ cannot be reached: .*; samples wait in the store")
    assert gateway.stop() == 0
    first_run = stored_samples(mqtt.database)

    mqtt.broker.start()
    sub = mqtt.subscriber()
    again = mqtt.gateway()
    wait_for("the first run's samples", lambda: len(sub.samples()) >= len(first_run), 30)
    assert again.stop() == 0
    assert_arrived_in_order(stored_samples(mqtt.database), sub.samples())


def make_certificates(folder):
    """A CA, the broker's certificate for 127.0.0.1 and a client certificate."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=folder, timeout=60)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=zylgate test CA",
            "-keyout", "ca.key", "-out", "ca.crt")
    for name, extra in (("server", "subjectAltName=IP:127.0.0.1"), ("client", "extendedKeyUsage=clientAuth")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", name + ".key",
                "-out", name + ".csr")
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write(extra + "\n")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", name + ".ext", "-out", name + ".crt")
    for name in ("ca.crt", "server.key", "server.crt"):
        os.chmod(os.path.join(folder, name), 0o644)


@pytest.mark.parametrize("protocol", ["5", "3.1.1"])
def test_tls_with_a_client_certificate_and_a_password(rig, protocol):
    folder = rig.folder
    make_certificates(folder)
    subprocess.run(["mosquitto_passwd", "-b", "-c", os.path.join(folder, "passwords"), "gw", "s3cret pass"],
                   check=True, timeout=30)
    os.chmod(os.path.join(folder, "passwords"), 0o644)
    broker = rig.broker("allow_anonymous false\npassword_file %(f)s/passwords\ncafile %(f)s/ca.crt\n"
                        "certfile %(f)s/server.crt\nkeyfile %(f)s/server.key\nrequire_certificate true\n"
                        % {"f": folder})
    sim = rig.simulator()
    tls = ["--cafile", os.path.join(folder, "ca.crt"), "--cert", os.path.join(folder, "client.crt"),
           "--key", os.path.join(folder, "client.key"), "-u", "gw", "-P", "s3cret pass"]
    sub = rig.subscriber(broker, PREFIX + "/#", tls, probe_args=tls)
    mqtt = ('[mqtt]\nbroker = "mqtts://127.0.0.1:%d"\ntopic_prefix = "%s"\nprotocol = "%s"\n'
            'ca_file = "ca.crt"\ncert_file = "client.crt"\nkey_file = "client.key"\nusername = "gw"\n'
            'password = "%s"\n')
    wrong = rig.gateway(config_text("wrong.db", sim.link, GATES, mqtt % (broker.port, PREFIX, protocol, "wrong")))
    wait_for("the refusal", lambda: wrong.find_event(r"mqtt: mqtts://\S+ refuses the connection: "
                                                     r".*(authori[sz]ed|password)"), 20)
    # A clean stop: a killed holder of a pty leaves it marked exclusive while zylsim holds it.
    assert wrong.stop() == 0
    rig.gateway(config_text("history.db", sim.link, GATES, mqtt % (broker.port, PREFIX, protocol, "s3cret pass")))
    wait_for("samples over TLS", lambda: len(sub.samples()) >= 10, 20)
    set_request(broker, "sp", "77", tls)
    wait_for("the write's result", lambda: sub.on(BASE + "l1/sp/result"), 20)
    assert json.loads(sub.on(BASE + "l1/sp/result")[0]["payload"])["status"] == 200
    assert sim.values("01")["SL"] == 77


BAD_MQTT = [
    # ([mqtt] table, expected message)
    ('broker = "http://127.0.0.1"', r"mqtt: broker must be mqtt://HOST\[:PORT\] or mqtts://"),
    ('broker = "mqtt://127.0.0.1:99999"', r"mqtt: broker must be"),
    ('client_id = "x"', r"mqtt: missing broker"),
    ('broker = "mqtt://127.0.0.1"\nca_file = "ca.crt"', r"mqtt: ca_file needs a TLS broker"),
    ('broker = "mqtts://127.0.0.1"\nca_file = "nowhere.crt"', r"mqtt: ca_file: cannot read .*nowhere.crt"),
    ('broker = "mqtts://127.0.0.1"\ncert_file = "bad.toml"', r"mqtt: a client certificate needs both"),
    ('broker = "mqtt://127.0.0.1"\nqos = 3', r"mqtt: qos must be an integer from 0 to 2"),
    ('broker = "mqtt://127.0.0.1"\ntopic_prefix = "plant/#"', r"mqtt: topic_prefix must be"),
    ('broker = "mqtt://127.0.0.1"\nreply_prefix = "replies/+"', r"mqtt: reply_prefix must be topic levels"),
    ('broker = "mqtt://127.0.0.1"\nreply_prefix = "$SYS/replies"', r"mqtt: reply_prefix must be"),
    ('broker = "mqtt://127.0.0.1"\nreply_prefix = "zylgate/replies"',
     r"mqtt: reply_prefix 'zylgate/replies' overlaps topic_prefix 'zylgate'"),
    ('broker = "mqtt://127.0.0.1"\ntopic_prefix = "plant/zg"\nreply_prefix = "plant"',
     r"mqtt: reply_prefix 'plant' overlaps topic_prefix"),
    ('broker = "mqtt://127.0.0.1"\nreply_prefix = "spBv1.0/replies/"', r"mqtt: reply_prefix .* Sparkplug B"),
    ('broker = "mqtt://127.0.0.1"\nprotocol = "3.1"', r'mqtt: protocol must be "5" or "3.1.1"'),
    ('broker = "mqtt://127.0.0.1"\npassword = "x"', r"mqtt: a password needs a username"),
    ('broker = "mqtt://127.0.0.1"\nretain = true', r"mqtt: unknown key 'retain'"),
]


@pytest.mark.parametrize("table,message", BAD_MQTT, ids=[m for _, m in BAD_MQTT])
def test_bad_mqtt_settings_are_refused_with_their_place(tmp_path, table, message):
    path = os.path.join(str(tmp_path), "bad.toml")
    with open(path, "w") as f:
        f.write(config_text(os.path.join(str(tmp_path), "bad.db"), "/tmp/zgnone", GATES, "[mqtt]\n" + table))
    done = subprocess.run([ZYLGATE, "--check", "--config", path], capture_output=True, text=True, timeout=30)
    assert done.returncode == 2, done.stderr
    assert re.search(re.escape(path) + r":\d+:\d+: " + message, done.stderr), done.stderr



def test_a_lost_line_says_offline_and_its_retained_values_say_stale(mqtt):
    sub = mqtt.subscriber()
    gateway = mqtt.gateway()
    line_status = lambda s: [m["payload"] for m in s.on(BASE + "l1/status")]
    # (Offline first when the broker is connected before the port is open.)
    wait_for("line online", lambda: line_status(sub)[-1:] == ["online"], 20)
    wait_for("every gate good", lambda: {g for g, p in sub.samples() if p["quality"] == "good"} == GATE_LINES, 20)

    mqtt.sim.kill()
    wait_for("line offline", lambda: line_status(sub)[-1:] == ["offline"], 30)
    last = lambda s: dict(s.samples())
    wait_for("every gate stale", lambda: all(p["quality"] == "stale" for p in last(sub).values())
             and set(last(sub)) == GATE_LINES, 30)
    # The value kept, with the time of the newest read.
    assert last(sub)["label"]["value"] == "Furnace 1"
    assert last(sub)["alarms"]["value"] == [100, 200, 300]

    # A subscriber that comes later is told the same by the retained messages.
    late = mqtt.subscriber(PREFIX + "/#")
    wait_for("the retained values", lambda: set(last(late)) == GATE_LINES and line_status(late), 10)
    assert all(p["quality"] == "stale" for p in last(late).values()), last(late)
    assert line_status(late) == ["offline"]

    mqtt.sim.start()
    wait_for("line online again", lambda: line_status(sub)[-1:] == ["online"], 90)
    wait_for("every gate good again", lambda: all(p["quality"] == "good" for p in last(sub).values()), 30)
    assert gateway.stop() == 0
    assert line_status(sub)[-1] == "offline"


def test_a_refused_set_request_says_why_in_plain_words_and_the_gate_stays_good(mqtt):
    sub = mqtt.subscriber()
    gateway = mqtt.gateway()
    wait_for("every gate read", lambda: all(g["result"] == 0 for g in gateway.gates().values()), 20)
    set_request(mqtt.broker, "sp", "5000")  # beyond the instrument's range
    wait_for("the refusal", lambda: sub.on(BASE + "l1/sp/result"), 20)
    answer = json.loads(sub.on(BASE + "l1/sp/result")[0]["payload"])
    assert answer["status"] == 502 and answer["reason"].startswith("the instrument declined the write"), answer
    assert any("i.s.o. ACK" in message for message in answer["messages"])
    sp = gateway.get_json("/api/v1/gates/sp")
    assert (sp["quality"], sp["reason"]) == ("good", "")
    assert sp["last_write"]["reason"] == answer["reason"]
    assert all(p["quality"] == "good" for g, p in sub.samples() if g == "sp")


def test_samples_the_broker_refuses_are_counted_as_refused_and_the_rest_goes_on(rig, plant):
    mqtt = Mqtt(rig, plant[0], rig.broker(refusing_settings(rig.folder, BASE + "l1/word")))
    gateway = mqtt.gateway()
    wait_for("word's sample refused", lambda: gateway.metric("zylgate_mqtt_refused_total") >= 1, 20)
    published = gateway.metric("zylgate_mqtt_published_total")
    wait_for("pv's samples past it", lambda: gateway.metric("zylgate_mqtt_published_total") >= published + 10, 20)
    refused = gateway.metric("zylgate_mqtt_refused_total")
    assert gateway.stop() == 0
    refusals = [e for e in gateway.events if "the broker refused a sample" in e]
    assert len(refusals) == 1 and BASE + "l1/word: Not authorized" in refusals[0], refusals
    # Only word's samples were refused, and none waits for a confirmation.
    position, newest = forwarded_row(mqtt.database)
    assert position == newest
    db = sqlite3.connect(mqtt.database)
    assert db.execute("SELECT COUNT(*) FROM samples WHERE gate = 'word'").fetchone()[0] == refused
    db.close()


def meta_of(sub, gate):
    found = sub.on(BASE + "l1/%s/meta" % gate)
    return json.loads(found[-1]["payload"]) if found else None


@pytest.mark.zylsim(trace=True)
def test_metadata_is_retained_per_gate_and_its_limits_refuse_set_requests(mqtt):
    trace = mqtt.sim.trace_file
    samples = mqtt.subscriber()
    gateway = mqtt.gateway(gates=METADATA_GATES)
    wait_for("every gate read", lambda: all(g["result"] == 0 for g in gateway.gates().values()), 20)
    metas = mqtt.subscriber()  # retained: they come at once
    sp = wait_for("sp's metadata", lambda: meta_of(metas, "sp"), 20)
    assert sp == {"type": "float", "block": 0, "writable": True, "description": "furnace zone 1 set point",
                  "unit": "°C", "min": 0, "max": 600}
    assert wait_for("valve's metadata", lambda: meta_of(metas, "valve"), 20)["signed"] is True
    assert all(m["retain"] for m in metas.messages if m["topic"].endswith("/meta"))
    valve = wait_for("a sample of valve", lambda: samples.on(BASE + "l1/valve"), 20)
    assert json.loads(valve[-1]["payload"])["unit"] == "%" and json.loads(valve[-1]["payload"])["raw"] == 240

    results = samples
    set_request(mqtt.broker, "sp", "650")
    wait_for("the refusal", lambda: results.on(BASE + "l1/sp/result"), 20)
    answer = json.loads(results.on(BASE + "l1/sp/result")[-1]["payload"])
    assert answer["status"] == 400 and "maximum of 600 °C" in answer["error"], answer
    assert "SL650" not in open(trace, errors="replace").read()
    assert gateway.metric("zylgate_transactions_total", op="write") == 0

    # The configuration changes: a new subscriber finds the new limit retained.
    gateway.stop()
    gateway = mqtt.gateway(gates=METADATA_GATES.replace("max = 600", "max = 500"))
    later = mqtt.subscriber()
    wait_for("sp's new limit", lambda: (meta_of(later, "sp") or {}).get("max") == 500, 20)


def test_a_gate_or_line_taken_out_of_the_configuration_leaves_no_retained_topic(mqtt):
    gateway = mqtt.gateway()
    before = mqtt.subscriber()
    wait_for("word's metadata and value", lambda: meta_of(before, "word") and before.on(BASE + "l1/word"), 20)
    assert gateway.stop() == 0

    # The line renamed, word taken out: l1's topics and word's are left from before.
    word = re.search(r'\[\[line.gate\]\]\nname = "word"\n(?:\w+ = .*\n)+', GATES).group(0)
    gateway = mqtt.rig.gateway(config_text(mqtt.database, mqtt.sim.link, GATES.replace(word, ""),
                                           mqtt_settings(mqtt.broker)).replace('name = "l1"', 'name = "l2"'))
    wait_for("the line's retained topics cleared",
             lambda: gateway.find_event(r"mqtt: line 'l1' is no longer configured: its retained topics are cleared"), 20)
    wait_for("word's cleared", lambda: gateway.find_event(r"mqtt: gate 'word' of line 'l1' is no longer configured"), 20)
    # A sample confirmed after it: the broker has taken the clearing, sent before.
    published = gateway.metric("zylgate_mqtt_published_total")
    wait_for("a sample after the clearing", lambda: gateway.metric("zylgate_mqtt_published_total") > published, 20)

    after = mqtt.subscriber()
    wait_for("l2's metadata", lambda: all(after.on(BASE + "l2/%s/meta" % g) for g in GATE_LINES - {"word"}), 20)
    retained = {m["topic"] for m in list(after.messages) if m["retain"]}
    assert not {t for t in retained if t.startswith(BASE + "l1/") or "/word" in t}, sorted(retained)
    assert BASE + "l2/status" in retained
    assert gateway.stop() == 0

