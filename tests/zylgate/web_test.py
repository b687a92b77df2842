"""zylgate's web page in a real browser: Debian's chromium, headless, driven by
Selenium through chromium-driver, against the real zylgate on two zylsim
lines. Screenshots go to ZYLGATE_WEB_ARTIFACTS.

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import json
import os
import re
import socket
import sqlite3
import tempfile
import time

import peers
import pytest

peers.require("chromium")  # before Selenium is imported

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

from gateway_rig import GATES, PLANT, config_text, wait_for  # noqa: E402

ARTIFACTS = os.environ.get("ZYLGATE_WEB_ARTIFACTS", tempfile.gettempdir())

# The machine's network is closed: nothing of chromium may reach out.
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage"]

SECOND_PLANT = {"instruments": [{"group": "0", "unit": "3", "parameters": [
    {"mnemonic": "PV", "form": "float", "decimals": 1, "value": 7.5, "writable": False}]}]}

LINE1_GATES = ["pv", "sp", "status", "bit4", "label", "alarms", "pv2"]
LINE2_GATES = ["far_pv"]

# Line l1 carries the rig's gates on its PLANT; line l2 one instrument of its own.
CONFIG = """
[gateway]
name = "webtest"
listen = "127.0.0.1:0"
database = "%(database)s"
%(extra)s

[[line]]
name = "l1"
port = "%(link1)s"
timeout_ms = 100
""" + GATES.replace("%", "%%") + """
[[line]]
name = "l2"
port = "%(link2)s"
timeout_ms = 100

[[line.gate]]
name = "far_pv"
address = "03 PVF"
interval_ms = 200
"""


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.TemporaryDirectory(prefix="zylgate-chromium-")
    for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + profile.name, "--window-size=1280,800"]:
        options.add_argument(flag)
    # Every request the page makes, and its console.
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()
    profile.cleanup()


def seed_history(database, now_ms):
    """pv's last hour as a store would have kept it: a sample every 20 s from
    50 to 10 minutes ago with three failed reads at 30 minutes ago, and one
    sample 5 hours ago that only the 8 h range shows."""
    db = sqlite3.connect(database)
    db.execute("CREATE TABLE samples (gate TEXT NOT NULL, t_ms INTEGER NOT NULL, value, result INTEGER NOT NULL,"
               " quality TEXT NOT NULL)")
    rows = []
    for i in range(121):
        t = now_ms - 50 * 60000 + i * 20000
        if 60 <= i < 63:
            rows.append(("pv", t, None, 2, "no_answer"))
        else:
            rows.append(("pv", t, 100.0 + i, 0, "good"))
    rows.append(("pv", now_ms - 5 * 3600000, 42.0, 0, "good"))
    db.executemany("INSERT INTO samples VALUES (?, ?, ?, ?, ?)", rows)
    db.commit()
    db.close()
    return rows


@pytest.fixture
def site(rig):
    """Two simulated lines and a gateway on them (started by the test with its extra settings)."""
    sims = [rig.simulator(PLANT), rig.simulator(SECOND_PLANT)]

    def start(extra=""):
        return rig.gateway(CONFIG % {"database": rig.database, "extra": extra, "link1": sims[0].link,
                                     "link2": sims[1].link})

    return sims, start, rig.database


def cell(driver, gate, column):
    return driver.find_element(By.CSS_SELECTOR, 'tr[data-gate="%s"] .%s' % (gate, column)).text


def row_class(driver, gate):
    return driver.find_element(By.CSS_SELECTOR, 'tr[data-gate="%s"]' % gate).get_attribute("class")


def table_rows(driver):
    """(gate, quality, shown value) of every row of the table, in order."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('tbody tr'), r => "
        "[r.dataset.gate, r.dataset.quality, r.querySelector('.value').textContent]);")


def rows_all_good(driver, names):
    """The table's rows once they are these gates in this order, all good; else None."""
    rows = table_rows(driver)
    return rows if [g for g, _, _ in rows] == names and all(q == "good" for _, q, _ in rows) else None


