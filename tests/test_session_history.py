"""What survives a session: the records' schema and its migration from the
first layout, every round stored as it is settled, a session stopped by the
host or interrupted by the host's end (SIGKILL or Ctrl-C), a calculation
cancelled at the wheel, and the user data folder the host and the strategy
share."""

import http.client
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import types
from decimal import Decimal

import pytest

import Odds_Bench
import Trend_Plot
from conftest import OPENED_SESSION, command_environment
from web_host import user_data, workers
from web_host.app import HostApp
from web_host.calculations import estimates as calculations
from web_host.records import schema as records_schema
from web_host.records import session_records
from web_host.sessions import play as table_session
from web_host.sessions.redraw import redraw_interrupted_plots
from web_host.sessions.settings import Observer, SessionSettings
from web_host.table import casino_table, clocks
from web_host.table.clocks import RealClock
from web_host.table.config import TableConfig

# The first layout, as the first hosts created it, and what they stored.
FIRST_SCHEMA = """
CREATE TABLE balance_lists (id INTEGER PRIMARY KEY, saved_at TEXT NOT NULL,
                            list_json TEXT NOT NULL);
CREATE TABLE sessions (id INTEGER PRIMARY KEY, saved_at TEXT NOT NULL,
    date TEXT, casino TEXT, strategy TEXT, base_unit TEXT, initial_balance TEXT,
    goal TEXT, balance TEXT, result TEXT, total_time TEXT);
"""
FIRST_RECORDS = [
    ("01/02/2026", "Lucky Harbor", "Rudovo Zeri", "1", "100", "20", "120", "Won", "0:05:00"),
    ("02/02/2026", "Silver Reef", "Rudovo Zeri", "0.5", "50", "10", "40", "Lost", "0:09:00"),
]


def first_layout(path, lists):
    with sqlite3.connect(path) as db:
        db.executescript(FIRST_SCHEMA)
        for values in lists:
            db.execute(
                "INSERT INTO balance_lists (saved_at, list_json) VALUES ('t', ?)",
                (json.dumps(values),),
            )
        for record in FIRST_RECORDS:
            db.execute(
                "INSERT INTO sessions (saved_at, date, casino, strategy, base_unit, "
                "initial_balance, goal, balance, result, total_time) "
                "VALUES ('2026-02-01T10:00:00', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                record,
            )
    db.close()


@pytest.mark.parametrize(
    "lists, paired",
    [
        ([[0, 1, 2], [100, 99, 120], [0, 1], [50, 40]], True),
        ([[0, 1, 2], [100, 99, 120], [0, 1]], False),  # a list too few: nothing is guessed
    ],
)
def test_a_database_of_the_first_layout_is_migrated_and_keeps_its_sessions(tmp_path, lists, paired):
    path = tmp_path / "old.sqlite3"
    first_layout(path, lists)
    records = session_records.Records(path)
    sessions = records.list_sessions()
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA user_version").fetchone()[0] == session_records.SCHEMA_VERSION
    db.close()
    assert [
        tuple(
            s[k]
            for k in (
                "date",
                "casino",
                "strategy",
                "base_unit",
                "initial_balance",
                "goal",
                "balance",
                "result",
                "total_time",
            )
        )
        for s in reversed(sessions)
    ] == FIRST_RECORDS
    assert {s["state"] for s in sessions} == {"finished"}
    assert [s["rounds"] for s in reversed(sessions)] == ([2, 1] if paired else [None, None])
    first = sessions[-1]["id"]
    assert records.session_lists(first) == (lists[:2] if paired else None)
    assert records.session_rounds(first) == []
    records.close()
    # Opened again, it is left as it is.
    assert session_records.Records(path).list_sessions() == sessions


