"""The exact odds in the web host: /api/odds answers with the module's own
figures behind the same gates and input rules as every POST, a session too
large to solve is answered in words, the estimates' progress runs on the
expected rounds, and the commands print the odds before they play."""

import re
import subprocess
import sys
import threading
import time
import types

import pytest

import Spin_Pilot
import Tandem_Chip_Odds as odds
from conftest import ROOT, SANITIZED, command_environment
from served_host import GOOD_FORM, assert_nothing_started, page_headers, request, served  # noqa: F401
from web_host import session_report, workers
from web_host.app import HostApp
from web_host.calculations import estimates as calculations
from web_host.calculations import exact_odds, odds_lines
from web_host.calculations import plan as odds_plan

SPLIT_LIMIT = 500  # the table's default
ROUND_SECONDS = 25  # betting window and spin
FORM = {**GOOD_FORM, "base_unit": "0.5", "initial_balance": "100", "goal": "20", "max_loss": "50"}


@pytest.fixture(autouse=True)
def fresh_solves(monkeypatch):
    monkeypatch.setattr(exact_odds, "_kept", type(exact_odds._kept)())


def _figures(found):
    return {name: getattr(found, name) for name in exact_odds.ODDS_FIELDS} | {
        "outcomes": dict(found.outcomes),
        "expected_loss": -found.change,
    }


def test_the_answer_is_the_modules_own_figures(served):
    status, answer = request(served, "POST", "/api/odds", FORM)
    assert status == 200, answer
    live = odds.live_odds(0.5, 100, 20, 50, SPLIT_LIMIT)
    assert answer["live"] == _figures(live) | {
        "seconds": live.rounds * ROUND_SECONDS,
        "wall_seconds": None,
    }
    assert answer["simulator"] == _figures(odds.simulator_odds(0.5, 100, 20, 50))
    # Every chip under the live rules at this table, beside the simulator's
    # odds of the search; the best chip is the best at this table.
    units = odds.base_unit_odds([0.5, 1, 2], 100, 20, 50)
    at_table = [(unit, odds.live_odds(unit, 100, 20, 50, SPLIT_LIMIT)) for unit, _ in units]
    assert answer["base_units"] == [
        {
            "base_unit": str(unit),
            "live": _figures(live) | {"seconds": live.rounds * ROUND_SECONDS, "wall_seconds": None},
            "simulator": _figures(found),
            "searched": True,
        }
        for (unit, found), (_, live) in zip(units, at_table)
    ]
    best = max(at_table, key=lambda pair: pair[1].goal)[0]
    assert (
        answer["best_base_unit"],
        answer["split_limit"],
        answer["currency"],
        answer["arguments"],
        answer["sessions_per_estimate"],
    ) == (str(best), str(SPLIT_LIMIT), "EUR", ["0.5", "100", "20", "50"], 10_000)
    assert_nothing_started(served)


def test_chips_a_start_refuses_have_no_odds_and_are_never_best(served, monkeypatch):
    # A loss limit of 2: the chips 5 and 10 would be refused as the base unit,
    # and the live odds' 0 % for them is no session anyone plays.
    monkeypatch.setenv("TANDEM_TABLE_CHIPS", "1,2,5,10")
    form = {**FORM, "base_unit": "1", "initial_balance": "100", "goal": "20", "max_loss": "2"}
    status, answer = request(served, "POST", "/api/odds", form)
    assert status == 200, answer
    line = "the loss limit must not be below the base unit"
    assert [
        (e["base_unit"], e.get("start_refused"), e["live"] is None) for e in answer["base_units"]
    ] == [
        ("1", None, False),
        ("2", None, False),
        ("5", line, True),
        ("10", line, True),
    ]
    chances = {unit: odds.live_odds(unit, 100, 20, 2, SPLIT_LIMIT).goal for unit in (1, 2)}
    assert answer["best_base_unit"] == str(max(chances, key=chances.get))


