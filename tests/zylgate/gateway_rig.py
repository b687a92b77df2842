"""The parts of zylgate's service tests: the gateway's configuration, zylgate
itself, a mosquitto broker and a mosquitto_sub subscriber, each a real
program on loopback. conftest.py starts them for a test and ends them after
it; zylsim is the Python package's Zylsim.

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import getpass
import http.client
import json
import os
import random
import re
import signal
import socket
import string
import subprocess
import threading
import time

ZYLGATE = os.environ.get("ZYLGATE", "build/bin/zylgate")
ZYLSIM = os.environ.get("ZYLSIM", "build/bin/zylsim")

# Generous: the machine is shared with parallel builds and sanitizers.
SLOW = float(os.environ.get("ZYLGATE_TEST_SLOWNESS", "1"))

PLANT = {
    "instruments": [
        {"group": "0", "unit": "1", "parameters": [
            # Noise makes every read a new value: with deadband 0 each read is a sample.
            {"mnemonic": "PV", "form": "float", "decimals": 2, "value": 20.0, "writable": False,
             "track": {"target": "SL", "rate": 0.2, "noise": 0.5}},
            {"mnemonic": "SL", "form": "float", "decimals": 1, "value": 150.0, "min": -100, "max": 1000},
            {"mnemonic": "SW", "form": "hex4", "value": "0x00F0"},
            {"mnemonic": "ID", "form": "string", "value": "Furnace 1"},
            {"mnemonic": "AL", "form": "composite", "fields": [
                {"form": "hex4", "value": 100}, {"form": "hex4", "value": 200}, {"form": "hex4", "value": 300}]},
        ]},
        {"group": "0", "unit": "2", "parameters": [
            {"mnemonic": "PV", "form": "float", "decimals": 1, "value": 7.5, "writable": False}]},
    ]
}

GATES = """
[[line.gate]]
name = "pv"
address = "01 PVF"
interval_ms = 100

[[line.gate]]
name = "sp"
address = "01 SLF"
interval_ms = 200
writable = true

[[line.gate]]
name = "status"
address = "01 SWX"
interval_ms = 200

[[line.gate]]
name = "bit4"
address = "01 SWX4"
interval_ms = 200
writable = true

[[line.gate]]
name = "label"
address = "01 IDS"
interval_ms = 300
writable = true

[[line.gate]]
name = "alarms"
address = "01 ALX0003"
block = 3
interval_ms = 300
writable = true

[[line.gate]]
name = "pv2"
address = "02 PVF"
interval_ms = 200
"""

# Station 09 is not in the plant: it never answers.
DEAD = '\n[[line.gate]]\nname = "dead"\naddress = "09 PVF"\ninterval_ms = 100\nwritable = true\n'

# MQTT: the gateway of config_text is named "test".
PREFIX = "plant7/zg"
BASE = PREFIX + "/test/"
PROBE = "zg-probe"


def wait_for(what, predicate, seconds):
    deadline = time.monotonic() + seconds * SLOW
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def short_link():
    """A free path for zylsim's link that fits the driver's port field (11
    characters), unlike a pytest folder's."""
    while True:
        link = "/tmp/zg" + "".join(random.choices(string.ascii_lowercase + string.digits, k=4))
        if not os.path.lexists(link):
            return link


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_to_keep():
    """A free loopback port below the kernel's ephemeral range, for a server
    that is stopped and started again on it: no program that asks for any
    free port (a bind to port 0, an outgoing connection) is given it in
    between, as it could be a port of that range."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral = int(f.read().split()[0])
    while True:
        port = random.randrange(max(1024, ephemeral - 12000), ephemeral)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port


def config_text(database, link, gates=GATES, gateway_extra="", line_extra="", timeout_ms=100):
    return """
[gateway]
name = "test"
listen = "127.0.0.1:0"
database = "%s"
%s