def requests_made(driver):
    """(document, url) of every request the browser sent since the last call."""
    requests = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            requests.append((message["params"].get("documentURL", ""), message["params"]["request"]["url"]))
    return requests


def chart_points(driver):
    """The trend chart's points as drawn: [x, y or None]."""
    return driver.execute_script(
        "const chart = Chart.getChart(document.getElementById('trend-chart'));"
        "return chart ? chart.data.datasets[0].data.map(p => [p.x, p.y]) : null;")


def screenshot(driver, name):
    path = os.path.join(ARTIFACTS, name)
    os.makedirs(ARTIFACTS, exist_ok=True)
    driver.save_screenshot(path)
    return path


PAGE_CHECKS = [
    ("sp", "-3.5e2", True), ("sp", "1e40", False), ("sp", "", False), ("sp", "0x10", False), ("sp", "12,5", False),
    ("label", "Furnace 2", True), ("label", "x" * 80, True), ("label", "K\u00f6ln", True), ("label", "5 \u20ac", False),
    ("alarms", "1, 0x10, 4294967295", True), ("alarms", "1,-1,2", True), ("alarms", "1,2", False),
    ("alarms", "1,2,4294967296", False), ("alarms", "1,2.5,3", False),
]


def test_the_page_shows_live_values_trends_and_writes(browser, site):
    sims, start, database = site
    now_ms = int(time.time() * 1000)
    seeded = seed_history(database, now_ms)
    gateway = start('token = "s3cret"')
    origin = "http://127.0.0.1:%d" % gateway.port
    browser.set_window_size(1280, 800)
    requests_made(browser)  # what chromium did before the page
    browser.get(origin + "/")

    # Every configured gate, in its line's table, read and formatted by type.
    for line, gates in (("l1", LINE1_GATES), ("l2", LINE2_GATES)):
        section = wait_for("line " + line, lambda: (browser.find_elements(
            By.CSS_SELECTOR, 'section[aria-labelledby="line-%s"]' % line) or [None])[0], 20)
        wait_for("the rows of line " + line,
                 lambda: [r.get_attribute("data-gate") for r in section.find_elements(By.CSS_SELECTOR, "tbody tr")]
                 == gates, 20)
    wait_for("every gate good", lambda: all("q-good" in row_class(browser, g) for g in LINE1_GATES + LINE2_GATES), 30)
    assert not browser.find_element(By.ID, "modbus").is_displayed(), "no Modbus server, no map"
    expected = {"sp": "150", "status": "240 (0x00F0)", "bit4": "1 (on)", "label": "\u201cFurnace 1\u201d",
                "alarms": "[100 (0x00000064), 200 (0x000000C8), 300 (0x0000012C)]", "pv2": "7.5",
                "far_pv": "7.5"}
    for gate, text in expected.items():
        assert cell(browser, gate, "value") == text, gate
        assert cell(browser, gate, "quality").startswith("good")
    assert "ms" in cell(browser, "pv", "latency") and cell(browser, "pv", "age").endswith(" s")
    assert browser.find_element(By.CSS_SELECTOR, 'section[aria-labelledby="line-l1"] .badge').text == "up"
    # Writes only where the gate is writable; a trend only for a single number.
    visible = {g: [b.text for b in browser.find_elements(By.CSS_SELECTOR, 'tr[data-gate="%s"] button' % g)
                   if b.is_displayed()] for g in LINE1_GATES}
    assert visible == {"pv": ["Trend"], "sp": ["Trend", "Write…"], "status": ["Trend"], "bit4": ["Trend", "Write…"],
                       "label": ["Write…"], "alarms": ["Write…"], "pv2": ["Trend"]}
    screenshot(browser, "zylgate-page-1280x800.png")

    # zylsim's PV moves on: the page follows without a reload.
    browser.execute_script("window.notReloaded = true;")
    first = cell(browser, "pv", "value")
    wait_for("a new pv value on the page", lambda: cell(browser, "pv", "value") != first, 15)
    assert browser.execute_script("return window.notReloaded === true;")

    # The trend: the stored samples, a gap where the reads failed, and the ranges.
    trend_button = browser.find_element(By.CSS_SELECTOR, '[data-trend="pv"]')
    trend_button.send_keys(Keys.ENTER)
    points = wait_for("the trend's points", lambda: (chart_points(browser) or None), 15)
    seeded_hour = [(t, v) for _, t, v, _, _ in seeded if t > now_ms - 3600000]
    drawn = [(x, y) for x, y in points if x <= seeded_hour[-1][0]]
    assert drawn == seeded_hour  # one 20 s sample per bucket of a few seconds: every one of them
    gap = [x for x, y in drawn if y is None]
    assert len(gap) == 3 and "3 failed reads" in browser.find_element(By.ID, "trend-note").text
    drawn_pixels = browser.execute_script(
        "const meta = Chart.getChart(document.getElementById('trend-chart')).getDatasetMeta(0);"
        "return meta.data.filter(p => !p.skip && isFinite(p.x) && isFinite(p.y)).length;")
    assert drawn_pixels >= len(seeded_hour) - 3
    browser.find_element(By.CSS_SELECTOR, '#trend [data-range="28800000"]').click()
    wait_for("the 8 h range with the sample of 5 hours ago",
             lambda: any(y == 42.0 for x, y in chart_points(browser) or []), 15)
    # Hours without a sample, where a heartbeat would have stored one: a gap, not a line.
    points = chart_points(browser)
    after_old = points[[y for x, y in points].index(42.0) + 1]
    assert after_old[1] is None and after_old[0] < seeded[0][1]
    assert browser.find_element(By.CSS_SELECTOR, '#trend [data-range="28800000"]').get_attribute("aria-pressed") == "true"
    screenshot(browser, "zylgate-trend.png")
    browser.switch_to.active_element.send_keys(Keys.ESCAPE)
    assert not browser.find_element(By.ID, "trend").is_displayed()
    wait_for("the focus back on the Trend button", lambda: browser.switch_to.active_element == trend_button, 5)

    # A write, with the keyboard alone: a typing error is caught in the page,
    # the token is asked for (again after a wrong one), the confirmation, then
    # the driver's answer.
    write_button = browser.find_element(By.CSS_SELECTOR, '[data-write="sp"]')

    def enter_value(text, token):
        write_button.send_keys(Keys.ENTER)
        field = browser.switch_to.active_element
        assert field.get_attribute("id") == "write-value"
        assert browser.find_element(By.ID, "write-token-row").is_displayed()
        field.clear()
        field.send_keys(text)
        browser.find_element(By.ID, "write-token").send_keys(token + Keys.ENTER)
        return field

    field = enter_value("12,5", "wrong")
    assert browser.find_element(By.ID, "write-current").text == "150"
    assert "a float gate takes a number" in browser.find_element(By.ID, "write-problem").text
    field.clear()
    field.send_keys("120.5" + Keys.ENTER)
    browser.switch_to.active_element.send_keys(Keys.ENTER)
    result = wait_for("the refusal of the token", lambda: browser.find_element(By.ID, "write-result").text or None, 30)
    assert result.startswith("120.5 not written: writes need the gateway's bearer token"), result
    browser.switch_to.active_element.send_keys(Keys.ESCAPE)
    enter_value("120.5", "s3cret")
    assert "Change sp (01 SLF): 150 → 120.5?" in browser.find_element(By.ID, "write-question").text
    assert sims[0].values("01")["SL"] == 150.0  # nothing sent before the confirmation
    browser.switch_to.active_element.send_keys(Keys.ENTER)
    result = wait_for("the write's result", lambda: browser.find_element(By.ID, "write-result").text or None, 30)
    assert result.startswith("120.5 written (result 0, "), result
    screenshot(browser, "zylgate-write.png")
    assert sims[0].values("01")["SL"] == 120.5
    browser.switch_to.active_element.send_keys(Keys.ENTER)  # Close
    wait_for("the focus back on the row's button", lambda: browser.switch_to.active_element == write_button, 5)
    wait_for("the written value in the table", lambda: cell(browser, "sp", "value") == "120.5", 15)

    # The page's check of each type, as the API checks it: (gate, text, accepted).
    for gate, text, accepted in PAGE_CHECKS:
        browser.find_element(By.CSS_SELECTOR, '[data-write="%s"]' % gate).click()
        field = browser.find_element(By.ID, "write-value")
        field.clear()
        field.send_keys(text + Keys.ENTER)
        confirming = browser.find_element(By.ID, "write-confirm").is_displayed()
        problem = browser.find_element(By.ID, "write-problem").text
        assert (confirming, problem == "") == (accepted, accepted), (gate, text, problem)
        browser.switch_to.active_element.send_keys(Keys.ESCAPE)
        wait_for("the dialog closed", lambda: not browser.find_element(By.ID, "write").is_displayed(), 5)

    # The instrument refuses a value beyond its range: its result and messages.
    write_button.click()
    field = browser.find_element(By.ID, "write-value")
    assert not browser.find_element(By.ID, "write-token-row").is_displayed()  # asked once per page
    field.clear()
    field.send_keys("5000" + Keys.ENTER)
    browser.find_element(By.ID, "write-send").click()
    result = wait_for("the refusal", lambda: browser.find_element(By.ID, "write-result").text or None, 30)
    assert result.startswith("5000 refused by the instrument: the instrument declined the write, NAK to 4 tries: "
                             "read-only, out of range or a value it cannot take (result 1, "), result
    assert browser.find_elements(By.CSS_SELECTOR, "#write-messages li")
    assert sims[0].values("01")["SL"] == 120.5
    browser.find_element(By.CSS_SELECTOR, "#write-outcome [data-close]").click()

    # The instrument of line l2 stops answering.
    sims[1].pause()
    wait_for("far_pv without an answer", lambda: "q-no_answer" in row_class(browser, "far_pv"), 30)
    assert cell(browser, "far_pv", "quality").startswith("no answer (2)")
    assert cell(browser, "far_pv", "value") == "7.5"  # its last good value stays
    wait_for("station 03 backed off", lambda: "03" in browser.find_element(
        By.CSS_SELECTOR, 'section[aria-labelledby="line-l2"] .stations').text, 30)
    assert all("q-good" in row_class(browser, g) for g in LINE1_GATES)
    screenshot(browser, "zylgate-page-station-silent.png")

    # A phone's width: the same page as cards, still whole.
    browser.set_window_size(390, 844)
    assert browser.execute_script("return document.documentElement.scrollWidth") <= 390
    assert browser.find_element(By.CSS_SELECTOR, 'tr[data-gate="label"] .value').is_displayed()
    # Compact rows: from the first gate on, a phone's screen holds more than four whole gates.
    whole_on_screen = browser.execute_script("""
        const rows = [...document.querySelectorAll('tr[data-gate]')];
        rows[0].scrollIntoView({block: 'start'});
        return rows.filter(row => {
          const box = row.getBoundingClientRect();
          return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
        }).length;""")
    assert whole_on_screen > 4, whole_on_screen
    screenshot(browser, "zylgate-page-phone.png")

    # Nothing but zylgate was asked for anything, and the console holds no error.
    requests = requests_made(browser)
    assert any(url == origin + "/chart.min.js" for _, url in requests)
    page = [url for document, url in requests if document.startswith(origin + "/")]
    assert len(page) > 10 and all(url.startswith(origin + "/") or url.startswith("data:") for url in page), page
    outside = [url for _, url in requests if url.startswith(("http:", "https:", "ws:", "wss:"))
               and not url.startswith(origin + "/")]
    assert outside == []
    # (The refused writes' 401 and 502 are logged by the browser as failed loads.)
    errors = [e["message"] for e in browser.get_log("browser") if e["level"] == "SEVERE"
              and not (e["source"] == "network" and "/write - " in e["message"])]
    assert errors == []