def test_a_chip_that_ends_before_its_first_round_is_never_best(served, monkeypatch):
    # The chip 1 is left out of the search (the goal is more than 100000 of
    # it); the chip 25 is above the split limit: it never plays a round.
    monkeypatch.setenv("TANDEM_TABLE_CHIPS", "1,25")
    monkeypatch.setenv("TANDEM_TABLE_SPLIT_LIMIT", "20")
    form = {**FORM, "base_unit": "25", "initial_balance": "1000000", "goal": "200000"}
    status, answer = request(served, "POST", "/api/odds", {**form, "max_loss": "1000000"})
    assert status == 200, answer
    one, chip = answer["base_units"]
    assert "left_out" in one and (chip["live"]["rounds"], chip["live"]["goal"]) == (0, 0)
    assert answer["best_base_unit"] is None


def test_no_chip_is_best_below_a_real_chance_and_the_likeliest_is_named(served, monkeypatch):
    # Each chip has some chance of a gain of 100000 from 1000, none of 0.01 %.
    monkeypatch.setenv("TANDEM_TABLE_CHIPS", "10,25")
    form = {**FORM, "base_unit": "10", "initial_balance": "1000", "max_loss": "1000"}
    status, answer = request(served, "POST", "/api/odds", {**form, "goal": "100000"})
    assert status == 200, answer
    chances = {e["base_unit"]: e["live"]["goal"] for e in answer["base_units"]}
    assert all(0 < chance < 0.00005 for chance in chances.values()), chances
    assert answer["best_base_unit"] is None
    assert answer["likeliest_base_unit"] == max(chances, key=chances.get) == "25"


def test_the_plan_is_the_modules_with_the_chance_along_each_amount(served):
    status, answer = request(served, "POST", "/api/plan", {**FORM, "plan_percent": "70"})
    assert status == 200, answer
    for key, plan in [
        ("loss_limit", odds.smallest_loss_limit(0.7, 0.5, 100, 20, SPLIT_LIMIT)),
        ("largest_goal", odds.largest_goal(0.7, 0.5, 100, 50, SPLIT_LIMIT)),
    ]:
        amount, found = plan
        assert answer[key] == {
            "amount": amount,
            "odds": _figures(found)
            | {"seconds": found.rounds * ROUND_SECONDS, "wall_seconds": None},
        }
    assert (answer["percent"], answer["chance"], answer["form_chance"]) == (
        "70",
        0.7,
        odds.live_odds(0.5, 100, 20, 50, SPLIT_LIMIT).goal,
    )
    for key, session in [
        ("by_loss_limit", lambda loss: (0.5, 100, 20, loss, SPLIT_LIMIT)),
        ("by_goal", lambda goal: (0.5, 100, goal, 50, SPLIT_LIMIT)),
    ]:
        amounts = [point["amount"] for point in answer[key]]
        assert amounts == sorted(set(amounts)) and len(amounts) > 10
        assert [point["chance"] for point in answer[key]] == [
            odds.live_odds(*session(amount)).goal for amount in amounts
        ]
    assert answer["by_loss_limit"][0]["amount"] == 0.5
    assert answer["by_loss_limit"][-1]["amount"] == 100
    assert answer["by_goal"][-1]["amount"] >= 1.5 * answer["largest_goal"]["amount"]
    assert_nothing_started(served)


@pytest.mark.parametrize(
    "percent, error",
    [
        ("0", "The chance wanted must be above 0 % and below 100 %."),
        ("100", "The chance wanted must be above 0 % and below 100 %."),
        ("-5", "The chance wanted must be above 0 % and below 100 %."),
        ("abc", "The chance wanted must be a number, not 'abc'."),
        ("nan", "The chance wanted must be a number, not 'nan'."),
        ("inf", "The chance wanted must be a number, not 'inf'."),
        ("1_0", "The chance wanted must be a number, not '1_0'."),
        ([70], "The chance wanted must be a number, not list."),
        (" ", "The chance wanted is missing."),
    ],
)
def test_the_plan_refuses_a_chance_that_is_no_chance(served, percent, error):
    status, answer = request(served, "POST", "/api/plan", {**FORM, "plan_percent": percent})
    assert (status, answer["error"]) == (400, error)


