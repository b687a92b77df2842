"""zylgate as a Sparkplug B edge node against a real broker (Debian's
mosquitto, started by each test on a loopback port), with a host in Node.js
that decodes every payload with the npm package sparkplug-payload (an
implementation nobody here wrote), zylsim as the plant and the SQLite store
as the record of what had to arrive.

Run by ctest with ZYLGATE and ZYLSIM naming the programs; the host's npm
packages are installed by scripts/setup.sh (npm ci in tests/zylgate/sparkplug)."""

import json
import os
import re
import signal
import sqlite3
import subprocess
import threading

import pytest

import gateway_rig
import peers
from gateway_rig import ZYLGATE, config_text, refusing_settings, terminate, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
HOST_DIR = os.path.join(HERE, "sparkplug")
GROUP = "plant7"
NODE = "test"  # the gateway's name: the default edge node id
NODE_TOPIC = "spBv1.0/%s/%%s/%s" % (GROUP, NODE)
# A gate named "status" would be fine here; the same gates as the JSON topics' tests.
GATES = gateway_rig.GATES.replace('name = "status"', 'name = "word"')

peers.require("mosquitto", "node")

# The gates of mqtt_test.GATES and what a host must be told of each.
TYPES = {"pv": "Float", "sp": "Float", "word": "UInt16", "bit4": "Boolean", "label": "String",
         "alarms/0": "UInt32", "alarms/1": "UInt32", "alarms/2": "UInt32", "pv2": "Float"}


def topic(kind, device=None):
    return NODE_TOPIC % kind + ("/" + device if device else "")


class Host:
    """The Node.js host: every message it received, decoded, in order."""

    def __init__(self, broker, client_id="sp-test-host"):
        self.messages = []
        self.ready = False
        self.process = subprocess.Popen(["node", os.path.join(HOST_DIR, "subscriber.js"), str(broker.port), client_id],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, cwd=HOST_DIR)
        threading.Thread(target=self._read, daemon=True).start()
        wait_for("the host's subscription", lambda: self.ready, 30)

    def _read(self):
        for line in self.process.stdout:
            record = json.loads(line)
            if record.get("ready"):
                self.ready = True
            elif "topic" in record:
                self.messages.append(record)

    def send(self, topic, **body):
        self.process.stdin.write(json.dumps(dict(body, topic=topic)) + "\n")
        self.process.stdin.flush()

    def on(self, topic):
        return [m for m in list(self.messages) if m["topic"] == topic]

    def node_messages(self):
        """Every message of the node but its deaths (which carry no seq), in order."""
        prefix = "spBv1.0/%s/" % GROUP
        return [m for m in list(self.messages) if m["topic"].startswith(prefix) and "/NDEATH/" not in m["topic"]
                and "/NCMD/" not in m["topic"] and "/DCMD/" not in m["topic"]]

    def stop(self):
        terminate(self.process, "the Node.js host")


def aliases(birth):
    return {m["alias"]: m["name"] for m in birth["payload"]["metrics"]}


def data_points(host):
    """(gate, time, metric) of every DDATA metric of line l1 in the order received,
    named after the newest DBIRTH before it."""
    points, names = [], {}
    for m in list(host.messages):
        if m["topic"] == topic("DBIRTH", "l1"):
            names = aliases(m)
        elif m["topic"] == topic("DDATA", "l1"):
            for metric in m["payload"]["metrics"]:
                points.append((names[metric["alias"]].split("/")[0], metric["timestamp"], metric))
    return points


def assert_seq_continuous(host):
    """0 at each node birth, then one up per message, 255 followed by 0."""
    previous = None
    for m in host.node_messages():
        seq = m["payload"]["seq"]
        if m["topic"] == topic("NBIRTH"):
            assert seq == 0, m
        else:
            assert previous is not None and seq == (previous + 1) % 256, (previous, m["topic"], seq)
        previous = seq


def stored(database):
    db = sqlite3.connect(database)
    rows = db.execute("SELECT gate, t_ms FROM samples ORDER BY rowid").fetchall()
    db.close()
    return rows


