"""zylgate against a real broker: Debian's mosquitto started by each test on a
free loopback port with a configuration of its own, mosquitto_sub as the
subscriber, zylsim as the plant, the SQLite store as the record of what had to
arrive.

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import getpass
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import threading
import time

import pytest

import service_test
from meta_test import METADATA_GATES
from service_test import DEAD, SLOW, ZYLGATE, Gateway, Sim, config_text, wait_for

# A gate's topic must not be its line's availability topic, <line>/status.
GATES = service_test.GATES.replace('name = "status"', 'name = "word"')

PREFIX = "plant7/zg"
BASE = PREFIX + "/test/"  # the gateway of config_text is named "test"
PROBE = "zg-probe"
GATE_LINES = {"pv", "sp", "word", "bit4", "label", "alarms", "pv2"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def terminate(process, what):
    """SIGTERM, then the exit itself waited for: mosquitto first writes its
    persistence file, which on a loaded machine can take long. Only a process
    still there after a generous bound is killed, and that fails the test."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=120 * SLOW)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise AssertionError("%s did not exit within %d s of SIGTERM" % (what, 120 * SLOW))


def iso(t_ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t_ms // 1000)) + ".%03dZ" % (t_ms % 1000)


class Broker:
    """mosquitto on its own port, with persistence, so that a subscriber's
    session and what is queued for it survive a restart of the broker."""

    def __init__(self, folder, settings="allow_anonymous true\n"):
        self.folder = folder
        self.port = free_port()
        self.log = os.path.join(folder, "broker.log")
        self.conf = os.path.join(folder, "broker.conf")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\n" % self.port)
            f.write("user %s\n" % getpass.getuser())
            f.write("persistence true\npersistence_location %s/\n" % folder)
            f.write("max_queued_messages 0\n")  # a subscriber away misses nothing
            f.write(settings)
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=open(self.log, "a"),
                                        stderr=subprocess.STDOUT)

        def listening():
            assert self.process.poll() is None, open(self.log).read()
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_for("mosquitto to listen", listening, 10)
        return self

    def stop(self):
        if self.process:
            terminate(self.process, "mosquitto")


class Subscriber:
    """mosquitto_sub, one message a line: retain flag, topic, correlation
    data, payload. Ready once it has received a probe of its own."""

    def __init__(self, broker, topic, args=()):
        self.messages = []
        self.probed = False
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t", topic,
             "-F", "%r\t%t\t%D\t%p"] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            fields = line.rstrip("\n").split("\t", 3)
            if len(fields) < 4:  # the rest of a payload that held a line end
                continue
            retain, topic, correlation, payload = fields
            if payload == PROBE:
                self.probed = True
                continue
            self.messages.append({"retain": retain == "1", "topic": topic, "correlation": correlation,
                                  "payload": payload})

    def ready(self, broker, probe_topic, args=()):
        def probed():
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", probe_topic, "-m", PROBE]
                           + list(args), check=True, timeout=10)
            time.sleep(0.2)
            return self.probed

        wait_for("the subscriber", probed, 10)
        return self

    def on(self, topic):
        return [m for m in list(self.messages) if m["topic"] == topic]

    def samples(self):
        """(gate, payload) of every value message, in the order received."""
        found = []
        for m in list(self.messages):
            rest = m["topic"][len(BASE):] if m["topic"].startswith(BASE) else ""
            parts = rest.split("/")
            if len(parts) == 2 and parts[0] == "l1" and parts[1] in GATE_LINES:
                found.append((parts[1], json.loads(m["payload"])))
        return found

    def stop(self):
        terminate(self.process, "mosquitto_sub")


def mqtt_settings(broker, extra=""):
    return '[mqtt]\nbroker = "mqtt://127.0.0.1:%d"\ntopic_prefix = "%s"\n%s' % (broker.port, PREFIX, extra)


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


def end(parts, broker, sim, link):
    """Ends what a test started: its gateways (killed if still running), subscribers, broker and simulator."""
    for part in parts:
        part.close() if isinstance(part, Gateway) else part.stop()
    broker.stop()
    sim.stop()
    if os.path.lexists(link):
        os.unlink(link)