def test_writes_off_offer_nothing_the_modbus_map_shows_and_a_stopped_gateway_shows(browser, site):
    sims, start, _ = site
    gateway = start('writes = false\n[modbus]\nlisten = "127.0.0.1:0"')
    browser.set_window_size(1280, 800)
    browser.get("http://127.0.0.1:%d/" % gateway.port)
    wait_for("every gate good", lambda: browser.find_elements(By.CSS_SELECTOR, "tr.q-good") and
             all("q-good" in row_class(browser, g) for g in LINE1_GATES), 30)
    assert browser.find_element(By.ID, "writes-off").is_displayed()
    assert not [b for b in browser.find_elements(By.CSS_SELECTOR, "[data-write]") if b.is_displayed()]
    # The Modbus map, as the API serves it.
    entries = gateway.get_json("/api/v1/modbus-map")["entries"]
    rows = wait_for("the Modbus map", lambda: browser.find_element(By.ID, "modbus").is_displayed() and
                    browser.find_elements(By.CSS_SELECTOR, "#modbus-entries tr"), 20)
    assert len(rows) == len(entries)
    first = entries[0]
    assert [td.text for td in rows[0].find_elements(By.TAG_NAME, "td")] == [
        str(first["unit"]), first["table"].replace("_", " "), str(first["address"]), str(first["count"]),
        first["gate"], first["type"]]
    # zylgate gone: the page says so rather than showing old values as live.
    gateway.stop()
    wait_for("the page to see zylgate gone",
             lambda: "zylgate not reachable" in browser.find_element(By.ID, "connection").text, 20)
    assert "stale" in browser.find_element(By.ID, "lines").get_attribute("class")


