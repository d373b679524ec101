"""The gates that keep every other site out of the web host: hostile requests
get a one-line refusal and start nothing."""

import json
import re
import types

import pytest

from served_host import (  # noqa: F401 (the fixture)
    GOOD_FORM,
    assert_nothing_started,
    page_headers,
    raw_request,
    request,
    served,
)
from web_host.http import server as http_server


def hostile(method="POST", path="/api/form", body=None, drop=(), **headers):
    """A request from elsewhere: the page's own, with headers dropped or changed."""
    return types.SimpleNamespace(
        method=method,
        path=path,
        body=body,
        drop=drop,
        headers={k.replace("_", "-"): v for k, v in headers.items()},
    )


HOSTILE = [
    (hostile(Origin="http://evil.example"), 403),
    (hostile(Origin="null"), 403),
    (hostile(Origin="http://127.0.0.1:1"), 403),
    (hostile(drop=("Origin",)), 403),
    (hostile(drop=("Origin",), Referer="http://evil.example/page"), 403),
    (hostile(Host="evil.example"), 403),
    (hostile(Host="127.0.0.1"), 403),
    (hostile(method="GET", path="/", Host="rebound.example:{port}"), 403),
    (hostile(method="GET", path="/api/session", Host="127.0.0.1:1"), 403),
    (hostile(Content_Type="text/plain"), 415),
    (hostile(Content_Type="application/x-www-form-urlencoded"), 415),
    (hostile(drop=("Content-Type",)), 415),
    (hostile(drop=("X-Tandem-Token",)), 403),
    (hostile(X_Tandem_Token="guessed"), 403),
    (hostile(path="/api/probability", drop=("X-Tandem-Token",)), 403),
    (hostile(body=b"{" * 30000), 400),
    (hostile(body=b"[" * 9 + b"]" * 9), 400),
    (hostile(body=b'{"base_unit": ' + b"1" * 20000 + b"}"), 400),
    (hostile(body=b"{not json"), 400),
    (hostile(body=b'{"goal": NaN}'), 400),
    (hostile(body=b'{"goal": "\xff"}'), 400),
    (hostile(body=b""), 400),
    (hostile(Content_Length="99999999"), 400),
    (hostile(Content_Length="-5"), 400),
    (hostile(Content_Length="abc"), 400),
    (hostile(Transfer_Encoding="chunked"), 400),
    (hostile(path="/api/nothing"), 404),
    (hostile(method="PUT"), 405),
    (hostile(method="DELETE", path="/api/session"), 405),
    (hostile(method="GET", path="/api/jobs/\xff"), 404),
    (hostile(method="GET", path="/api/jobs/\u00b2"), 404),
    (hostile(method="GET", path="/api/jobs/" + "9" * 5000), 404),
    (hostile(method="GET", path="/../secret.txt"), 404),
    (hostile(method="GET", path="/%2e%2e/secret.txt"), 404),
    (hostile(method="GET", path="/Add_strategy_Tandem_Chip.so"), 404),
]


def _raw(served, case):
    headers = {"Host": f"127.0.0.1:{served.port}", **page_headers(served)}
    body = case.body if case.body is not None else json.dumps(GOOD_FORM).encode()
    if case.method == "POST":
        headers["Content-Length"] = str(len(body))
    else:
        body = b""
        for name in ("Content-Type", "Origin"):
            headers.pop(name)
    for name in case.drop:
        headers.pop(name)
    headers.update({k: v.format(port=served.port) for k, v in case.headers.items()})
    head = (
        f"{case.method} {case.path} HTTP/1.1\r\n"
        + "".join(f"{name}: {value}\r\n" for name, value in headers.items())
        + "Connection: close\r\n\r\n"
    )
    return head.encode("latin-1") + body


@pytest.mark.parametrize("case, status", HOSTILE)
def test_hostile_requests_get_a_one_line_refusal_and_start_nothing(served, case, status):
    answer_status, answer = raw_request(served, _raw(served, case))
    assert answer_status == status, answer
    assert re.fullmatch(r"[^\n]{5,200}", answer["error"]), answer
    assert_nothing_started(served)


@pytest.mark.parametrize(
    "line",
    [b"GARBAGE\r\n\r\n", b"GET / HTTP/2.0\r\n\r\n", b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n"],
)
def test_a_broken_request_line_is_refused_in_one_line(served, line):
    status, answer = raw_request(served, line)
    assert 400 <= status < 500 and "\n" not in answer["error"]


def test_the_page_carries_the_token_and_a_referer_stands_for_an_origin(served):
    status, page = request(served, "GET", "/?from=anywhere", headers={})
    assert status == 200 and b"session_form" in page
    assert f'<meta name="tandem-host-token" content="{served.token}">'.encode() in page
    assert request(served, "GET", "/scripts.js", headers={})[0] == 200
    headers = {**page_headers(served), "Referer": served.origin + "/"}
    del headers["Origin"]
    assert request(served, "POST", "/api/form", GOOD_FORM, headers=headers)[0] == 202
    assert http_server.serve(served.host, 0).server_address[0] == "127.0.0.1"