def assert_arrived_in_order(host, database):
    """Every sample stored since the first one that arrived, arrived (once or
    more), in the order stored."""
    first_seen = {}
    for position, (gate, time_ms, _) in enumerate(data_points(host)):
        first_seen.setdefault((gate, time_ms), position)
    rows = stored(database)
    start = next(i for i, row in enumerate(rows) if row in first_seen)
    missing = [row for row in rows[start:] if row not in first_seen]
    assert not missing, "%d of %d samples never arrived, first %s" % (len(missing), len(rows) - start, missing[:3])
    positions = [first_seen[row] for row in rows[start:]]
    assert positions == sorted(positions), "samples arrived out of the order stored"


def sparkplug_settings(broker, extra=""):
    return '\n[sparkplug]\nbroker = "mqtt://127.0.0.1:%d"\ngroup_id = "%s"\n%s' % (broker.port, GROUP, extra)


class Sparkplug:
    """A simulator and a broker, and gateways and Node.js hosts to start on them."""

    def __init__(self, rig, sim, broker):
        self.rig, self.sim, self.broker = rig, sim, broker
        self.database = rig.database
        self.hosts = []

    def gateway(self, extra="", gates=GATES, env=None):
        return self.rig.gateway(config_text(self.database, self.sim.link, gates + sparkplug_settings(self.broker, extra)),
                                env)

    def host(self, client_id="sp-test-host"):
        self.hosts.append(Host(self.broker, client_id))
        return self.hosts[-1]

    def sim_value(self, mnemonic):
        return self.sim.values("01")[mnemonic]


@pytest.fixture
def rig_sp(rig, plant, broker):
    """zylsim (of the test's zylsim marker), mosquitto, and gateways and hosts
    to start on them; the hosts ended after the test."""
    sp = Sparkplug(rig, plant[0], broker)
    yield sp
    for host in sp.hosts:
        host.stop()


def test_births_describe_every_gate_and_data_keeps_its_seq_over_300_messages(rig_sp):
    rig = rig_sp
    host = rig.host()
    # The store's batches (one data message each) at 20 a second rather than
    # one: past seq 255 in seconds.
    gateway = rig.gateway(env={"ZYLGATE_TEST_BATCH_MS": "50"})
    wait_for("the line's birth", lambda: host.on(topic("DBIRTH", "l1")), 30)
    node = host.on(topic("NBIRTH"))[0]["payload"]
    assert node["seq"] == 0
    node_metrics = {m["name"]: m for m in node["metrics"]}
    assert node_metrics["bdSeq"]["type"] == "Int64"
    assert node_metrics["Node Control/Rebirth"] == dict(node_metrics["Node Control/Rebirth"], type="Boolean",
                                                        value=False)

    birth = host.on(topic("DBIRTH", "l1"))[0]["payload"]
    assert {m["name"]: m["type"] for m in birth["metrics"]} == TYPES
    assert len(set(aliases({"payload": birth}))) == len(TYPES)
    wait_for("every gate good", lambda: all(g["quality"] == "good" for g in gateway.gates().values()), 20)
    wait_for("300 messages", lambda: len(host.node_messages()) >= 300, 120)
    assert gateway.stop() == 0
    wait_for("the node's death", lambda: host.on(topic("NDEATH")), 20)

    assert_seq_continuous(host)
    assert not [m for m in host.messages if "undecodable" in m]
    assert_arrived_in_order(host, rig.database)
    # Values as the instrument has them, every one typed as its birth said.
    last = {}
    for gate, _, metric in data_points(host):
        last[gate] = metric
    assert last["label"]["value"] == "Furnace 1" and last["label"]["type"] == "String"
    assert last["sp"]["value"] == 150.0 and last["sp"]["type"] == "Float"
    assert last["alarms"]["type"] == "UInt32"
    assert host.on(topic("NDEATH"))[-1]["payload"]["metrics"][0]["value"] == node_metrics["bdSeq"]["value"]


