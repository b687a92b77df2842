"""zylgate scraped by a real Prometheus: Debian's prometheus started by the
test with its own configuration and data folder on a free loopback port, and
promtool's check of the metrics text. A query is as an operator writes it, so
a label must read as written (le="0.05", never le="0.050000000000000003").
The dashboard and alert rules of docs/zylgate/ against the same: each of the
dashboard's queries is one Prometheus takes and finds series for, and the
rules pass promtool and fire as their tests (alerts_test.yml) say.

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import json
import os
import re
import subprocess
import urllib.error
import urllib.parse
import urllib.request

import peers
import pytest

from gateway_rig import all_good, free_port, wait_for
from meta_test import METADATA_GATES

peers.require("prometheus")

HERE = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.join(HERE, "..", "..", "docs", "zylgate")
BUCKETS = ["0.005", "0.01", "0.02", "0.05", "0.1", "0.2", "0.5", "1", "2", "5", "+Inf"]


@pytest.fixture
def prometheus(tmp_path):
    """Starts Prometheus scraping a port every second; ended after the test."""
    started = []

    def start(target_port):
        port = free_port()
        config = tmp_path / "prometheus.yml"
        config.write_text("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: zylgate\n"
                          "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % target_port)
        log = open(str(tmp_path / "prometheus.log"), "w")
        process = subprocess.Popen(["prometheus", "--config.file=" + str(config),
                                    "--storage.tsdb.path=" + str(tmp_path / "data"),
                                    "--web.listen-address=127.0.0.1:%d" % port],
                                   stdout=log, stderr=subprocess.STDOUT)
        started.append(process)
        return port

    yield start
    for process in started:
        process.terminate()
        process.wait(timeout=30)


def ask(port, path):
    """Prometheus's answer to an API request; None while it does not listen yet."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as response:
            return json.load(response)
    except urllib.error.HTTPError as error:
        try:
            return json.load(error)  # a query it refuses: the answer says why
        except ValueError:
            return None  # not ready yet
    except OSError:
        return None


def query(port, expression):
    answer = ask(port, "/api/v1/query?query=" + urllib.parse.quote(expression))
    return answer["data"]["result"] if answer else None


def test_prometheus_finds_each_bucket_by_its_label_as_written(plant, prometheus):
    _, start = plant
    gateway = start()
    wait_for("every gate read", lambda: all_good(gateway), 20)

    status, text, _ = gateway.request("GET", "/metrics")
    assert status == 200
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr
    labels = [line.split('le="')[1].split('"')[0] for line in text.decode().splitlines()
              if line.startswith('zylgate_transaction_latency_seconds_bucket{line="l1"')]
    assert labels == BUCKETS

    port = prometheus(gateway.port)
    found = wait_for("the bucket le=0.05 in Prometheus", lambda: query(
        port, 'zylgate_transaction_latency_seconds_bucket{line="l1",le="0.05"}'), 60)
    assert float(found[0]["value"][1]) > 0
    assert query(port, 'zylgate_gates{line="l1",quality="good"}')[0]["value"][1] == "7"


def test_prometheus_charts_a_gates_engineering_value_and_alerts_on_its_age(plant, prometheus):
    sim, start = plant
    gateway = start(gates=METADATA_GATES)
    wait_for("every gate read", lambda: all_good(gateway), 20)
    status, text, _ = gateway.request("GET", "/metrics")
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr

    port = prometheus(gateway.port)
    pv2 = wait_for("pv2's value in Prometheus", lambda: query(port, 'zylgate_gate_value{gate="pv2"}'), 60)
    assert pv2[0]["metric"]["unit"] == "kPa" and pv2[0]["metric"]["line"] == "l1"
    assert float(pv2[0]["value"][1]) == 75.0  # 7.5 read, scaled by ten
    assert query(port, 'zylgate_gate_value{gate="valve",unit="%"}')[0]["value"][1] == "24"
    assert query(port, 'zylgate_gate_good{gate="sp"}')[0]["value"][1] == "1"
    assert query(port, "zylgate_gate_age_seconds > 60") == []

    # The instrument stops answering: its gates turn bad, and their age grows past any bound set.
    sim.pause()
    try:
        wait_for("pv not good in Prometheus", lambda: query(port, 'zylgate_gate_good{gate="pv"} == 0'), 60)
        wait_for("an alert on pv's age", lambda: query(port, 'zylgate_gate_age_seconds{gate="pv"} > 3'), 60)
    finally:
        sim.resume()


def test_the_alert_rules_pass_promtool_and_fire_as_their_tests_say():
    check = subprocess.run(["promtool", "check", "rules", os.path.join(DOCS, "alerts.yml")],
                           capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr
    tested = subprocess.run(["promtool", "test", "rules", "alerts_test.yml"], cwd=HERE,
                            capture_output=True, text=True, timeout=60)
    assert tested.returncode == 0, tested.stdout + tested.stderr


# Panels that stay empty on a gateway without brokers whose lines all answer.
QUIET_PANELS = {"Failed transactions", "Stations backed off", "Outputs' backlog", "Brokers"}


def test_the_dashboards_queries_find_the_gateways_series(plant, prometheus):
    with open(os.path.join(DOCS, "grafana-dashboard.json")) as f:
        dashboard = json.load(f)
    _, start = plant
    gateway = start()
    wait_for("every gate read", lambda: all_good(gateway), 20)
    port = prometheus(gateway.port)

    # Each variable with every value chosen ("All"), as the dashboard opens.
    def expand(expression):
        return expression.replace("$__rate_interval", "1m").replace('"$job"', '"zylgate"').replace(
            "$line", ".*").replace("$gate", ".*")

    variables = {v["name"]: v for v in dashboard["templating"]["list"] if v["type"] == "query"}
    for name, wanted in (("job", ["zylgate"]), ("line", ["l1"]), ("gate", ["bit4", "pv", "pv2", "sp", "status"])):
        metric, label = re.fullmatch(r"label_values\((.+), (\w+)\)", variables[name]["query"]).groups()
        path = "/api/v1/label/%s/values?match[]=%s" % (label, urllib.parse.quote(expand(metric)))
        assert wait_for("the values of " + name, lambda: (ask(port, path) or {}).get("data"), 60) == wanted

    assert len(dashboard["panels"]) > 10
    for panel in dashboard["panels"]:
        expressions = [expand(target["expr"]) for target in panel["targets"]]
        for expression in expressions:
            answer = ask(port, "/api/v1/query?query=" + urllib.parse.quote(expression))
            assert answer and answer["status"] == "success", (panel["title"], expression, answer)
        if panel["title"] not in QUIET_PANELS:
            wait_for("a series in " + panel["title"], lambda: any(query(port, e) for e in expressions), 60)