def test_the_plans_chance_reads_a_decimal_comma_as_the_amounts_do():
    assert odds_plan.plan_percent({"plan_percent": " 50,5 "}) == 50.5
    assert odds_plan.plan_percent({"plan_percent": "1,5"}) == 1.5


def test_a_base_unit_the_search_leaves_out_has_odds_at_the_table_only(served):
    status, answer = request(served, "POST", "/api/odds", {**FORM, "goal": "1"})
    assert status == 200
    entries = answer["base_units"]
    assert [entry["searched"] for entry in entries] == [True, True, False]
    assert [entry["simulator"] is None for entry in entries] == [False, False, True]
    assert entries[2]["live"]["goal"] == odds.live_odds(2, 100, 1, 50, SPLIT_LIMIT).goal
    # Beyond the bounds of the form's own base unit: left out, and why.
    status, answer = request(
        served,
        "POST",
        "/api/odds",
        {**FORM, "base_unit": "1", "initial_balance": "60000", "goal": "60000", "max_loss": "2"},
    )
    assert status == 200
    assert answer["base_units"][0] == {
        "base_unit": "0.5",
        "live": None,
        "simulator": None,
        "searched": False,
        "left_out": "the goal is more than 100000 times this base unit",
    }
    assert [entry["live"] is not None for entry in answer["base_units"][1:]] == [True, True]


@pytest.mark.parametrize(
    "headers, status",
    [
        ({"Content-Type": "text/plain"}, 415),
        ({"Origin": "http://evil.example"}, 403),
        ({"X-Tandem-Token": "guess"}, 403),
    ],
)
def test_the_odds_pass_the_gates_of_every_post(served, headers, status):
    answer_status, answer = request(
        served, "POST", "/api/odds", FORM, headers={**page_headers(served), **headers}
    )
    assert answer_status == status and "\n" not in answer["error"]


def test_a_get_of_the_odds_is_not_served(served):
    assert request(served, "GET", "/api/odds", headers={"X-Tandem-Token": served.token})[0] == 404


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"option_menu_strategy": "Quadrants"}, 'Choose the strategy "Rudovo Zeri".'),
        (
            {"table": "T" * 61},
            "The table must be a short line of text: at most 60 characters, not 61.",
        ),
        ({"base_unit": "0.25"}, "The table's chips (0.5, 1, 2) cannot make a base unit of 0.25."),
        ({"max_loss": "500"}, "The loss limit must not be above the balance."),
        ({"goal": "abc"}, "The goal must be a number, not 'abc'."),
        ({"base_unit": "0.001"}, "The base unit is a sum of money: at most two decimals."),
        ({"goal": "nan"}, "The goal must be a number, not 'nan'."),
    ],
)
def test_bad_amounts_get_the_input_rules_line(served, changes, message):
    status, answer = request(served, "POST", "/api/odds", {**FORM, **changes})
    assert (status, answer["error"]) == (400, message)
    assert_nothing_started(served)


class CappedModule:
    """The odds module with a cap below the base unit 1: smaller base units
    raise its `TooManyStates`; every solve is counted, and each must carry
    the host's cap."""

    TooManyStates = odds.TooManyStates

    def __init__(self):
        self.calls = []

    def _checked(self, kind, base_units, arguments, max_states):
        assert max_states == exact_odds.HOST_STATE_CAP
        self.calls.append((kind, tuple(base_units)))
        if min(base_units) < 1:
            raise odds.TooManyStates("this session has too many states; use the estimate")
        return getattr(odds, kind)(*arguments, max_states=max_states)

    def live_odds(self, *arguments, max_states):
        return self._checked("live_odds", [arguments[0]], arguments, max_states)

    def simulator_odds(self, *arguments, max_states):
        return self._checked("simulator_odds", [arguments[0]], arguments, max_states)

    def base_unit_odds(self, units, *arguments, max_states):
        return self._checked("base_unit_odds", units, (units, *arguments), max_states)

    def smallest_loss_limit(self, *arguments, max_states):
        return self._checked("smallest_loss_limit", [arguments[1]], arguments, max_states)


