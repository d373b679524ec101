"""The web host's sessions and calculations: the one-session rule, the saved
form, the files it serves, the calculations' announcements, stops and starts
at the same moment, and what the panel and the record say of a session."""

import contextlib
import json
import os
import shutil
import threading
import time
import types

import pytest

from served_host import GOOD_FORM, SAVED_FORM, fake_calls, page_copy, request, served, serving  # noqa: F401 (the fixture)
from web_host import jobs
from web_host.app import HostApp
from web_host.calculations import estimates as calculations
from web_host.http.views import record_page
from web_host.sessions import play as table_session
from web_host.thread_output import ThreadOutput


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


@pytest.mark.parametrize(
    "error, line",
    [
        ("report not sent: the host was stopped", "Report not sent: the host was stopped."),
        (
            "the report could not be sent to smtp://mail:25 (refused)",
            "No e-mail report: the report could not be sent to smtp://mail:25 (refused).",
        ),
    ],
)
def test_the_record_says_why_the_report_was_not_sent_once(error, line):
    details = {"id": 5, "state": "finished", "result": "Lost", "currency": "EUR"}
    details.update(report_wanted=True, report_error=error)
    shown = record_page.render({"details": details, "rounds": []})
    assert line in shown
    assert "report: report" not in shown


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