HISTORY_ERRORS = [
    # (query, what the error says)
    ("points=0&from=0", "points: give a whole number"),
    ("points=10001&from=0", "points: give a whole number"),
    ("points=abc&from=0", "points: give a whole number"),
    ("points=100", "from"),
]


def test_reduced_history_keeps_peaks_and_refuses_what_it_cannot_chart(site):
    _, start, database = site
    now_ms = int(time.time() * 1000)
    seed_history(database, now_ms)
    gateway = start()
    reduced = gateway.get_json("/api/v1/gates/pv/history?from=%d&to=%d&points=4" % (now_ms - 3600000, now_ms - 600000))
    assert 4 * reduced["bucket_ms"] >= 3000000
    # Four buckets of 12.5 minutes over samples 100 to 220: each bucket's
    # lowest and highest, and the failed reads of the third as its gap.
    assert [s["value"] for s in reduced["samples"]] == [100, 107, 108, 145, 146, None, 182, 183, 220]
    assert [s["t_ms"] for s in reduced["samples"]] == sorted(s["t_ms"] for s in reduced["samples"])
    for query, message in HISTORY_ERRORS:
        status, data, _ = gateway.request("GET", "/api/v1/gates/pv/history?" + query)
        assert status == 400 and message in json.loads(data)["error"], (query, data)
    for gate in ("label", "alarms"):
        status, data, _ = gateway.request("GET", "/api/v1/gates/%s/history?from=0&points=10" % gate)
        assert status == 400 and "no single number" in json.loads(data)["error"]
    # The page itself: served from the binary, revalidated by its tag.
    status, _, response = gateway.request("GET", "/")
    tag = response.getheader("ETag")
    assert status == 200 and "default-src 'none'" in response.getheader("Content-Security-Policy")
    status, _, _ = gateway.request("GET", "/", headers={"If-None-Match": tag})
    assert status == 304
    status, data, response = gateway.request("GET", "/chart.min.js")
    assert status == 200 and response.getheader("Content-Type").startswith("text/javascript") and b"Chart" in data