def test_a_session_too_large_is_answered_in_words_and_solved_once(served, monkeypatch):
    capped = CappedModule()
    monkeypatch.setattr(exact_odds, "odds_module", lambda: capped)
    monkeypatch.setenv("TANDEM_TABLE_CHIPS", "0.1,0.2,0.5,1,2")
    status, answer = request(served, "POST", "/api/odds", FORM)
    assert status == 200
    refusal = {"refused": "this session has too many states; use the estimate"}
    assert answer["live"] == answer["simulator"] == refusal
    for rules, solve in (
        ("simulator", lambda u: odds.simulator_odds(u, 100, 20, 50)),
        ("live", lambda u: odds.live_odds(u, 100, 20, 50, SPLIT_LIMIT)),
    ):
        entries = [entry[rules] for entry in answer["base_units"]]
        assert entries[:3] == [refusal] * 3
        assert [entry["goal"] for entry in entries[3:]] == [solve(u).goal for u in (1, 2)]
    best = max((1, 2), key=lambda u: odds.live_odds(u, 100, 20, 50, SPLIT_LIMIT).goal)
    assert answer["best_base_unit"] == str(best)
    # Each unit solved once at most, the form's first, from the largest down
    # side by side: a unit below a refused one may be tried while that one
    # is under way, but the form's base unit, refused, is not solved again
    # under either rules.
    calls = capped.calls
    assert calls[0] == ("live_odds", (0.5,)) and len(set(calls)) == len(calls)
    assert {("live_odds", (u,)) for u in (2, 1)} <= set(calls)
    assert {("base_unit_odds", (u,)) for u in (2, 1, 0.5)} <= set(calls)
    solves = len(capped.calls)
    assert request(served, "POST", "/api/odds", FORM) == (200, answer)
    assert len(capped.calls) == solves, "the same amounts again cost no solve"


def test_the_chips_are_solved_side_by_side_and_below_a_refusal_left_unsolved(monkeypatch):
    units = [0.1, 0.2, 0.5, 1, 2, 5, 10, 25]
    together = threading.Barrier(exact_odds.SOLVES_AT_ONCE, timeout=10)
    tried = []

    def solve(unit, wait=True):
        tried.append(unit)
        if unit >= 2 and wait:
            together.wait()  # passed only when the four largest solve at once
        if unit < 1:
            raise exact_odds.Refused(f"{unit} refused")
        return unit * 10

    answers = exact_odds._largest_down(units, solve)
    assert [unit for unit, _ in answers] == units
    assert [found for _, found in answers[3:]] == [10, 20, 50, 100, 250]
    assert all(isinstance(found, exact_odds.Refused) for _, found in answers[:3])
    assert sorted(tried[:4], reverse=True) == [25, 10, 5, 2]
    # One at a time, the first refusal answers for every unit below it.
    monkeypatch.setattr(exact_odds, "SOLVES_AT_ONCE", 1)
    tried.clear()
    answers = exact_odds._largest_down(units, lambda unit: solve(unit, wait=False))
    assert tried == [25, 10, 5, 2, 1, 0.5]
    assert answers[0][1] is answers[1][1] is answers[2][1]


@pytest.mark.skipif(
    SANITIZED, reason="sanitized, a solve of 8 million states takes seconds beyond the request's"
)
def test_the_largest_sessions_the_rules_allow_are_solved_up_to_the_modules_cap(served, monkeypatch):
    # Balance 1000000 with a goal of 100000 base units: 8 million states at
    # the table, solved; the simulator's session, whose count of losses runs
    # on, has more than the module takes on, and its length is not worked out.
    # The form's chip alone on the table: the same solves once each.
    monkeypatch.setenv("TANDEM_TABLE_CHIPS", "0.5")
    form = {
        **FORM,
        "base_unit": "0.5",
        "initial_balance": "1000000",
        "goal": "50000",
        "max_loss": "50000",
    }
    status, answer = request(served, "POST", "/api/odds", form)
    assert status == 200
    assert exact_odds.HOST_STATE_CAP == exact_odds.MODULE_STATE_CAP == _default_cap()
    assert answer["live"]["goal"] == odds.live_odds(0.5, 1000000, 50000, 50000, SPLIT_LIMIT).goal
    assert 5_000_000 < answer["live"]["states"] <= exact_odds.HOST_STATE_CAP
    assert f"more than {exact_odds.HOST_STATE_CAP} states" in answer["simulator"]["refused"]
    cap = f"more than {exact_odds.LENGTH_STATE_CAP} states"
    assert cap in answer["live_length"]["refused"]