def test_the_will_says_the_node_died_with_the_bdseq_of_its_birth(rig_sp):
    """On a connection after the first too: a broker restart makes the node
    connect again, and the will of that connection names its own birth, not
    the one before."""
    rig = rig_sp
    host = rig.host()
    gateway = rig.gateway()
    wait_for("the line's birth", lambda: host.on(topic("DBIRTH", "l1")), 30)
    rig.broker.stop()
    rig.broker.start()
    wait_for("the second birth", lambda: len(host.on(topic("NBIRTH"))) == 2, 60)
    born = {m["name"]: m["value"] for m in host.on(topic("NBIRTH"))[-1]["payload"]["metrics"]}
    deaths = len(host.on(topic("NDEATH")))
    gateway.stop(signal.SIGKILL)
    wait_for("the will", lambda: len(host.on(topic("NDEATH"))) > deaths, 30)
    death = host.on(topic("NDEATH"))[-1]["payload"]
    assert "seq" not in death or death["seq"] is None
    assert [(m["name"], m["value"]) for m in death["metrics"]] == [("bdSeq", born["bdSeq"])]


def test_data_the_broker_refuses_is_counted_and_the_births_still_go(rig, plant):
    sp = Sparkplug(rig, plant[0], rig.broker(refusing_settings(rig.folder, topic("DDATA", "l1"))))
    host = sp.host()
    try:
        gateway = sp.gateway()
        wait_for("the line's birth", lambda: host.on(topic("DBIRTH", "l1")), 30)
        wait_for("refused data", lambda: gateway.metric("zylgate_sparkplug_broker_refused_total") >= 5, 30)
        assert gateway.stop() == 0
        refusals = [e for e in gateway.events if "sparkplug: the broker refused a message: Not authorized" in e]
        assert len(refusals) == 1, refusals
        assert not host.on(topic("DDATA", "l1"))
    finally:
        host.stop()


def test_a_lost_line_dies_and_is_born_again_when_it_is_back(rig_sp):
    rig = rig_sp
    host = rig.host()
    gateway = rig.gateway()
    wait_for("the line's birth", lambda: host.on(topic("DBIRTH", "l1")), 30)
    rig.sim.kill()
    wait_for("the line's death", lambda: host.on(topic("DDEATH", "l1")), 30)
    rig.sim.start()
    wait_for("the line's new birth", lambda: len(host.on(topic("DBIRTH", "l1"))) == 2, 90)
    wait_for("a good value after it", lambda: good_values_since_rebirth(host), 30)
    assert gateway.stop() == 0
    kinds = [m["topic"].split("/")[2] for m in host.node_messages()]
    death = kinds.index("DDEATH")
    assert kinds[:2] == ["NBIRTH", "DBIRTH"] and kinds[death + 1:].index("DBIRTH") >= 0
    assert "DDATA" not in kinds[death + 1:death + 1 + kinds[death + 1:].index("DBIRTH")]
    assert_seq_continuous(host)
    # What was read before the loss went out before the death.
    died_at = host.on(topic("DDEATH", "l1"))[0]["payload"]["timestamp"]
    received = {(gate, t) for gate, t, _ in data_points(host)}
    first = min(t for _, t in received)
    db = sqlite3.connect(rig.database)
    good_before = db.execute("SELECT gate, t_ms FROM samples WHERE quality = 'good' AND t_ms BETWEEN ? AND ?",
                             (first, died_at)).fetchall()
    db.close()
    assert good_before and not [row for row in good_before if tuple(row) not in received]
    # Between death and birth nothing claims to be current. The new birth
    # gives each gate's value with its quality as it stands (all stale if it
    # went out before the first read), and good values follow it.
    reborn = host.on(topic("DBIRTH", "l1"))[1]["payload"]
    for m in reborn["metrics"]:
        quality = {p: v["value"] for p, v in (m.get("properties") or {}).items()}.get("Quality", 192)
        assert (m.get("value") is None) == (quality != 192), m