@pytest.fixture
def rig(tmp_path):
    """A simulator, a broker, and gateways and subscribers to start on them;
    everything ended after the test."""
    folder = str(tmp_path)
    link = "/tmp/zq%04x" % (os.getpid() & 0xFFFF)
    sim = Sim(folder, link).start()
    broker = Broker(folder).start()
    started = []

    class Rig:
        pass

    rig = Rig()
    rig.sim, rig.broker, rig.folder = sim, broker, folder
    rig.database = os.path.join(folder, "history.db")

    def gateway(mqtt_extra="", gateway_extra="", gates=GATES, timeout_ms=100, env=None):
        gw = Gateway(folder, config_text(rig.database, link, gates, gateway_extra + "\n" +
                                         mqtt_settings(broker, mqtt_extra), timeout_ms=timeout_ms), env)
        started.append(gw)
        return gw.start()

    def subscriber(topic=PREFIX + "/#", args=()):
        sub = Subscriber(broker, topic, args)
        started.append(sub)
        return sub.ready(broker, PREFIX + "/probe" if topic.endswith("#") else topic)

    rig.gateway, rig.subscriber = gateway, subscriber
    yield rig
    end(started, broker, sim, link)


def test_every_stored_sample_arrives_retained_with_its_payload_between_online_and_offline(rig):
    sub = rig.subscriber()
    gateway = rig.gateway()
    wait_for("samples published", lambda: gateway.metric("zylgate_mqtt_published_total") >= 40, 20)
    assert gateway.metric("zylgate_mqtt_connected") == 1
    assert gateway.stop() == 0
    wait_for("offline", lambda: [m["payload"] for m in sub.on(BASE + "status")] == ["online", "offline"], 10)

    stored = stored_samples(rig.database)
    assert {gate for gate, _ in stored} == GATE_LINES
    assert_arrived_in_order(stored, sub.samples())
    assert {"value": [100, 200, 300], "result": 0, "quality": "good"}.items() <= dict(
        [s for s in sub.samples() if s[0] == "alarms"][0][1]).items()

    # A subscriber that comes later finds each gate's last stored sample, and the status.
    late = rig.subscriber(PREFIX + "/#")
    last = dict(stored)
    wait_for("the retained values", lambda: len(late.samples()) >= len(GATE_LINES), 10)
    assert all(m["retain"] for m in late.messages)
    assert dict(late.samples()) == last
    assert [m["payload"] for m in late.on(BASE + "status")] == ["offline"]


def test_the_last_will_says_offline_when_zylgate_is_killed(rig):
    sub = rig.subscriber(BASE + "status")
    gateway = rig.gateway()
    wait_for("online", lambda: [m["payload"] for m in sub.on(BASE + "status")] == ["online"], 10)
    gateway.stop(signal.SIGKILL)
    wait_for("the last will", lambda: [m["payload"] for m in sub.on(BASE + "status")] == ["online", "offline"], 10)


def set_request(broker, gate, payload, args=()):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t",
                    BASE + "l1/%s/set" % gate, "-m", payload] + list(args), check=True, timeout=10)


def test_set_requests_reach_zylsim_and_their_results_come_back(rig):
    sub = rig.subscriber()
    gateway = rig.gateway()
    wait_for("every gate read", lambda: all(g["result"] == 0 for g in gateway.gates().values()), 20)

    cases = [("sp", "120.5", "SL", 120.5), ("sp", '{"value": 99.5}', "SL", 99.5),
             ("label", "Furnace 9", "ID", "Furnace 9"), ("label", '"12"', "ID", "12"), ("label", "100\n", "ID", "100"),
             ("alarms", "[150, 250, 350]", "AL", [150, 250, 350]), ("bit4", "false", "SW", 0xE0)]
    for number, (gate, payload, mnemonic, held) in enumerate(cases, 1):
        set_request(rig.broker, gate, payload)
        results = lambda: [json.loads(m["payload"]) for m in sub.on(BASE + "l1/%s/result" % gate)]
        wait_for("the result of %s <- %r" % (gate, payload), lambda: len(results()) == [c[0] for c in cases[:number]].count(gate), 20)
        answer = results()[-1]
        assert (answer["status"], answer["result"], answer["quality"]) == (200, 0, "good"), answer
        assert sim_value(rig, mnemonic) == held, (gate, payload)

    # MQTT 5: the result on the request's response topic, with its correlation data.
    replies = rig.subscriber("replies/me", ["-V", "5"])
    set_request(rig.broker, "sp", "42", ["-V", "5", "-D", "publish", "response-topic", "replies/me",
                                         "-D", "publish", "correlation-data", "req-7"])
    wait_for("the reply", lambda: replies.on("replies/me"), 20)
    reply = replies.on("replies/me")[0]
    assert reply["correlation"] == "req-7" and json.loads(reply["payload"])["status"] == 200
    assert sim_value(rig, "SL") == 42

    # The instrument refuses a value out of its range: the driver's account comes back.
    set_request(rig.broker, "sp", "5000")
    wait_for("the refusal", lambda: any(json.loads(m["payload"]).get("status") == 502
                                        for m in sub.on(BASE + "l1/sp/result")), 20)
    assert sim_value(rig, "SL") == 42


