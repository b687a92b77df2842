"""zylgate's Modbus TCP server against clients nobody here wrote: pymodbus
(Debian's python3-pymodbus) and mbpoll, on the service test's plant of
zylsim lines; every value compared with what the HTTP API says.

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import json
import socket
import struct
import subprocess

import peers

peers.require("pymodbus", "mbpoll")  # before pymodbus is imported

from pymodbus.client import ModbusTcpClient  # noqa: E402

from gateway_rig import GATES as PLANT_GATES  # noqa: E402
from gateway_rig import SLOW, ZYLGATE, all_good, wait_for  # noqa: E402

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


def test_pymodbus_reads_every_type_as_the_api_shows_it(plant):
    sim, start = plant
    gateway = start_gateway(start)
    where = address_map(gateway)
    # The automatic map: one gate after the other, read-only ones again as input registers.
    assert [where[g, "holding_registers"] for g in ("pv", "sp", "status", "label", "alarms", "pv2")] == \
        [(0, 2), (2, 2), (4, 1), (5, 8), (13, 6), (19, 2)]
    assert [where[g, "input_registers"] for g in ("pv", "status", "pv2")] == [(0, 2), (2, 1), (3, 2)]
    assert where["bit4", "coils"] == (0, 1)
    c = client(gateway)
    try:
        holding = c.read_holding_registers(2, 19, slave=1).registers
        gates = gateway.gates()
        assert floats(holding[0:2]) == [gates["sp"]["value"]] == [150.0]
        assert holding[2] == gates["status"]["value"] == 240
        assert bytes(b for w in holding[3:11] for b in (w >> 8, w & 0xFF)).rstrip(b"\0").decode("latin-1") \
            == gates["label"]["value"] == "Furnace 1"
        assert struct.unpack(">3I", struct.pack(">6H", *holding[11:17])) == tuple(gates["alarms"]["value"]) \
            == (100, 200, 300)
        assert floats(holding[17:19]) == [gates["pv2"]["value"]] == [7.5]
        # pv moves with every read: its registers are a value the API showed around then.
        pv = floats(c.read_input_registers(0, 2, slave=1).registers)[0]
        assert abs(pv - gateway.gates()["pv"]["value"]) < 200
        assert c.read_input_registers(2, 3, slave=1).registers == [240] + float_words(7.5)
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
    gateway = start_gateway(start, "max_connections = 4\n")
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
        assert closed(extra[-1]), "beyond max_connections"
        for sock in [garbage, slow] + extra:
            sock.close()
        assert not c.read_holding_registers(2, 2, slave=1).isError()
        assert gateway.metric("zylgate_modbus_connections_closed_total", reason="malformed") == 2
        assert gateway.metric("zylgate_modbus_connections_closed_total", reason="refused") >= 1
    finally:
        c.close()
    assert gateway.stop() == 0