def good_values_since_rebirth(host):
    """The good metric values of line l1 in its newest birth and the data after it."""
    messages = list(host.messages)
    births = [i for i, m in enumerate(messages) if m["topic"] == topic("DBIRTH", "l1")]
    since = messages[births[-1]:] if births else []
    return [metric["value"] for m in since if m["topic"] in (topic("DBIRTH", "l1"), topic("DDATA", "l1"))
            for metric in m["payload"]["metrics"] if metric.get("value") is not None]


def test_rebirth_on_command_republishes_the_births(rig_sp):
    rig = rig_sp
    host = rig.host()
    gateway = rig.gateway()
    wait_for("the line's birth", lambda: host.on(topic("DBIRTH", "l1")), 30)
    bd_seq = host.on(topic("NBIRTH"))[0]["payload"]["metrics"][0]["value"]
    host.send(topic("NCMD"), payload={"timestamp": 1, "metrics": [
        {"name": "Node Control/Rebirth", "type": "Boolean", "value": True}]})
    wait_for("the rebirth", lambda: len(host.on(topic("DBIRTH", "l1"))) == 2, 20)
    assert len(host.on(topic("NBIRTH"))) == 2
    assert host.on(topic("NBIRTH"))[1]["payload"]["metrics"][0]["value"] == bd_seq
    assert gateway.find_event(r"sparkplug: rebirth asked for")
    assert gateway.stop() == 0
    assert_seq_continuous(host)


@pytest.mark.zylsim(trace=True)
def test_a_device_command_writes_through_the_gates_checks(rig_sp):
    rig = rig_sp
    host = rig.host()
    gateway = rig.gateway()
    wait_for("the line's birth", lambda: host.on(topic("DBIRTH", "l1")), 30)
    names = {m["name"]: m["alias"] for m in host.on(topic("DBIRTH", "l1"))[0]["payload"]["metrics"]}
    command = lambda *metrics: host.send(topic("DCMD", "l1"), payload={"timestamp": 1, "metrics": list(metrics)})
    # Refused, each for its own reason, and none reaches the line.
    command({"name": "pv", "type": "Float", "value": 1.0})                   # not writable
    command({"name": "sp", "type": "String", "value": "hot"})                # not a number
    command({"name": "sp", "type": "Float", "value": 1e30})                  # beyond the instrument's text
    command({"name": "alarms/1", "type": "UInt16", "value": 5})              # a member of a block
    command({"name": "nope", "type": "Float", "value": 1.0})                 # no such metric
    host.send(topic("DCMD", "l1"), hex="ffffff")                             # no payload at all
    wait_for("six refusals", lambda: gateway.metric("zylgate_sparkplug_refused_total") >= 6, 20)
    for why in ["'pv'.*not writable", "'sp'.*does not fit", "'alarms/1'.*composite block", "'nope'.*no such metric",
                "no Sparkplug B payload"]:
        assert gateway.find_event(r"sparkplug: .*" + why), why
    assert rig.sim_value("SL") == 150.0
    assert gateway.metric("zylgate_sparkplug_refused_total") == 6
    assert gateway.metric("zylgate_sparkplug_writes_total") == 5
    # By alias, as hosts send after a birth: carried to the instrument, and
    # its outcome is the gate's next data.
    command({"alias": names["sp"], "type": "Float", "value": 42.5})
    wait_for("the write on the line", lambda: rig.sim_value("SL") == 42.5, 20)
    wait_for("42.5 as data", lambda: any(g == "sp" and m.get("value") == 42.5 for g, _, m in data_points(host)), 20)
    with open(rig.sim.trace_file, errors="replace") as trace:
        assert re.search(r"SL.*42\.5", trace.read())
    assert gateway.stop() == 0


# The status word twice: as a signed tenth of a per cent with limits, and as a signed count.
METADATA_GATES = """
[[line.gate]]
name = "sp"
address = "01 SLF"
interval_ms = 200
writable = true
description = "zone 1 set point"
unit = "°C"
min = 0
max = 600

[[line.gate]]
name = "valve"
address = "01 SWX"
interval_ms = 200
writable = true
unit = "%"
scale = 0.1
signed = true
min = -50
max = 100

[[line.gate]]
name = "word"
address = "01 SWX"
interval_ms = 200
signed = true
"""


