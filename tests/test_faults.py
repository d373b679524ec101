"""Money and records under faults: a write of the records that fails on a
winning or a losing round, a lock held beyond the busy timeout, a full
disk, a read-only database, the records' file removed, and a host killed
at random moments. In every case the round is settled once, and the final balance is the initial one
plus every round's credit less its stake, in the records and in the
table's ledger alike; the database stays sound; the page and the history
agree on the session's state."""

import contextlib
import errno
import io
import json
import os
import random
import re
import signal
import sqlite3
import time
from decimal import Decimal

import pytest

import Trend_Plot
from test_session_history import call, obeying_permissions, page_token, start_host
from web_host.app import HostApp
from web_host.cli import play_session as session_command
from web_host.cli import run_host as cli
from web_host.records import schema as records_schema
from web_host.records import session_records
from web_host.sessions import play as table_session

INITIAL = Decimal(100)
FORM = {
    "casino": "Lucky Harbor",
    "table": "Auto Roulette",
    "currency": "EUR",
    "base_unit": "0.1",
    "initial_balance": "100",
    "goal": "50",
    "max_loss": "50",
    "option_menu_strategy": "Rudovo Zeri",
    "option_menu_tandem_chip": "Rudovo Zeri Custom",
    "option_menu_tandem_chip_first_number": "7",
    "option_menu_tandem_chip_second_number": "10",
    "to_addr": "",
    "liveStats": False,
}
SEED = 41


class FaultyRecords(session_records.Records):
    """Records that meet `fault` just before they store round `at`; the
    fault is lifted right after that write when `lift` says "at once"."""

    def __init__(self, path, fault, at, lift):
        super().__init__(path, busy_timeout=0.2)
        self.fault, self.at, self.lift = fault, at, lift

    def store_round(self, session_id, settled):
        if settled.round == self.at:
            self.fault.begin(self)
        try:
            return super().store_round(session_id, settled)
        except sqlite3.Error:
            if self.lift == "at once":
                self.fault.end(self)
            raise


class Locked:
    """Another connection holds the records' write lock."""

    def begin(self, records):
        self.other = sqlite3.connect(records.path, isolation_level=None, check_same_thread=False)
        self.other.execute("BEGIN EXCLUSIVE")

    def end(self, records):
        self.other.execute("ROLLBACK")
        self.other.close()


class FullDisk:
    """The database may not grow by one more page: the disk is full from
    here on, and the round that needs a new page fails."""

    def begin(self, records):
        (pages,) = records._writer.execute("PRAGMA page_count").fetchone()
        records._writer.execute(f"PRAGMA max_page_count = {pages}")

    def end(self, records):
        records._writer.execute("PRAGMA max_page_count = 1073741823")


class ReadOnly:
    """The database has become read-only."""

    def begin(self, records):
        records._writer.execute("PRAGMA query_only = ON")

    def end(self, records):
        records._writer.execute("PRAGMA query_only = OFF")


class Removed:
    """The records' file is moved away from under the host (its folder
    removed, or the file replaced): SQLite would write on into the file it
    has open, where every round would be lost."""

    def begin(self, records):
        os.rename(records.path, records.path + ".away")

    def end(self, records):
        os.rename(records.path + ".away", records.path)


def played_rounds(tmp_path):
    """The rounds that seed `SEED` plays with `FORM`, fault-free."""
    app = HostApp(None, seed=SEED, records=session_records.Records(tmp_path / "clean.sqlite3"))
    app.sessions.start(FORM)
    app.jobs.join(60)
    app.close()
    (row,) = app.records.list_sessions()
    return app.records.session_rounds(row["id"])


def assert_money_adds_up(records, row, ledger):
    rounds = records.session_rounds(row["id"])
    assert (
        [r["round"] for r in rounds]
        == list(range(1, len(rounds) + 1))
        == list(range(1, row["rounds"] + 1))
    )
    total = INITIAL + sum(Decimal(r["credit"]) - Decimal(r["stake"]) for r in rounds)
    assert Decimal(row["balance"]) == Decimal(row["ledger_balance"]) == total == ledger
    return rounds


