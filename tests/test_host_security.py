"""Only the served page drives or reads the web host: every read outside the
page's own files needs the page's token or its cookie, sent from the page's
own origin; every answer forbids framing and cross-origin loading."""

import concurrent.futures
import http.client
import json
import socket
import sys
import threading
import time

import pytest

from conftest import SANITIZED
from served_host import request, served  # noqa: F401
from test_session_history import page_token, start_host
from web_host.http import gate
from web_host.http import server as http_server

OPEN = ["/", "/index.html", "/scripts.js"]
GUARDED = [
    "/api/session",
    "/api/form",
    "/api/history",
    "/api/jobs/1",
    "/history/1",
    "/history/1/plot.png",
    "/history/1/record.json",
    "/history/1/rounds.csv",
    "/history/1/report",
    "/session/trend_plot.png",
    "/session/record",
    "/session/report",
    "/nothing/here",
]


def page_cookie(served):
    """The cookie the page is served with: its Set-Cookie, and what a browser sends back."""
    connection = http.client.HTTPConnection("127.0.0.1", served.port, timeout=10)
    connection.request("GET", "/")
    response = connection.getresponse()
    response.read()
    connection.close()
    set_cookie = response.getheader("Set-Cookie")
    return set_cookie, set_cookie.split(";")[0]


def test_the_page_sets_a_strict_cookie_of_its_own_port(served):
    set_cookie, sent = page_cookie(served)
    name, _, value = sent.partition("=")
    assert name == f"tandem-host-{served.port}" and len(value) >= 32
    assert {part.strip() for part in set_cookie.split(";")[1:]} == {
        "Path=/",
        "HttpOnly",
        "SameSite=Strict",
    }
    assert value not in served.token and served.token not in set_cookie


@pytest.mark.parametrize(
    "proof, fetch_site, taken",
    [
        (None, None, False),
        ("token", None, True),
        ("cookie", None, True),
        ("cookie", "same-origin", True),
        ("cookie", "none", True),  # a URL the player opened himself
        ("cookie", "same-site", False),  # 127.0.0.1 on another port gets the cookie sent too
        ("cookie", "cross-site", False),
        ("token", "cross-site", False),
        ("other port's cookie", None, False),
        ("guessed cookie", None, False),
        ("guessed token", None, False),
    ],
)
def test_every_read_outside_the_page_needs_its_proof(served, proof, fetch_site, taken):
    _, cookie = page_cookie(served)
    name, _, value = cookie.partition("=")
    headers = {
        "token": {"X-Tandem-Token": served.token},
        "cookie": {"Cookie": f"theme=dark; {cookie}"},
        "other port's cookie": {"Cookie": f"tandem-host-1={value}"},
        "guessed cookie": {"Cookie": f"{name}={value[:-1]}x"},
        "guessed token": {"X-Tandem-Token": served.token[:-1] + "x"},
        None: {},
    }[proof]
    if fetch_site:
        headers["Sec-Fetch-Site"] = fetch_site
    for path in GUARDED:
        status, answer = request(served, "GET", path, headers=headers)
        assert (status != 403) == taken, (path, status, answer)
        # A page left open from an earlier run of the host is told to reload.
        if proof == "guessed token" and not fetch_site:
            assert answer["error"] == gate.EARLIER_RUN
    for path in OPEN:
        assert request(served, "GET", path, headers=headers)[0] == 200