def big_plant():
    """Ten float parameters: PA holds still, PB to PJ follow it with noise, so each read is new."""
    parameters = [{"mnemonic": "PA", "form": "float", "decimals": 2, "value": 50.0}]
    for letter in "BCDEFGHIJ":
        parameters.append({"mnemonic": "P" + letter, "form": "float", "decimals": 2, "value": 40.0,
                           "writable": False, "track": {"target": "PA", "rate": 0.1, "noise": 0.5}})
    return {"instruments": [{"group": "0", "unit": "1", "parameters": parameters}]}


def test_sixteen_lines_of_ten_gates_render_and_update(browser, rig):
    lines = 16
    config = '[gateway]\nname = "big"\nlisten = "127.0.0.1:0"\ndatabase = "%s"\n' % rig.database
    for n in range(lines):
        sim = rig.simulator(big_plant())
        config += '\n[[line]]\nname = "line%d"\nport = "%s"\ntimeout_ms = 100\n' % (n, sim.link)
        for letter in "ABCDEFGHIJ":
            config += '[[line.gate]]\nname = "g%d_%s"\naddress = "01 P%sF"\ninterval_ms = 500\n' % (n, letter, letter)
    gateway = rig.gateway(config)
    browser.set_window_size(1280, 800)
    browser.get("http://127.0.0.1:%d/" % gateway.port)
    names = ["g%d_%s" % (n, letter) for n in range(lines) for letter in "ABCDEFGHIJ"]

    shown = wait_for("160 gates read", lambda: rows_all_good(browser, names), 60)
    browser.execute_script("window.notReloaded = true;")
    first = {gate: text for gate, _, text in shown}
    moving = [g for g in names if not g.endswith("_A")]

    def moved():
        now = {gate: text for gate, _, text in table_rows(browser)}
        return sum(now[g] != first[g] for g in moving) == len(moving)

    wait_for("every moving value to change on the page", moved, 30)
    assert browser.execute_script("return window.notReloaded === true;")
    screenshot(browser, "zylgate-page-16-lines.png")


