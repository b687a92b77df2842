"""zylgate scraped by a real Prometheus: Debian's prometheus started by the
test with its own configuration and data folder on a free loopback port, and
promtool's check of the metrics text. A query is as an operator writes it, so
a label must read as written (le="0.05", never le="0.050000000000000003").

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import json
import subprocess
import urllib.parse
import urllib.request

import pytest

from gateway_rig import all_good, free_port, wait_for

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


def query(port, expression):
    url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (port, urllib.parse.quote(expression))
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            return json.load(response)["data"]["result"]
    except OSError:
        return None  # not listening yet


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