def test_births_carry_each_gates_metadata_and_a_scaled_gate_its_engineering_value(rig_sp):
    rig = rig_sp
    host = rig.host()
    gateway = rig.gateway(gates=METADATA_GATES)
    wait_for("every gate good", lambda: all(g["quality"] == "good" for g in gateway.gates().values()), 20)
    # A birth after every gate was read, so that it carries their values.
    wait_for("the line's birth", lambda: host.on(topic("DBIRTH", "l1")), 30)
    host.send(topic("NCMD"), payload={"timestamp": 1, "metrics": [
        {"name": "Node Control/Rebirth", "type": "Boolean", "value": True}]})
    births = wait_for("the rebirth", lambda: host.on(topic("DBIRTH", "l1"))[1:], 20)
    metrics = {m["name"]: m for m in births[-1]["payload"]["metrics"]}
    assert {name: m["type"] for name, m in metrics.items()} == {"sp": "Float", "valve": "Double", "word": "Int16"}
    assert metrics["sp"]["properties"] == {
        "engUnit": {"type": "String", "value": "°C"}, "description": {"type": "String", "value": "zone 1 set point"},
        "engLow": {"type": "Double", "value": 0}, "engHigh": {"type": "Double", "value": 600}}
    assert metrics["valve"]["properties"] == {
        "engUnit": {"type": "String", "value": "%"},
        "engLow": {"type": "Double", "value": -50}, "engHigh": {"type": "Double", "value": 100}}
    assert "properties" not in metrics["word"] or not metrics["word"]["properties"]
    assert metrics["valve"]["value"] == 24.0 and metrics["word"]["value"] == 240

    # A command in engineering units, its limits checked before the line.
    command = lambda value: host.send(topic("DCMD", "l1"), payload={
        "timestamp": 1, "metrics": [{"name": "valve", "type": "Double", "value": value}]})
    command(100.5)
    wait_for("the refusal", lambda: gateway.metric("zylgate_sparkplug_refused_total") >= 1, 20)
    gateway.wait_event(r"sparkplug: write to 'valve'.*maximum of 100 %")
    command(-1.5)
    wait_for("the write on the line", lambda: int(str(rig.sim_value("SW")), 0) == 0xFFF1, 20)
    assert gateway.stop() == 0


def test_samples_stored_while_the_broker_is_away_follow_the_births_as_historical(rig_sp):
    rig = rig_sp
    host = rig.host()
    gateway = rig.gateway()
    wait_for("data flowing", lambda: len(data_points(host)) >= 30, 30)
    rig.broker.stop()
    wait_for("the loss noticed", lambda: gateway.find_event(r"sparkplug: connection to .* ended"), 30)
    stored_before = len(stored(rig.database))
    wait_for("samples stored while the broker is away", lambda: len(stored(rig.database)) >= stored_before + 30, 30)
    rig.broker.start()
    wait_for("the reconnection", lambda: gateway.find_event(r"sparkplug: connected .* follow the births"), 90)
    wait_for("the second birth", lambda: len(host.on(topic("NBIRTH"))) == 2, 60)
    wait_for("historical data", lambda: any(m.get("isHistorical") for _, _, m in data_points(host)), 30)
    assert gateway.stop() == 0
    wait_for("the node's death", lambda: host.on(topic("NDEATH")), 30)

    births = host.on(topic("NBIRTH"))
    # A new bdSeq for each attempt to connect: its will names it.
    assert births[1]["payload"]["metrics"][0]["value"] != births[0]["payload"]["metrics"][0]["value"]
    # After the new births: the stored samples, historical and with their own
    # times, then live ones, never the other way round.
    after = [m for m in host.messages[host.messages.index(births[1]):] if m["topic"] == topic("DDATA", "l1")]
    flags = [bool(metric.get("isHistorical")) for m in after for metric in m["payload"]["metrics"]]
    assert flags[0] and flags == sorted(flags, reverse=True)
    assert_seq_continuous(host)
    try:
        assert_arrived_in_order(host, rig.database)
    except AssertionError as missing:
        raise AssertionError("%s\nthe broker's log:\n%s" % (missing, rig.broker.log()[-4000:])) from None