def test_a_lost_line_greys_its_gates_and_counts_them_apart(browser, site):
    sims, start, _ = site
    gateway = start()
    browser.set_window_size(1280, 800)
    browser.get("http://127.0.0.1:%d/" % gateway.port)
    wait_for("every gate good", lambda: browser.find_elements(By.CSS_SELECTOR, "tr.q-good") and
             all("q-good" in row_class(browser, g) for g in LINE1_GATES + LINE2_GATES), 30)
    assert browser.find_element(By.ID, "summary").text == "8 gates: 8 good"

    sims[1].kill()  # line l2's device is gone
    wait_for("far_pv stale", lambda: "q-stale" in row_class(browser, "far_pv"), 30)
    assert cell(browser, "far_pv", "value") == "7.5"  # the last value, greyed
    assert "line l2 is down" in cell(browser, "far_pv", "quality")
    assert browser.find_element(By.CSS_SELECTOR, 'tr[data-gate="far_pv"] .value').value_of_css_property(
        "color") != browser.find_element(By.CSS_SELECTOR, 'tr[data-gate="pv"] .value').value_of_css_property("color")
    wait_for("the summary", lambda: browser.find_element(By.ID, "summary").text == "8 gates: 7 good, 1 stale", 10)
    assert all("q-good" in row_class(browser, g) for g in LINE1_GATES)
    screenshot(browser, "zylgate-page-line-lost.png")


def test_a_terminal_server_that_is_down_is_named_on_the_page(browser, rig):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        closed = probe.getsockname()[1]
    gateway = rig.gateway(config_text(rig.database, "tcp://127.0.0.1:%d" % closed, GATES))
    browser.get("http://127.0.0.1:%d/" % gateway.port)
    said = "cannot connect to 127.0.0.1:%d: Connection refused" % closed
    wait_for("the line's problem on the page", lambda: [
        p.text for p in browser.find_elements(By.CSS_SELECTOR, ".line-problem")] == [said], 30)


def test_the_write_box_starts_empty_and_confirms_old_and_new(browser, site):
    sims, start, _ = site
    gateway = start()
    browser.set_window_size(1280, 800)
    browser.get("http://127.0.0.1:%d/" % gateway.port)
    wait_for("sp read", lambda: browser.find_elements(By.CSS_SELECTOR, 'tr[data-gate="sp"].q-good'), 30)
    browser.find_element(By.CSS_SELECTOR, '[data-write="sp"]').send_keys(Keys.ENTER)
    field = browser.switch_to.active_element
    assert field.get_attribute("id") == "write-value"
    assert field.get_attribute("value") == ""
    assert browser.find_element(By.ID, "write-current").text == "150"
    # Typed as a person types, with no clearing first.
    field.send_keys("480" + Keys.ENTER)
    assert "sp (01 SLF): 150 → 480?" in browser.find_element(By.ID, "write-question").text
    browser.switch_to.active_element.send_keys(Keys.ENTER)
    result = wait_for("the write's result", lambda: browser.find_element(By.ID, "write-result").text or None, 30)
    assert result.startswith("480 written"), result
    assert sims[0].values("01")["SL"] == 480
    screenshot(browser, "zylgate-write-box.png")


