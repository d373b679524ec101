"""Only the served page drives or reads the web host: every read outside the
page's own files needs the page's token or its cookie, sent from the page's
own origin; every answer forbids framing and cross-origin loading."""
import http.client

import pytest

from test_web_host import request, served  # noqa: F401

OPEN = ["/", "/index.html", "/scripts.js"]
GUARDED = ["/api/session", "/api/form", "/api/history", "/api/jobs/1", "/history/1",
           "/history/1/plot.png", "/history/1/record.json", "/history/1/rounds.csv",
           "/history/1/report", "/session/trend_plot.png", "/session/record",
           "/session/report", "/nothing/here"]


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
        "Path=/", "HttpOnly", "SameSite=Strict"}
    assert value not in served.token and served.token not in set_cookie


@pytest.mark.parametrize("proof, fetch_site, taken", [
    (None, None, False),
    ("token", None, True),
    ("cookie", None, True),
    ("cookie", "same-origin", True),
    ("cookie", "none", True),              # a URL the player opened himself
    ("cookie", "same-site", False),        # 127.0.0.1 on another port gets the cookie sent too
    ("cookie", "cross-site", False),
    ("token", "cross-site", False),
    ("other port's cookie", None, False),
    ("guessed cookie", None, False),
    ("guessed token", None, False),
])
def test_every_read_outside_the_page_needs_its_proof(served, proof, fetch_site, taken):
    _, cookie = page_cookie(served)
    name, _, value = cookie.partition("=")
    headers = {"token": {"X-Tandem-Token": served.token},
               "cookie": {"Cookie": f"theme=dark; {cookie}"},
               "other port's cookie": {"Cookie": f"tandem-host-1={value}"},
               "guessed cookie": {"Cookie": f"{name}={value[:-1]}x"},
               "guessed token": {"X-Tandem-Token": served.token[:-1] + "x"},
               None: {}}[proof]
    if fetch_site:
        headers["Sec-Fetch-Site"] = fetch_site
    for path in GUARDED:
        status, answer = request(served, "GET", path, headers=headers)
        assert (status != 403) == taken, (path, status, answer)
    for path in OPEN:
        assert request(served, "GET", path, headers=headers)[0] == 200


@pytest.mark.parametrize("method, path, headers", [
    ("GET", "/", {}),
    ("GET", "/styles.css", {}),
    ("GET", "/api/history", {}),                                  # 403
    ("GET", "/history/5/plot.png", {"X-Tandem-Token": None}),     # 404
    ("POST", "/api/form", {"Content-Type": "text/plain"}),        # 415
    ("PUT", "/api/form", {"X-Tandem-Token": None}),               # 405
    ("GET", "/" + "a" * 70000, {}),                               # the server library's refusal
])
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
