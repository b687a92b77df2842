"""zylgate's Modbus TCP server against clients nobody here wrote: pymodbus
(Debian's python3-pymodbus) and mbpoll, on the service test's plant of
zylsim lines; every value compared with what the HTTP API says.

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import copy
import json
import socket
import struct
import subprocess
import time

import peers
import pytest

peers.require("pymodbus", "mbpoll")  # before pymodbus is imported

from pymodbus.client import ModbusTcpClient  # noqa: E402

from gateway_rig import GATES as PLANT_GATES  # noqa: E402
from gateway_rig import PLANT, SLOW, ZYLGATE, all_good, config_text, wait_for  # noqa: E402

LABEL = 'name = "label"\naddress = "01 IDS"\ninterval_ms = 300\nwritable = true\n'

# The plant's gates on the automatic map of unit 1 (the line's position).
MODBUS = '\n[modbus]\nlisten = "127.0.0.1:0"\nidle_timeout_s = 30\n'
# The rig's gates, the text given room for 16 characters.
GATES = PLANT_GATES.replace(LABEL, LABEL + "modbus_registers = 8\n")


def start_gateway(start, extra=""):
    gateway = start(gates=GATES, gateway_extra=MODBUS + extra)
    serving = wait_for("the Modbus server", lambda: gateway.find_event(r"serving modbus [\d.]+:(\d+)"), 15)
    gateway.modbus_port = int(serving.group(1))
    wait_for("every gate read", lambda: all_good(gateway), 20 * SLOW)
    return gateway


def address_map(gateway):
    """(gate, table) -> (address, count), as zylgate --check --modbus-map prints them
    and the running gateway serves them."""
    printed = subprocess.run([ZYLGATE, "--config", gateway.config_path, "--check", "--modbus-map"],
                             capture_output=True, text=True, timeout=60)
    assert printed.returncode == 0, printed.stderr
    printed = json.loads(printed.stdout)
    assert gateway.get_json("/api/v1/modbus-map") == printed
    return {(e["gate"], e["table"]): (e["address"], e["count"]) for e in printed["entries"]}


def client(gateway):
    c = ModbusTcpClient("127.0.0.1", port=gateway.modbus_port, timeout=10 * SLOW)
    assert c.connect()
    return c


def floats(registers):
    return list(struct.unpack(">%df" % (len(registers) // 2), struct.pack(">%dH" % len(registers), *registers)))


def float_words(value):
    return list(struct.unpack(">2H", struct.pack(">f", value)))


def text_words(text, count):
    data = text.encode("latin-1").ljust(count * 2, b"\0")
    return list(struct.unpack(">%dH" % count, data))


def exception_of(response):
    return response.exception_code if response.isError() else 0


def words_of(gate, count):
    """The registers docs/zylgate/modbus.md promises for a gate's value as the API shows it."""
    value = gate["value"]
    if gate.get("block"):
        return [w for member in value for w in words_of(dict(gate, block=0, value=member), count // len(value))]
    if gate["type"] == "float":
        return float_words(value)
    if gate["type"] == "int32":
        return [value >> 16, value & 0xFFFF]
    if gate["type"] == "int16":
        return [value]
    return text_words(value, count)


def test_pymodbus_reads_every_gate_at_its_documented_address_on_functions_3_and_4(plant):
    sim, start = plant
    gateway = start_gateway(start)
    where = address_map(gateway)
    # The automatic map: one gate after the other; a read-only one's input register at its holding register's address.
    assert [where[g, "holding_registers"] for g in ("pv", "sp", "status", "label", "alarms", "pv2")] == \
        [(0, 2), (2, 2), (4, 1), (5, 8), (13, 6), (19, 2)]
    assert [where[g, "input_registers"] for g in ("pv", "status", "pv2")] == [(0, 2), (4, 1), (19, 2)]
    assert where["bit4", "coils"] == (0, 1)
    c = client(gateway)
    try:
        gates = gateway.gates()
        assert (gates["sp"]["value"], gates["status"]["value"], gates["label"]["value"], gates["alarms"]["value"],
                gates["pv2"]["value"]) == (150.0, 240, "Furnace 1", [100, 200, 300], 7.5)
        for name, gate in gates.items():
            if gate["type"] == "digital":
                continue
            address, count = where[name, "holding_registers"]
            read = {"holding": c.read_holding_registers(address, count, slave=1),
                    "input": c.read_input_registers(address, count, slave=1)}
            if gate["writable"]:
                assert exception_of(read["input"]) == 0x02, (name, "a writable gate has no input register")
                del read["input"]
            for table, response in read.items():
                assert not response.isError(), (name, table, response)
                if name == "pv":  # it moves with every read: a value the API showed around then
                    assert abs(floats(response.registers)[0] - gateway.gates()["pv"]["value"]) < 200, table
                else:
                    assert response.registers == words_of(gate, count), (name, table)
        assert c.read_coils(0, 1, slave=1).bits[0] is True
    finally:
        c.close()
    assert gateway.stop() == 0


def test_pymodbus_writes_reach_zylsim_and_refusals_answer_their_exception(plant):
    sim, start = plant
    gateway = start_gateway(start)
    c = client(gateway)
    try:
        assert not c.write_registers(2, float_words(321.5), slave=1).isError()
        assert sim.values("01")["SL"] == 321.5
        assert not c.write_coil(0, False, slave=1).isError()
        assert int(str(sim.values("01")["SW"]), 0) & 0x10 == 0
        assert not c.write_registers(5, text_words("Kiln 2", 8), slave=1).isError()
        assert sim.values("01")["ID"] == "Kiln 2"
        assert not c.write_registers(13, [0, 7, 0, 8, 0, 9], slave=1).isError()
        wait_for("the writes read back", lambda: gateway.gates()["alarms"]["value"] == [7, 8, 9]
                 and gateway.gates()["sp"]["value"] == 321.5, 10)
        cases = [
            ("half a float", lambda: c.write_register(2, 1, slave=1), 0x03),
            ("a text above U+007F on a 7-bit line", lambda: c.write_registers(5, text_words("\xb0C", 8), slave=1), 0x03),
            ("a read-only gate", lambda: c.write_registers(0, [0, 0], slave=1), 0x01),
            ("beyond the instrument's limits", lambda: c.write_registers(2, float_words(5000.0), slave=1), 0x04),
            ("half of a block", lambda: c.write_registers(13, [0, 7], slave=1), 0x03),
            ("an unmapped address", lambda: c.read_holding_registers(21, 1, slave=1), 0x02),
            ("too many registers", lambda: c.read_holding_registers(0, 126, slave=1), 0x03),
            ("no such unit", lambda: c.read_holding_registers(0, 2, slave=9), 0x0A),
        ]
        for what, call, code in cases:
            assert exception_of(call()) == code, what
        assert sim.values("01")["SL"] == 321.5, "nothing refused reached the instrument"
        assert gateway.metric("zylgate_modbus_requests_total", function="16", exception="0") == 3
        assert gateway.metric("zylgate_modbus_requests_total", function="16", exception="3") == 2
        assert gateway.metric("zylgate_modbus_requests_total", function="3", exception="2") == 1
        assert gateway.metric("zylgate_modbus_connections") == 1

        sim.kill()
        wait_for("reads of a down line refused", lambda: exception_of(c.read_holding_registers(0, 2, slave=1)) == 0x0B,
                 20)
        # Once the line is down, at once; before, a write may wait behind the tries of a silent line and answer busy.
        wait_for("the line down", lambda: not gateway.get_json("/api/v1/gates")["lines"][0]["up"], 30)
        assert exception_of(c.write_registers(2, float_words(1.0), slave=1)) == 0x0B
    finally:
        c.close()


# The status word as a signed tenth of a per cent, with limits for writes.
SCALED_GATE = """
[[line.gate]]
name = "valve"
address = "01 SWX"
interval_ms = 200
writable = true
scale = 0.1
signed = true
min = -50
max = 100
"""


def test_a_scaled_gates_register_is_the_instruments_count_both_ways(plant):
    sim, start = plant
    gateway = start(gates=SCALED_GATE, gateway_extra=MODBUS)
    gateway.modbus_port = int(wait_for("the Modbus server",
                                       lambda: gateway.find_event(r"serving modbus [\d.]+:(\d+)"), 15).group(1))
    valve = wait_for("valve read", lambda: all_good(gateway), 20 * SLOW)["valve"]
    c = client(gateway)
    try:
        assert c.read_holding_registers(0, 1, slave=1).registers == [valve["raw"]] == [240]
        assert not c.write_register(0, 0xFFF1, slave=1).isError()  # -15 counts: -1.5 %
        assert int(str(sim.values("01")["SW"]), 0) == 0xFFF1
        wait_for("valve read back", lambda: gateway.gates()["valve"]["value"] == -1.5, 10)
        assert c.read_holding_registers(0, 1, slave=1).registers == [0xFFF1]
        assert exception_of(c.write_register(0, 1001, slave=1)) == 0x03, "100.1 %: above the maximum"
        assert int(str(sim.values("01")["SW"]), 0) == 0xFFF1, "nothing refused reached the instrument"
    finally:
        c.close()
    assert gateway.stop() == 0


# The plant with a 32-bit counter at station 01.
COUNTER_PLANT = copy.deepcopy(PLANT)
COUNTER_PLANT["instruments"][0]["parameters"].append({"mnemonic": "CT", "form": "hex8", "value": "0x00012345"})

LITTLE_GATES = """
[[line.gate]]
name = "sp"
address = "01 SLF"
writable = true

[[line.gate]]
name = "count"
address = "01 CTY"
writable = true

# A float gate scaled: its registers carry the engineering value, not the instrument's.
[[line.gate]]
name = "pv2"
address = "02 PVF"
scale = 2
"""


@pytest.mark.zylsim(COUNTER_PLANT)
def test_little_word_order_and_a_scaled_float_both_ways(plant):
    sim, start = plant
    gateway = start(gates=LITTLE_GATES, gateway_extra=MODBUS + 'word_order = "little"\n')
    gateway.modbus_port = int(wait_for("the Modbus server",
                                       lambda: gateway.find_event(r"serving modbus [\d.]+:(\d+)"), 15).group(1))
    gates = wait_for("every gate read", lambda: all_good(gateway), 20 * SLOW)
    assert (gates["pv2"]["value"], gates["pv2"]["raw"]) == (15.0, 7.5)

    def little(words):
        return [words[1], words[0]]

    c = client(gateway)
    try:
        for function in (c.read_holding_registers, c.read_input_registers):
            assert function(4, 2, slave=1).registers == little(float_words(15.0)), "the engineering value"
        assert c.read_holding_registers(2, 2, slave=1).registers == [0x2345, 0x0001]
        # Low word first, as the client sends them: the instrument gets each value whole.
        assert not c.write_registers(0, little(float_words(321.5)), slave=1).isError()
        assert not c.write_registers(2, [0x5678, 0x1234], slave=1).isError()
        assert sim.values("01")["SL"] == 321.5
        assert int(str(sim.values("01")["CT"]), 0) == 0x12345678
    finally:
        c.close()
    assert gateway.stop() == 0


def test_mbpoll_reads_a_float_and_writes_a_set_point(plant):
    sim, start = plant
    gateway = start_gateway(start)
    # mbpoll counts references from 1: register 3 is address 2.
    base = ["mbpoll", "-m", "tcp", "-p", str(gateway.modbus_port), "-a", "1", "-t", "4:float", "-B", "-0", "-1"]
    read = subprocess.run(base + ["-r", "19", "-c", "1", "127.0.0.1"], capture_output=True, text=True, timeout=30)
    assert read.returncode == 0, read.stdout + read.stderr
    assert read.stdout.split("[19]:")[1].split()[0] == "7.5", read.stdout
    write = subprocess.run(base + ["-r", "2", "127.0.0.1", "42.5"], capture_output=True, text=True, timeout=30)
    assert write.returncode == 0, write.stdout + write.stderr
    assert sim.values("01")["SL"] == 42.5
    wait_for("the API to show it", lambda: gateway.gates()["sp"]["value"] == 42.5, 10)


def test_hostile_frames_close_their_own_connection_only(plant):
    sim, start = plant
    gateway = start_gateway(start, "max_connections_per_client = 4\n")
    c = client(gateway)
    try:
        def closed(sock):
            sock.settimeout(10 * SLOW)
            try:
                return sock.recv(100) == b""
            except ConnectionResetError:
                return True

        garbage = socket.create_connection(("127.0.0.1", gateway.modbus_port))
        garbage.sendall(b"GET / HTTP/1.1\r\n\r\n")
        slow = socket.create_connection(("127.0.0.1", gateway.modbus_port))
        slow.sendall(bytes([0, 1, 0, 0, 0, 6, 1, 3]))  # the rest never comes
        assert closed(garbage)
        assert not c.read_holding_registers(2, 2, slave=1).isError(), "others served meanwhile"
        assert closed(slow)
        # A client gone while its write waits for the line: the write is carried, nobody else notices.
        leaving = socket.create_connection(("127.0.0.1", gateway.modbus_port))
        leaving.sendall(struct.pack(">HHHBBHHB2H", 1, 0, 11, 1, 16, 2, 2, 4, *float_words(222.5)))
        leaving.close()
        wait_for("the write of a client gone", lambda: sim.values("01")["SL"] == 222.5, 10)
        extra = [socket.create_connection(("127.0.0.1", gateway.modbus_port)) for _ in range(4)]
        assert closed(extra[-1]), "beyond max_connections_per_client"
        for sock in [garbage, slow] + extra:
            sock.close()
        assert not c.read_holding_registers(2, 2, slave=1).isError()
        assert gateway.metric("zylgate_modbus_connections_closed_total", reason="malformed") == 2
        assert gateway.metric("zylgate_modbus_connections_closed_total", reason="refused") >= 1
    finally:
        c.close()
    assert gateway.stop() == 0


def test_one_address_hoarding_connections_shuts_out_no_other_client(plant):
    sim, start = plant
    gateway = start_gateway(start, "max_connections = 6\nmax_connections_per_client = 4\n")

    def connect(source):
        # Every 127.x address is this machine's: a client of its own address.
        return socket.create_connection(("127.0.0.1", gateway.modbus_port), timeout=10 * SLOW,
                                        source_address=(source, 0))

    def reads(sock):
        """A read of sp on the connection; False once the server closed it."""
        try:
            sock.sendall(struct.pack(">HHHBBHH", 7, 0, 6, 1, 3, 2, 2))
            return len(sock.recv(100)) == 13
        except (ConnectionResetError, BrokenPipeError):
            return False

    # Two hoarders fill the server: the first beyond its own cap is closed at once.
    first = [connect("127.0.0.2") for _ in range(5)]
    assert not reads(first[4]), "beyond max_connections_per_client"
    first = first[:4]
    second = [connect("127.0.0.3") for _ in range(2)]
    assert all(reads(sock) for sock in first + second)
    # The occasional read, inside the idle time-out: the first hoarder's last two are now its longest idle.
    assert reads(first[0]) and reads(first[1])
    normal = []
    try:
        # Each new client is served, in the place of an idle connection of the address holding the most.
        for _ in range(2):
            normal.append(client(gateway))
            response = normal[-1].read_holding_registers(2, 2, slave=1)
            assert not response.isError() and floats(response.registers) == [150.0], response
        assert [reads(sock) for sock in first + second] == [True, True, False, False, True, True]
        assert gateway.metric("zylgate_modbus_connections_closed_total", reason="evicted") == 2
        assert gateway.metric("zylgate_modbus_connections_closed_total", reason="refused") == 1
        assert gateway.metric("zylgate_modbus_connections") == 6
        # Told at once, and then at most once a minute: the evictions since wait for the next report.
        gateway.wait_event(r"modbus: connection caps \(6 in all, 4 per client address\) since the last report: "
                           r"1 refused, 0 idle closed to make room")
    finally:
        for c in normal:
            c.close()
        for sock in first + second:
            sock.close()
    assert gateway.stop() == 0


def test_check_refuses_a_line_unit_that_the_gateways_unit_id_would_override(tmp_path):
    """[modbus] unit_id makes every line that unit: a line's other modbus_unit_id
    would be silently ignored, and is an error naming both; the same unit stands."""
    path = str(tmp_path / "zylgate.toml")
    for line_unit, refused in ((4, True), (3, False)):
        text = config_text(str(tmp_path / "h.db"), "/tmp/zgnone", PLANT_GATES, MODBUS + "unit_id = 3\n",
                           "modbus_unit_id = %d\n" % line_unit)
        with open(path, "w") as f:
            f.write(text)
        lines = text.split("\n")
        gateway_at = "%s:%d:11" % (path, lines.index("unit_id = 3") + 1)
        line_at = "%s:%d:18" % (path, lines.index("modbus_unit_id = %d" % line_unit) + 1)
        done = subprocess.run([ZYLGATE, "--check", "--config", path], capture_output=True, text=True, timeout=60)
        if not refused:
            assert done.returncode == 0, done.stderr
            continue
        assert done.returncode == 2, done.stderr
        assert "zylgate: %s: line: 'l1' has modbus_unit_id 4, but [modbus] unit_id = 3 at %s makes every line " \
               "unit 3; remove one of the two\n" % (line_at, gateway_at) == done.stderr


# A text, a set point and a status word, one after the other on unit 1: label
# at 0-3, sp at 4-5, sw at 6. zylsim's SL takes -100 to 1000 only: 2000 is
# refused by the instrument, not by the gateway, which has no limits for sp.
SPANNING = """
[[line.gate]]
name = "label"
address = "01 IDS"
interval_ms = 300
writable = true
modbus_registers = 4

[[line.gate]]
name = "sp"
address = "01 SLF"
interval_ms = 200
writable = true

[[line.gate]]
name = "sw"
address = "01 SWX"
interval_ms = 200
writable = true
"""


def modbus_port(gateway):
    return int(wait_for("the Modbus server", lambda: gateway.find_event(r"serving modbus [\d.]+:(\d+)"), 15).group(1))


@pytest.mark.zylsim(trace=True)
def test_a_write_spanning_gates_answers_an_exception_only_when_nothing_changed_unless_the_log_says_what_did(plant):
    sim, start = plant
    gateway = start(gates=SPANNING, gateway_extra=MODBUS)
    gateway.modbus_port = modbus_port(gateway)
    wait_for("every gate read", lambda: all_good(gateway), 20 * SLOW)

    def traced(text):
        with open(sim.trace_file, errors="replace") as trace:
            return text in trace.read()

    c = client(gateway)
    try:
        # sp refused by the instrument: sw, after it, is never sent.
        assert exception_of(c.write_registers(4, float_words(2000.0) + [0x1234], slave=1)) == 0x04
        assert traced("SL2000")
        assert sim.values("01")["SL"] == 150.0
        assert int(str(sim.values("01")["SW"]), 0) == 0x00F0
        # label written, then sp refused: 0x04, and the log says which was written.
        assert exception_of(c.write_registers(0, text_words("Kiln", 4) + float_words(2000.0), slave=1)) == 0x04
        assert sim.values("01")["ID"] == "Kiln"
        gateway.wait_event(r"modbus: a write to unit 1 \(function 16, registers 0 to 5\) was carried in part and "
                           r"answered 0x04: written label; not written sp \(the instrument declined the write")
        # Both taken: both written.
        assert not c.write_registers(4, float_words(321.5) + [0x1234], slave=1).isError()
        assert sim.values("01")["SL"] == 321.5
        assert int(str(sim.values("01")["SW"]), 0) == 0x1234
        assert traced("SL321.5")
    finally:
        c.close()
    # The refused request's sw was never on the wire: only the one written.
    with open(sim.trace_file, errors="replace") as trace:
        assert len([line for line in trace if " rx write " in line and "SW>1234" in line]) == 1
    assert gateway.stop() == 0


@pytest.mark.zylsim(trace=True)
def test_a_write_a_silent_stations_probe_holds_up_answers_busy_and_is_never_sent(plant):
    sim, start = plant
    # Each probe of station 09 (not in the plant) holds the line for 4 tries of
    # 500 ms and 3 pauses of 200 ms, 2.6 s; a Modbus write waits 1 s for its line.
    dead = '\n[[line.gate]]\nname = "dead"\naddress = "09 PVF"\ninterval_ms = 100\n'
    gateway = start(gates=GATES + dead, gateway_extra=MODBUS, timeout_ms=500)
    gateway.modbus_port = modbus_port(gateway)
    wait_for("station 09 backed off", lambda: gateway.metric("zylgate_station_backoff_seconds", station="09") > 0,
             60)
    answers = {}
    c = client(gateway)
    try:
        # sp, written in a loop until probes have held some writes up.
        value = 100.5
        deadline = time.monotonic() + 60 * SLOW
        while time.monotonic() < deadline and (list(answers.values()).count(0x06) < 2 or len(answers) < 10):
            answers[value] = exception_of(c.write_registers(2, float_words(value), slave=1))
            value += 1
        assert set(answers.values()) <= {0, 0x06}, answers
        assert list(answers.values()).count(0x06) >= 2, answers
        # Once a later write is carried, the line is past where the busy ones stood.
        assert not c.write_registers(2, float_words(99.5), slave=1).isError()
    finally:
        c.close()
    wait_for("the last write traced", lambda: "SL99.5" in open(sim.trace_file, errors="replace").read(), 10)
    with open(sim.trace_file, errors="replace") as trace:
        sent = trace.read()
    for value, code in answers.items():
        assert (("SL%.1f" % value) in sent) == (code == 0), (value, code)