def test_a_page_of_many_gates_asks_per_line_where_the_gateway_can(browser, rig):
    lines, per_line = 2, 260  # beyond the page's 500 gates
    config = '[gateway]\nname = "many"\nlisten = "127.0.0.1:0"\ndatabase = "%s"\n' % rig.database
    names = []
    for n in range(lines):
        sim = rig.simulator(big_plant())
        config += '\n[[line]]\nname = "line%d"\nport = "%s"\ntimeout_ms = 100\n' % (n, sim.link)
        for i in range(per_line):
            names.append("g%d_%d" % (n, i))
            config += '[[line.gate]]\nname = "%s"\naddress = "01 P%sF"\ninterval_ms = 5000\n' % (
                names[-1], "ABCDEFGHIJ"[i % 10])
    gateway = rig.gateway(config)
    browser.set_window_size(1280, 800)
    origin = "http://127.0.0.1:%d" % gateway.port
    browser.get(origin + "/")

    shown = wait_for("every gate read", lambda: rows_all_good(browser, names), 90)
    requests_made(browser)
    first = {gate: text for gate, _, text in shown}
    # Both lines' values keep moving on the page: the one in view, and the one below it.
    for line in ("g0_", "g1_"):
        wait_for("a new value of " + line, lambda: any(
            text != first[gate] for gate, _, text in table_rows(browser) if gate.startswith(line) and not gate.endswith("0")),
            60)
    asked = []

    def polls_seen():
        asked.extend(url for _, url in requests_made(browser) if url.startswith(origin + "/api/v1/gates"))
        return len(asked) >= 4

    wait_for("the page's polls", polls_seen, 30)
    honoured = {g["line"] for g in gateway.get_json("/api/v1/gates?line=line1")["gates"]} == {"line1"}
    if honoured:
        assert asked and all("?line=line" in url for url in asked), asked
    else:
        # A gateway without ?line= is asked for every gate after one try.
        assert sum("?line=" in url for url in asked) <= 2 and asked[-1] == origin + "/api/v1/gates", asked


# Line l1's loop and line l2's pressure, each with what an engineer would set of its metadata.
META_CONFIG = """
[gateway]
name = "meta"
listen = "127.0.0.1:0"
database = "%(database)s"
heartbeat_s = 3600

[[line]]
name = "l1"
port = "%(link1)s"
timeout_ms = 100

[[line.gate]]
name = "pv"
address = "01 PVF"
interval_ms = 100
description = "zone 1 temperature"
unit = "°C"
decimals = 2

[[line.gate]]
name = "sp"
address = "01 SLF"
interval_ms = 200
writable = true
description = "zone 1 setpoint"
unit = "°C"
min = 0
max = 500
decimals = 1

[[line]]
name = "l2"
port = "%(link2)s"
timeout_ms = 100

[[line.gate]]
name = "far_pv"
address = "03 PVF"
interval_ms = 200
description = "line pressure"
unit = "bar"
decimals = 3
"""


def chart_axes(driver):
    """{dataset label: (its axis, that axis's title)} of the trend chart as drawn."""
    return driver.execute_script(
        "const chart = Chart.getChart(document.getElementById('trend-chart'));"
        "return Object.fromEntries(chart.data.datasets.map(d => [d.label, [d.yAxisID,"
        " chart.scales[d.yAxisID].options.title.display ? chart.scales[d.yAxisID].options.title.text : '']]));")