def assert_sound(path):
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert db.execute("PRAGMA foreign_key_check").fetchall() == []
    db.close()


FAULTS = {
    "failed write, winning round": (Locked, "win", "at once", "database is locked"),
    "failed write, losing round": (Locked, "loss", "at once", "database is locked"),
    "lock beyond the timeout": (Locked, "loss", "after", "database is locked"),
    "full disk": (FullDisk, "loss", "after", "database or disk is full"),
    "read-only database": (ReadOnly, "win", "after", "readonly database"),
    "the file removed": (Removed, "win", "after", "removed or replaced"),
}


@pytest.mark.parametrize("fault, on, lift, error", FAULTS.values(), ids=FAULTS.keys())
def test_a_failed_write_of_a_round_ends_the_session_with_money_and_records_agreeing(
    tmp_path, monkeypatch, fault, on, lift, error
):
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    clean = played_rounds(tmp_path)
    at = next(r["round"] for r in clean if r["won"] == (on == "win") and r["round"] > 1)
    injected = fault()
    records = FaultyRecords(tmp_path / "records.sqlite3", injected, at, lift)
    app = HostApp(None, seed=SEED, records=records)
    assert (
        records.list_sessions() == []
    )  # this thread reads from here on, whatever befalls the file
    tables = []
    started = app.sessions.play

    def play(settings, observer, records):
        observer.started = lambda session_id, table, seen=observer.started: (
            tables.append(table),
            seen(session_id, table),
        )
        return started(settings, observer, records)

    app.sessions.play = play
    app.sessions.start(FORM)
    app.jobs.join(60)

    page = app.sessions.state()
    (row,) = records.list_sessions()
    # The page and the history agree, before the records have taken the close-out too.
    assert (page["state"], row["state"], row["result"]) == ("failed", "failed", "Failed")
    assert error in page["error"]
    failed = int(
        re.match(r"round ([0-9]+) could not be stored as it was settled: ", row["error"]).group(1)
    )
    assert failed == at or (fault is FullDisk and failed > at)
    assert error in row["error"]
    (table,) = tables
    # Played up to the failed round, which was settled once.
    assert [(n, Decimal(str(b))) for (_, n, _, b) in table.settlements] == [
        (r["number"], Decimal(r["balance"])) for r in clean[:failed]
    ]
    ledger = Decimal(str(table.balance))
    assert_money_adds_up(records, row, ledger)

    if lift == "after":
        assert not records.flush(), "the fault still holds"
        # The host ends with the fault still there: the close-out is put
        # aside beside the records, and the next start stores it.
        line = records.put_aside()
        if fault is Removed:
            # Nothing is put aside beside a file that may be another one now.
            assert line == (
                "the records' file was removed or replaced under this host: the "
                f"close-out of session {row['id']} is lost with it (the table's ledger "
                f"holds {ledger:.2f} after {failed} rounds, 1 of them not stored)"
            )
            assert not os.path.exists(records.unstored_path)
            injected.end(records)
        else:
            assert "kept in records.sqlite3.unstored.json" in line and error in line, line
            injected.end(records)
            records._pending.clear()  # that host is gone
            records = session_records.Records(records.path)
            assert records.restored == [row["id"]]
            assert not os.path.exists(records.unstored_path)
    assert records.flush()
    with sqlite3.connect(records.path) as db:
        db.row_factory = sqlite3.Row
        stored = dict(db.execute("SELECT * FROM sessions").fetchone())
    db.close()
    assert (stored["state"], stored["result"], stored["rounds"]) == ("failed", "Failed", failed)
    assert_money_adds_up(records, records.get_session(row["id"]), ledger)
    assert_sound(records.path)


