"""Whole sessions on the simulated casino table, on its virtual clock: the
session's figures against the table's own ledger, the records, the report
over a real SMTP server, and the shell command."""

import email
import email.policy
import os
import random
import re
import sqlite3
import subprocess
from decimal import Decimal

import pytest

import Trend_Plot
from conftest import ROOT, SANITIZED
from record_readers import read_lists, read_sessions, stake_on_layout
from scripted_table import CUSTOM, RANDOM, play
from web_host.records import session_records
from web_host.table import seats
from web_host.table.casino_table import CasinoTable, TableError
from web_host.table.clocks import VirtualClock
from web_host.table.config import TableConfig

OUTCOMES = ("Won", "Lost", "Table Limit", "Tied")


def exact(amount):
    return Decimal(str(amount))


@pytest.fixture
def user_data(tmp_path, monkeypatch):
    folder = tmp_path / "appdata" / "Orvane_Roulette"
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    for variable in (
        "TANDEM_RECORDS_DB",
        "TANDEM_OUTBOX",
        "TANDEM_SMTP_HOST",
        "TANDEM_CHIP_REPORT_SENDER",
        "TANDEM_PLOT_FILE",
        "TANDEM_PLOT_LIVE",
    ):
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setattr(Trend_Plot, "_settings", {"live": False})
    return folder


@pytest.fixture
def seat(tc, monkeypatch, user_data):
    """Seats the session at a new simulated table sharing the session's clock."""

    def open_table(**settings):
        clock = VirtualClock(50_000.0)
        table = CasinoTable(TableConfig(**settings), clock)
        monkeypatch.setattr(tc, "time", clock)
        monkeypatch.setattr(tc, "random", random.Random(settings.get("seed")))
        seats.use_table(table)
        return table

    yield open_table
    seats.use_table(None)


SESSIONS = {
    "custom, ints": dict(
        seed=1,
        number=(CUSTOM, 17, 20),
        base_unit=1,
        initial_balance=100,
        goal=50,
        max_loss=100,
        outcome="Won",
    ),
    "random, floats, live stats": dict(
        seed=2,
        number=(RANDOM, -1, -1),
        base_unit=0.3,
        initial_balance=80.5,
        goal=20,
        max_loss=60,
        live_stats=True,
        outcome="Lost",
    ),
    "decimals, odd chips": dict(
        seed=3,
        number=(CUSTOM, 0, 2),
        base_unit=Decimal("0.70"),
        initial_balance=Decimal("250.00"),
        goal=Decimal("40"),
        max_loss=Decimal("200"),
        chips=(Decimal("0.1"), Decimal("0.5")),
        outcome="Won",
    ),
    "table limit": dict(
        seed=4,
        number=(CUSTOM, 35, 36),
        base_unit=2,
        initial_balance=500,
        goal=300,
        max_loss=500,
        split_limit=8,
        outcome="Table Limit",
    ),
}


@pytest.mark.parametrize("case", SESSIONS.values(), ids=SESSIONS.keys())
def test_session_balance_equals_the_tables_ledger_at_every_placement_and_result(tc, seat, case):
    case = dict(case)
    outcome = case.pop("outcome")
    table = seat(
        seed=case.pop("seed"),
        balance=case["initial_balance"],
        **{k: case.pop(k) for k in ("chips", "split_limit") if k in case},
    )
    play(tc, **case)
    spins, balances = read_lists(session_records.records())
    balances = [exact(b) for b in balances]  # the records keep amounts as text
    (record,) = read_sessions(session_records.records())
    assert record["result"] == outcome
    # Before each stake, the balance the session holds is the table's.
    assert balances[:-1] == [exact(ledger) for _, ledger in table.placements]
    # Each stake was settled, and read, before the next one went down.
    assert [exact(ledger) for *_, ledger in table.settlements] == balances[1:]
    assert spins == list(range(len(balances)))
    assert exact(record["balance"]) == exact(table.balance) == balances[-1]
    assert table.muted and table.messages == 2  # the start-up light was on
    assert stake_on_layout(table) == 0


@pytest.mark.parametrize(
    "chips,amount,expected",
    [
        ((0.1, 0.2, 0.5, 1, 2, 5, 10, 25), 3.7, {2: 1, 1: 1, 0.5: 1, 0.2: 1}),
        ((0.1, 0.2, 0.5, 1, 2, 5, 10, 25), 40, {25: 1, 10: 1, 5: 1}),
        ((1, 3, 4), 6, {3: 2}),
        ((Decimal("0.25"), Decimal("1")), Decimal("2.50"), {Decimal("1"): 2, Decimal("0.25"): 2}),
    ],
)
def test_stake_is_made_from_the_fewest_chips(chips, amount, expected):
    combination = CasinoTable(TableConfig(chips=chips)).find_best_combination(amount)
    assert combination == expected
    assert sum(chip * count for chip, count in combination.items()) == pytest.approx(amount)