def test_a_set_request_answered_504_never_reaches_the_instrument(rig, tmp_path):
    trace = str(tmp_path / "trace.txt")
    rig.sim.stop()
    rig.sim.args = ["--trace", trace]
    rig.sim.start()
    sub = rig.subscriber()
    # Polls of the dead station hold the line for seconds; a write waits 0.3 s.
    gateway = rig.gateway(gates=GATES + DEAD, timeout_ms=1000, env={"ZYLGATE_WRITE_WAIT_MS": "300"})
    wait_for("zylgate connected", lambda: gateway.metric("zylgate_mqtt_connected") == 1, 20)
    topic = BASE + "l1/sp/result"

    def result_of(value):
        set_request(rig.broker, "sp", "%.1f" % value)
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


def test_a_response_topic_inside_the_gateways_topics_or_with_a_wildcard_is_refused(rig):
    sub = rig.subscriber(args=["-V", "5"])
    gateway = rig.gateway()
    wait_for("every gate read", lambda: all(g["result"] == 0 for g in gateway.gates().values()), 20)
    result_topic = BASE + "l1/sp/result"
    for number, topic in enumerate([BASE + "l1/pv", BASE + "status", "replies/+/me"], 1):
        set_request(rig.broker, "sp", "42", ["-V", "5", "-D", "publish", "response-topic", topic,
                                             "-D", "publish", "correlation-data", "c%d" % number])
        wait_for("the refusal on the result topic", lambda: len(sub.on(result_topic)) == number, 20)
        answer = json.loads(sub.on(result_topic)[-1]["payload"])
        assert answer["status"] == 400 and "response topic" in answer["error"], (topic, answer)
        assert sub.on(result_topic)[-1]["correlation"] == "c%d" % number
        assert gateway.find_event(r"mqtt: write request on \S+/sp/set refused: its response topic \"%s\"" %
                                  re.escape(topic))
    # Nothing posed as another gate's value or as the status, and nothing was written.
    assert not [m for m in sub.on(BASE + "l1/pv") if "status" in json.loads(m["payload"])]
    assert [m["payload"] for m in sub.on(BASE + "status")] == ["online"]
    assert sim_value(rig, "SL") == 150.0


def sim_value(rig, mnemonic):
    return rig.sim.values()[mnemonic]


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


def test_refused_set_requests_never_reach_the_line(rig):
    sub = rig.subscriber()
    # A retained request, which the broker hands over at every (re)connection:
    # carrying it out would write it again each time.
    set_request(rig.broker, "sp", "100", ["-r"])
    gateway = rig.gateway()
    wait_for("every gate read", lambda: all(g["result"] == 0 for g in gateway.gates().values()), 20)
    wait_for("the retained request refused", lambda: sub.on(BASE + "l1/sp/result"), 20)
    assert "retained" in json.loads(sub.on(BASE + "l1/sp/result")[0]["payload"])["error"]
    sub.messages.clear()
    before = rig.sim.values()
    del before["PV"]  # it drifts
    assert before["SL"] == 150.0
    for gate, payload, status, message in REFUSED:
        set_request(rig.broker, gate, payload)
        topic = BASE + "l1/%s/result" % gate
        wait_for("the refusal of %s <- %r" % (gate, payload), lambda: sub.on(topic), 20)
        answer = json.loads(sub.on(topic)[-1]["payload"])
        assert answer["status"] == status and message in answer["error"], (gate, payload, answer)
        sub.messages = [m for m in sub.messages if m["topic"] != topic]
    after = rig.sim.values()
    del after["PV"]
    assert after == before
    assert gateway.metric("zylgate_transactions_total", op="write") == 0