def test_a_stop_whose_last_plot_cannot_be_written_closes_the_session_failed(tmp_path, monkeypatch):
    # The disk fills up between the plot's last update and the Stop: the
    # session's row is closed all the same, as the page shows it.
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))

    def no_room(self, balances, ended):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), "session-1.png")

    monkeypatch.setattr(Trend_Plot.TrendPlot, "finish", no_room)
    app = HostApp(None, seed=SEED)
    tables = []
    started = app.sessions.play

    def play(settings, observer, records):
        def settled(round_, seen=observer.settled):
            seen(round_)
            if round_.round == 3:
                tables[0].stop()

        observer.started = lambda session_id, table, seen=observer.started: (
            tables.append(table),
            seen(session_id, table),
        )
        observer.settled = settled
        return started(settings, observer, records)

    app.sessions.play = play
    app.sessions.start({**FORM, "liveStats": True})
    app.jobs.join(60)
    page = app.sessions.state()
    (row,) = app.records.list_sessions()
    app.close()
    assert (page["state"], row["state"], row["result"]) == ("failed", "failed", "Failed")
    assert page["error"] == "OSError: No space left on device: session-1.png" == row["error"]
    assert row["rounds"] == 3
    assert_money_adds_up(app.records, row, Decimal(str(tables[0].balance)))


@pytest.mark.parametrize("command", ["scripts/play-session", "scripts/run-host --play"])
def test_a_command_whose_session_fails_says_so_in_one_line_and_loses_no_close_out(
    command, tmp_path, monkeypatch, capsys
):
    # The lock is held from round 2 to past the command's end.
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    database = tmp_path / "appdata" / "Orvane_Roulette" / records_schema.DATABASE_NAME
    lock = Locked()
    monkeypatch.setattr(
        session_records, "records", lambda path=None: FaultyRecords(database, lock, 2, "after")
    )
    arguments = ["--split", "7", "10", "--base-unit", "0.1", "--seed", str(SEED), "--no-plot"]
    arguments += ["--goal", "50", "--max-loss", "50"]
    if command == "scripts/play-session":
        code = session_command.play_main(arguments)
    else:
        code = cli.main(["--play", *arguments, "--run-dir", str(tmp_path / "runs")])
    printed = capsys.readouterr().err
    lock.end(None)
    assert code == 1
    assert printed.splitlines() == [
        "the session failed: round 2 could not be stored as it was settled: OperationalError: "
        "database is locked; the table's ledger holds 99.80 EUR after 2 rounds, 1 of them "
        "not stored",
        "the records did not take the close-out of session 1 (OperationalError: database is "
        "locked; the table's ledger holds 99.80 after 2 rounds, 1 of them not stored): it is "
        "kept in session_records.sqlite3.unstored.json beside them, and the next start stores it",
    ]
    records = session_records.Records(database)
    assert records.restored == [1]
    (row,) = records.list_sessions()
    assert (row["state"], row["rounds"]) == ("failed", 2)
    assert_money_adds_up(records, row, Decimal(row["ledger_balance"]))
    assert_sound(database)


@pytest.mark.parametrize("command", ["scripts/play-session", "scripts/run-host --play"])
def test_a_ctrl_c_after_the_session_s_own_end_is_told_as_that_end(command, tmp_path, monkeypatch):
    # Ctrl-C comes once the session has reached its outcome and closed its
    # record, before the command has printed it: the line says the outcome
    # the records hold, not "closed as Interrupted".
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    played = table_session.play_session

    def play_then_ctrl_c(*arguments):
        result = played(*arguments)
        os.kill(os.getpid(), signal.SIGINT)
        deadline = time.monotonic() + 10
        while signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:  # the command heard it
            assert time.monotonic() < deadline
            time.sleep(0.01)
        return result

    monkeypatch.setattr(table_session, "play_session", play_then_ctrl_c)
    arguments = ["--split", "7", "10", "--seed", str(SEED), "--no-plot"]
    handlers = {stop: signal.getsignal(stop) for stop in (signal.SIGINT, signal.SIGTERM)}
    printed = io.StringIO()
    try:
        with contextlib.redirect_stderr(printed), contextlib.redirect_stdout(io.StringIO()):
            if command == "scripts/play-session":
                code = session_command.play_main(arguments)
            else:
                code = cli.main(["--play", *arguments, "--run-dir", str(tmp_path / "runs")])
    finally:
        for stop, handler in handlers.items():
            signal.signal(stop, handler)
    records = session_records.Records(
        tmp_path / "appdata" / "Orvane_Roulette" / records_schema.DATABASE_NAME
    )
    (row,) = records.list_sessions()
    assert row["state"] == "finished" and row["result"] in ("Won", "Lost", "Tied")
    assert code == 130
    assert printed.getvalue() == f"interrupted: the session ended {row['result']} meanwhile\n"