def test_units_descriptions_shared_trends_and_limits_on_the_page(browser, rig):
    sims = [rig.simulator(PLANT), rig.simulator(SECOND_PLANT)]
    gateway = rig.gateway(META_CONFIG % {"database": rig.database, "link1": sims[0].link, "link2": sims[1].link})
    origin = "http://127.0.0.1:%d" % gateway.port
    browser.set_window_size(1280, 800)
    browser.get(origin + "/")
    wait_for("every gate good", lambda: browser.find_elements(By.CSS_SELECTOR, "tr.q-good") and
             all("q-good" in row_class(browser, g) for g in ("pv", "sp", "far_pv")), 30)

    # Each value in its unit with its decimals; the description as the row's title.
    assert re.fullmatch(r"-?\d+\.\d\d °C", cell(browser, "pv", "value")), cell(browser, "pv", "value")
    assert (cell(browser, "sp", "value"), cell(browser, "far_pv", "value")) == ("150.0 °C", "7.500 bar")
    for gate, description in (("pv", "zone 1 temperature"), ("sp", "zone 1 setpoint"), ("far_pv", "line pressure")):
        row = browser.find_element(By.CSS_SELECTOR, 'tr[data-gate="%s"]' % gate)
        assert row.get_attribute("title") == description

    # A loop's PV and SP share the chart and its °C axis; a gate in bar gets the right-hand axis.
    browser.find_element(By.CSS_SELECTOR, '[data-trend="pv"]').click()
    wait_for("pv's trend", lambda: chart_points(browser) or None, 15)
    assert chart_axes(browser) == {"pv (°C)": ["y", "°C"]}
    adding = Select(browser.find_element(By.ID, "trend-add"))
    adding.select_by_value("sp")
    wait_for("sp in the chart", lambda: len(chart_axes(browser)) == 2, 10)
    assert chart_axes(browser) == {"pv (°C)": ["y", "°C"], "sp (°C)": ["y", "°C"]}
    Select(browser.find_element(By.ID, "trend-add")).select_by_value("far_pv")
    wait_for("far_pv in the chart", lambda: len(chart_axes(browser)) == 3, 10)
    assert chart_axes(browser) == {"pv (°C)": ["y", "°C"], "sp (°C)": ["y", "°C"], "far_pv (bar)": ["y2", "bar"]}
    browser.find_element(By.CSS_SELECTOR, '#trend [data-range="300000"]').click()
    wait_for("every gate's samples drawn", lambda: browser.execute_script(
        "return Chart.getChart(document.getElementById('trend-chart')).data.datasets"
        ".every(d => d.data.some(p => p.y !== null));"), 20)
    assert browser.find_element(By.ID, "trend-title").text == "Trend of pv, sp, far_pv"
    # A steady value is stored once: one point, not "1 points".
    assert re.search(r"far_pv: 1 point\b(?!s)", browser.find_element(By.ID, "trend-note").text)
    screenshot(browser, "zylgate-trend-two-gates.png")
    browser.switch_to.active_element.send_keys(Keys.ESCAPE)
    wait_for("the trend closed", lambda: not browser.find_element(By.ID, "trend").is_displayed(), 5)

    # The write dialog shows sp's limits and refuses past them before anything leaves the page.
    requests_made(browser)
    browser.find_element(By.CSS_SELECTOR, '[data-write="sp"]').click()
    assert browser.find_element(By.ID, "write-range").text == "0 to 500 °C"
    field = browser.find_element(By.ID, "write-value")
    for text, problem in (("500.5", "the gate's maximum is 500 °C"), ("-1", "the gate's minimum is 0 °C")):
        field.clear()
        field.send_keys(text + Keys.ENTER)
        assert problem in browser.find_element(By.ID, "write-problem").text, text
        assert not browser.find_element(By.ID, "write-confirm").is_displayed()
    screenshot(browser, "zylgate-write-limits.png")
    browser.switch_to.active_element.send_keys(Keys.ESCAPE)
    assert not [url for _, url in requests_made(browser) if url.endswith("/write")]
    assert sims[0].values("01")["SL"] == 150.0
    assert gateway.get_json("/api/v1/gates/sp")["last_write"] is None