@pytest.fixture
def other_process():
    """A process of this user that runs while the test does."""
    proc = subprocess.Popen(
        [sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE
    )
    yield proc
    proc.stdin.close()
    proc.wait(30)


def _ended_pid():
    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait(30)
    return proc.pid


@pytest.mark.skipif(
    user_data.process_started(os.getpid()) is None,
    reason="the system does not tell when a process started",
)
def test_a_session_is_left_running_only_to_the_very_process_that_opened_it(tmp_path, other_process):
    path = tmp_path / "records.sqlite3"
    records = session_records.Records(path)
    started = user_data.process_started(other_process.pid)
    hosts = {
        # (pid, started): the session's host ...
        "still runs": (other_process.pid, started),
        "ended, its pid now another process's": (other_process.pid, started + " earlier"),
        "ended": (_ended_pid(), started),
    }
    ids = {case: records.begin_session(**OPENED_SESSION) for case in hosts}
    with sqlite3.connect(path) as db:
        for case, (pid, when) in hosts.items():
            db.execute(
                "UPDATE sessions SET host_pid = ?, host_started = ? WHERE id = ?",
                (pid, when, ids[case]),
            )
    db.close()
    closed = records.close_unfinished()
    assert sorted(closed) == sorted(ids[case] for case in hosts if case != "still runs")
    assert records.get_session(ids["still runs"])["state"] == "running"
    records.close()


def test_a_running_session_of_the_records_version_1_keeps_its_host_by_the_pid(
    tmp_path, other_process
):
    path = tmp_path / "v1.sqlite3"
    first_layout(path, [])
    with sqlite3.connect(path) as db:
        records_schema.MIGRATIONS[1](db)
        db.execute("PRAGMA user_version = 1")
        for pid in (other_process.pid, _ended_pid()):
            db.execute(
                "INSERT INTO sessions (saved_at, started_at, state, initial_balance, host_pid) "
                "VALUES ('2026-02-01T10:00:00', '2026-02-01T10:00:00', 'running', '100', ?)",
                (pid,),
            )
    db.close()
    records = session_records.Records(path)
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA user_version").fetchone()[0] == 2
    db.close()
    assert records.close_unfinished() == [4]  # the two first sessions were finished
    assert [s["state"] for s in records.list_sessions()] == [
        "interrupted",
        "running",
        "finished",
        "finished",
    ]
    # A session opened now records when its host started.
    opened = records.begin_session(**OPENED_SESSION)
    assert records.get_session(opened)["host_started"] == user_data.process_started(os.getpid())
    records.close()


def test_records_of_a_newer_host_are_not_touched(tmp_path):
    path = tmp_path / "newer.sqlite3"
    with sqlite3.connect(path) as db:
        db.execute(f"PRAGMA user_version = {session_records.SCHEMA_VERSION + 1}")
    db.close()
    with pytest.raises(session_records.NewerDatabase):
        session_records.Records(path)


@pytest.mark.parametrize(
    "environ, platform, expected",
    [
        ({"APPDATA": "/a", "XDG_DATA_HOME": "/x", "HOME": "/h"}, "linux", "/a"),
        ({"XDG_DATA_HOME": "/x", "HOME": "/h"}, "linux", "/x"),
        ({"HOME": "/h"}, "linux", "/h/.local/share"),
        ({"HOME": "/h"}, "darwin", "/h/Library/Application Support"),
        ({"APPDATA": "C:\\Users\\u\\AppData\\Roaming"}, "win32", "C:\\Users\\u\\AppData\\Roaming"),
    ],
)
def test_the_user_data_folder_is_the_platforms_per_user_folder(environ, platform, expected):
    assert user_data.platform_data_home(environ, platform) == expected


# --- the table's seat, stopped by the host ------------------------------------------------


def table_with_stake():
    table = casino_table.CasinoTable(TableConfig(seed=1, balance=100))
    table.is_light()
    table.clock.sleep(table.config.light_seconds)
    table.click_at_base_unit(1)
    table.click_on_cheval(7, 10)
    return table


@pytest.mark.parametrize("betting_closed", [False, True])
def test_a_stopped_seat_settles_the_round_in_play_and_refuses_every_service(betting_closed):
    table = table_with_stake()
    settled = []
    table.on_settle = settled.append
    if betting_closed:
        table.clock.sleep(table.config.window_seconds)
    table.stop()
    with pytest.raises(casino_table.SessionStopped) as stop:
        table.can_I_bet()
    assert stop.value.outcome == "Stopped"
    if betting_closed:
        # The wheel has its number: the stake is won or lost on it.
        (round_,) = settled
        assert round_.stake == 1 and table.balance == 99 + round_.credit
        assert len(table.placements) == len(table.settlements) == 1
    else:
        # Betting is still open: the chip comes back.
        assert settled == [] and table.balance == 100 and table.placements == []
    for service_call in (
        table.max_bets,
        table.is_light,
        table.result_check,
        lambda: table.find_best_combination(1),
    ):
        with pytest.raises(casino_table.SessionStopped):
            service_call()


def test_a_stop_ends_a_sleep_on_the_wall_clock_at_once():
    clock = RealClock(speed=1)
    started = time.monotonic()
    clock.wake()
    clock.sleep(30)
    clock.sleep_until(clock.time() + 30)
    assert time.monotonic() - started < 5


@pytest.mark.parametrize("column", ["initial_balance", "max_loss"])
def test_a_left_session_whose_amounts_a_hand_spoilt_is_said_and_the_host_starts(
    tmp_path, monkeypatch, capsys, column
):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    records = session_records.Records(tmp_path / records_schema.DATABASE_NAME)
    session_id = records.begin_session(**OPENED_SESSION)
    records.store_round(session_id, casino_table.Settled(1, 3, (7, 10), 1, 0, 99))
    records.update_session(session_id, **{column: "a hundred"})
    os.makedirs(os.path.dirname(user_data.plot_path(session_id)))
    open(user_data.plot_path(session_id), "wb").close()
    redraw_interrupted_plots(records, records.close_unfinished())
    assert capsys.readouterr().err == (
        f"the plot of session {session_id} could not be drawn again (ValueError: could not "
        "convert string to float: 'a hundred'): it shows the rounds up to its last update\n"
    )
    row = records.get_session(session_id)
    assert (row["state"], row["plot_path"]) == ("interrupted", user_data.plot_path(session_id))


@pytest.mark.parametrize("jump", [-3600, 3600])
def test_the_table_s_clock_keeps_its_pace_when_the_wall_clock_is_set(monkeypatch, jump):
    wall, steady = [1_000_000.0], [50.0]
    monkeypatch.setattr(
        clocks,
        "_time",
        types.SimpleNamespace(time=lambda: wall[0], monotonic=lambda: steady[0]),
    )
    clock = RealClock(speed=10)
    started = clock.time()
    wall[0] += jump + 1  # the wall clock is set while a second passes
    steady[0] += 1
    assert clock.time() == started + 10


def drawn_images(monkeypatch):
    """What each image of a trend plot written from now on shows: its points
    and what its title says of the table."""
    drawn = []
    write = Trend_Plot.TrendPlot._write
    monkeypatch.setattr(
        Trend_Plot.TrendPlot,
        "_write",
        lambda plot: (drawn.append((plot.points, plot.state_text())), write(plot)),
    )
    return drawn


def test_a_stopped_session_is_recorded_with_the_ledger_and_every_settled_round(
    tmp_path, monkeypatch
):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    seen = []
    drawn = drawn_images(monkeypatch)

    def settled(round_):
        seen.append(round_)
        if len(seen) == 3:
            table[0].stop()

    class Stopper(Observer):
        def started(self, session_id, the_table):
            table.append(the_table)

        def settled(self, round_):
            settled(round_)

    table = []
    records = session_records.Records(tmp_path / records_schema.DATABASE_NAME)
    result = table_session.play_session(
        SessionSettings(
            split=(7, 10),
            seed=4,
            base_unit=1,
            initial_balance=100,
            goal=50,
            max_loss=50,
            to_addr="me@example.org",
        ),
        Stopper(),
        records,
    )
    assert (result.outcome, result.balance) == ("Stopped", result.ledger_balance)
    assert result.report is None and result.reason == "stopped by the player after 3 rounds"
    (row,) = records.list_sessions()
    assert (row["state"], row["result"], row["rounds"], Decimal(row["balance"])) == (
        "stopped",
        "Stopped",
        3,
        Decimal(str(result.ledger_balance)),
    )
    rounds = records.session_rounds(row["id"])
    assert [(r["number"], r["won"]) for r in rounds] == [(s.number, s.won) for s in seen]
    # Each stored balance follows from the one before: a stake off, the credit on.
    balance = Decimal(100)
    for entry in rounds:
        balance += Decimal(entry["credit"]) - Decimal(entry["stake"])
        assert Decimal(entry["balance"]) == balance
    assert balance == Decimal(str(result.ledger_balance))
    # The stored plot holds every settled round (the strategy last drew it
    # when it placed the third stake), and its title says how it ended.
    (spins, balances), state = drawn[-1]
    assert spins == [0, 1, 2, 3] and state == "stopped after 3 rounds"
    assert [Decimal(str(b)) for b in balances] == [100] + [Decimal(r["balance"]) for r in rounds]


def test_the_plot_of_a_session_its_host_left_is_drawn_again_with_every_settled_round(
    tmp_path, monkeypatch
):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    records = session_records.Records(tmp_path / records_schema.DATABASE_NAME)
    drawn = drawn_images(monkeypatch)
    ids = [records.begin_session(**OPENED_SESSION) for _ in range(2)]
    for settled in (
        casino_table.Settled(1, 3, (7, 10), 1, 0, 99),
        casino_table.Settled(2, 7, (7, 10), 1, 18, 116),
    ):
        records.store_round(ids[0], settled)
    # The first was drawn before the host went away; the second had no plot.
    os.makedirs(os.path.dirname(user_data.plot_path(ids[0])), exist_ok=True)
    open(user_data.plot_path(ids[0]), "wb").close()
    closed = records.close_unfinished()
    redraw_interrupted_plots(records, closed)
    ((points, state),) = drawn
    assert points == ([0, 1, 2], ["100", "99", "116"]) and state == "interrupted after 2 rounds"
    first, second = (records.get_session(i) for i in ids)
    assert first["plot_path"] == user_data.plot_path(ids[0]) and second["plot_path"] is None
    with open(first["plot_path"], "rb") as image:
        assert image.read(4) == b"\x89PNG"


PLAYED = {
    "won": (
        dict(
            seed=2,
            base_unit=2,
            initial_balance=500,
            goal=300,
            max_loss=500,
            table_settings={"split_limit": 8},
        ),
        "Won",
    ),
    "table limit": (
        dict(
            seed=1,
            base_unit=2,
            initial_balance=500,
            goal=300,
            max_loss=500,
            table_settings={"split_limit": 8},
        ),
        "Table Limit",
    ),
    "lost at the floor": (
        dict(seed=1, base_unit=1, initial_balance=100, goal=30, max_loss=20),
        "Lost",
    ),
    "lost above the floor": (
        dict(seed=5, base_unit=0.5, initial_balance=100, goal=60, max_loss=33.3),
        "Lost",
    ),
    "no stake fitted": (
        dict(seed=1, base_unit=1, initial_balance=100, goal=30, max_loss=0.5),
        "Tied",
    ),
}


@pytest.mark.parametrize("amounts, outcome", PLAYED.values(), ids=PLAYED.keys())
def test_why_it_ended_agrees_with_what_the_table_took(tmp_path, monkeypatch, amounts, outcome):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    records = session_records.Records(tmp_path / "records.sqlite3")
    result = table_session.play_session(
        SessionSettings(split=(17, 20), live_stats=False, **amounts), None, records
    )
    assert result.outcome == outcome
    rounds = records.session_rounds(result.session_id)
    assert records.get_session(result.session_id)["reason"] == result.reason
    floor = Decimal(str(amounts["initial_balance"])) - Decimal(str(amounts["max_loss"]))
    if outcome == "Won":
        # The goal as the form shows it (a gain), beside the sum it makes.
        reached = Decimal(str(amounts["initial_balance"])) + amounts["goal"]
        assert result.reason == (
            f"the balance of {Decimal(str(result.balance)):.2f} EUR reached {reached:.2f} EUR, "
            f"the starting balance plus the goal of {amounts['goal']:.2f} EUR"
        )
        return
    if not rounds:
        assert result.reason.endswith("no stake was placed")
        return
    last = Decimal(rounds[-1]["stake"])
    losses = len(rounds) - max((i + 1 for i, r in enumerate(rounds) if r["won"]), default=0)
    assert result.reason.endswith(
        f"after a last stake of {last:.2f} EUR that lost ({losses} losses in a row)"
    )
    # The next stake is the last one or twice it: the table took the one and
    # could not take the other.
    if outcome == "Table Limit":
        limit = amounts["table_settings"]["split_limit"]
        assert last <= limit < 2 * last and f"split limit of {limit:.2f} EUR" in result.reason
    else:
        room = Decimal(str(result.balance)) - floor
        assert 0 <= room < 2 * last and f"loss floor of {floor:.2f} EUR" in result.reason


# --- the wheel, cancelled by the host -------------------------------------------------------


def test_a_cancelled_wheel_stops_the_estimate_and_the_module_passes_it_through(tc):
    Odds_Bench.begin()
    Odds_Bench.cancel()
    try:
        with pytest.raises(Odds_Bench.Cancelled):
            tc.Tandem_Chip_Percentage(1, 100, 20, 20, True)
        with pytest.raises(Odds_Bench.Cancelled):
            tc.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 20)
    finally:
        Odds_Bench.begin(count=True)
    try:
        assert 0 <= tc.Tandem_Chip_Percentage(1, 100, 20, 20, True) <= 100
        assert Odds_Bench.spins > 10_000
    finally:
        Odds_Bench.begin()