COMMANDS = {
    "scripts/run-host": lambda tmp_path: cli.main(["--run-dir", str(tmp_path / "runs")]),
    "scripts/run-host --play": lambda tmp_path: cli.main(
        ["--play", "--split", "7", "10", "--run-dir", str(tmp_path / "runs")]
    ),
    "scripts/play-session": lambda tmp_path: session_command.play_main(["--split", "7", "10"]),
}


@pytest.mark.parametrize(
    "command, quiet", zip(COMMANDS.values(), [True, False, False]), ids=COMMANDS
)
def test_a_signal_while_the_records_open_ends_a_command_without_a_trace(
    command, quiet, tmp_path, monkeypatch
):
    # SIGTERM as the records open (drawing a left session's plot again takes
    # a moment there): the usual status, and at most the one line.
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))

    def opening(path=None):
        signal.raise_signal(signal.SIGTERM)
        raise AssertionError("the signal was not heard")

    monkeypatch.setattr(session_records, "records", opening)
    handlers = {stop: signal.getsignal(stop) for stop in (signal.SIGINT, signal.SIGTERM)}
    printed = io.StringIO()
    try:
        with contextlib.redirect_stderr(printed), contextlib.redirect_stdout(io.StringIO()):
            code = command(tmp_path)
    except KeyboardInterrupt:
        code = "a trace of KeyboardInterrupt"
    finally:
        for stop, handler in handlers.items():
            signal.signal(stop, handler)
    assert code == 128 + signal.SIGTERM
    assert printed.getvalue() == ("" if quiet else "interrupted: before the session started\n")


def test_a_host_killed_at_random_moments_keeps_money_and_records_agreeing(tmp_path):
    appdata = tmp_path / "appdata"
    database = appdata / "Orvane_Roulette" / records_schema.DATABASE_NAME
    moments = random.Random(16).sample(range(5, 120), 5)
    for moment in moments:
        proc, port, _ = start_host(appdata)
        try:
            token = page_token(port)
            answer = call(
                port, "POST", "/api/form", {**FORM, "base_unit": "0.5", "table_speed": "10"}, token
            )
            assert answer.get("session", {}).get("state") == "running", answer
            # The moment counts from when the session is in the records, so
            # that a busy machine kills each one after it began.
            deadline = time.monotonic() + 30
            while call(port, "GET", "/api/session", token=token).get("record_id") is None:
                assert time.monotonic() < deadline
                time.sleep(0.01)
            time.sleep(moment / 100)
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
    proc, _, printed = start_host(appdata)
    proc.kill()
    proc.wait()
    assert any("closed as Interrupted: 1 session" in line for line in printed), printed
    records = session_records.Records(database)
    sessions = records.list_sessions()
    assert len(sessions) == len(moments)
    for row in sessions:
        assert row["state"] in ("interrupted", "finished"), json.dumps(row)
        assert Decimal(row["balance"]) == INITIAL + sum(
            Decimal(r["credit"]) - Decimal(r["stake"]) for r in records.session_rounds(row["id"])
        )
        rounds = records.session_rounds(row["id"])
        assert [r["round"] for r in rounds] == list(range(1, row["rounds"] + 1))
    assert_sound(database)