def test_writes_turned_off_are_refused_over_mqtt_too(rig):
    sub = rig.subscriber()
    gateway = rig.gateway(gateway_extra="writes = false")
    wait_for("every gate read", lambda: all(g["result"] == 0 for g in gateway.gates().values()), 20)
    set_request(rig.broker, "sp", "100")
    wait_for("the refusal", lambda: sub.on(BASE + "l1/sp/result"), 20)
    assert "turned off" in json.loads(sub.on(BASE + "l1/sp/result")[0]["payload"])["error"]
    assert rig.sim.values()["SL"] == 150.0


def test_samples_stored_while_the_broker_is_away_arrive_afterwards_in_order(rig):
    # A session that outlives the broker's restart: what the gateway publishes
    # before this subscriber is back waits for it in the broker.
    sub = rig.subscriber(args=["-c", "-i", "zg-test-subscriber"])
    gateway = rig.gateway()
    wait_for("samples published", lambda: gateway.metric("zylgate_mqtt_published_total") >= 20, 20)

    rig.broker.stop()
    wait_for("the loss noticed", lambda: gateway.metric("zylgate_mqtt_connected") == 0, 10)
    stored_before = gateway.metric("zylgate_samples_stored_total")
    wait_for("samples stored while the broker is away",
             lambda: gateway.metric("zylgate_samples_stored_total") >= stored_before + 30, 20)
    assert gateway.metric("zylgate_mqtt_backlog_samples") >= 30
    assert gateway.find_event(r"mqtt: connection to mqtt://127.0.0.1:\d+ lost: .*; samples wait in the store")
    # The lines kept their pace meanwhile.
    assert all(g["result"] == 0 for g in gateway.gates().values())

    rig.broker.start()
    wait_for("the reconnection", lambda: gateway.find_event(r"mqtt: connected .* publishing \d+ samples stored"),
             90)
    wait_for("the backlog published", lambda: gateway.metric("zylgate_mqtt_backlog_samples") < 20, 30)
    assert gateway.stop() == 0
    wait_for("offline", lambda: sub.on(BASE + "status")[-1:] and sub.on(BASE + "status")[-1]["payload"] == "offline",
             20)
    try:
        assert_arrived_in_order(stored_samples(rig.database), sub.samples())
    except AssertionError as missing:
        # Whether the subscriber's session was back before the gateway
        # published its backlog is in the broker's log.
        with open(rig.broker.log) as log:
            raise AssertionError("%s\nthe broker's log:\n%s" % (missing, log.read()[-4000:])) from None


def forwarded_row(database):
    db = sqlite3.connect(database)
    row = db.execute("SELECT row FROM forwarded WHERE name = 'mqtt'").fetchone()
    newest = db.execute("SELECT MAX(rowid) FROM samples").fetchone()[0]
    db.close()
    return (row[0] if row else 0), newest


@pytest.mark.parametrize("qos", [1, 2])
def test_a_sample_counts_as_delivered_only_once_the_broker_confirmed_it(rig, qos):
    gateway = rig.gateway("qos = %d" % qos)
    wait_for("samples published", lambda: gateway.metric("zylgate_mqtt_published_total") >= 20, 20)

    # Frozen, the broker's socket still takes bytes but it confirms nothing.
    rig.broker.process.send_signal(signal.SIGSTOP)
    try:
        _, frozen_at = forwarded_row(rig.database)
        stored = gateway.metric("zylgate_samples_stored_total")
        wait_for("samples stored while the broker is frozen",
                 lambda: gateway.metric("zylgate_samples_stored_total") >= stored + 40, 20)
        time.sleep(1.5)  # past the next keeping of the position (every second)
        position, newest = forwarded_row(rig.database)
        assert position <= frozen_at < newest - 30
        assert gateway.metric("zylgate_mqtt_backlog_samples") >= newest - frozen_at
        assert gateway.metric("zylgate_mqtt_connected") == 1
    finally:
        rig.broker.process.send_signal(signal.SIGCONT)
    wait_for("the frozen samples confirmed", lambda: forwarded_row(rig.database)[0] > newest, 30)
    assert gateway.stop() == 0


