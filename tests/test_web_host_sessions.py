"""The web host: one set of input rules for its three entry points, the
gates that keep every other site out, the one-session rule, the files it
serves, the calculations' announcements, and the headless command's road."""

import contextlib
import http.client
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import tracemalloc
import types

import pytest

from conftest import OPENED_SESSION, ROOT, STAND_INS_DIR, command_environment
from record_readers import read_sessions
from web_host import input_rules, jobs
from web_host.app import HostApp
from web_host.calculations import estimates as calculations
from web_host.cli import play_session as session_command
from web_host.cli import run_host as cli
from web_host.cli.common import REFUSED, session_fields
from web_host.http import server as http_server
from web_host.http.views import history, record_page
from web_host.locations import PAGE_FILES
from web_host.records import schema as records_schema
from web_host.records import session_records
from web_host.sessions import play as table_session
from web_host.sessions.settings import SessionResult
from web_host.table import casino_table
from web_host.thread_output import ThreadOutput

CHIPS = "0.5,1,2"
GOOD_FORM = {
    "casino": "Lucky Harbor",
    "table": "Auto Roulette",
    "currency": "EUR",
    "base_unit": "1",
    "initial_balance": "100",
    "goal": "20",
    "max_loss": "20",
    "option_menu_strategy": "Rudovo Zeri",
    "option_menu_quadrants": "",
    "trackYourCharmNumber_center": "",
    "option_menu_tandem_chip": "Rudovo Zeri Custom",
    "option_menu_tandem_chip_first_number": "7",
    "option_menu_tandem_chip_second_number": "10",
    "to_addr": "",
    "liveStats": True,
    "real_time": False,
}


class FakeSession:
    """Stands in for table_session.play_session: records its calls and runs
    until released."""

    def __init__(self):
        self.calls = []
        self.release = threading.Event()

    def __call__(self, settings, observer=None, records=None):
        self.calls.append(settings)
        if observer is not None:
            observer.plotted([0, 1], [100, 99], 1)
            observer.settled(casino_table.Settled(1, 5, (7, 10), 1, 0, 99))
        assert self.release.wait(10)
        return SessionResult(
            outcome="Won",
            balance=120,
            ledger_balance=120.0,
            placements=3,
            results=3,
            duration="0:01:00",
            plot_path=None,
            records_path="-",
            report="-",
            record=["01/01/2026", "Lucky Harbor", "Rudovo Zeri", 1, 100, 20, 120, "Won", "0:01:00"],
        )


def page_copy(tmp_path, monkeypatch):
    """A plain copy of the page, with the user data folder and the table's
    chips set for the test."""
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    monkeypatch.setenv("TANDEM_TABLE_CHIPS", CHIPS)
    page = tmp_path / "page"
    page.mkdir()
    for name in PAGE_FILES:
        shutil.copy(STAND_INS_DIR / name, page / name)
    return page


def serving(host):
    """`host` served on a free port: the server, and what a request needs."""
    server = http_server.serve(host, 0)
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    return server, types.SimpleNamespace(
        host=host,
        port=server.server_port,
        token=server.token,
        origin=f"http://127.0.0.1:{server.server_port}",
        server=server,
    )


@pytest.fixture
def served(tmp_path, monkeypatch):
    """A web host on a plain copy of the page, with a fake session, on a free port."""
    page = page_copy(tmp_path, monkeypatch)
    (page / "Add_strategy_Tandem_Chip.so").write_bytes(b"module")
    (tmp_path / "secret.txt").write_text("not for the page")
    fake = FakeSession()
    host = HostApp(page, play=fake)
    server, served = serving(host)
    served.fake = fake
    served.form = tmp_path / "appdata" / "Orvane_Roulette" / "form_data.txt"
    yield served
    fake.release.set()
    host.jobs.join(10)
    server.shutdown()
    server.server_close()
    host.close()


def page_headers(served):
    """What the page's own script sends with a POST."""
    return {
        "Content-Type": "application/json",
        "Origin": served.origin,
        "X-Tandem-Token": served.token,
    }