@pytest.mark.parametrize(
    "method, path, headers",
    [
        ("GET", "/", {}),
        ("GET", "/styles.css", {}),
        ("GET", "/api/history", {}),  # 403
        ("GET", "/history/5/plot.png", {"X-Tandem-Token": None}),  # 404
        ("POST", "/api/form", {"Content-Type": "text/plain"}),  # 415
        ("PUT", "/api/form", {"X-Tandem-Token": None}),  # 405
        ("GET", "/" + "a" * 70000, {}),  # the server library's refusal
    ],
)
def test_every_answer_forbids_framing_and_cross_origin_loading(served, method, path, headers):
    headers = {k: served.token if v is None else v for k, v in headers.items()}
    connection = http.client.HTTPConnection("127.0.0.1", served.port, timeout=10)
    connection.request(method, path, body=b"{}" if method == "POST" else None, headers=headers)
    response = connection.getresponse()
    response.read()
    connection.close()
    policy = response.getheader("Content-Security-Policy")
    assert "frame-ancestors 'none'" in policy and "script-src 'self'" in policy
    assert "unsafe-inline" not in policy and "unsafe-eval" not in policy
    assert response.getheader("X-Frame-Options") == "DENY"
    assert response.getheader("Referrer-Policy") == "same-origin"
    assert response.getheader("Cross-Origin-Resource-Policy") == "same-origin"


def test_the_browser_s_icon_is_answered_empty_and_an_image_allows_no_script(served):
    # The icon a browser asks for beside a plot opened on its own: no proof
    # needed, nothing in it, and no "not found" in the browser's console.
    connection = http.client.HTTPConnection("127.0.0.1", served.port, timeout=10)
    connection.request("GET", "/favicon.ico")
    response = connection.getresponse()
    assert (response.status, response.read()) == (204, b"")
    connection.close()
    policy = response.getheader("Content-Security-Policy")
    assert policy == gate.IMAGE_POLICY and "script-src" not in policy
    assert "default-src 'none'" in policy and "frame-ancestors 'none'" in policy
    assert response.getheader("X-Frame-Options") == "DENY"


# --- what a client may take of the server -------------------------------------------------

SECONDS = 1.0  # the deadline these tests set, for a request and for an idle connection
CONNECTIONS = 4


@pytest.fixture
def limited(monkeypatch, request):
    """`served`, with a deadline of `SECONDS` and a cap of `CONNECTIONS`."""
    monkeypatch.setenv("TANDEM_REQUEST_SECONDS", str(SECONDS))
    monkeypatch.setenv("TANDEM_MAX_CONNECTIONS", str(CONNECTIONS))
    return request.getfixturevalue("served")


def post_head(served, length):
    return (
        f"POST /api/odds HTTP/1.1\r\nHost: 127.0.0.1:{served.port}\r\n"
        f"Content-Type: application/json\r\nOrigin: {served.origin}\r\n"
        f"X-Tandem-Token: {served.token}\r\nContent-Length: {length}\r\n\r\n"
    ).encode()


def answer_of(connection):
    """What the server sent until it closed: (status or None, JSON body or None)."""
    data = b""
    while chunk := connection.recv(65536):
        data += chunk
    if not data:
        return None, None
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), json.loads(body)


@pytest.mark.parametrize(
    "sent_first, trickled, status",
    [
        (b"", None, None),  # connects and says nothing
        (b"GET /api/session HTTP/1.1\r\n", b"X-Slow: " + b"a" * 40, None),  # a header, byte by byte
        (None, b'{"goal": "' + b"1" * 40, 400),  # a body, byte by byte
    ],
)
def test_a_request_has_its_seconds_from_its_first_byte_to_its_end(
    limited, sent_first, trickled, status
):
    body_length = 200
    first = post_head(limited, body_length) if sent_first is None else sent_first
    cut = threading.Event()
    with socket.create_connection(("127.0.0.1", limited.port), timeout=10) as connection:
        connection.sendall(first)

        def trickle():
            for byte in trickled or b"":
                if cut.wait(SECONDS / 8):
                    return
                try:
                    connection.send(bytes([byte]))
                except OSError:
                    return

        sender = threading.Thread(target=trickle)
        sender.start()
        started = time.monotonic()
        found = answer_of(connection)
        cut.set()
        sender.join()
    # The trickle would go on for 5 s: the server ended it at its deadline.
    assert time.monotonic() - started < 4 * SECONDS
    assert found[0] == status
    if status:
        assert "\n" not in found[1]["error"]