def test_with_a_primary_host_the_node_publishes_only_while_it_is_online(rig_sp):
    rig = rig_sp
    host = rig.host()
    gateway = rig.gateway('primary_host_id = "scada"\n')
    wait_for("the connection", lambda: gateway.find_event(r"sparkplug: connected"), 30)
    wait_for("some samples stored", lambda: len(stored(rig.database)) >= 10, 30)
    assert not host.on(topic("NBIRTH"))
    state = "spBv1.0/STATE/scada"
    host.send(state, text='{"online": true, "timestamp": 1}', retain=True)
    wait_for("the births", lambda: host.on(topic("DBIRTH", "l1")), 30)
    host.send(state, text='{"online": false, "timestamp": 2}', retain=True)
    wait_for("the node's death", lambda: host.on(topic("NDEATH")), 30)
    wait_for("connected anew, waiting", lambda: len(re.findall("sparkplug: connected", "\n".join(gateway.events))) >= 2,
             30)
    count = len(host.node_messages())
    host.send(state, text='{"online": true, "timestamp": 3}', retain=True)
    wait_for("born again", lambda: len(host.on(topic("NBIRTH"))) == 2, 30)
    deaths = host.on(topic("NDEATH"))
    births = host.on(topic("NBIRTH"))
    assert deaths[0]["payload"]["metrics"][0]["value"] == births[0]["payload"]["metrics"][0]["value"]
    assert births[1]["payload"]["metrics"][0]["value"] != births[0]["payload"]["metrics"][0]["value"]
    assert host.node_messages()[count]["topic"] == topic("NBIRTH")
    assert gateway.stop() == 0
    assert_seq_continuous(host)


BAD_SPARKPLUG = [
    ('group_id = "g"', r"sparkplug: missing broker .*or an \[mqtt\] table"),
    ('broker = "mqtt://127.0.0.1"', r"sparkplug: missing group_id"),
    ('broker = "mqtt://127.0.0.1"\ngroup_id = "a/b"', r"sparkplug: group_id 'a/b' may hold only"),
    ('broker = "mqtt://127.0.0.1"\ngroup_id = "g"\nedge_node_id = "n+"', r"sparkplug: edge_node_id 'n\+' may hold"),
    ('broker = "mqtt://127.0.0.1"\ngroup_id = "g"\ntopic_prefix = "x"', r"sparkplug: unknown key 'topic_prefix'"),
    ('[mqtt]\nbroker = "mqtt://127.0.0.1"\n[sparkplug]\ngroup_id = "g"\nqos = 0',
     r"sparkplug: qos goes with broker"),
    ('[mqtt]\nbroker = "mqtt://127.0.0.1"\nclient_id = "gw"\n[sparkplug]\ngroup_id = "g"\nclient_id = "gw"',
     r"sparkplug: client_id 'gw' is \[mqtt\]'s too"),
]


@pytest.mark.parametrize("table,message", BAD_SPARKPLUG, ids=[m for _, m in BAD_SPARKPLUG])
def test_bad_sparkplug_settings_are_refused_with_their_place(tmp_path, table, message):
    path = os.path.join(str(tmp_path), "bad.toml")
    text = table if table.startswith("[mqtt]") else "[sparkplug]\n" + table
    with open(path, "w") as f:
        f.write(config_text(os.path.join(str(tmp_path), "bad.db"), "/tmp/zgnone", GATES + "\n" + text))
    done = subprocess.run([ZYLGATE, "--check", "--config", path], capture_output=True, text=True, timeout=30)
    assert done.returncode == 2, done.stderr
    assert re.search(re.escape(path) + r":\d+:\d+: " + message, done.stderr), done.stderr