@pytest.mark.parametrize(
    "text, cap",
    [
        (None, 10_000_000),
        ("", 10_000_000),
        ("250000", 250_000),
        (" 1 ", 1),
        ("10000000", 10_000_000),
        # Refused as the commands start; read before that, the module's own.
        ("20000000", 10_000_000),
        ("0", 10_000_000),
        ("lots", 10_000_000),
    ],
)
def test_a_host_may_lower_its_cap_never_raise_it(text, cap, monkeypatch):
    if text is None:
        monkeypatch.delenv("TANDEM_MAX_STATES", raising=False)
    else:
        monkeypatch.setenv("TANDEM_MAX_STATES", text)
    assert exact_odds.state_cap() == cap


def _default_cap():
    import inspect

    return inspect.signature(odds.live_odds).parameters["max_states"].default


def _played_search(units, rounds, known, session_cost, seed=7):
    """Feeds `calculations.Progress` a search of `units` whose sessions last
    about `rounds` spins each (the wheel's own spread), on a clock where a
    spin costs 1 and a session `session_cost` more; `known` says which
    units' expected rounds the progress is given. Returns the reports
    (time, shown share, time left) and the search's whole time."""
    import random

    wheel = random.Random(seed)
    progress = calculations.Progress(
        units, [r if k else None for r, k in zip(rounds, known)], sessions=2000
    )
    clock, reports = 0.0, []
    for unit, mean in zip(units, rounds):
        for done in range(1, 2001):
            # A session's length: geometric about its mean, as a walk to a bound is.
            spins = 1 + int(wheel.expovariate(1 / max(mean - 1, 1e-9)))
            progress.session(unit, spins)
            clock += spins + session_cost
            if done % 100 == 0:
                reports.append((clock, *progress.report(clock)))
    return reports, clock


# Expected rounds of the simulator for balance 100, goal 150, loss limit 50.
SEARCH_UNITS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 25]
SEARCH_ROUNDS = [odds.simulator_odds(unit, 100, 150, 50).rounds for unit in SEARCH_UNITS]


@pytest.mark.parametrize(
    "known, session_cost",
    [
        ([True] * 8, 2.5),
        ([True] * 8, 1.5),  # sessions cheaper than the host reckons
        ([True] * 8, 4.0),  # and costlier
        ([False, False] + [True] * 6, 2.5),  # the smallest units too large to solve
        ([False] * 7 + [True], 3.0),
    ],
)
def test_once_a_tenth_is_done_the_time_left_is_within_half_again_of_the_real(known, session_cost):
    reports, whole = _played_search(SEARCH_UNITS, SEARCH_ROUNDS, known, session_cost)
    shares = [share for _, share, _ in reports]
    assert shares == sorted(shares) and shares[-1] <= 0.99
    for clock, share, left in reports:
        if clock >= whole / 10 and whole - clock > 0:
            assert left is not None and 1 / 1.5 <= left / (whole - clock) <= 1.5, (
                f"at {clock / whole:.0%}: {left:.0f} left shown, {whole - clock:.0f} real"
            )