# A calculation's form: what a start of the session would take.
FORM = {
    "option_menu_strategy": "Rudovo Zeri",
    "option_menu_tandem_chip": "Rudovo Zeri Random",
    "base_unit": "1",
    "initial_balance": "100",
    "goal": "20",
    "max_loss": "20",
}


def test_a_calculation_reports_its_progress_and_is_cancelled_at_the_next_spin(
    tmp_path, monkeypatch
):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    host = HostApp(None, pool=workers.IN_PROCESS)
    monkeypatch.setattr(calculations, "PROGRESS_EVERY", 10)
    form = {
        **FORM,
        "base_unit": "0.5",
        "initial_balance": "10000",
        "goal": "5000",
        "max_loss": "5000",
    }
    job = host.calculations.start("probability", form)
    for _ in range(500):
        running = host.jobs.get(job["id"])
        if running["sessions_done"] > 0:
            break
        time.sleep(0.01)
    assert 0 < running["progress"] < 1 and running["sessions_total"] == 10_000
    assert running["remaining_seconds"] is not None
    assert host.calculations.cancel(job["id"])
    host.jobs.join(30)
    assert host.jobs.get(job["id"])["state"] == "cancelled"
    assert not host.calculations.cancel(job["id"])
    # The next one runs to its end, and the simulator is the module's again.
    quick = host.calculations.start(
        "probability", {**form, "initial_balance": "100", "goal": "20", "max_loss": "20"}
    )
    host.jobs.join(30)
    assert host.jobs.get(quick["id"])["state"] == "finished"
    assert (
        type(calculations.strategy_module().Tandem_Chip_Simulator).__name__
        == "builtin_function_or_method"
    )