@pytest.mark.parametrize(
    "action",
    ["no chips make it", "split off the layout", "betting closed", "no last bet", "no funds"],
)
def test_the_table_refuses_what_a_real_table_would(action):
    clock = VirtualClock()
    table = CasinoTable(TableConfig(chips=(1, 5), balance=3), clock)
    with pytest.raises((TableError, ValueError)):
        if action == "no chips make it":
            table.find_best_combination(0.5)
        elif action == "split off the layout":
            table.click_at_base_unit(1)
            table.click_on_cheval(3, 4)
        elif action == "betting closed":
            table.click_at_base_unit(1)
            clock.sleep(table.config.window_seconds)
            table.click_on_cheval(1, 2)
        elif action == "no last bet":
            table.click_at_repeat()
        else:
            table.click_at_base_unit(5)
            table.click_on_cheval(1, 2)
    assert table.balance == 3


def test_repeat_and_double_restake_the_last_bet_and_a_win_pays_17_to_1():
    clock = VirtualClock()
    table = CasinoTable(TableConfig(seed=11, balance=100, light_seconds=0), clock)
    round_length = table.config.window_seconds + table.config.spin_seconds
    table.click_at_base_unit(1)
    table.click_on_cheval(1, 2)
    clock.sleep(round_length)
    assert table.bet_time_closed() is False  # the next window is open
    table.click_at_repeat()
    table.click_at_double()
    assert stake_on_layout(table) == 2
    clock.sleep(table.config.window_seconds)
    assert table.bet_time_closed() is True  # waited for the wheel
    number = table.result_check(1)
    won = number in (1, 2)
    first_won = table.settlements[0][1] in (1, 2)
    assert table.balance == 100 - 1 - 2 + 18 * (first_won * 1 + won * 2)


# A session with a report, of a custom split, that ends within a few rounds.
REPORTED_SESSION = dict(
    split=(17, 20),
    seed=5,
    base_unit=1,
    initial_balance=100,
    goal=30,
    max_loss=60,
    to_addr="player@example.org",
)


def test_a_real_smtp_server_receives_the_report(tc, user_data, monkeypatch, smtp_inbox):
    monkeypatch.setenv("TANDEM_CHIP_REPORT_SENDER", "reports@example.org")
    from web_host.sessions.play import play_session
    from web_host.sessions.settings import SessionSettings

    result = play_session(SessionSettings(**REPORTED_SESSION))
    assert result.report == f"smtp://127.0.0.1:{smtp_inbox.port}" and result.agrees_with_ledger
    (envelope,) = smtp_inbox
    assert envelope.mail_from == "reports@example.org"
    assert envelope.rcpt_tos == ["player@example.org"]
    message = email.message_from_bytes(envelope.content, policy=email.policy.default)
    assert message["Subject"] == f"Rudovo Zeri at Simulated Casino, Table 1: {result.outcome}"
    body = message.get_body(("plain",)).get_content()
    assert f"Final balance: {result.balance:.2f} EUR" in body
    assert "Split: Custom Split: 17 and 20" in body and "Loss limit: 60.00 EUR" in body
    assert f"Rounds: {result.results}" in body and f"Why it ended: {result.reason}" in body


@pytest.mark.parametrize(
    "fault, why",
    [
        ("greeting", "the server answered 554 not today"),
        ("recipient", "the server refused player@example.org: 550 no such mailbox"),
        ("garbled", "the server refused player@example.org: 550 [2J<b>gone</b>\ufffd)"),
        ("dropped", "SMTPServerDisconnected: Connection unexpectedly closed"),
        ("silent", "the server took more than 0.5 s"),
        ("outbox", "the report could not be filed in the outbox (File exists"),
        ("sender", "the report could not be composed: The report's From header"),
        ("port", "the report could not be sent: TANDEM_SMTP_PORT is 'smtp', which does not serve"),
    ],
)
def test_a_report_that_does_not_go_is_said_and_the_session_keeps_its_outcome(
    tc, user_data, tmp_path, monkeypatch, faulty_smtp, fault, why
):
    from web_host.sessions.play import play_session
    from web_host.sessions.settings import SessionSettings

    monkeypatch.setenv("TANDEM_SMTP_SECONDS", "0.5")
    if fault == "outbox":
        (tmp_path / "outbox").write_text("a file where the folder belongs")
        monkeypatch.setenv("TANDEM_OUTBOX", str(tmp_path / "outbox"))
    elif fault == "sender":
        monkeypatch.setenv("TANDEM_CHIP_REPORT_SENDER", "reports(at)example.org")
    elif fault == "port":
        monkeypatch.setenv("TANDEM_SMTP_HOST", "127.0.0.1")
        monkeypatch.setenv("TANDEM_SMTP_PORT", "smtp")
    else:
        why = f"the report could not be sent to smtp://127.0.0.1:{faulty_smtp(fault)} ({why}"
    result = play_session(SessionSettings(**REPORTED_SESSION))
    assert result.outcome in OUTCOMES and result.agrees_with_ledger
    # A hang-up may come as a reset, which the line adds.
    assert result.report is None and result.report_error.startswith(why)
    row = session_records.records().get_session(result.session_id)
    assert (row["state"], row["result"], row["reason"], row["error"], row["report"]) == (
        "finished",
        result.outcome,
        result.reason,
        result.report_error,
        None,
    )
    assert row["rounds"] == result.results and row["ledger_balance"] == str(result.ledger_balance)


