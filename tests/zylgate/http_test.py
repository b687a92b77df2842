"""zylgate's HTTP side against hostile and careless clients: bytes that are not
UTF-8, idle and slowloris connections, a request that never ends, more
connections than the caps allow. Each client is a small script of raw
sockets against the real service on a free loopback port.

Run by ctest with ZYLGATE and ZYLSIM naming the programs."""

import json
import socket
import threading
import time

import pytest

from gateway_rig import SLOW, all_good, wait_for


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=30 * SLOW)


def raw_request(port, data):
    """Sends the bytes as they are; the status and the body of the answer."""
    with connect(port) as s:
        return exchange(s, data)


def exchange(s, data):
    """Sends the bytes on a connection; the status and the body of the answer."""
    s.sendall(data)
    answer = b""
    while b"\r\n\r\n" not in answer or len(answer.split(b"\r\n\r\n", 1)[1]) < content_length(answer):
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def served_connection(port):
    """A connection that has had one answer and stays open (keep-alive)."""
    s = connect(port)
    status, body = exchange(s, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    assert status == 200, body
    return s


def content_length(answer):
    for line in answer.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    return 0


def closed_by_server(s):
    """True once the server has closed the connection (an answer may come first)."""
    try:
        while True:
            if not s.recv(65536):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


def test_paths_and_headers_that_are_not_utf8_get_404_with_json_and_the_service_goes_on(plant):
    _, start = plant
    gateway = start()
    requests = [
        b"GET /%ff HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /metrics%ff HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /x%c3%28 HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /\xff HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /api/v1/gates/%ff%fe HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /api/v1/gates/pv%c3/history HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /api/v1/gates?line=%ff HTTP/1.1\r\nHost: x\r\n\r\n",
        b"POST /api/v1/gates/%ff/write HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n{\"value\": 1}",
        b"GET /nope HTTP/1.1\r\nHost: \xff\xfe\r\nX-Odd: caf\xe9\r\n\r\n",
    ]
    for request in requests:
        status, body = raw_request(gateway.port, request)
        assert status == 404, (request, status, body)
        assert "error" in json.loads(body.decode("utf-8")), (request, body)
        assert gateway.process.poll() is None, request
    assert gateway.get_json("/healthz")["status"] == "ok"
    wait_for("every gate read", lambda: all_good(gateway), 20)


def test_an_encoded_nul_in_the_path_or_query_gets_400_and_the_connection_serves_on(plant):
    """Cut at the NUL, /%00 would be the page and pv%00x gate pv."""
    _, start = plant
    gateway = start()
    wait_for("every gate read", lambda: all_good(gateway), 20)
    requests = [
        b"GET /%00 HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /index.html%00.txt HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /api/v1/gates/pv%00x HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /api/v1/gates?line=l1%00x HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /api/v1/gates?x%00=1 HTTP/1.1\r\nHost: x\r\n\r\n",
        b"POST /api/v1/gates/sp/write%00x HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n{\"value\": 77.5}",
    ]
    with served_connection(gateway.port) as kept:
        for request in requests:
            for status, body in (raw_request(gateway.port, request), exchange(kept, request)):
                assert status == 400, (request, status, body)
                assert "%00" in json.loads(body.decode("utf-8"))["error"], (request, body)
            # The next request on the same connection is judged on its own.
            assert exchange(kept, b"GET /api/v1/gates/pv HTTP/1.1\r\nHost: x\r\n\r\n")[0] == 200, request
    assert gateway.gates()["sp"]["last_write"] is None
    assert gateway.process.poll() is None


def test_the_api_answers_beside_idle_and_slowloris_connections(plant):
    _, start = plant
    # Within the default cap per client address (256), with room for the requests.
    gateway = start()
    wait_for("every gate read", lambda: all_good(gateway), 20)
    idle = [connect(gateway.port) for _ in range(220)]
    slow = [connect(gateway.port) for _ in range(20)]
    stop = threading.Event()

    def drip():
        for s in slow:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
        while not stop.wait(4):
            for s in slow:
                try:
                    s.sendall(b"X")  # one byte of a header that never ends
                except OSError:
                    pass

    dripper = threading.Thread(target=drip, daemon=True)
    dripper.start()
    try:
        time.sleep(1)
        # Each answer within seconds: a pool of blocking threads held by the
        # connections above would not answer at all.
        for _ in range(10):
            for path in ("/healthz", "/api/v1/gates"):
                with connect(gateway.port) as s:
                    s.settimeout(5 * SLOW)
                    s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
                    assert s.recv(64).startswith(b"HTTP/1.1 200"), path
    finally:
        stop.set()
        dripper.join()
        for s in idle + slow:
            s.close()
    assert gateway.process.poll() is None


def test_a_request_that_does_not_arrive_whole_within_the_deadline_is_closed(plant):
    _, start = plant
    gateway = start()
    heads = connect(gateway.port)
    heads.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
    body = connect(gateway.port)
    body.sendall(b"POST /api/v1/gates/sp/write HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
    opened = time.monotonic()
    closed = {}

    def drip(s, name):
        # A byte a second: well within any idle time-out, never done.
        while time.monotonic() - opened < 40 * SLOW:
            try:
                s.sendall(b"X")
            except OSError:
                break
            s.settimeout(1)
            if closed_by_server(s):
                break
        closed[name] = time.monotonic() - opened

    threads = [threading.Thread(target=drip, args=(s, name)) for s, name in ((heads, "headers"), (body, "body"))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name, seconds in closed.items():
        assert 9 <= seconds <= 10 + 10 * SLOW, (name, seconds)
    heads.close()
    body.close()
    assert gateway.metric("zylgate_http_requests_late_total") == 2
    assert gateway.get_json("/healthz")["status"] == "ok"


@pytest.mark.parametrize("caps, allowed, refusal", [
    ("max_connections_per_client = 4", 4, "too many connections from 127.0.0.1"),
    ("max_connections = 6\nmax_connections_per_client = 100", 6, "too many connections (6)"),
])
def test_connections_beyond_a_cap_are_refused_with_503_and_a_reason(plant, caps, allowed, refusal):
    _, start = plant
    gateway = start(gateway_extra=caps)
    # Each held connection answered once, so that the server has surely counted
    # it (its event threads take new connections in no fixed order); kept open.
    held = [served_connection(gateway.port) for _ in range(allowed)]
    extra = connect(gateway.port)
    answer = b""
    while True:
        chunk = extra.recv(4096)
        if not chunk:
            break
        answer += chunk
    extra.close()
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 503"), answer
    assert refusal in json.loads(body)["error"], body
    # One let go: a new client is served again.
    held.pop().close()
    wait_for("a free place", lambda: raw_request(gateway.port, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")[0] == 200,
             10)
    for s in held:
        s.close()

