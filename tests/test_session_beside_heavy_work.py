"""A live session beside the host's heavy work: its table's betting window
fits the strategy's steps at every speed, a session at ten times real time
beside a base-unit search ends with the strategy's own outcome, and a stake
that comes after the window is told in words, with the true balance, the
duration and the plot kept; the time a session takes, as the page and the
commands estimate it, is what the table plays at each speed."""

from __future__ import annotations

import re
import time
from decimal import Decimal

import pytest

from web_host import input_rules
from web_host.app import HostApp
from web_host.calculations import odds_lines
from web_host.records import schema as records_schema
from web_host.records import session_records
from web_host.session_report import duration_text
from web_host.sessions import play as table_session
from web_host.sessions.settings import Observer, SessionSettings
from web_host.table.config import WALL_WINDOW_SECONDS, TableConfig


@pytest.mark.parametrize(
    "speed, window, wall",
    [
        (None, 15, None),  # the virtual clock: no wall time at all
        (1, 15, 15),  # real time: the table's own window
        (10, 10 * WALL_WINDOW_SECONDS, WALL_WINDOW_SECONDS),  # 1.5 s of the wall, widened
        (2, 15, 7.5),  # already wide enough
    ],
)
def test_the_betting_window_is_never_shorter_than_the_strategys_steps_need(speed, window, wall):
    config = TableConfig(window_seconds=15, spin_seconds=10).at_speed(speed)
    assert config.window_seconds == window and config.spin_seconds == 10
    if wall is not None:
        assert config.window_seconds / speed == wall >= WALL_WINDOW_SECONDS


def test_a_stake_after_the_window_ends_the_session_in_words_with_its_true_balance(
    tmp_path, monkeypatch
):
    monkeypatch.setenv("APPDATA", str(tmp_path))

    class Late(Observer):
        """The strategy's third plot takes the whole betting window."""

        def started(self, session_id, table):
            self.table = table

        def plotted(self, spins, balances, stake):
            if len(spins) == 3:
                self.table.clock.sleep(self.table.config.window_seconds)

    records = session_records.Records(tmp_path / records_schema.DATABASE_NAME)
    result = table_session.play_session(
        SessionSettings(
            split=(7, 10), seed=4, base_unit=1, initial_balance=100, goal=50, max_loss=50
        ),
        Late(),
        records,
    )
    assert result.outcome == "Failed" and result.balance == result.ledger_balance
    assert result.reason == (
        "the table closed its betting before the stake was placed, so the session ended "
        f"there with a balance of {Decimal(str(result.ledger_balance)):.2f} EUR after 2 rounds"
    )
    (row,) = records.list_sessions()
    assert (row["state"], row["result"], row["rounds"]) == ("failed", "Failed", 2)
    assert row["error"] == result.reason and "Error" not in row["error"]
    assert row["total_time"] == result.duration and row["plot_path"]
    rounds = records.session_rounds(row["id"])
    assert Decimal(row["balance"]) == Decimal(100) + sum(
        Decimal(r["credit"]) - Decimal(r["stake"]) for r in rounds
    )


QUICK_TABLE = {"TANDEM_TABLE_LIGHT_SECONDS": "0", "TANDEM_TABLE_SPIN_SECONDS": "1"}
SESSION_FORM = {
    "option_menu_strategy": "Rudovo Zeri",
    "option_menu_tandem_chip": "Rudovo Zeri Custom",
    "option_menu_tandem_chip_first_number": "7",
    "option_menu_tandem_chip_second_number": "10",
    "base_unit": "1",
    "initial_balance": "100",
    "goal": "3",
    "max_loss": "3",
    "liveStats": True,
}