def request(served, method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", served.port, timeout=10)
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    connection.request(
        method, path, body=data, headers=page_headers(served) if headers is None else headers
    )
    response = connection.getresponse()
    payload = response.read()
    connection.close()
    kind = response.getheader("Content-Type", "")
    return response.status, json.loads(payload) if kind == "application/json" else payload


def raw_request(served, data):
    """Sends `data` as it is and reads the answer to its end."""
    with socket.create_connection(("127.0.0.1", served.port), timeout=10) as connection:
        connection.sendall(data)
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, json.loads(body)


def fake_calls(served, count):
    """The fake session's calls, once the started jobs have made `count`."""
    for _ in range(1000):
        if len(served.fake.calls) >= count:
            break
        time.sleep(0.01)
    return served.fake.calls


def assert_nothing_started(served):
    assert served.fake.calls == []
    assert not served.form.exists()
    assert served.host.jobs.latest(jobs.SESSION_LANE) is None
    assert served.host.jobs.latest(jobs.CALCULATION_LANE) is None


# --- one set of input rules, three entry points ----------------------------------------

SETTINGS = {"base_unit": "1", "balance": "100", "goal": "20", "max_loss": "20"}
BAD_SETTINGS = [
    ({"max_loss": "200"}, "The loss limit must not be above the balance."),
    ({"max_loss": "0.5"}, "The loss limit must not be below the base unit."),
    ({"max_loss": "-20"}, "The loss limit must be above 0."),
    ({"goal": "-20"}, "The goal must be above 0."),
    ({"goal": "0"}, "The goal must be above 0."),
    ({"base_unit": "0"}, "The base unit must be above 0."),
    ({"base_unit": "nan"}, "The base unit must be a number, not 'nan'."),
    ({"goal": "nan"}, "The goal must be a number, not 'nan'."),
    ({"goal": "inf"}, "The goal must be a number, not 'inf'."),
    ({"base_unit": "abc"}, "The base unit must be a number, not 'abc'."),
    ({"balance": "\u0661\u0660\u0660"}, "The balance must be a number, not '\u0661\u0660\u0660'."),
    ({"balance": "1_000"}, "Type the balance without digit grouping: 1000."),
    ({"balance": "1,000.50"}, "Type the balance without digit grouping: 1000.50."),
    ({"balance": "1.000,50"}, "Type the balance without digit grouping: 1000.50."),
    ({"balance": "1\u00a0000"}, "Type the balance without digit grouping: 1000."),
    ({"goal": "1,234"}, "Type the goal without digit grouping: 1234."),
    ({"goal": "1,500"}, "The goal 1,500 could mean 1500 or 1.50: type 1500 or 1.50."),
    ({"goal": "1.500"}, "The goal 1.500 could mean 1500 or 1.50: type 1500 or 1.50."),
    ({"base_unit": "1,"}, "The base unit must be a number, not '1,'."),
    ({"base_unit": "0,001"}, "The base unit is a sum of money: at most two decimals."),
    ({"max_loss": ""}, "The loss limit is missing."),
    ({"base_unit": "0.001"}, "The base unit is a sum of money: at most two decimals."),
    ({"balance": "1e400"}, "The balance must not be above 1000000."),
    ({"goal": "200000"}, "The goal must not be above 100000 base units."),
    ({"base_unit": "0.3"}, "The table's chips (0.5, 1, 2) cannot make a base unit of 0.3."),
    (
        {"base_unit": "999999.99", "balance": "1000000", "max_loss": "1000000"},
        "The table's chips (0.5, 1, 2) cannot make a base unit of 999999.99.",
    ),
    ({"split": ("1", "36")}, "1 and 36 do not form a split."),
    ({"split": ("7", "7")}, "7 and 7 do not form a split."),
    ({"split": ("7", "x")}, "Custom Split's second number must be a number from 0 to 36."),
    ({"split": ("\u00b2", "3")}, "Custom Split's first number must be a number from 0 to 36."),
    ({"split": ("37", "34")}, "Custom Split's first number must be a number from 0 to 36."),
]


def _settings(changes):
    settings = {**SETTINGS, "split": ("7", "10"), **changes}
    return settings


def _arguments(settings):
    split = settings["split"]
    return [
        "--split",
        *split,
        "--base-unit",
        settings["base_unit"],
        "--balance",
        settings["balance"],
        "--goal",
        settings["goal"],
        "--max-loss",
        settings["max_loss"],
    ]


def _form(settings):
    return session_fields(
        split=settings["split"],
        base_unit=settings["base_unit"],
        balance=settings["balance"],
        goal=settings["goal"],
        max_loss=settings["max_loss"],
        to_addr="",
        live_stats=True,
        real_time=False,
    )


# What the page asks with its form: a start, its reading of the form as it
# is typed, the exact odds, the two estimates. Each is refused as a start is.
PAGE_ROADS = [
    "/api/form",
    "/api/form/check",
    "/api/odds",
    "/api/probability",
    "/api/optimal_base_unit",
]


@pytest.mark.parametrize("entry", [*PAGE_ROADS, "run-host --play", "play-session"])
@pytest.mark.parametrize("changes, message", BAD_SETTINGS)
def test_every_entry_point_refuses_the_same_input_with_the_same_line(
    entry, changes, message, served, tmp_path, capsys, monkeypatch
):
    settings = _settings(changes)
    if entry == "/api/form/check":
        status, reading = request(served, "POST", entry, _form(settings))
        assert status == 200 and reading["refusal"]["error"] == message
        # One line per field: the start's, beside the field it is about.
        assert reading["messages"] == {reading["refusal"]["field"]: message}
        assert reading["refusal"]["field"] in _form(settings)
    elif entry.startswith("/"):
        status, answer = request(served, "POST", entry, _form(settings))
        assert (status, answer["error"]) == (400, message)
        assert answer["field"] in _form(settings)
    else:
        monkeypatch.setenv("APPDATA", str(tmp_path / "command_appdata"))
        runs = tmp_path / "runs"
        if entry == "run-host --play":
            code = cli.main(["--play", *_arguments(settings), "--run-dir", str(runs)])
        else:
            code = session_command.play_main(_arguments(settings))
        assert code == REFUSED
        assert capsys.readouterr().err == f"refused: {message}\n"
        assert not runs.exists()
    assert_nothing_started(served)
    assert not (tmp_path / "command_appdata").exists()


def test_the_page_is_told_each_amount_as_understood_and_each_field_s_own_line():
    reading = input_rules.form_reading(
        {
            **GOOD_FORM,
            "base_unit": "1,5",
            "initial_balance": "100,5",
            "goal": "1.000,50",
            "table": "Auto\u2028Roulette",
            "option_menu_tandem_chip_second_number": "",
        },
        (0.5, 1, 2),
    )
    assert reading["amounts"] == {
        "base_unit": "1.50",
        "initial_balance": "100.50",
        "max_loss": "20.00",
    }
    assert reading["messages"] == {
        "option_menu_tandem_chip_second_number": "Custom Split needs its second number.",
        "goal": "Type the goal without digit grouping: 1000.50.",
        "table": "The table must be a short line of text.",
    }
    assert reading["refusal"] == {
        "error": "Custom Split needs its second number.",
        "field": "option_menu_tandem_chip_second_number",
    }
    assert input_rules.form_reading(GOOD_FORM, (0.5, 1, 2))["refusal"] is None


# Amounts as typed, and as the host reads them; the table's chips make each base unit.
READINGS = [
    ({"base_unit": "1,5", "balance": "100,50", "goal": "2,5"}, [1.5, 100.5, 2.5, 20]),
    ({"base_unit": " 0,50 ", "balance": "1e2", "max_loss": "20.00"}, [0.5, 100, 20, 20]),
    ({"goal": "0,500", "max_loss": ",5", "base_unit": "0.5"}, [0.5, 100, 0.5, 0.5]),
]


@pytest.mark.parametrize("entry", ["server", "run-host --play", "play-session"])
@pytest.mark.parametrize("changes, expected", READINGS)
def test_every_entry_point_reads_a_decimal_comma_as_the_one_sum_it_can_be(
    entry, changes, expected, served, tmp_path, monkeypatch
):
    settings = _settings(changes)
    if entry == "server":
        assert request(served, "POST", "/api/form", _form(settings))[0] == 202
        (call,) = fake_calls(served, 1)
        assert [json.loads(served.form.read_text())[key] for key, _ in input_rules.AMOUNTS] == [
            str(value) for value in expected
        ]
    else:
        # A command holds its user data folder, which the server has.
        monkeypatch.setenv("APPDATA", str(tmp_path / "command_appdata"))
        played = FakeSession()
        played.release.set()
        monkeypatch.setattr(table_session, "play_session", played)
        if entry == "run-host --play":
            cli.main(["--play", *_arguments(settings), "--run-dir", str(tmp_path / "runs")])
        else:
            session_command.play_main(_arguments(settings))
        (call,) = played.calls
    assert [getattr(call, key) for key, _ in input_rules.AMOUNTS] == expected


@pytest.mark.parametrize("entry", ["run-host --play", "play-session"])
def test_the_commands_leave_the_page_s_form_as_the_page_saved_it(
    entry, served, tmp_path, monkeypatch
):
    assert request(served, "POST", "/api/form", GOOD_FORM)[0] == 202
    served.fake.release.set()
    served.host.jobs.join(10)
    page_form = request(served, "GET", "/api/form")[1]
    played = FakeSession()
    played.release.set()
    monkeypatch.setattr(table_session, "play_session", played)
    arguments = _arguments(_settings({}))
    # The command takes the user data folder as the page's host lets it go.
    served.host.lock.release()
    if entry == "run-host --play":
        cli.main(["--play", *arguments, "--run-dir", str(tmp_path / "runs")])
    else:
        session_command.play_main(arguments)
    assert played.calls[0].casino == "Simulated Casino"
    assert request(served, "GET", "/api/form")[1] == page_form


@pytest.mark.parametrize(
    "body, message",
    [
        ({**GOOD_FORM, "table": "Table\r\nBcc: x@y"}, "The table must be a short line of text."),
        *(
            (
                {**GOOD_FORM, "casino": f"Lucky{odd}Harbor"},
                "The casino must be a short line of text.",
            )
            for odd in ("\u2028", "\u2029", "\u0085", "\ud800", "\u202e", "\x7f")
        ),
        (
            {**GOOD_FORM, "table": "T" * 61},
            "The table must be a short line of text: at most 60 characters, not 61.",
        ),
        *(
            (
                {
                    **GOOD_FORM,
                    "option_menu_tandem_chip": "Rudovo Zeri Random",
                    "option_menu_tandem_chip_first_number": odd,
                },
                "Random Split's first number must be a number from 0 to 36.",
            )
            for odd in ("abc", "1.5", [1], {}, 1.5, True, "37")
        ),
        ({**GOOD_FORM, "liveStats": "yes"}, "The live trend plot is on or off (true or false)."),
        (
            {**GOOD_FORM, "table_speed": "", "real_time": 1},
            "Real time is on or off (true or false).",
        ),
        (
            {**GOOD_FORM, "to_addr": "me@x\nBcc: y@z"},
            "The e-mail address must be a short line of text.",
        ),
        ({**GOOD_FORM, "to_addr": "nobody"}, "The e-mail address is not an address."),
        (
            {**GOOD_FORM, "option_menu_tandem_chip_first_number": ""},
            "Custom Split needs its first number.",
        ),
        ({**GOOD_FORM, "option_menu_tandem_chip": ""}, "Choose Random Split or Custom Split."),
        ({**GOOD_FORM, "option_menu_strategy": "Quadrants"}, 'Choose the strategy "Rudovo Zeri".'),
        ({**GOOD_FORM, "goal": True}, "The goal must be a number, not bool."),
        ({**GOOD_FORM, "goal": [20]}, "The goal must be a number, not list."),
        (["a", "list"], "The form must be a JSON object of its fields."),
        (b'{"note": 1e999}', "The request's JSON holds a number beyond any amount: 1e999."),
    ],
)
@pytest.mark.parametrize("road", [road for road in PAGE_ROADS if road != "/api/form/check"])
def test_the_page_only_form_fields_are_refused_too(served, road, body, message):
    status, answer = request(served, "POST", road, body)
    assert (status, answer["error"]) == (400, message)
    assert answer.get("field") in (None, *body)
    assert_nothing_started(served)


# Forms at the edges of what the rules take: whatever a start accepts plays
# to an outcome, never to "Failed" for what a check could have seen.
EDGE_FORMS = [
    {
        "casino": "Ærø Casino 🎰",
        "table": "T" * 60,
        "currency": "zł",
        "option_menu_tandem_chip": "Rudovo Zeri Random",
        "option_menu_tandem_chip_first_number": "0",
        "option_menu_tandem_chip_second_number": "36",
        "to_addr": "me@example.org",
    },
    {
        "table": "שולחן 1 Cafe\u0301",
        "base_unit": "0,5",
        "initial_balance": "1000000",
        "goal": "0.5",
        "max_loss": "0,5",
        "option_menu_tandem_chip_first_number": 36,
        "option_menu_tandem_chip_second_number": "33",
        "table_speed": "virtual",
    },
    {"casino": "", "table": " ", "base_unit": "1e0", "liveStats": False, "to_addr": ""},
]


@pytest.mark.parametrize("changes", EDGE_FORMS)
def test_whatever_a_start_takes_plays_to_an_outcome(changes, tmp_path, monkeypatch):
    page_copy(tmp_path, monkeypatch)
    monkeypatch.setenv("TANDEM_SMTP_HOST", "")
    host = HostApp(None)
    form = {**GOOD_FORM, **changes}
    host.sessions.start(form)
    host.jobs.join(60)
    state = host.sessions.state()
    assert state["state"] == "finished", state.get("error")
    (entry,) = host.records.list_sessions(10)
    assert entry["state"] == "finished" and entry["result"] == state["outcome"] != "Failed"
    assert host.sessions.saved_form() == input_rules.saved_form(
        form, input_rules.session_settings(form, host.sessions.chips())
    )


@pytest.mark.parametrize(
    "base_unit, balance, chips",
    [
        ("999999.99", "1000000", (0.5, 1, 2)),
        ("999999.9", "1000000", (0.1, 0.2, 0.5, 1, 2, 5, 10, 25)),
        ("0.01", "1000000", (0.01, 999.99)),
    ],
)
def test_the_checks_cost_the_same_for_any_amount(base_unit, balance, chips):
    form = {
        **GOOD_FORM,
        "base_unit": base_unit,
        "initial_balance": balance,
        "max_loss": balance,
        "goal": "1000",
    }
    tracemalloc.start()
    try:
        try:
            input_rules.session_settings(form, chips)
        except input_rules.BadInput:
            pass
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 200_000, f"{peak} bytes to check {base_unit}"


# --- the gates -----------------------------------------------------------------------------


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


# --- sessions and calculations -------------------------------------------------------------

# The form as the host saves it: only the fields it reads, as it understood them.
SAVED_FORM = {
    **{
        key: value
        for key, value in GOOD_FORM.items()
        if key not in ("option_menu_quadrants", "trackYourCharmNumber_center", "real_time")
    },
    "table_speed": "virtual",
}


def test_start_saves_the_form_plays_from_it_and_refuses_a_second_start(served):
    status, answer = request(served, "POST", "/api/form", GOOD_FORM)
    assert status == 202 and answer["session"]["state"] == "running"
    assert json.loads(served.form.read_text()) == SAVED_FORM
    saved = served.form.read_bytes()

    status, answer = request(served, "POST", "/api/form", {**GOOD_FORM, "goal": "30"})
    assert status == 409 and answer["running"]["id"] == 1
    assert answer["error"] == "A session is already running: wait for its outcome or stop it."
    assert served.form.read_bytes() == saved

    (call,) = fake_calls(served, 1)
    assert call.from_saved_form is True and call.number() == 0
    amounts = [call.base_unit, call.initial_balance, call.goal, call.max_loss]
    assert amounts == [1, 100, 20, 20] and all(type(a) is int for a in amounts)
    assert (call.casino, call.table, call.to_addr) == ("Lucky Harbor", "Auto Roulette", "")
    state = request(served, "GET", "/api/session")[1]
    assert (state["spins"], state["balance"], state["stake"], state["goal"]) == (1, "99", "1", "20")

    served.fake.release.set()
    served.host.jobs.join(10)
    state = request(served, "GET", "/api/session")[1]
    assert (state["state"], state["outcome"], state["balance"]) == ("finished", "Won", "120")
    assert request(served, "GET", f"/api/jobs/{state['id']}")[1] == state
    # Once it has ended, a new session may start; a split may come in either order.
    reversed_split = {
        **GOOD_FORM,
        "base_unit": "0.5",
        "option_menu_tandem_chip_first_number": "10",
        "option_menu_tandem_chip_second_number": "7",
    }
    assert request(served, "POST", "/api/form", reversed_split)[0] == 202
    assert fake_calls(served, 2)[-1].base_unit == 0.5
    saved = json.loads(served.form.read_text())
    assert (
        saved["option_menu_tandem_chip_first_number"],
        saved["option_menu_tandem_chip_second_number"],
    ) == ("7", "10")


def test_the_saved_form_holds_only_what_was_checked_as_it_was_understood(served):
    # An unknown field is dropped, never stored.
    body = {
        **GOOD_FORM,
        "base_unit": "0,5",
        "table": " Auto Roulette ",
        "option_menu_tandem_chip": "Rudovo Zeri Random",
        "option_menu_tandem_chip_first_number": "07",
        "option_menu_tandem_chip_second_number": "",
        "table_speed": "",
        "real_time": True,
        "note": 1e300,
        "more": {"a": [1]},
    }
    assert request(served, "POST", "/api/form", body)[0] == 202
    assert json.loads(served.form.read_text()) == {
        **SAVED_FORM,
        "base_unit": "0.5",
        "option_menu_tandem_chip": "Rudovo Zeri Random",
        "option_menu_tandem_chip_first_number": "7",
        "option_menu_tandem_chip_second_number": "",
        "table_speed": "1",
    }
    # The page's own copy is stored as the session starts, after the answer.
    wanted = {"form": json.loads(served.form.read_text())}
    deadline = time.monotonic() + 10
    while (answer := request(served, "GET", "/api/form")[1]) != wanted:
        assert time.monotonic() < deadline, answer
        time.sleep(0.02)


@pytest.mark.parametrize(
    "path",
    [
        "/session/report",
        "/session/record",
        "/api/jobs/7",
        "/session/../secret.txt",
        "/api/jobs/../../secret.txt",
        "//etc/passwd",
        "/..%2fsecret.txt",
    ],
)
def test_serves_nothing_but_its_own_files(served, path):
    status, answer = request(served, "GET", path, headers={"X-Tandem-Token": served.token})
    assert status == 404 and "error" in answer


def test_a_calculation_shows_the_module_announcement_while_it_runs(served, monkeypatch):
    go_on = threading.Event()

    def percentage(base_unit, initial_balance, goal, max_loss, already_checked):
        print("Please wait while calculating the probability ...")
        assert go_on.wait(10)
        return 52.34

    monkeypatch.setattr(
        calculations,
        "strategy_module",
        lambda: types.SimpleNamespace(Tandem_Chip_Percentage=percentage),
    )
    status, answer = request(served, "POST", "/api/probability", GOOD_FORM)
    assert status == 202
    job_path = f"/api/jobs/{answer['job']['id']}"
    for _ in range(200):
        job = request(served, "GET", job_path)[1]
        if job["announcement"]:
            break
        threading.Event().wait(0.01)
    assert (job["state"], job["kind"], job["announcement"]) == (
        "running",
        "probability",
        "Please wait while calculating the probability ...",
    )
    status, busy = request(served, "POST", "/api/optimal_base_unit", GOOD_FORM)
    assert (status, busy["error"], busy["running"]["id"]) == (
        409,
        "An estimate is already running: wait for its answer or cancel it.",
        job["id"],
    )
    go_on.set()
    served.host.jobs.join(10)
    job = request(served, "GET", job_path)[1]
    assert (job["state"], job["result"]) == ("finished", {"percentage": 52.34, "text": "52.34"})
    assert request(served, "POST", "/api/probability", {**GOOD_FORM, "max_loss": "x"})[0] == 400


def test_only_the_listening_thread_hears_its_output():
    heard = []
    out = ThreadOutput(open(os.devnull, "w"))
    with out.listen(heard.append):
        out.write("mine\n")
        other = threading.Thread(target=out.write, args=("someone else's\n",))
        other.start()
        other.join()
    out.write("after\n")
    assert heard == ["mine\n"]


def test_headless_command_plays_one_session_through_the_page_road(tmp_path):
    env = command_environment(tmp_path / "appdata", TANDEM_SMTP_HOST="")
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "web_host",
            "--play",
            "--split",
            "10",
            "7",
            "--seed",
            "3",
            "--run-dir",
            str(tmp_path / "runs"),
            "--to",
            "me@example.org",
        ],
        capture_output=True,
        text=True,
        env=env,
        cwd=ROOT,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    printed = dict(line.split(":", 1) for line in proc.stdout.splitlines())
    printed = {key.strip(): value.strip() for key, value in printed.items()}
    folder = tmp_path / "appdata" / "Orvane_Roulette"
    assert printed["user data"] == str(folder)
    assert not (tmp_path / "runs").exists(), "no page is installed for one session"
    assert (folder / "form_data.txt").read_text() == ""
    assert printed["split"] == "7 and 10" and printed["why"]
    database = printed["record"].split(" (session ")[0]
    (session,) = read_sessions(session_records.Records(database))
    assert session["result"] == printed["outcome"]
    assert printed["balance"].startswith(f"{float(session['balance']):.2f} EUR ")
    assert os.path.isfile(printed["plot"])
    with open(printed["report"]) as report:
        assert f"Final balance: {float(session['balance']):.2f} EUR" in report.read()