def test_samples_of_a_run_without_broker_go_out_at_the_next_start(rig):
    rig.broker.stop()
    gateway = rig.gateway()
    wait_for("samples stored", lambda: gateway.metric("zylgate_samples_stored_total") >= 20, 20)
    assert gateway.find_event(r"mqtt: mqtt://127.0.0.1:\d+ cannot be reached: .*; samples wait in the store")
    assert gateway.stop() == 0
    first_run = stored_samples(rig.database)

    rig.broker.start()
    sub = rig.subscriber()
    again = rig.gateway()
    wait_for("the first run's samples", lambda: len(sub.samples()) >= len(first_run), 30)
    assert again.stop() == 0
    assert_arrived_in_order(stored_samples(rig.database), sub.samples())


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
def test_tls_with_a_client_certificate_and_a_password(tmp_path, protocol):
    folder = str(tmp_path)
    make_certificates(folder)
    subprocess.run(["mosquitto_passwd", "-b", "-c", os.path.join(folder, "passwords"), "gw", "s3cret pass"],
                   check=True, timeout=30)
    os.chmod(os.path.join(folder, "passwords"), 0o644)
    broker = Broker(folder, "allow_anonymous false\npassword_file %(f)s/passwords\ncafile %(f)s/ca.crt\n"
                            "certfile %(f)s/server.crt\nkeyfile %(f)s/server.key\nrequire_certificate true\n"
                            % {"f": folder}).start()
    link = "/tmp/zt%04x" % (os.getpid() & 0xFFFF)
    sim = Sim(folder, link).start()
    tls = ["--cafile", os.path.join(folder, "ca.crt"), "--cert", os.path.join(folder, "client.crt"),
           "--key", os.path.join(folder, "client.key"), "-u", "gw", "-P", "s3cret pass"]
    parts = []
    try:
        sub = Subscriber(broker, PREFIX + "/#", tls)
        parts.append(sub)
        sub.ready(broker, PREFIX + "/probe", tls)
        mqtt = ('[mqtt]\nbroker = "mqtts://127.0.0.1:%d"\ntopic_prefix = "%s"\nprotocol = "%s"\n'
                'ca_file = "ca.crt"\ncert_file = "client.crt"\nkey_file = "client.key"\nusername = "gw"\n'
                'password = "%s"\n')
        wrong = Gateway(folder, config_text("wrong.db", link, GATES, mqtt % (broker.port, PREFIX, protocol, "wrong")))
        parts.append(wrong)
        wrong.start()
        wait_for("the refusal", lambda: wrong.find_event(r"mqtt: mqtts://\S+ refuses the connection: "
                                                         r".*(authori[sz]ed|password)"), 20)
        # A clean stop: a killed holder of a pty leaves it marked exclusive while zylsim holds it.
        assert wrong.stop() == 0
        gateway = Gateway(folder, config_text("history.db", link, GATES,
                                              mqtt % (broker.port, PREFIX, protocol, "s3cret pass")))
        parts.append(gateway)
        gateway.start()
        wait_for("samples over TLS", lambda: len(sub.samples()) >= 10, 20)
        set_request(broker, "sp", "77", tls)
        wait_for("the write's result", lambda: sub.on(BASE + "l1/sp/result"), 20)
        assert json.loads(sub.on(BASE + "l1/sp/result")[0]["payload"])["status"] == 200
        assert sim.values()["SL"] == 77
    finally:
        end(parts, broker, sim, link)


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



