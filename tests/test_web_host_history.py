"""Past sessions as the web host shows them: escaped, without paths of this
machine, a row edited by hand shown as unreadable, the CSV's cells."""

import json
import re
import sqlite3

import pytest

from conftest import OPENED_SESSION
from served_host import GOOD_FORM, SAVED_FORM, page_copy, request, served, serving  # noqa: F401 (the fixture)
from web_host.app import HostApp
from web_host.http.views import history
from web_host.records import schema as records_schema
from web_host.records import session_records
from web_host.table import casino_table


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