@pytest.mark.skipif(obeying_permissions() is None, reason="no way to meet file permissions")
def test_a_folder_made_read_only_mid_session_fails_it_with_money_and_records_agreeing(tmp_path):
    appdata = tmp_path / "appdata"
    folder = appdata / "Orvane_Roulette"
    proc, port, _ = start_host(appdata, obeying_permissions())
    try:
        form = {**FORM, "base_unit": "0.5", "table_speed": "10", "liveStats": True}
        token = page_token(port)
        assert call(port, "POST", "/api/form", form, token)["session"]["state"] == "running"
        deadline = time.monotonic() + 60
        while call(port, "GET", "/api/session", token=token)["spins"] < 2:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        for made_read_only in (folder / "plots", folder):
            made_read_only.chmod(0o555)
        try:
            while (page := call(port, "GET", "/api/session", token=token))["state"] == "running":
                assert time.monotonic() < deadline
                time.sleep(0.02)
            (listed,) = call(port, "GET", "/api/history", token=token)["sessions"]
        finally:
            for made_read_only in (folder, folder / "plots"):
                made_read_only.chmod(0o755)
    finally:
        proc.kill()
        proc.wait()
    # The trend plot could not be written: the session failed, and said why.
    assert (page["state"], listed["state"], listed["result"]) == ("failed", "failed", "Failed")
    assert page["error"].startswith("PermissionError: Permission denied: session-1.png")
    assert listed["error"] == page["error"] and str(tmp_path) not in json.dumps([page, listed])
    records = session_records.Records(folder / records_schema.DATABASE_NAME)
    (row,) = records.list_sessions()
    assert_money_adds_up(records, row, Decimal(row["ledger_balance"]))
    assert_sound(records.path)
    assert os.listdir(folder / "plots") == ["session-1.png"]


def test_a_full_disk_then_a_stop_of_the_host_accounts_for_the_round_not_stored(
    tmp_path, monkeypatch
):
    # The disk fills up as round `at` is stored, and is still full when the
    # host is stopped: all it has left is the space the records keep for this.
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    clean = played_rounds(tmp_path)
    at = clean[len(clean) // 2]["round"]
    records = FaultyRecords(tmp_path / "records.sqlite3", FullDisk(), at, "after")
    assert os.path.exists(records.reserve_path)
    write = session_records.user_data.write_atomically

    def on_a_full_disk(path, text):
        if os.path.exists(records.reserve_path):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)
        write(path, text)

    app = HostApp(None, seed=SEED, records=records)
    app.sessions.start(FORM)
    app.jobs.join(60)
    monkeypatch.setattr(session_records.user_data, "write_atomically", on_a_full_disk)
    page = app.sessions.state()
    # The first round that needed a page more than the disk had.
    at = int(re.match(r"round ([0-9]+) could not be stored", page["error"]).group(1))
    ledger = Decimal(clean[at - 1]["balance"])
    holds = f"the table's ledger holds {ledger:.2f}"
    assert (page["state"], page["spins"], Decimal(page["balance"])) == ("failed", at, ledger)
    assert page["unstored_rounds"] == 1 and f"{holds} EUR after {at} rounds" in page["error"]
    (row,) = records.list_sessions()
    assert (row["rounds"], Decimal(row["ledger_balance"])) == (at, ledger)
    assert f"{holds} EUR after {at} rounds, 1 of them not stored" in row["error"]

    stderr = io.StringIO()
    monkeypatch.setattr("sys.stderr", stderr)
    app.shutdown(timeout=10)  # as SIGTERM ends it
    app.lock.release()
    assert stderr.getvalue() == (
        f"the records did not take the close-out of session {row['id']} (OperationalError: "
        f"database or disk is full; {holds} after {at} rounds, 1 of them not stored): it is "
        "kept in records.sqlite3.unstored.json beside them, and the next start stores it\n"
    )
    # Space comes back: the next start completes the record from what was put aside.
    records._pending.clear()  # that host is gone
    records._writer.execute("PRAGMA max_page_count = 1073741823")
    monkeypatch.setattr(session_records.user_data, "write_atomically", write)
    again = session_records.Records(records.path)
    assert again.restored == [row["id"]] and os.path.exists(again.reserve_path)
    stored = again.get_session(row["id"])
    assert (stored["state"], stored["rounds"]) == ("failed", at)
    assert_money_adds_up(again, stored, ledger)
    assert_sound(records.path)