def test_a_search_is_offered_only_the_chips_within_the_form_s_bounds(served):
    # Goal 60000: more than 100000 of the chip 0.5, so the search leaves it out.
    form = {**FORM, "base_unit": "1", "initial_balance": "60000", "goal": "60000", "max_loss": "2"}
    offered = []
    real = Spin_Pilot.get_base_units

    def asked(*arguments):
        offered.append(real(*arguments))
        return offered[-1]

    Spin_Pilot.get_base_units = asked
    try:
        status, answer = request(served, "POST", "/api/optimal_base_unit", form)
        assert status == 202
        served.host.jobs.join(60)
    finally:
        Spin_Pilot.get_base_units = real
    job = request(served, "GET", f"/api/jobs/{answer['job']['id']}")[1]
    assert job["state"] == "finished" and offered == [[1, 2]]
    assert job["left_out"] == [
        {"base_unit": "0.5", "why": "the goal is more than 100000 times this base unit"}
    ]
    assert job["result"]["base_unit"] in ("1", "2")
    # No chip at all within the bounds: refused before anything starts.
    status, answer = request(
        served,
        "POST",
        "/api/optimal_base_unit",
        {
            **form,
            "base_unit": "10",
            "initial_balance": "1000000",
            "goal": "1000000",
            "max_loss": "10",
        },
    )
    assert (status, answer["field"]) == (400, "goal")
    assert answer["error"].startswith("No chip of the table (0.5, 1, 2) keeps the goal")
    # Every chip above the goal: the search would try none, and is not asked.
    status, answer = request(served, "POST", "/api/optimal_base_unit", {**FORM, "goal": "0.01"})
    assert (status, answer) == (
        400,
        {
            "error": "The search has no base unit to try: each chip it may take (0.5, 1, 2) "
            "is above the goal, the balance or the loss limit."
        },
    )