def test_sessions_at_ten_times_real_time_beside_a_base_unit_search_end_as_the_strategy_says(
    tmp_path, monkeypatch
):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    for name, value in QUICK_TABLE.items():
        monkeypatch.setenv(name, value)
    host = HostApp(None)
    try:
        search = host.calculations.start(
            "optimal_base_unit",
            {
                "option_menu_strategy": "Rudovo Zeri",
                "option_menu_tandem_chip": "Rudovo Zeri Random",
                "base_unit": "1",
                "initial_balance": "10000",
                "goal": "3000",
                "max_loss": "10000",
            },
        )
        outcomes = []
        for seed in range(3):
            host.sessions.seed = seed
            host.sessions.start({**SESSION_FORM, "table_speed": "10"})
            deadline = time.monotonic() + 120
            while (state := host.sessions.state())["state"] == "running":
                assert time.monotonic() < deadline
                time.sleep(0.05)
            assert state["state"] == "finished", state
            outcomes.append(state["outcome"])
            # What the benchmark reads: the strategy's steps to each stake.
            assert state["stake_seconds"]["stakes"] == state["placements"]
            assert host.jobs.get(search["id"])["state"] == "running", "the search ran beside it"
        assert set(outcomes) <= {"Won", "Lost", "Table Limit", "Tied"}, outcomes
    finally:
        host.close()


def _seconds(duration):
    """A duration as the host writes it ("1 min 33 s") in seconds."""
    units = {"h": 3600, "min": 60, "s": 1}
    return sum(int(n) * units[u] for n, u in re.findall(r"(\d+) (h|min|s)\b", duration))


@pytest.mark.parametrize(
    "table, first_round",
    [
        ({}, 0),  # the start-up light ends within the first window
        ({"TANDEM_TABLE_LIGHT_SECONDS": "0"}, 0),
        # The light ends in the first spin: the first stake is in round 2.
        ({"TANDEM_TABLE_LIGHT_SECONDS": "20"}, 1),
        ({"TANDEM_TABLE_LIGHT_SECONDS": "3", "TANDEM_TABLE_WINDOW_SECONDS": "5"}, 1),
    ],
)
def test_a_session_lasts_what_the_estimate_says_of_its_rounds_at_the_table(
    tmp_path, monkeypatch, table, first_round
):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    for name, value in table.items():
        monkeypatch.setenv(name, value)
    pace = TableConfig.from_environment().pace(None)
    assert (pace.first_round, pace.wall_seconds(5)) == (first_round, None)
    host = HostApp(None)
    try:
        for seed in range(3):
            host.sessions.seed = seed
            host.sessions.start(SESSION_FORM)
            host.jobs.join()
            state = host.sessions.state()
            assert state["state"] == "finished", state
            # The strategy's last pause (1 s) and its steps come after the last round.
            expected = pace.table_seconds(state["results"])
            assert expected <= _seconds(state["duration"]) <= expected + 2, (state, pace)
    finally:
        host.close()


def test_at_ten_times_real_time_the_estimate_s_pace_is_the_table_s(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    for name, value in QUICK_TABLE.items():
        monkeypatch.setenv(name, value)
    form = {**SESSION_FORM, "table_speed": "10"}
    host = HostApp(None)
    try:
        odds = host.exact_odds(form)
        # The window widened to 3 s of the wall clock, and the spin.
        assert odds["round_seconds"] == odds["pace"]["round_seconds"] == 31
        assert odds["pace"] == {"speed": 10, "round_seconds": 31, "round_wall_seconds": 3.1}
        assert odds["live"]["wall_seconds"] == odds["live"]["seconds"] / 10
        assert host.plan({**form, "plan_percent": "50"})["pace"] == odds["pace"]
        began = time.monotonic()
        host.sessions.start(form)
        host.jobs.join()
        wall = time.monotonic() - began
        state = host.sessions.state()
        assert state["state"] == "finished", state
        rounds = state["results"]
        assert 31 * rounds <= _seconds(state["duration"]) <= 31 * rounds + 5, state
        assert wall >= 3.1 * rounds
    finally:
        host.close()
    # The commands' lines at that pace, on the table and on the wall clock.
    expected = odds_lines.odds_lines(input_rules.amounts(form), speed=10)[1]
    rounds = odds["live"]["rounds"]
    assert expected.startswith(
        f"expected:   {rounds:.1f} rounds (about {duration_text(31 * rounds)} at the table, "
        f"{duration_text(3.1 * rounds)} at 10× real time)"
    )