def test_starttls_names_the_server_it_checks_the_certificate_of(
    tc, user_data, monkeypatch, faulty_smtp
):
    from web_host.sessions.play import play_session
    from web_host.sessions.settings import SessionSettings

    port = faulty_smtp("tls")
    monkeypatch.setenv("TANDEM_SMTP_HOST", "localhost")
    monkeypatch.setenv("TANDEM_SMTP_STARTTLS", "1")
    result = play_session(SessionSettings(**REPORTED_SESSION))
    # The server hangs up in the middle of the handshake: the client had
    # named it in its hello, as the certificate's check needs.
    ((hello,),) = [faulty_smtp.hellos]
    assert b"localhost" in hello
    assert result.outcome in OUTCOMES and result.report is None
    assert result.report_error.startswith(
        f"the report could not be sent to smtp://localhost:{port} ("
    )


def test_a_random_splits_report_names_the_split_as_the_page_does(tc, user_data, smtp_inbox):
    from web_host.sessions.play import play_session
    from web_host.sessions.settings import SessionSettings

    play_session(
        SessionSettings(
            split=None,
            seed=5,
            base_unit=1,
            initial_balance=100,
            goal=30,
            max_loss=60,
            to_addr="player@example.org",
        )
    )
    (envelope,) = smtp_inbox
    message = email.message_from_bytes(envelope.content, policy=email.policy.default)
    body = message.get_body(("plain",)).get_content()
    assert re.search(r"^Split: Random Split: [0-9]+ and [0-9]+", body, re.M), body
    (plot,) = message.iter_attachments()
    assert plot.get_content_type() == "image/png" and plot.get_content()[:4] == b"\x89PNG"


@pytest.mark.skipif(SANITIZED, reason="the shell command runs the normal build")
def test_the_shell_command_plays_a_session_and_reports_where_everything_went(tmp_path):
    env = dict(os.environ, TANDEM_MODULE_DIR=str(ROOT / "build" / "modules"))
    for variable in (
        "TANDEM_SMTP_HOST",
        "TANDEM_CHIP_REPORT_SENDER",
        "TANDEM_RECORDS_DB",
        "TANDEM_OUTBOX",
        "LD_PRELOAD",
        "PYTHONMALLOC",
    ):
        env.pop(variable, None)
    proc = subprocess.run(
        [
            str(ROOT / "scripts" / "play-session"),
            "--split",
            "0",
            "1",
            "--seed",
            "8",
            "--base-unit",
            "0.5",
            "--balance",
            "60",
            "--goal",
            "25",
            "--max-loss",
            "40",
            "--data-dir",
            str(tmp_path),
            "--to",
            "player@example.org",
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = dict(line.split(":", 1) for line in proc.stdout.splitlines())
    outcome = lines["outcome"].strip()
    assert outcome in OUTCOMES
    plot, records, report = (lines[k].strip() for k in ("plot", "records", "report"))
    assert os.path.getsize(plot) > 0
    with open(plot, "rb") as image:
        assert image.read(8) == b"\x89PNG\r\n\x1a\n"
    with sqlite3.connect(records) as db:
        ((result, balance),) = db.execute("SELECT result, balance FROM sessions").fetchall()
    # the printed balance is the stored one, as an amount with its currency
    assert (result, f"{float(balance):.2f} EUR") == (
        outcome,
        lines["balance"].split("(")[0].strip(),
    )
    with open(report, "rb") as eml:
        message = email.message_from_binary_file(eml)
    assert message["From"] == "noreply@localhost" and outcome in message["Subject"]