@pytest.mark.parametrize(
    "command",
    [
        [str(ROOT / "scripts" / "play-session")],
        [sys.executable, "-m", "web_host", "--play", "--run-dir", "{tmp}"],
    ],
)
def test_the_commands_print_a_refusal_as_one_line_without_a_traceback(command, tmp_path):
    env = command_environment(tmp_path / "appdata")
    command = [part.format(tmp=tmp_path) for part in command]
    proc = subprocess.run(
        [*command, "--split", "10", "x"], capture_output=True, text=True, env=env, timeout=60
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        REFUSED,
        "",
        "refused: Custom Split's second number must be a number from 0 to 36.\n",
    )
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "command",
    [
        [str(ROOT / "scripts" / "play-session")],
        [sys.executable, "-m", "web_host", "--play"],
    ],
)
def test_the_commands_say_that_a_report_was_not_sent_and_fail(command, tmp_path, faulty_smtp):
    port = faulty_smtp("recipient")
    env = command_environment(tmp_path / "appdata")
    proc = subprocess.run(
        [*command, "--split", "7", "10", "--seed", "3", "--to", "me@example.org"],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    lines = dict(line.split(":", 1) for line in proc.stdout.splitlines() if ":" in line)
    assert proc.returncode == 1 and lines["outcome"].strip() in (
        "Won",
        "Lost",
        "Table Limit",
        "Tied",
    )
    assert lines["report"].strip() == (
        f"not sent: the report could not be sent to smtp://127.0.0.1:{port} "
        "(the server refused me@example.org: 550 no such mailbox)"
    )


def test_run_host_refuses_a_run_folder_it_cannot_make_in_one_line(tmp_path):
    taken = tmp_path / "a file"
    taken.write_text("")
    env = command_environment(tmp_path / "appdata")
    proc = subprocess.run(
        [sys.executable, "-m", "web_host", "--port", "0", "--run-dir", str(taken)],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert (proc.returncode, proc.stderr) == (
        REFUSED,
        f"refused: no run folder can be made under {taken} (Not a directory): "
        "name another with --run-dir\n",
    )


@pytest.mark.parametrize("port", ["65536", "-1", "http"])
def test_run_host_refuses_a_port_it_cannot_listen_on_before_it_makes_anything(
    port, tmp_path, monkeypatch, capsys
):
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    with pytest.raises(SystemExit) as exited:
        cli.main(["--port", port, "--run-dir", str(tmp_path / "run")])
    assert exited.value.code == REFUSED
    assert capsys.readouterr().err.splitlines()[-1] == (
        f"scripts/run-host: error: argument --port: '{port}' is not a port (a number from 0 to 65535)"
    )
    assert os.listdir(tmp_path) == []


def test_the_history_shows_each_session_escaped_and_without_paths_of_this_machine(
    tmp_path, monkeypatch
):
    host = HostApp(page_copy(tmp_path, monkeypatch))
    server, served = serving(host)
    try:
        form = {**GOOD_FORM, "casino": "<b>Harbor</b>"}
        assert request(served, "POST", "/api/form", form)[0] == 202
        host.jobs.join(60)
        assert request(served, "GET", "/api/form")[1] == {
            "form": {**SAVED_FORM, "casino": "<b>Harbor</b>"}
        }
        (entry,) = request(served, "GET", "/api/history")[1]["sessions"]
        assert entry["casino"] == "<b>Harbor</b>" and entry["state"] == "finished"
        status, html_page = request(served, "GET", f"/history/{entry['id']}")
        assert status == 200 and b"&lt;b&gt;Harbor&lt;/b&gt;" in html_page
        assert b"<b>Harbor" not in html_page
        status, record = request(served, "GET", f"/history/{entry['id']}/record.json")
        assert len(record["rounds"]) == entry["rounds"] == len(record["numbers"])
        finished = request(served, "GET", "/api/session")[1]
        everything = json.dumps([entry, record, finished]) + html_page.decode()
        assert str(tmp_path) not in everything and "sqlite3" not in everything
        status, csv_text = request(served, "GET", f"/history/{entry['id']}/rounds.csv")
        lines = csv_text.decode().splitlines()
        assert status == 200 and len(lines) == entry["rounds"] + 1
        assert (
            lines[0] == "round,number,split,stake (EUR),won,credit (EUR),balance (EUR),settled_at"
        )
        assert all(re.fullmatch(r"[0-9]+\.[0-9]{2}", line.split(",")[6]) for line in lines[1:])
        assert request(served, "GET", f"/history/{entry['id']}/plot.png")[1][:4] == b"\x89PNG"
        assert request(served, "GET", f"/history/{entry['id'] + 1}")[0] == 404
        assert request(served, "POST", "/api/session/stop", {}) == (
            409,
            {"error": "No session is running."},
        )
        assert request(served, "POST", "/api/jobs/5/cancel", {}) == (
            409,
            {"error": "That estimate is not running."},
        )
    finally:
        server.shutdown()
        server.server_close()
        host.close()


def two_stored_sessions(records):
    """Two closed sessions of two rounds each, stored as the host stores them."""
    for _ in range(2):
        session_id = records.begin_session(**OPENED_SESSION)
        records.save_list([0, 1, 2], session_id)
        records.save_list([100, 99, 116], session_id)
        for settled in (
            casino_table.Settled(1, 5, (7, 10), 1, 0, 99),
            casino_table.Settled(2, 7, (7, 10), 1, 18, 116),
        ):
            records.store_round(session_id, settled)
        records.close_session(session_id, {"state": "finished", "result": "Won", "balance": 116})


@pytest.mark.parametrize(
    "edit, unreadable, damaged_round",
    [
        ("UPDATE sessions SET splits = '{' WHERE id = 1", ["splits"], False),
        ("UPDATE sessions SET splits = '[[7]]' WHERE id = 1", ["splits"], False),
        (
            "UPDATE sessions SET casino = x'48ff', report = x'00', plot_path = x'01' WHERE id = 1",
            ["casino", "plot_path", "report"],
            False,
        ),
        ("UPDATE rounds SET split = '7-10' WHERE session_id = 1 AND round = 1", [], True),
        ("UPDATE rounds SET number = '<b>5</b>', won = 'yes' WHERE round = 1", [], True),
        ("UPDATE balance_lists SET list_json = 'nope' WHERE session_id = 1", [], False),
    ],
)
def test_a_row_edited_by_hand_shows_as_unreadable_and_hides_no_other_session(
    tmp_path, monkeypatch, edit, unreadable, damaged_round
):
    page = page_copy(tmp_path, monkeypatch)
    path = tmp_path / "appdata" / "Orvane_Roulette" / records_schema.DATABASE_NAME
    stored = session_records.Records(path)
    two_stored_sessions(stored)
    stored.close()
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA foreign_keys = OFF")
        db.execute(edit)
        db.execute("UPDATE sessions SET id = 9223372036854775807 WHERE id = 2")
    db.close()
    host = HostApp(page)
    server, served = serving(host)
    try:
        status, listing = request(served, "GET", "/api/history")
        assert status == 200
        assert [(e["id"], e["unreadable"]) for e in listing["sessions"]] == [
            (2**63 - 1, []),
            (1, unreadable),
        ]
        assert not listing["sessions"][1]["has_plot"] and not listing["sessions"][1]["has_report"]
        status, html_page = request(served, "GET", "/history/1")
        assert status == 200 and b"<b>5" not in html_page
        said = re.search(
            rb"Part of this record could not be read, and shows as -: ([^<]*)\.<", html_page
        )
        expected = unreadable + ["round 1"] * damaged_round
        assert (said and said.group(1).decode()) == (", ".join(expected) if expected else None)
        status, record = request(served, "GET", "/history/1/record.json")
        assert status == 200 and len(record["rounds"]) == 2
        assert [bool(r.get("unreadable")) for r in record["rounds"]] == [damaged_round, False]
        status, csv_text = request(served, "GET", "/history/1/rounds.csv")
        assert status == 200 and len(csv_text.decode().splitlines()) == 3
        assert request(served, "GET", f"/history/{2**63 - 1}")[0] == 200
        assert request(served, "GET", f"/history/{2**63}") == (
            404,
            {"error": "No such session in the records."},
        )
    finally:
        server.shutdown()
        server.server_close()
        host.close()


def test_a_report_file_changed_to_an_unknown_charset_still_shows_its_page(served, tmp_path):
    changed = tmp_path / "changed.eml"
    changed.write_bytes(
        b"From: a@example.org\r\nSubject: <b>x</b>\r\n"
        b"Content-Type: text/plain; charset=x-unknown\r\n\r\nCasino: c\r\n"
    )
    session_id = served.host.records.begin_session(**OPENED_SESSION)
    served.host.records.update_session(session_id, state="finished", report=str(changed))
    status, page = request(served, "GET", f"/history/{session_id}/report")
    assert status == 200 and b"<dd>&lt;b&gt;x&lt;/b&gt;</dd>" in page
    assert b"The report's text could not be read: the e-mail file was changed." in page


@pytest.mark.parametrize(
    "value, cell",
    [
        ('=HYPERLINK("http://example.org")', '\'=HYPERLINK("http://example.org")'),
        ("+1+2", "'+1+2"),
        ("@SUM(A1)", "'@SUM(A1)"),
        ("-2+3", "'-2+3"),
        ("\tx", "'\tx"),
        ("-5.00", "-5.00"),
        ("2026-12-25T10:00:00", "2026-12-25T10:00:00"),
        (None, ""),
    ],
)
def test_a_csv_cell_never_opens_as_a_formula(value, cell):
    assert history.csv_cell(value) == cell


@pytest.mark.parametrize(
    "stored, form",
    [
        ("{", None),
        ('["casino"]', None),
        (
            json.dumps({**SAVED_FORM, "casino": 7, "liveStats": "yes", "older_field": "x"}),
            {k: v for k, v in SAVED_FORM.items() if k not in ("casino", "liveStats")},
        ),
    ],
)
def test_a_saved_form_that_does_not_read_fills_the_page_with_what_does(served, stored, form):
    with sqlite3.connect(served.host.records.path) as db:
        db.execute("INSERT INTO settings (key, value) VALUES ('last_form', ?)", (stored,))
    db.close()
    assert request(served, "GET", "/api/form") == (200, {"form": form})


@contextlib.contextmanager
def gated_host(tmp_path, monkeypatch):
    """A served host whose sessions make their table only once the gate it
    gives is set: (host, served, gate)."""
    gate = threading.Event()

    def play(settings, observer, records):
        assert gate.wait(10)
        return table_session.play_session(settings, observer, records)

    host = HostApp(page_copy(tmp_path, monkeypatch), play=play)
    server, served = serving(host)
    try:
        yield host, served, gate
    finally:
        server.shutdown()
        server.server_close()
        host.close()


def test_a_user_data_folder_removed_under_the_host_is_one_line_of_503_and_no_trace(served, capsys):
    assert request(served, "GET", "/api/history")[0] == 200
    shutil.rmtree(served.form.parent)
    gone = "the user data folder was removed or replaced while this host held it"
    for method, path, body in [
        ("GET", "/api/history", None),
        ("GET", "/history/1", None),
        ("GET", "/api/form", None),
        ("POST", "/api/form", GOOD_FORM),
    ]:
        status, answer = request(served, method, path, body)
        assert (status, answer["error"].startswith(gone)) == (503, True), (path, answer)
    assert served.host.sessions.state() == {"state": "idle"}
    assert "Traceback" not in capsys.readouterr().err


def test_a_stop_is_taken_from_the_instant_a_start_is_and_every_tab_sees_the_session(
    tmp_path, monkeypatch
):
    # The session's table is made only once the gate opens: the Stop comes
    # before there is a table to stop.
    with gated_host(tmp_path, monkeypatch) as (host, served, gate):
        assert request(served, "POST", "/api/form", GOOD_FORM)[0] == 202
        status, now = request(served, "GET", "/api/activity")
        assert status == 200 and now["session"]["state"] == "running" and now["estimate"] is None
        assert request(served, "POST", "/api/session/stop", {})[0] == 202
        gate.set()
        host.jobs.join(60)
        state = request(served, "GET", "/api/session")[1]
        assert (state["outcome"], state["results"], state["reason"]) == (
            "Stopped",
            0,
            "stopped by the player after 0 rounds",
        )
        assert request(served, "GET", "/api/activity")[1]["session"]["state"] == "finished"


@pytest.mark.parametrize("ending", ["mailed", "stopped", "kept", "refused"])
def test_the_panel_and_the_record_say_what_became_of_the_report(
    tmp_path, monkeypatch, smtp_inbox, faulty_smtp, ending
):
    stopped = ending == "stopped"
    if ending == "kept":  # no mail server: the e-mail is kept as a file
        monkeypatch.delenv("TANDEM_SMTP_HOST")
    refused = (
        f"the report could not be sent to smtp://127.0.0.1:{faulty_smtp('recipient')} "
        "(the server refused me@example.org: 550 no such mailbox)"
        if ending == "refused"
        else None
    )
    with gated_host(tmp_path, monkeypatch) as (host, served, gate):
        assert (
            request(served, "POST", "/api/form", {**GOOD_FORM, "to_addr": "me@example.org"})[0]
            == 202
        )
        if stopped:
            assert request(served, "POST", "/api/session/stop", {})[0] == 202
        gate.set()
        host.jobs.join(60)
        state = request(served, "GET", "/api/session")[1]
        mailed, kept_file = ending == "mailed", ending == "kept"
        # The session played to its end whatever became of its report.
        assert state["state"] == "finished" and state["outcome"] != "Failed", state
        assert (state["report_mailed"], len(smtp_inbox)) == (mailed, int(mailed))
        assert state["report_wanted"] and state["report_file"] == kept_file
        assert state["report_error"] == refused
        status, html_page = request(served, "GET", f"/history/{state['record_id']}")
        kept = "not sent: it was kept on this computer"
        said = {
            "mailed": "The report was sent by e-mail.",
            "stopped": "No e-mail report: a report is sent only for a session that plays to its end.",
            "kept": f"E-mail report</a> ({kept})",
            "refused": f"No e-mail report: {refused}.",
        }[ending]
        assert status == 200 and said in html_page.decode()
        (entry,) = request(served, "GET", "/api/history")[1]["sessions"]
        assert (entry["result"], entry["report_error"]) == (state["outcome"], refused)
        # Told beside the address before a start, too.
        reading = request(served, "POST", "/api/form/check", GOOD_FORM)[1]
        assert reading["report_kept"] == (ending == "kept")
        if kept_file:
            report = request(served, "GET", f"/history/{state['record_id']}/report")[1]
            # In the words of the page and the record.
            assert f"This e-mail was {kept}." in report.decode()
            assert f"<dt>Outcome</dt><dd>{state['outcome']}</dd>" in report.decode()


def test_the_record_of_a_running_session_claims_no_end():
    details = {
        "id": 4,
        "state": "running",
        "currency": "EUR",
        "started_at": "2026-12-25T10:00:00",
        "initial_balance": "100",
        "balance": "100",
        "ledger_balance": "97",
        "rounds": 3,
        "report_wanted": True,
    }
    shown = record_page.render({"details": details, "rounds": []})
    assert "Running: the session has not ended yet" in shown
    assert "<dt>Balance so far</dt><dd>97.00 EUR</dd>" in shown
    assert "An e-mail report is made if the session plays to its end." in shown
    for claim in ("Final balance", "Why it ended", "Duration", "No trend plot", "sent only"):
        assert claim not in shown


def test_a_start_waiting_for_the_records_holds_up_no_other_request(tmp_path, monkeypatch):
    # Another program holds the records: the page's copy of its form waits.
    host = HostApp(page_copy(tmp_path, monkeypatch))
    gate = threading.Event()
    save = host.records.save_setting

    def waiting(key, value):
        assert gate.wait(10)
        return save(key, value)

    monkeypatch.setattr(host.records, "save_setting", waiting)
    started = []
    tab = threading.Thread(target=lambda: started.append(host.sessions.start(GOOD_FORM)))
    tab.start()
    tab.join(5)
    try:
        assert started and started[0]["state"] == "running", "the start waits for the records"
        assert host.sessions.state()["state"] == "running"
    finally:
        gate.set()
        tab.join(10)
        host.jobs.join(60)
        host.close()
    assert host.sessions.state()["state"] == "finished"
    assert (
        host.sessions.saved_form()["option_menu_tandem_chip"]
        == GOOD_FORM["option_menu_tandem_chip"]
    )


def test_a_running_session_outlives_any_number_of_estimates_on_the_board():
    board = jobs.JobBoard()
    gate = threading.Event()
    session = board.start("session", jobs.SESSION_LANE, {}, lambda job_id: gate.wait(10))
    try:
        for _ in range(jobs.KEPT_JOBS + 1):
            board.start("probability", jobs.CALCULATION_LANE, {}, lambda job_id: None)
            while board.running(jobs.CALCULATION_LANE) is not None:
                time.sleep(0.001)
        board.update(session["id"], spins=5)
        assert board.get(session["id"])["spins"] == 5
        assert board.while_running(jobs.SESSION_LANE, session["id"], lambda: None)
        with pytest.raises(jobs.Busy):
            board.start("session", jobs.SESSION_LANE, {}, lambda job_id: None)
    finally:
        gate.set()
        board.join(10)
    assert (
        len([board.get(i) for i in range(1, jobs.KEPT_JOBS + 3) if board.get(i)]) == jobs.KEPT_JOBS
    )


def test_a_stop_and_a_start_at_the_same_moment_never_wait_for_each_other(tmp_path, monkeypatch):
    # The start is inside the job board when the Stop of another tab comes:
    # each takes the one's lock the other holds, unless both take them in
    # one order.
    host = HostApp(page_copy(tmp_path, monkeypatch))
    start_is_in, stop_is_in = threading.Event(), threading.Event()
    prepare, running = host.sessions._prepare, host.jobs.running

    def slow_prepare(*arguments):
        start_is_in.set()
        assert stop_is_in.wait(10)
        return prepare(*arguments)

    def watched_running(lane):
        if threading.current_thread().name == "stop":
            stop_is_in.set()
        return running(lane)

    monkeypatch.setattr(host.sessions, "_prepare", slow_prepare)
    monkeypatch.setattr(host.jobs, "running", watched_running)
    answers = {}
    tabs = [
        threading.Thread(target=lambda: answers.update(start=host.sessions.start(GOOD_FORM))),
        threading.Thread(target=lambda: answers.update(stop=host.sessions.stop()), name="stop"),
    ]
    tabs[0].start()
    assert start_is_in.wait(10)
    tabs[1].start()
    for tab in tabs:
        tab.join(10)
    # (Left waiting, the host could not even be closed.)
    assert not any(tab.is_alive() for tab in tabs), "the two tabs wait for each other"
    try:
        assert answers["start"]["state"] == "running" and answers["stop"] is True
        host.jobs.join(60)
        assert host.sessions.state()["outcome"] == "Stopped"
    finally:
        host.close()


def test_a_failed_session_and_a_refused_start_show_no_path_of_this_machine(
    tmp_path, monkeypatch, capsys
):
    host = HostApp(page_copy(tmp_path, monkeypatch))
    server, served = serving(host)
    folder = tmp_path / "appdata" / "Orvane_Roulette"
    try:
        # The plots' folder is taken by a file: the session's plot cannot be drawn.
        (folder / "plots").write_text("")
        assert request(served, "POST", "/api/form", GOOD_FORM)[0] == 202
        host.jobs.join(60)
        state = request(served, "GET", "/api/session")[1]
        (entry,) = request(served, "GET", "/api/history")[1]["sessions"]
        record = request(served, "GET", f"/history/{entry['id']}/record.json")[1]
        assert (state["state"], entry["state"]) == ("failed", "failed")
        assert state["error"].startswith(("FileExistsError: ", "NotADirectoryError: "))
        assert entry["error"] == record["details"]["error"] == state["error"]
        (folder / "form_data.txt").unlink()
        os.mkfifo(folder / "form_data.txt")
        status, refused = request(served, "POST", "/api/form", GOOD_FORM)
        # Another program's entry, no fault of the host's: what to do, and no trace.
        assert (status, refused["error"]) == (
            503,
            "form_data.txt is a FIFO, not a file: move it away (the host makes a new one)",
        )
        assert "Traceback" not in capsys.readouterr().err
        # A text an earlier host stored with a path in it.
        host.records.update_session(entry["id"], reason=f"File exists: '{folder}/plots'")
        (older,) = request(served, "GET", "/api/history")[1]["sessions"]
        assert older["reason"] == "File exists: 'plots'"
        everything = json.dumps([state, entry, record, refused, older])
        assert str(tmp_path) not in everything, everything
        assert "Orvane_Roulette" not in everything
    finally:
        server.shutdown()
        server.server_close()
        host.close()