def test_a_lost_line_says_offline_and_its_retained_values_say_stale(rig):
    sub = rig.subscriber()
    gateway = rig.gateway()
    line_status = lambda s: [m["payload"] for m in s.on(BASE + "l1/status")]
    # (Offline first when the broker is connected before the port is open.)
    wait_for("line online", lambda: line_status(sub)[-1:] == ["online"], 20)
    wait_for("every gate good", lambda: {g for g, p in sub.samples() if p["quality"] == "good"} == GATE_LINES, 20)

    rig.sim.kill()
    wait_for("line offline", lambda: line_status(sub)[-1:] == ["offline"], 30)
    last = lambda s: dict(s.samples())
    wait_for("every gate stale", lambda: all(p["quality"] == "stale" for p in last(sub).values())
             and set(last(sub)) == GATE_LINES, 30)
    # The value kept, with the time of the newest read.
    assert last(sub)["label"]["value"] == "Furnace 1"
    assert last(sub)["alarms"]["value"] == [100, 200, 300]

    # A subscriber that comes later is told the same by the retained messages.
    late = rig.subscriber(PREFIX + "/#")
    wait_for("the retained values", lambda: set(last(late)) == GATE_LINES and line_status(late), 10)
    assert all(p["quality"] == "stale" for p in last(late).values()), last(late)
    assert line_status(late) == ["offline"]

    rig.sim.start()
    wait_for("line online again", lambda: line_status(sub)[-1:] == ["online"], 90)
    wait_for("every gate good again", lambda: all(p["quality"] == "good" for p in last(sub).values()), 30)
    assert gateway.stop() == 0
    assert line_status(sub)[-1] == "offline"


def test_a_refused_set_request_says_why_in_plain_words_and_the_gate_stays_good(rig):
    sub = rig.subscriber()
    gateway = rig.gateway()
    wait_for("every gate read", lambda: all(g["result"] == 0 for g in gateway.gates().values()), 20)
    set_request(rig.broker, "sp", "5000")  # beyond the instrument's range
    wait_for("the refusal", lambda: sub.on(BASE + "l1/sp/result"), 20)
    answer = json.loads(sub.on(BASE + "l1/sp/result")[0]["payload"])
    assert answer["status"] == 502 and answer["reason"].startswith("the instrument declined the write"), answer
    assert any("i.s.o. ACK" in message for message in answer["messages"])
    sp = gateway.get_json("/api/v1/gates/sp")
    assert (sp["quality"], sp["reason"]) == ("good", "")
    assert sp["last_write"]["reason"] == answer["reason"]
    assert all(p["quality"] == "good" for g, p in sub.samples() if g == "sp")


def meta_of(sub, gate):
    found = sub.on(BASE + "l1/%s/meta" % gate)
    return json.loads(found[-1]["payload"]) if found else None


def test_metadata_is_retained_per_gate_and_its_limits_refuse_set_requests(rig, tmp_path):
    trace = str(tmp_path / "trace.txt")
    rig.sim.stop()
    rig.sim.args = ["--trace", trace]
    rig.sim.start()
    samples = rig.subscriber()
    gateway = rig.gateway(gates=METADATA_GATES)
    wait_for("every gate read", lambda: all(g["result"] == 0 for g in gateway.gates().values()), 20)
    metas = rig.subscriber()  # retained: they come at once
    sp = wait_for("sp's metadata", lambda: meta_of(metas, "sp"), 20)
    assert sp == {"type": "float", "block": 0, "writable": True, "description": "furnace zone 1 set point",
                  "unit": "°C", "min": 0, "max": 600}
    assert wait_for("valve's metadata", lambda: meta_of(metas, "valve"), 20)["signed"] is True
    assert all(m["retain"] for m in metas.messages if m["topic"].endswith("/meta"))
    valve = wait_for("a sample of valve", lambda: samples.on(BASE + "l1/valve"), 20)
    assert json.loads(valve[-1]["payload"])["unit"] == "%" and json.loads(valve[-1]["payload"])["raw"] == 240

    results = samples
    set_request(rig.broker, "sp", "650")
    wait_for("the refusal", lambda: results.on(BASE + "l1/sp/result"), 20)
    answer = json.loads(results.on(BASE + "l1/sp/result")[-1]["payload"])
    assert answer["status"] == 400 and "maximum of 600 °C" in answer["error"], answer
    assert "SL650" not in open(trace, errors="replace").read()
    assert gateway.metric("zylgate_transactions_total", op="write") == 0

    # The configuration changes: a new subscriber finds the new limit retained.
    gateway.stop()
    gateway = rig.gateway(gates=METADATA_GATES.replace("max = 600", "max = 500"))
    later = rig.subscriber()
    wait_for("sp's new limit", lambda: (meta_of(later, "sp") or {}).get("max") == 500, 20)