def test_a_cancel_while_the_calculation_is_set_up_is_not_lost(tmp_path, monkeypatch):
    # The progress is reckoned from exact odds before the first spin: a
    # Cancel taken meanwhile must still stop the estimate.
    monkeypatch.setenv("APPDATA", str(tmp_path))
    host = HostApp(None, pool=workers.IN_PROCESS)
    cancelled = threading.Event()
    reckon = calculations.unit_rounds

    def slow_unit_rounds(units, amounts):
        assert cancelled.wait(10)
        return reckon(units, amounts)

    monkeypatch.setattr(calculations, "unit_rounds", slow_unit_rounds)
    job = host.calculations.start("probability", FORM)
    assert host.calculations.cancel(job["id"])
    cancelled.set()
    host.jobs.join(30)
    assert host.jobs.get(job["id"])["state"] == "cancelled"
    host.close()


def test_estimates_are_for_the_strategy_rudovo_zeri_only(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    host = HostApp(None)
    with pytest.raises(calculations.BadInput, match='Choose the strategy "Rudovo Zeri"'):
        host.calculations.start(
            "probability",
            {
                "option_menu_strategy": "Quadrants",
                "base_unit": "1",
                "initial_balance": "100",
                "goal": "20",
                "max_loss": "20",
            },
        )


# --- the host's end with a session running -------------------------------------------------------

# A quick table: no start-up light, rounds of 3 s, which take 0.3 s at ten times
# real time.
# Short rounds at ten times real time, with a betting window (2 s) that the
# strategy meets on a busy machine while it draws its plot (the sanitizer
# build beside the other checks starves it for a second at times).
QUICK_TABLE = {
    "TANDEM_TABLE_LIGHT_SECONDS": "0",
    "TANDEM_TABLE_WINDOW_SECONDS": "20",
    "TANDEM_TABLE_SPIN_SECONDS": "1",
}


def obeying_permissions():
    """A command prefix under which this user meets the files' permissions
    (root is let off them otherwise: it then runs without the capabilities
    that override them); None where there is no such prefix."""
    if os.name != "posix":
        return None
    if os.geteuid() != 0:
        return ()
    setpriv = shutil.which("setpriv")
    return (setpriv, "--bounding-set=-dac_override,-dac_read_search,-fowner") if setpriv else None


def start_host(appdata, prefix=(), **settings):
    """The web host on a free port, with `settings` in its environment."""
    env = command_environment(
        appdata,
        **{"TANDEM_TABLE_CHIPS": "0.5,1,2", "TANDEM_SMTP_HOST": "", **QUICK_TABLE, **settings},
    )
    proc = subprocess.Popen(
        [
            *prefix,
            sys.executable,
            "-m",
            "web_host",
            "--port",
            "0",
            "--run-dir",
            str(appdata.parent / "runs"),
        ],
        env=env,
        text=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    printed = []
    for line in proc.stdout:
        printed.append(line)
        found = re.search(r"Serving the host page at http://127\.0\.0\.1:([0-9]+)/", line)
        if found:
            return proc, int(found.group(1)), printed
    raise AssertionError("the host did not start:\n" + "".join(printed))


def page_token(port):
    """The run's token, as the served page carries it."""
    return re.search(r'name="tandem-host-token" content="([^"]+)"', call(port, "GET", "/")).group(1)


def custom_form(first, second, **amounts):
    """A session's form with a custom split, liveStats off, and `amounts`."""
    return {
        "option_menu_strategy": "Rudovo Zeri",
        "option_menu_tandem_chip": "Rudovo Zeri Custom",
        "option_menu_tandem_chip_first_number": str(first),
        "option_menu_tandem_chip_second_number": str(second),
        "base_unit": "1",
        "initial_balance": "100",
        "goal": "20",
        "max_loss": "20",
        "liveStats": False,
        **amounts,
    }


def call(port, method, path, body=None, token=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {} if token is None else {"X-Tandem-Token": token}
    if body is not None:
        headers.update({"Content-Type": "application/json", "Origin": f"http://127.0.0.1:{port}"})
    connection.request(
        method, path, body=None if body is None else json.dumps(body), headers=headers
    )
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return data.decode() if method == "GET" and path == "/" else json.loads(data)


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGINT])
def test_a_host_ended_mid_session_keeps_every_settled_round_and_marks_it_interrupted(tmp_path, how):
    appdata = tmp_path / "appdata"
    proc, port, _ = start_host(appdata)
    try:
        token = page_token(port)
        form = custom_form(7, 10, goal="50", max_loss="50", table_speed="10", liveStats=True)
        assert call(port, "POST", "/api/form", form, token)["session"]["state"] == "running"
        deadline = time.monotonic() + 60
        while (seen := call(port, "GET", "/api/session", token=token))["spins"] < 3:
            assert time.monotonic() < deadline and seen["state"] == "running"
            time.sleep(0.1)
        proc.send_signal(how)
        assert proc.wait(30) == (-how if how == signal.SIGKILL else 128 + how)
    finally:
        proc.kill()
        proc.wait()
    database = appdata / "Orvane_Roulette" / records_schema.DATABASE_NAME
    if how == signal.SIGKILL:
        (row,) = session_records.Records(database).list_sessions()
        assert row["state"] == "running", "nothing ran after the kill"
        session_records.forget(database)
        proc, port, printed = start_host(appdata)
        proc.kill()
        proc.wait()
        assert any("closed as Interrupted: 1 session" in line for line in printed)
    records = session_records.Records(database)
    (row,) = records.list_sessions()
    rounds = records.session_rounds(row["id"])
    assert (row["state"], row["result"]) == ("interrupted", "Interrupted")
    # Its plot, drawn again with every settled round, is listed with it.
    assert row["plot_path"] and os.path.isfile(row["plot_path"])
    assert row["rounds"] == len(rounds) >= seen["spins"]
    assert [r["round"] for r in rounds] == list(range(1, len(rounds) + 1))
    assert Decimal(row["balance"]) == Decimal(rounds[-1]["balance"])
    balance = Decimal(100)
    for entry in rounds:
        balance += Decimal(entry["credit"]) - Decimal(entry["stake"])
        assert Decimal(entry["balance"]) == balance


def test_sigterm_ends_a_host_at_once_with_its_session_interrupted_and_its_estimate_cancelled(
    tmp_path,
):
    # An estimate of minutes runs beside the session: the host cancels it
    # at the wheel's next spin rather than wait for its answer.
    appdata = tmp_path / "appdata"
    proc, port, printed = start_host(appdata)
    try:
        token = page_token(port)
        form = custom_form(7, 10, table_speed="10")
        assert call(port, "POST", "/api/form", form, token)["session"]["state"] == "running"
        long = custom_form(7, 10, base_unit="0.5", initial_balance="100000", goal="50000")
        job = call(port, "POST", "/api/probability", {**long, "max_loss": "50000"}, token)["job"]
        deadline = time.monotonic() + 60
        while (
            call(port, "GET", "/api/session", token=token)["record_id"] is None
            or call(port, "GET", f"/api/jobs/{job['id']}", token=token)["announcement"] is None
        ):
            assert time.monotonic() < deadline
            time.sleep(0.02)
        assert call(port, "GET", f"/api/jobs/{job['id']}", token=token)["state"] == "running"
        proc.send_signal(signal.SIGTERM)
        # Only a guard against a hang: waiting for the estimate takes minutes.
        assert proc.wait(10) == 128 + signal.SIGTERM
        printed += proc.stdout.readlines()
    finally:
        proc.kill()
        proc.wait()
    records = session_records.Records(appdata / "Orvane_Roulette" / records_schema.DATABASE_NAME)
    (row,) = records.list_sessions()
    assert (row["state"], row["result"]) == ("interrupted", "Interrupted")
    assert Decimal(row["balance"]) == Decimal(100) + sum(
        Decimal(r["credit"]) - Decimal(r["stake"]) for r in records.session_rounds(row["id"])
    )
    # It closed the session itself, with no job left behind and no trace.
    tail = "".join(printed[printed.index(next(p for p in printed if "Serving" in p)) + 1 :])
    assert f"interrupted: session {row['id']} closed as Interrupted" in tail
    assert "stopped waiting" not in tail and "Traceback" not in tail, tail


def test_the_expected_rounds_of_each_base_unit_weigh_its_share_of_the_progress(
    tmp_path, monkeypatch
):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    monkeypatch.setenv("TANDEM_TABLE_CHIPS", "1,2")
    monkeypatch.setattr(calculations, "PROGRESS_EVERY", 1000)
    # The search estimates 1, then 2, whose sessions are reckoned 1e9 rounds long.
    monkeypatch.setattr(
        calculations, "expected_rounds", lambda base_unit, *limits: 1 if base_unit == 1 else 1e9
    )
    host = HostApp(None, pool=workers.IN_PROCESS)
    job = host.calculations.start("optimal_base_unit", {**FORM, "max_loss": "20"})
    reports = []
    while (state := host.jobs.get(job["id"]))["state"] == "running":
        if state["spins"]:
            reports.append((state["sessions_done"], state["progress"]))
        time.sleep(0.005)
    assert state["state"] == "finished"
    first = [progress for done, progress in reports if done < 10_000]
    assert first and all(0 <= progress < 0.001 for progress in first)


def test_the_tables_phase_is_read_while_the_player_waits_for_the_wheel():
    import threading

    table = casino_table.CasinoTable(
        TableConfig(seed=1, balance=100, light_seconds=0, window_seconds=30, spin_seconds=30),
        RealClock(),
    )
    table.click_at_base_unit(1)
    table.click_on_cheval(7, 10)
    waiting = threading.Thread(target=table.bet_time_closed)
    waiting.start()  # holds the table until the wheel stops, a minute from now
    time.sleep(0.2)
    started = time.monotonic()
    phase, left = table.phase()
    assert time.monotonic() - started < 1
    assert phase == "betting open" and 29 < left <= 30
    table.stop()
    waiting.join(5)
    assert not waiting.is_alive(), "the stop ended the wait"
    with pytest.raises(casino_table.SessionStopped):
        table.can_I_bet()  # the strategy's next call
    assert table.balance == 100  # betting was still open: the chip came back


def test_the_first_readers_of_new_records_do_not_find_them_locked(tmp_path):
    import threading

    errors = []

    def read(path, start):
        start.wait()
        try:
            session_records.records(path).setting("last_form")
        except Exception as error:  # what the page's first requests got
            errors.append(error)

    for attempt in range(20):
        start = threading.Barrier(6)
        readers = [
            threading.Thread(target=read, args=(tmp_path / f"{attempt}.sqlite", start))
            for _ in range(6)
        ]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join()
    assert errors == []


def test_the_schema_version_is_checked_on_every_open_and_every_write(tmp_path):
    import threading

    records = session_records.Records(tmp_path / "records.sqlite3")
    records.save_setting("kept", 1)
    with sqlite3.connect(records.path) as db:
        db.execute(f"PRAGMA user_version = {session_records.SCHEMA_VERSION + 1}")
    db.close()
    with pytest.raises(session_records.NewerDatabase):
        records.save_setting("kept", 2)
    found = []
    reader = threading.Thread(
        target=lambda: found.append(
            pytest.raises(session_records.NewerDatabase, records.setting, "kept")
        )
    )
    reader.start()
    reader.join()
    assert found, "a new reading connection refused the newer records"
    with sqlite3.connect(records.path) as db:
        assert db.execute("SELECT value FROM settings").fetchall() == [("1",)]
    db.close()