@pytest.mark.parametrize("then_close", [False, True])
def test_a_body_shorter_than_its_length_gets_400(limited, then_close):
    with socket.create_connection(("127.0.0.1", limited.port), timeout=10) as connection:
        connection.sendall(post_head(limited, 100) + b'{"goal": "20"}')
        if then_close:
            connection.shutdown(socket.SHUT_WR)
        status, answer = answer_of(connection)
    assert status == 400 and answer["error"].startswith("The request's body ended before")


def test_idle_connections_beyond_the_cap_hold_no_one_up_and_are_closed_at_their_deadline(
    limited,
):
    holders = [
        socket.create_connection(("127.0.0.1", limited.port), timeout=10)
        for _ in range(2 * CONNECTIONS)
    ]
    try:
        wait_until(lambda: limited.server.waiting_connections == 2 * CONNECTIONS)
        assert request(limited, "GET", "/api/session")[0] == 200
        assert request(limited, "GET", "/index.html", headers={})[0] == 200
        # One that sends its request a moment after connecting, in two parts,
        # is answered too (an empty form's odds are refused).
        with socket.create_connection(("127.0.0.1", limited.port), timeout=10) as late:
            for part in (post_head(limited, 2), b"{}"):
                time.sleep(0.1)
                late.sendall(part)
            assert answer_of(late)[0] == 400
        # The holders take no thread, and none of the places answered at once.
        wait_until(lambda: limited.server.open_connections == 0)
        wait_until(lambda: limited.server.waiting_connections == 0)
        assert all(holder.recv(1) == b"" for holder in holders), "closed, unanswered"
    finally:
        for holder in holders:
            holder.close()


@pytest.mark.parametrize(
    "extra",
    [
        "Host: evil.example\r\n",
        "Content-Length: 40\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
        "X-Tandem-Token: other\r\n",
        "Origin: http://evil.example\r\n",
        "Content-Type: text/plain\r\n",
    ],
)
def test_a_header_the_gate_decides_on_comes_once(served, extra):
    body = b'{"base_unit": "1"}'
    head = post_head(served, len(body)).replace(b"\r\n\r\n", b"\r\n" + extra.encode() + b"\r\n")
    with socket.create_connection(("127.0.0.1", served.port), timeout=10) as connection:
        connection.sendall(head + body)
        status, answer = answer_of(connection)
    assert status == 400
    assert answer["error"] == f"The request has more than one {extra.split(':')[0]} header."


def test_the_listen_backlog_takes_a_burst_of_connections(served):
    # A server that has not accepted yet: every connection waits in its backlog.
    idle = http_server.serve(served.host, 0)
    try:
        burst = [
            socket.create_connection(("127.0.0.1", idle.server_port), timeout=0.5)
            for _ in range(200)
        ]
        for connection in burst:
            connection.close()
    finally:
        idle.server_close()


def wait_until(condition, seconds=5):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


# --- memory --------------------------------------------------------------------------------


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.skipif(SANITIZED, reason="the sanitizers keep freed memory on purpose")
def test_memory_comes_back_after_many_solves_at_once(tmp_path):
    proc, port, _ = start_host(tmp_path / "appdata")
    try:
        headers = {
            "Content-Type": "application/json",
            "Origin": f"http://127.0.0.1:{port}",
            "X-Tandem-Token": page_token(port),
        }
        idle = resident_mb(proc.pid)

        def odds(index):
            # Sessions of about 150000 states each, each new, with its length
            # and the table's chips (0.5 of about 320000).
            form = {
                "option_menu_strategy": "Rudovo Zeri",
                "option_menu_tandem_chip": "Rudovo Zeri Random",
                "base_unit": "1",
                "initial_balance": str(10000 + index),
                "goal": "2000",
                "max_loss": str(5000 - index),
            }
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            connection.request("POST", "/api/odds", json.dumps(form), headers)
            status = connection.getresponse().status
            connection.close()
            return status

        with concurrent.futures.ThreadPoolExecutor(40) as pool:
            statuses = list(pool.map(odds, range(40)))
        assert statuses == [200] * 40
        grown = resident_mb(proc.pid) - idle
        assert grown < 100, f"{grown:.0f} MB more than idle after the solves"
    finally:
        proc.kill()
        proc.wait()