[[line]]
name = "l1"
port = "%s"
timeout_ms = %d
%s
%s
""" % (database, gateway_extra, link, timeout_ms, line_extra, gates)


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


class Gateway:
    """zylgate on a configuration file of its folder; its port the one it
    chose itself (listen = "127.0.0.1:0"), read from what it says."""

    def __init__(self, folder, config, env=None):
        self.folder = folder
        self.env = dict(os.environ, **(env or {}))
        self.config_path = os.path.join(folder, "zylgate.toml")
        self.database = os.path.join(folder, "history.db")
        with open(self.config_path, "w") as f:
            f.write(config)
        self.process = None
        self.events = []
        self.port = None

    def start(self):
        self.process = subprocess.Popen([ZYLGATE, "--config", self.config_path], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=self.env)
        threading.Thread(target=self._read_events, daemon=True).start()
        try:
            serving = wait_for("zylgate to listen", lambda: self.find_event(r"serving http://[\d.]+:(\d+)/"), 15)
        except AssertionError:
            # What it said is what tells why.
            raise AssertionError(f"zylgate did not listen (exit {self.process.poll()}):\n" + "\n".join(self.events))
        self.port = int(serving.group(1))
        return self

    def _read_events(self):
        for line in self.process.stderr:
            self.events.append(line.rstrip("\n"))

    def find_event(self, pattern):
        for line in list(self.events):
            match = re.search(pattern, line)
            if match:
                return match
        return None

    def wait_event(self, pattern, seconds=10):
        """The first event that matches, waited for: what the API shows may
        change a moment before the log line that tells of it is read."""
        return wait_for("an event matching " + pattern, lambda: self.find_event(pattern), seconds)

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=90)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            data = response.read()
            return response.status, data, response
        finally:
            connection.close()

    def get_json(self, path):
        status, data, _ = self.request("GET", path)
        assert status == 200, (path, status, data)
        return json.loads(data)

    def gates(self):
        return {gate["name"]: gate for gate in self.get_json("/api/v1/gates")["gates"]}

    def write(self, gate, value, token=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        status, data, _ = self.request("POST", "/api/v1/gates/%s/write" % gate, json.dumps({"value": value}),
                                       headers)
        return status, json.loads(data)

    def metrics(self):
        status, data, response = self.request("GET", "/metrics")
        assert status == 200
        assert response.getheader("Content-Type").startswith("text/plain; version=0.0.4")
        samples = {}
        for line in data.decode().splitlines():
            if line.startswith("#") or not line:
                continue
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
        return samples

    def metric(self, prefix, **labels):
        """Sum of the samples of a family whose labels include those given."""
        total = 0.0
        for name, value in self.metrics().items():
            if name.split("{")[0] != prefix:
                continue
            if all('%s="%s"' % item in name for item in labels.items()):
                total += value
        return total

    def stop(self, sig=signal.SIGTERM, seconds=60):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        code = self.process.wait(timeout=seconds * SLOW)
        time.sleep(0.1)  # the last events
        return code

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def log(self):
        return "\n".join(self.events)


def all_good(gateway):
    gates = gateway.gates()
    return gates if all(g["result"] == 0 for g in gates.values()) else None


# What mosquitto logs once its listeners are open.
RUNNING = re.compile(r"mosquitto version \S+ running")


class Broker:
    """mosquitto on its own port, with persistence, so that a subscriber's
    session and what is queued for it survive a restart of the broker."""

    def __init__(self, folder, settings="allow_anonymous true\n"):
        self.folder = folder
        self.port = port_to_keep()
        self.log_path = os.path.join(folder, "broker.log")
        self.conf = os.path.join(folder, "broker.conf")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\n" % self.port)
            f.write("user %s\n" % getpass.getuser())
            f.write("persistence true\npersistence_location %s/\n" % folder)
            f.write("max_queued_messages 0\n")  # a subscriber away misses nothing
            # Who connects and subscribes, with which session: what a test
            # that misses messages prints.
            f.write("log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
                    "log_type subscribe\nconnection_messages true\n")
            f.write(settings)
        self.process = None

    def start(self):
        """Starts mosquitto and waits until it says it runs: whatever else
        may listen on its port is not this broker."""
        runs_before = len(RUNNING.findall(self.log()))
        with open(self.log_path, "a") as log:
            self.process = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=log, stderr=subprocess.STDOUT)

        def running():
            assert self.process.poll() is None, "mosquitto ended:\n" + self.log()[-4000:]
            return len(RUNNING.findall(self.log())) > runs_before

        wait_for("mosquitto to run", running, 10)
        return self

    def stop(self):
        if self.process:
            terminate(self.process, "mosquitto")

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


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
        """Waits until a probe published now has come back: the subscription
        stands (again, after a reconnection)."""
        self.probed = False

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
        """(gate, payload) of every value message of line l1, in the order received."""
        found = []
        for m in list(self.messages):
            parts = m["topic"][len(BASE):].split("/") if m["topic"].startswith(BASE) else []
            if len(parts) == 2 and parts[0] == "l1" and parts[1] != "status":
                found.append((parts[1], json.loads(m["payload"])))
        return found

    def stop(self):
        """A subscriber keeps nothing worth a clean exit, and mosquitto_sub
        has been seen to outlive SIGTERM under load (a TLS test's): killed
        after a while, which fails no test."""
        if self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def mqtt_settings(broker, extra=""):
    return '[mqtt]\nbroker = "mqtt://127.0.0.1:%d"\ntopic_prefix = "%s"\n%s' % (broker.port, PREFIX, extra)


def refusing_settings(folder, denied):
    """The settings of a mosquitto whose access list refuses publishing on the
    topic `denied`: an MQTT 5 client's QoS 1 message there is answered "Not
    authorized"."""
    acl = os.path.join(folder, "broker.acl")
    with open(acl, "w") as f:
        f.write("topic readwrite #\ntopic deny %s\n" % denied)
    # With no limit on queued messages (0), mosquitto 2.0.11 also drops the
    # connection of a client it refused a message: a limit keeps it.
    return "allow_anonymous true\nacl_file %s\nmax_queued_messages 1000\n" % acl


def set_request(broker, gate, payload, args=()):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t",
                    BASE + "l1/%s/set" % gate, "-m", payload] + list(args), check=True, timeout=10)