def test_without_exact_rounds_progress_counts_the_sessions(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    monkeypatch.setattr(calculations, "PROGRESS_EVERY", 2000)
    monkeypatch.setattr(exact_odds, "odds_module", lambda: CappedModule())
    host = HostApp(None, pool=workers.IN_PROCESS)
    job = host.calculations.start("probability", FORM)  # base unit 0.5: too many states
    reports = []
    while (state := host.jobs.get(job["id"]))["state"] == "running":
        if state["sessions_done"]:
            reports.append((state["sessions_done"], state["progress"]))
        time.sleep(0.002)
    assert state["state"] == "finished"
    # Up to 99 % while it runs: the last sessions' report may be seen before the end.
    assert reports and all(
        progress == min(round(done / 10_000, 4), 0.99) for done, progress in reports
    )


@pytest.mark.parametrize(
    "command",
    [
        [str(ROOT / "scripts" / "play-session")],
        [sys.executable, "-m", "web_host", "--play", "--run-dir", "{tmp}/runs"],
    ],
)
def test_the_commands_print_the_exact_odds_before_the_session(command, tmp_path):
    env = command_environment(tmp_path / "appdata", TANDEM_SMTP_HOST="")
    command = [part.format(tmp=tmp_path) for part in command]
    proc = subprocess.run(
        [
            *command,
            "--split",
            "7",
            "10",
            "--seed",
            "3",
            "--base-unit",
            "1",
            "--balance",
            "100",
            "--goal",
            "20",
            "--max-loss",
            "50",
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
        cwd=ROOT,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    live = odds.live_odds(1, 100, 20, 50, SPLIT_LIMIT)
    at = next(i for i, line in enumerate(lines) if line.startswith("exact odds:"))
    assert lines[at] == (
        f"exact odds: goal {100 * live.goal:.2f} %, loss floor "
        f"{100 * live.floor:.2f} %, table limit 0.00 % (split limit 500.00 EUR)"
    )
    assert lines[at + 1].startswith(f"expected:   {live.rounds:.1f} rounds (about ")
    assert f"a loss of {-live.change:.2f} EUR of {live.staked:.2f} EUR staked" in lines[at + 1]
    half, nine, longest = odds.live_length([0.5, 0.9, 1], 1, 100, 20, 50, SPLIT_LIMIT)
    assert lines[at + 2] == (
        f"length:     half the sessions end within {half} rounds (about "
        f"{session_report.duration_text(half * ROUND_SECONDS)}), 9 in 10 within {nine} rounds (about "
        f"{session_report.duration_text(nine * ROUND_SECONDS)}) and the longest possible within {longest} "
        f"rounds (about {session_report.duration_text(longest * ROUND_SECONDS)})"
    )
    for offset, chance in [(3, 0.5), (4, 0.7)]:
        loss, found = odds.smallest_loss_limit(chance, 1, 100, 20, SPLIT_LIMIT)
        assert lines[at + offset] == (
            f"for a {100 * chance:.0f} % chance of the goal: a loss limit of at least "
            f"{loss:.2f} EUR (then {100 * found.goal:.2f} %, a loss of {-found.change:.2f} EUR "
            f"on average, {found.rounds:.1f} rounds)"
        )
    assert lines.index(next(line for line in lines if line.startswith("outcome:"))) > at
    # the session's balance and the ledger's read as amounts, as the page shows them
    assert re.search(
        r"^balance: +\d+\.\d\d EUR \(table ledger \d+\.\d\d EUR\)$", proc.stdout, re.M
    ), proc.stdout


def test_a_session_too_large_is_named_in_the_commands_lines_in_a_players_words(monkeypatch):
    monkeypatch.setattr(exact_odds, "odds_module", lambda: CappedModule())
    amounts = types.SimpleNamespace(as_host_numbers=lambda: (0.5, 100, 20, 50))
    unsolved = "too long a session to work out exactly (the strategy's simulation still answers)"
    assert odds_lines.odds_lines(amounts) == [f"exact odds: none: {unsolved}"]
    assert odds_lines.plan_line(0.7, amounts) == f"for a 70 % chance of the goal: none: {unsolved}"


def test_a_length_beyond_the_hosts_cap_is_named_in_the_commands_lines(monkeypatch):
    monkeypatch.setattr(exact_odds, "LENGTH_STATE_CAP", 100)
    amounts = types.SimpleNamespace(as_host_numbers=lambda: (0.1, 100, 150, 50))
    lines = odds_lines.odds_lines(amounts)
    assert lines[2] == (
        "length:     beyond the mean: too long a session to work out exactly "
        "(the strategy's simulation still answers)"
    )
    # A session that plays no round has no length to tell.
    no_round = types.SimpleNamespace(as_host_numbers=lambda: (60, 100, 20, 50))
    assert not any(line.startswith("length:") for line in odds_lines.odds_lines(no_round))


def test_the_plan_line_says_when_no_loss_limit_gives_the_chance():
    amounts = types.SimpleNamespace(as_host_numbers=lambda: (5, 100, 20, 50))
    assert odds_lines.plan_line(0.7, amounts) == (
        "for a 70 % chance of the goal: no loss limit up to the balance of 100.00 EUR gives it"
    )


def test_a_session_that_plays_no_round_costs_0_00_never_minus_0_00():
    # A base unit above the split limit: the session stops before its first stake.
    amounts = types.SimpleNamespace(as_host_numbers=lambda: (600, 100000, 1200, 1200))
    lines = odds_lines.odds_lines(amounts)
    assert "a loss of 0.00 EUR of 0.00 EUR staked" in lines[1], lines
    assert session_report.money(-0.0, "EUR") == session_report.money(-0.001) + " EUR" == "0.00 EUR"


def test_a_chance_neither_nothing_nor_certain_never_reads_as_either(monkeypatch):
    # A goal of ten times the balance at a split limit of 2.
    monkeypatch.setenv("TANDEM_TABLE_SPLIT_LIMIT", "2")
    amounts = types.SimpleNamespace(as_host_numbers=lambda: (1, 100, 1000, 100))
    assert odds_lines.odds_lines(amounts)[0] == (
        "exact odds: goal less than 0.01 %, loss floor 0.00 %, "
        "table limit more than 99.99 % (split limit 2.00 EUR)"
    )
    assert [odds_lines.chance_text(share) for share in (0, 1, 0.5, 0.99994)] == [
        "0.00 %",
        "100.00 %",
        "50.00 %",
        "99.99 %",
    ]


@pytest.mark.parametrize(
    "seconds, text", [(42.4, "42 s"), (474, "7 min 54 s"), (6690, "1 h 51 min")]
)
def test_durations_read_as_time_at_the_table(seconds, text):
    assert session_report.duration_text(seconds) == text
