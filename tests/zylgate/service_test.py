"""zylgate as it runs in a plant: the real service against zylsim lines on
pseudo-terminals, its HTTP API on a free loopback port, its SQLite file read
back with Python's sqlite3. The rig of conftest.py starts them.

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import json
import os
import re
import signal
import sqlite3
import subprocess
import threading
import time
import urllib.parse

import pytest

from gateway_rig import DEAD, GATES, SLOW, ZYLGATE, all_good, config_text, wait_for


def test_values_appear_in_the_api_and_in_sqlite(plant, rig):
    sim, start = plant
    gateway = start()
    gates = wait_for("every gate read", lambda: all_good(gateway), 20)
    expected = {"sp": 150.0, "status": 240, "bit4": 1, "label": "Furnace 1", "alarms": [100, 200, 300], "pv2": 7.5}
    for name, value in expected.items():
        assert gates[name]["value"] == value, gates[name]
        assert gates[name]["quality"] == "good"
        assert gates[name]["last_good"].endswith("Z")
    assert gates["status"]["type"] == "int16" and gates["bit4"]["type"] == "digital"
    assert isinstance(gates["pv"]["value"], float)
    one = gateway.get_json("/api/v1/gates/label")
    assert one["address"] == "01 IDS" and one["value"] == "Furnace 1"
    assert gateway.get_json("/healthz")["status"] == "ok"
    wait_for("reads of pv", lambda: gateway.metric("zylgate_transactions_total", gate="pv", result="0") >= 6, 20)
    assert gateway.stop() == 0

    db = sqlite3.connect(gateway.database)
    for name, value in expected.items():
        rows = db.execute("SELECT value, result, quality FROM samples WHERE gate = ?", (name,)).fetchall()
        assert rows, name
        stored = json.loads(rows[-1][0]) if name == "alarms" else rows[-1][0]
        assert (stored, rows[-1][1], rows[-1][2]) == (value, 0, "good"), name
    # Deadband 0 on a noisy value: nearly every read of it is a sample.
    assert db.execute("SELECT COUNT(*) FROM samples WHERE gate = 'pv'").fetchone()[0] >= 5

    history = rig.gateway(open(gateway.config_path).read())
    rows = history.get_json("/api/v1/gates/alarms/history?limit=2")["samples"]
    assert rows and rows[-1]["value"] == [100, 200, 300]
    all_pv = history.get_json("/api/v1/gates/pv/history?limit=100000")["samples"]
    newest = history.get_json("/api/v1/gates/pv/history?limit=3")["samples"]
    assert [r["t_ms"] for r in newest] == [r["t_ms"] for r in all_pv[-3:]]  # the newest, newest last
    middle = all_pv[len(all_pv) // 2]["t_ms"]
    since = history.get_json("/api/v1/gates/pv/history?from=%d" % middle)["samples"]
    assert since and all(r["t_ms"] >= middle for r in since)
    iso = urllib.parse.quote(all_pv[0]["time"])
    until = history.get_json("/api/v1/gates/pv/history?to=" + iso)["samples"]
    assert [r["t_ms"] for r in until] == [all_pv[0]["t_ms"]]
    history.stop()


def test_writes_reach_zylsim_and_show_in_the_api(plant):
    sim, start = plant
    gateway = start(gateway_extra='token = "s3cret"')
    wait_for("every gate read", lambda: all_good(gateway), 20)

    cases = [("sp", 120.5, "SL", 120.5), ("label", "Furnace 9", "ID", "Furnace 9"),
             ("alarms", [150, 250, 350], "AL", [150, 250, 350]), ("bit4", 0, "SW", 0xE0)]
    for gate, value, mnemonic, held in cases:
        status, answer = gateway.write(gate, value, token="s3cret")
        assert (status, answer["result"], answer["quality"]) == (200, 0, "good"), answer
        assert sim.values("01")[mnemonic] == held, gate
    shown = {"sp": 120.5, "label": "Furnace 9", "alarms": [150, 250, 350], "bit4": 0, "status": 0xE0}
    wait_for("the written values in the API",
             lambda: all(gateway.gates()[g]["value"] == v for g, v in shown.items()), 10)

    # The instrument refuses a value outside its range: the driver's result and messages.
    status, answer = gateway.write("sp", 5000, token="s3cret")
    assert status == 502 and answer["result"] != 0 and answer["messages"], answer
    assert sim.values("01")["SL"] == 120.5


def test_bad_requests_are_refused_and_change_nothing(plant):
    sim, start = plant
    gateway = start(gateway_extra='token = "s3cret"')
    wait_for("every gate read", lambda: all_good(gateway), 20)
    before = sim.values("01")
    del before["PV"]  # it drifts
    auth = {"Authorization": "Bearer s3cret"}
    write = "/api/v1/gates/sp/write"
    cases = [
        ("GET", "/nope", None, {}, 404),
        ("GET", "/api/v1/gates/nope", None, {}, 404),
        ("GET", "/api/v1/gates/nope/history", None, {}, 404),
        ("POST", "/api/v1/gates/nope/write", '{"value": 1}', auth, 404),
        ("DELETE", "/api/v1/gates", None, {}, 405),
        ("POST", "/metrics", "", {}, 405),
        ("GET", write, None, {}, 405),
        ("POST", write, '{"value": 100}', {}, 401),
        ("POST", write, '{"value": 100}', {"Authorization": "Bearer wrong"}, 401),
        ("POST", "/api/v1/gates/pv/write", '{"value": 1}', auth, 403),
        ("POST", write, '{"value": ', auth, 400),
        ("POST", write, '[100]', auth, 400),
        ("POST", write, '{"val": 100}', auth, 400),
        ("POST", write, '{"value": 100, "also": 1}', auth, 400),
        ("POST", write, '{"value": 100, "value": 200}', auth, 400),
        ("POST", "/api/v1/gates/alarms/write", '{"value": [1, 2, 3], "value": [4, 5, 6]}', auth, 400),
        ("POST", write, '{"value": "100"}', auth, 400),
        ("POST", write, '{"value": 1e40}', auth, 400),
        ("POST", "/api/v1/gates/alarms/write", '{"value": [1, 2]}', auth, 400),
        ("POST", "/api/v1/gates/label/write", '{"value": "tab\\there"}', auth, 400),
        ("POST", "/api/v1/gates/bit4/write", '{"value": 2}', auth, 400),
        ("POST", write, '{"value": ' + " " * (1 << 20) + '100}', auth, 413),
        ("GET", "/api/v1/gates/pv/history?limit=0", None, {}, 400),
        ("GET", "/api/v1/gates/pv/history?limit=abc", None, {}, 400),
        ("GET", "/api/v1/gates/pv/history?from=yesterday", None, {}, 400),
    ]
    for method, path, body, headers, expected in cases:
        status, data, response = gateway.request(method, path, body, headers)
        assert status == expected, (method, path, (body or "")[:40], status, data[:200])
        if status != 413:
            assert "error" in json.loads(data), data
        if status == 405:
            assert response.getheader("Allow")
        if status == 401:
            assert response.getheader("WWW-Authenticate") == "Bearer"
    after = sim.values("01")
    del after["PV"]
    assert after == before
    assert gateway.metric("zylgate_transactions_total", op="write") == 0
    # Every request the write handler took is counted, none of them written.
    taken = [c for c in cases if c[0] == "POST" and c[1].endswith("/write") and c[4] != 413]
    assert gateway.metric("zylgate_http_write_requests_total") == len(taken)
    assert gateway.get_json("/healthz")["status"] == "ok"


def test_writes_turned_off_are_refused_and_static_files_are_served(plant, tmp_path):
    sim, start = plant
    web = tmp_path / "web"
    web.mkdir()
    (web / "index.html").write_text("<h1>plant</h1>")
    gateway = start(gateway_extra='writes = false\nweb_root = "%s"' % web)
    wait_for("every gate read", lambda: all_good(gateway), 20)
    status, answer = gateway.write("sp", 100)
    assert status == 403 and "turned off" in answer["error"]
    assert sim.values("01")["SL"] == 150.0
    status, page, response = gateway.request("GET", "/")
    assert status == 200 and page == b"<h1>plant</h1>" and response.getheader("Content-Type").startswith("text/html")
    assert gateway.request("GET", "/missing.js")[0] == 404


def test_a_silent_station_backs_off_and_the_others_keep_their_rates(plant):
    sim, start = plant
    # Station 09 is not in the plant: every poll of it costs 4 tries of 100 ms
    # and 3 pauses of 200 ms.
    gates = GATES + '\n[[line.gate]]\nname = "dead"\naddress = "09 PVF"\ninterval_ms = 100\n'
    gateway = start(gates=gates)
    wait_for("station 09 backed off", lambda: gateway.metric("zylgate_station_backoff_seconds", station="09") > 0,
             20)
    gateway.wait_event(r"line l1: station '09' does not answer")
    assert gateway.gates()["dead"]["quality"] == "no_answer"
    assert gateway.gates()["dead"]["message"]

    def reads(gate):
        return gateway.metric("zylgate_transactions_total", gate=gate, op="read")

    start_pv, start_pv2, start_dead = reads("pv"), reads("pv2"), reads("dead")
    began = time.monotonic()
    time.sleep(6)
    span = time.monotonic() - began
    # pv every 100 ms, pv2 every 200 ms: at least 60 % of their rates, though
    # probes of the dead station take a second each.
    assert reads("pv") - start_pv >= 0.6 * span / 0.1
    assert reads("pv2") - start_pv2 >= 0.6 * span / 0.2
    # Probes after 2, 4, 8 s: at most 3 in 6 s, where full rate would try 6.
    assert reads("dead") - start_dead <= 3
    assert all(g["result"] == 0 for n, g in gateway.gates().items() if n != "dead")


def flood(gateway, gate, value, clients, seconds):
    """`clients` threads writing to the gate in a loop for `seconds`; the
    statuses and errors they got."""
    answers = []
    end = time.monotonic() + seconds

    def client():
        while time.monotonic() < end:
            status, answer = gateway.write(gate, value)
            answers.append((status, answer.get("error", "")))

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers


def test_a_write_flood_leaves_the_live_stations_most_of_the_line(plant):
    sim, start = plant
    gateway = start(gates=GATES + DEAD)
    wait_for("station 09 backed off", lambda: gateway.metric("zylgate_station_backoff_seconds", station="09") > 0,
             20)

    def pv_reads_during(seconds, *flooding):
        before = gateway.metric("zylgate_transactions_total", gate="pv", op="read")
        if flooding:
            answers = flood(gateway, *flooding, seconds)
        else:
            time.sleep(seconds)
            answers = []
        return gateway.metric("zylgate_transactions_total", gate="pv", op="read") - before, answers

    quiet, _ = pv_reads_during(3)
    # Sixteen clients writing to the silent station: each refused at once, nothing sent.
    silent, answers = pv_reads_during(3, "dead", 1.0, 16)
    assert silent >= 0.5 * quiet, (silent, quiet)
    assert answers and all(status == 503 and "'09' on line 'l1' is not answering" in error
                           for status, error in answers), answers[:3]
    assert gateway.metric("zylgate_transactions_total", gate="dead", op="write") == 0
    # Four clients writing to a live station: the line shares itself with the due reads.
    live, answers = pv_reads_during(3, "sp", 99.5, 4)
    assert live >= 0.5 * quiet, (live, quiet)
    assert answers and all(status == 200 for status, _ in answers), answers[:3]
    assert gateway.gates()["pv"]["result"] == 0


def test_writes_tried_to_a_silent_station_leave_the_live_stations_half_the_line(plant):
    sim, start = plant
    # Each write to station 09 (not in the plant) is tried: 4 tries of 100 ms
    # and 3 pauses of 200 ms, 1 s of the line.
    gateway = start(gates=GATES + DEAD, line_extra='silent_station_writes = "try"')
    wait_for("station 09 backed off", lambda: gateway.metric("zylgate_station_backoff_seconds", station="09") > 0,
             20)

    def live_reads():
        return (gateway.metric("zylgate_transactions_total", op="read")
                - gateway.metric("zylgate_transactions_total", gate="dead", op="read"))

    def read_rate_during(seconds, work):
        before, began = live_reads(), time.monotonic()
        result = work(seconds)
        return (live_reads() - before) / (time.monotonic() - began), result

    def flooding(seconds):
        """Sixteen clients writing to the silent station, one to a live gate."""
        live = []
        writer = threading.Thread(target=lambda: live.extend(flood(gateway, "sp", 99.5, 1, seconds)))
        writer.start()
        silent = flood(gateway, "dead", 1.0, 16, seconds)
        writer.join()
        return silent, live

    tries_before = gateway.metric("zylgate_transactions_total", gate="dead", op="write")
    flooded, (silent, live) = read_rate_during(8, flooding)
    tries = gateway.metric("zylgate_transactions_total", gate="dead", op="write") - tries_before
    # After the flood, whose tries pushed the station's probes out of the window.
    quiet, _ = read_rate_during(4, time.sleep)
    assert flooded >= 0.5 * quiet, (flooded, quiet)
    # One try at a time, each a second of the line and then a second of reads.
    assert 1 <= tries <= 8 / 2 + 2, tries
    assert all(status in (502, 503) for status, _ in silent), silent[:3]
    refused = [error for status, error in silent if status == 503]
    assert refused and all("'09' on line 'l1' is not answering and a write to it is being tried; "
                           "the write was not sent" in error for error in refused), refused[:3]
    # The live gate's writes still find room in the line's queue.
    assert live and all(status == 200 for status, _ in live), live[:3]


@pytest.mark.zylsim(trace=True)
def test_a_write_answered_504_never_reaches_the_instrument(plant):
    sim, start = plant
    trace = sim.trace_file
    # Polls of the dead station hold the line for seconds; a write waits 0.3 s.
    gateway = start(gates=GATES + DEAD, timeout_ms=1000, env={"ZYLGATE_WRITE_WAIT_MS": "300"})
    late = None
    for attempt in range(100):
        value = 300.0 + attempt
        status, answer = gateway.write("sp", value)
        if status == 504:
            assert "within 0.3 s; it will not be sent" in answer["error"], answer
            late = value
            break
    assert late is not None, "no write came while the line was busy"

    def carried(value):
        return gateway.write("sp", value)[0] == 200

    # Once the line takes a later write, it is past where the late one stood in its queue.
    wait_for("a later write carried", lambda: carried(777.5), 60)
    wait_for("the later write traced", lambda: "SL777.5" in open(trace, errors="replace").read(), 10)
    assert sim.values("01")["SL"] == 777.5
    assert ("SL%.1f" % late) not in open(trace, errors="replace").read()


def test_sigterm_leaves_a_line_stuck_in_the_driver_behind(plant):
    sim, start = plant
    # Each poll of the dead station holds the line for 4 tries of 20 s.
    gateway = start(gates=GATES + DEAD, timeout_ms=20000)
    wait_for("every live gate read",
             lambda: all(g["result"] == 0 for n, g in gateway.gates().items() if n != "dead"), 20)
    time.sleep(0.5)  # the line is now inside the dead station's poll
    assert gateway.metric("zylgate_transactions_total", gate="dead") == 0
    began = time.monotonic()
    assert gateway.stop(signal.SIGTERM, seconds=30) == 0
    assert time.monotonic() - began < 10 * SLOW
    assert gateway.find_event(r"line l1: left behind at the stop, still inside the driver \(time-out 20000 ms\)")
    stopped = gateway.find_event(r"stopped; (\d+) samples recorded, (\d+) stored")
    assert stopped, gateway.events
    recorded, stored = int(stopped.group(1)), int(stopped.group(2))
    assert recorded == stored >= 6
    db = sqlite3.connect(gateway.database)
    assert db.execute("SELECT COUNT(*) FROM samples").fetchone()[0] == stored


def test_a_restarted_simulator_comes_back_without_restarting_zylgate(plant):
    sim, start = plant
    gateway = start()
    wait_for("every gate read", lambda: all_good(gateway), 20)

    sim.kill()
    wait_for("the line down", lambda: not gateway.get_json("/api/v1/gates")["lines"][0]["up"], 30)
    gateway.wait_event(r"line l1: port /tmp/zg\w+ lost")
    status, answer = gateway.write("sp", 100)
    assert status == 503 and "down" in answer["error"]
    assert gateway.metric("zylgate_line_up", line="l1") == 0
    assert gateway.get_json("/healthz")["status"] == "ok"  # the thread lives on
    status, data, _ = gateway.request("GET", "/readyz")
    assert status == 503 and json.loads(data)["lines"] == ["l1"]

    sim.start()
    lost_at = time.time()
    wait_for("the line up again", lambda: gateway.get_json("/api/v1/gates")["lines"][0]["up"], 30)
    gateway.wait_event(r"line l1: port /tmp/zg\w+ open again")

    def fresh():
        gates = all_good(gateway)
        return gates and all(g["last_good"] > time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(lost_at))
                             for g in gates.values())

    wait_for("fresh values from the new simulator", fresh, 30)
    assert gateway.get_json("/readyz")["status"] == "ready"
    status, answer = gateway.write("sp", 100)
    assert status == 200 and sim.values("01")["SL"] == 100


def test_sigterm_stores_every_sample_recorded(plant):
    sim, start = plant
    gateway = start()
    wait_for("samples", lambda: gateway.metric("zylgate_samples_recorded_total") >= 20, 20)
    recorded_before = gateway.metric("zylgate_samples_recorded_total")
    stopped_at = time.time()
    assert gateway.stop(signal.SIGTERM) == 0
    stopped = gateway.find_event(r"stopped; (\d+) samples recorded, (\d+) stored")
    assert stopped, gateway.events
    recorded, stored = int(stopped.group(1)), int(stopped.group(2))
    assert recorded == stored >= recorded_before
    db = sqlite3.connect(gateway.database)
    assert db.execute("SELECT COUNT(*) FROM samples").fetchone()[0] == stored
    # The last reads before the signal, which no one-second batch had taken yet.
    newest = db.execute("SELECT MAX(t_ms) FROM samples WHERE gate = 'pv'").fetchone()[0]
    assert newest / 1000 > stopped_at - 0.5


def test_kill_9_leaves_a_database_with_every_committed_batch(plant, rig):
    sim, start = plant
    gateway = start()
    wait_for("three batches", lambda: gateway.metric("zylgate_store_batches_total") >= 3, 20)
    committed = gateway.metric("zylgate_samples_stored_total")
    gateway.stop(signal.SIGKILL)
    db = sqlite3.connect(gateway.database)
    assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert db.execute("SELECT COUNT(*) FROM samples").fetchone()[0] >= committed
    db.close()
    # And the service starts again on it.
    again = rig.gateway(open(gateway.config_path).read())
    assert again.get_json("/api/v1/gates/pv/history?limit=1")["samples"]
    assert again.stop() == 0


def test_start_up_refusals_name_what_is_wrong(plant, tmp_path):
    sim, start = plant
    first = start()
    cases = [
        ("/nonexistent/zylgate.toml", {}, "File could not be opened"),
        (None, {"database": "/nonexistent/dir/h.db"}, "cannot open the database /nonexistent/dir/h.db"),
        # A second gateway on the first one's port must not share its connections.
        (None, {"listen": "127.0.0.1:%d" % first.port}, "cannot listen on 127.0.0.1:%d" % first.port),
    ]
    for path, change, message in cases:
        if path is None:
            path = os.path.join(str(tmp_path), "second.toml")
            text = open(first.config_path).read()
            for key, value in change.items():
                text = re.sub(r'(?m)^%s = .*$' % key, '%s = "%s"' % (key, value), text)
            with open(path, "w") as f:
                f.write(text)
        done = subprocess.run([ZYLGATE, "--config", path], capture_output=True, text=True, timeout=30)
        assert done.returncode == 2 and message in done.stderr, (change, done.stderr)
    assert first.get_json("/healthz")["status"] == "ok"


def test_retention_prunes_old_samples_and_keeps_new_ones(plant, tmp_path):
    sim, start = plant
    database = os.path.join(str(tmp_path), "history.db")
    db = sqlite3.connect(database)
    db.execute("CREATE TABLE samples (gate TEXT NOT NULL, t_ms INTEGER NOT NULL, value, result INTEGER NOT NULL,"
               " quality TEXT NOT NULL)")
    now_ms = int(time.time() * 1000)
    db.executemany("INSERT INTO samples VALUES ('pv', ?, 1.0, 0, 'good')",
                   [(now_ms - 3 * 86400000 + i,) for i in range(12000)])
    db.executemany("INSERT INTO samples VALUES ('pv', ?, 2.0, 0, 'good')", [(now_ms - 3600000 + i,) for i in range(10)])
    db.commit()
    db.close()
    gateway = start(gateway_extra="retention_days = 2")
    wait_for("the old samples pruned", lambda: gateway.metric("zylgate_samples_pruned_total") == 12000, 20)
    db = sqlite3.connect(database)
    assert db.execute("SELECT COUNT(*) FROM samples WHERE t_ms < ?", (now_ms - 2 * 86400000,)).fetchone()[0] == 0
    assert db.execute("SELECT COUNT(*) FROM samples WHERE value = 2.0").fetchone()[0] == 10


def test_a_full_database_names_its_cause_and_counts_the_samples_waiting(plant, monkeypatch):
    # SQLite's page limit stands in for a full disk (see Store::LimitPagesForTests).
    sim, start = plant
    first = start()
    assert first.stop() == 0
    # Filled up to the row that would take a new page, which the limit then refuses.
    db = sqlite3.connect(first.database)
    pages = db.execute("PRAGMA page_count").fetchone()[0]
    t_ms = int(time.time() * 1000) - 60000
    while True:
        db.execute("INSERT INTO samples (gate, t_ms, value, result, quality) VALUES ('pv', ?, 20.5, 0, 'good')",
                   (t_ms,))
        t_ms += 1
        if db.execute("PRAGMA page_count").fetchone()[0] > pages:
            db.rollback()
            break
        db.commit()
    db.close()
    monkeypatch.setenv("ZYLGATE_TEST_MAX_PAGES", str(pages))
    gateway = start()
    wait_for("the database full", lambda: gateway.find_event(r"store: cannot write to "), 30)
    assert gateway.find_event(r"store: cannot write to \S+: database or disk is full \(SQLITE_FULL\); "
                              r"samples wait in memory"), gateway.events
    assert not gateway.find_event("no transaction is active")
    stored = gateway.metric("zylgate_samples_stored_total")
    # Every sample since is held: far more than the one second's worth in the queue.
    wait_for("the samples waiting counted", lambda: gateway.metric("zylgate_store_queue_depth") >= 60, 30)
    metrics = gateway.metrics()
    assert metrics["zylgate_samples_stored_total"] == stored
    assert metrics["zylgate_store_queue_depth"] >= (metrics["zylgate_samples_recorded_total"] - stored) * 0.9
    assert all(g["result"] == 0 for g in gateway.gates().values())  # the lines go on
    assert gateway.stop() == 0
    assert gateway.find_event(r"store: \d+ samples could not be written at stop")


def test_once_prints_every_gate_as_json(plant, tmp_path):
    sim, _ = plant
    path = os.path.join(str(tmp_path), "once.toml")
    database = os.path.join(str(tmp_path), "once.db")
    with open(path, "w") as f:
        f.write(config_text(database, sim.link))
    done = subprocess.run([ZYLGATE, "--once", "--config", path], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    gates = {g["name"]: g for g in json.loads(done.stdout)["gates"]}
    assert gates["label"]["value"] == "Furnace 1" and gates["alarms"]["value"] == [100, 200, 300]
    assert not os.path.exists(database)

    with open(path, "w") as f:
        f.write(config_text(database, sim.link, GATES + '\n[[line.gate]]\nname = "dead"\naddress = "09 PVF"\n'))
    done = subprocess.run([ZYLGATE, "--once", "--config", path], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    dead = [g for g in json.loads(done.stdout)["gates"] if g["name"] == "dead"][0]
    assert dead["result"] == 2 and dead["value"] is None and dead["messages"]


BAD_CONFIGS = [
    # (what, gates and lines after [gateway], expected message)
    ("two gates of one name", GATES.replace('name = "sp"', 'name = "pv"'), r":\d+:\d+: gate: name 'pv' is already used at"),
    ("an address the driver refuses", GATES.replace('address = "01 IDS"', 'address = "01 IDS"\ntype = "float"'),
     r":\d+:\d+: gate 'label': the driver refuses address '01 IDS'"),
    ("a format letter no gate has", GATES.replace('"01 SWX"', '"01 SWQ"'), r":\d+:\d+: gate 'status': "),
    ("a block on an address of no block", GATES.replace('interval_ms = 300\nwritable = true\n\n[[line.gate]]\nname = "pv2"',
                                                        'interval_ms = 300\nwritable = true\n\n[[line.gate]]\nname = "pv2"\nblock = 2'),
     r":\d+:\d+: gate 'pv2': "),
    ("line settings", GATES + "", r":\d+:\d+: line 'l1': "),
    ("a port name longer than the driver's field", GATES, r":\d+:\d+: line 'l1': "),
    ("a port of two lines", GATES + '\n[[line]]\nname = "l2"\nport = "%(link)s"\n[[line.gate]]\nname = "x"\naddress = "01 PVF"\n',
     r":\d+:\d+: line: port '/tmp/zg\w+' is already used by the line at"),
    ("an unknown key", GATES.replace("interval_ms = 100", "interval = 100"), r":\d+:\d+: gate: unknown key 'interval'"),
    ("not TOML", GATES.replace('name = "pv"', 'name = pv'), r":\d+:\d+: "),
]


@pytest.mark.parametrize("what,gates,message", BAD_CONFIGS, ids=[c[0] for c in BAD_CONFIGS])
def test_bad_configurations_are_refused_with_their_place(tmp_path, what, gates, message):
    link = "/tmp/zgnone"
    line_extra = ""
    port = link
    if what == "line settings":
        line_extra = 'settings = "9600-9X1"'
    if what == "a port name longer than the driver's field":
        port = "/tmp/a-long-port-name"
    path = os.path.join(str(tmp_path), "bad.toml")
    database = os.path.join(str(tmp_path), "bad.db")
    with open(path, "w") as f:
        f.write(config_text(database, port, gates % {"link": port} if "%(link)s" in gates else gates,
                            line_extra=line_extra))
    for mode in (["--check"], [], ["--once"]):
        done = subprocess.run([ZYLGATE] + mode + ["--config", path], capture_output=True, text=True, timeout=30)
        assert done.returncode == 2, (mode, done.stderr)
        assert re.search(re.escape(path) + message, done.stderr), done.stderr
        assert done.stdout == ""
    assert not os.path.exists(database)


def test_check_opens_no_port(tmp_path):
    path = os.path.join(str(tmp_path), "good.toml")
    with open(path, "w") as f:
        f.write(config_text(os.path.join(str(tmp_path), "x.db"), "/tmp/zgnone", GATES))
    done = subprocess.run([ZYLGATE, "--check", "--config", path], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert "ok, 1 lines, 7 gates" in done.stdout
