"""The exact odds module against its plain-Python transcription, exact
fractions, the strategy module's own estimate and sessions played at the
simulated table."""

import inspect
import math
import pydoc
import random
import sys
import threading
import time
from decimal import Decimal
from fractions import Fraction

import pytest

from conftest import (
    ROOT,
    SANITIZED,
    assert_no_leak,
    interrupt_a_long_call,
    run_python,
)

sys.path.insert(0, str(ROOT / "bench"))
import odds_reference  # noqa: E402

TABLE = [0.1, 0.2, 0.5, 1, 2, 5, 10, 25]
PROBABILITIES = ("goal", "floor", "table_limit")
EXPECTATIONS = ("rounds", "change", "staked")


@pytest.fixture(scope="module")
def odds():
    import Tandem_Chip_Odds

    return Tandem_Chip_Odds


def assert_matches(native, reference, outcome_words):
    for name in PROBABILITIES:
        assert getattr(native, name) == pytest.approx(reference[name], abs=1e-12), name
    for name in EXPECTATIONS:
        assert getattr(native, name) == pytest.approx(reference[name], rel=1e-12, abs=1e-12), name
    assert native.outcomes == pytest.approx(
        {word: reference[key] for word, key in outcome_words.items()}, abs=1e-12
    )
    assert native.states == reference["states"]


SIMULATOR_WORDS = {"yes": "goal", "no": "floor"}
LIVE_WORDS = {word: word for word in ("Won", "Lost", "Table Limit", "Tied")}

SIMULATOR_CASES = [
    (5, 90.51, 192, 160.0),  # float sums decide boundary states (a chain in cents: 36.61 %)
    (1, 73.76, 388.77, 35),
    *[(unit, 100, 20, 50) for unit in TABLE[:-1]],
    (0.123, 100, 20, 50),  # a stake of no whole cents, never rounded
    (0.07, 55.55, 10.01, 30.3),
    (3, 100.004, 20, 50),  # the initial balance is rounded first
    (2, 100, 20.5, 16),  # ints and floats mixed
    (1, 10, 5, 100),  # a loss limit beyond the balance
]

LIVE_CASES = [
    (5, 90.51, 192, 160.0, 500),
    (1, 73.76, 388.77, 35, 500),
    (0.1, 100, 20, 50, 500),
    (1, 100, 20, 60, 4),  # the table's limit stops a fifth of the sessions
    (2, 500, 300, 500, 8),
    (0.126, 100, 20, 50, 500),  # the stake is rounded to 0.13
    (1, 100.004, 20, 50, 3),  # the balance starts unrounded
    (3, 100, 20, 2, 500),  # no round: the balance stays, "Tied"
    (3, 100, 20, 2, 1),  # no round, above the limit: "Table Limit"
    (0.5, 37.37, 12.34, 25.25, 1.5),
]


@pytest.mark.parametrize("case", SIMULATOR_CASES, ids=str)
def test_simulator_odds_equal_the_transcription(odds, case):
    assert_matches(
        odds.simulator_odds(*case), odds_reference.simulator_odds(*case), SIMULATOR_WORDS
    )


@pytest.mark.parametrize("case", LIVE_CASES, ids=str)
def test_live_odds_equal_the_transcription(odds, case):
    assert_matches(odds.live_odds(*case), odds_reference.live_odds(*case), LIVE_WORDS)


def random_settings(seed, count):
    """Settings of every shape the session meets: ints, two-decimal floats and
    floats of any digits, goals of 0 and less, limits below the stake."""
    rng = random.Random(seed)

    def amount(low, high):
        shape = rng.random()
        if shape < 0.3:
            return rng.randint(int(low), int(high))
        if shape < 0.8:
            return round(rng.uniform(low, high), 2)
        return rng.uniform(low, high)

    settings = []
    while len(settings) < count:
        base_unit = rng.choice([amount(0.01, 3), rng.choice(TABLE[:6] + [0.25, 0.05])])
        if round(base_unit, 2) > 0:
            settings.append(
                (base_unit, amount(10, 200), amount(-5, 60), amount(0, 100), amount(0, 40))
            )
    return settings


@pytest.mark.parametrize("function,words", [("simulator", SIMULATOR_WORDS), ("live", LIVE_WORDS)])
def test_random_settings_equal_the_transcription(odds, function, words):
    for *amounts, split_limit in random_settings(5, 60):
        if function == "live":
            amounts.append(split_limit)
        native = getattr(odds, f"{function}_odds")(*amounts)
        if native.states > 50_000:
            continue  # the transcription would take a while; the table above has large ones
        assert_matches(native, getattr(odds_reference, f"{function}_odds")(*amounts), words)


@pytest.mark.parametrize("base_unit", [0.1125, 0.0125, 0.0625, 0.3125, 0.0375, 0.05625])
def test_a_stake_with_a_half_cent_counts_each_state_once(odds, base_unit):
    # Two balances a cent apart pay such a stake into one rounded balance, so
    # lines of losses join above the base stake.
    assert_matches(
        odds.simulator_odds(base_unit, 100, 20, 50),
        odds_reference.simulator_odds(base_unit, 100, 20, 50),
        SIMULATOR_WORDS,
    )


@pytest.mark.parametrize(
    "case",
    [
        (
            0.225,
            100,
            20,
            50,
        ),  # the base stake itself: a win's balance beside its cents pays either way
        (0.015, 90.51, 12.34, 30.3),
        (0.1125, 39.09, 15, 60),  # below 0: balances near 0 and of both signs
        (0.0125, 3.33, 2, 5.5),
        (0.123, 10, 5, 30),  # no half cent, below 0
        (1, 10, 5, 100),  # whole cents, below 0
        (0.05625, 1e9 + 0.07, 10, 25),  # where a unit in the last place is 1e-7 of a cent
        # A win's balance a hair from the target, or a balance a hair from
        # the floor plus the stake (found by walking the transcription's
        # states): decided by the float, not by its cents.
        (0.1125, 100, 5.73, 0.91),
        (0.0125, 100, 0.63, 0.11),
        (0.225, 39.09, 7.64, 16.21),
        (0.015, 100, 0.24, 0.36),
        # Below a cent: a loss pays 0 or 1 cent at half a cent, 1 at 0.75 of
        # one, whose doubled stake ties.
        (0.005, 3.33, 2, 5.5),
        (0.0075, 90.51, 5, 3.21),
        (0.0099, 10, 0.35, 0.07),
    ],
    ids=str,
)
def test_stakes_of_no_whole_cents_merge_lines_and_tie_as_the_session_does(odds, case):
    assert_matches(
        odds.simulator_odds(*case), odds_reference.simulator_odds(*case), SIMULATOR_WORDS
    )


@pytest.mark.parametrize(
    "case",
    [
        ("simulator", (1, 100, 20, 50)),  # whole cents
        ("simulator", (0.1125, 100, 20, 50)),  # a half cent at the doubled stake
        ("simulator", (0.225, 100, 20, 50)),  # and at the base stake
        ("simulator", (0.123, 10, 5, 30)),  # below 0
        ("simulator", (0.005, 10, 1, 2)),  # below a cent
        ("live", (0.1, 100, 20, 50, 500)),
    ],
    ids=str,
)
def test_a_session_of_cap_states_solves_and_one_more_is_refused(odds, case):
    function, amounts = case
    solve = getattr(odds, f"{function}_odds")
    states = solve(*amounts).states
    assert solve(*amounts, max_states=states).states == states
    with pytest.raises(odds.TooManyStates, match=f"more than {states - 1} states"):
        solve(*amounts, max_states=states - 1)


def test_a_chain_over_whole_cents_would_be_wrong_where_float_sums_decide(odds):
    assert odds.simulator_odds(5, 90.51, 192, 160.0).goal == pytest.approx(0.3436073, abs=1e-7)


@pytest.mark.parametrize(
    "function, small, scale",
    [
        ("live", (0.1, 10000, 2000, 5000, 500), 10**5),
        ("simulator", (0.1, 10000, 2000, 5000), 10**5),
        ("live", (1, 100, 20, 60, 4), 10**10),
        ("live", (0.1, 10000, 2000, 5000, 500), 10**9),  # beyond 2**42
        ("simulator", (1, 100, 20, 50), 10**8),
    ],
    ids=str,
)
def test_the_same_chain_in_larger_amounts_has_the_same_odds(odds, function, small, scale):
    # Every amount times a power of ten: the same chances and rounds, the
    # amounts' figures scaled. The simulator's balance after a win is an
    # unrounded sum, a hair off its cents at some amounts and not at others,
    # and such a balance is a state of its own: only the live chain keeps
    # its count of states.
    solve = getattr(odds, f"{function}_odds")
    found = solve(*(amount * scale for amount in small))
    expected = solve(*small)
    assert found.outcomes.keys() == expected.outcomes.keys()
    if function == "live":
        assert found.states == expected.states
    for name in (*PROBABILITIES, "rounds"):
        assert getattr(found, name) == pytest.approx(getattr(expected, name), abs=1e-12), name
    for name in ("staked", "change"):
        assert getattr(found, name) / scale == pytest.approx(getattr(expected, name), rel=1e-12)
    assert found.outcomes == pytest.approx(expected.outcomes, abs=1e-12)


@pytest.mark.parametrize(
    "function, case",
    [
        ("live", (1, 999_999_990, 20, 50, 500)),  # the goal line above 1e9
        ("live", (0.5, 4e12 + 37.37, 12.34, 25.25, 1.5)),  # just below 2**42
        ("live", (0.5, 4.5e12 + 37.37, 12.34, 25.25, 1.5)),  # beyond, still on its cents
        ("live", (0.5, 1.7e13 + 37.37, 12.34, 25.25, 1.5)),  # just below 2**44
        ("live", (0.5, 2e13 + 37.37, 12.34, 25.25, 1.5)),  # beyond 2**44, still on its cents
        # Beyond 2**45 a paid stake or a win may land a cent off the sum of
        # its cents, and the balance drifts off its line of losses:
        ("live", (0.1, 36783957538911, 1.2, 26.0, 10**15)),  # drifts, no two lines meet
        ("live", (0.05, 42655578786379, 2.75, 6.2, 10**15)),  # lines meet, at 85 states
        ("live", (0.01, 41494733861491.56, 0.21, 0.33, 10**15)),  # drift and meetings, off cents
        ("live", (3, 2 * 10**13 + 1, 20, 50, 500)),  # ints
        ("simulator", (0.07, 4e12 + 55.55, 10.01, 30.3)),
        ("simulator", (0.07, 4.5e12 + 55.55, 10.01, 30.3)),
        # Beyond 2**42 on the grid, a win's balance a unit or more beside its
        # cents, each spin proven or taken with the chain's own sums:
        ("simulator", (0.01, 10**13, 0.37, 0.5)),  # between 2**43 and 2**44
        ("simulator", (0.05, 6e12 + 0.37, 0.9, 1.5)),  # ties at goal and floor
        ("simulator", (0.02, 2e13 + 0.37, 0.3, 0.62)),  # beyond 2**44: checked
        ("simulator", (0.07, 3e13 + 0.004, 0.7, 1.4)),  # a start off its cents
        ("simulator", (0.02, 4.4e13 + 0.37, 0.34, 6.8)),  # a paid stake off the grid: handed on
        # Beyond 2**45 a stake of a run of losses past the base stake's
        # positions pays a cent off the grid: each is checked, the session handed on.
        ("simulator", (0.1, 38992212120392.3, 0.3, 4.0)),
        ("simulator", (0.1, 39095949286442.8, 0.7, 30.0)),
        ("simulator", (0.0125, 10**13, 1, 1.5)),  # no whole cents: every state kept
        ("simulator", (3, 10**12, 20, 50)),  # ints
        ("simulator", (0.123, 4e12 + 100, 5, 10)),  # a stake of no whole cents
        ("simulator", (0.1125, 4e12 + 100, 5, 10)),  # and with a half cent
    ],
    ids=str,
)
def test_large_amounts_equal_the_transcription(odds, function, case):
    words = LIVE_WORDS if function == "live" else SIMULATOR_WORDS
    native = getattr(odds, f"{function}_odds")(*case)
    assert_matches(native, getattr(odds_reference, f"{function}_odds")(*case), words)


def test_a_small_case_is_exact_in_fractions(odds):
    exact = odds_reference.simulator_odds(25, 100, 20, 50, win=Fraction(2, 37))
    assert exact["goal"] == Fraction(144, 1369)
    native = odds.simulator_odds(25, 100, 20, 50)
    assert native.goal == pytest.approx(144 / 1369, abs=1e-15)
    assert native.staked == pytest.approx(float(exact["staked"]), rel=1e-15)
    assert native.change == pytest.approx(float(exact["change"]), rel=1e-15)


@pytest.mark.parametrize("function", ["simulator", "live"])
@pytest.mark.parametrize("goal", [0, -5, 0.0])
def test_a_goal_of_zero_or_less_is_reached_without_a_round(odds, function, goal):
    result = (
        odds.simulator_odds(1, 100, goal, 50)
        if function == "simulator"
        else odds.live_odds(1, 100, goal, 50, 500)
    )
    assert (result.goal, result.rounds, result.staked, result.change, result.states) == (
        1.0,
        0.0,
        0.0,
        0.0,
        0,
    )


def test_a_base_unit_above_the_loss_limit_never_plays(odds):
    result = odds.simulator_odds(60, 100, 20, 50)
    assert (result.goal, result.floor, result.rounds, result.states) == (0.0, 1.0, 0.0, 0)


@pytest.mark.parametrize(
    "case",
    [
        ("simulator", (0.1, 100, 20, 50)),
        ("simulator", (1, 1000, 400, 500)),
        ("simulator", (2, 100, 20.5, 16)),
        ("live", (0.1, 100, 20, 50, 500)),
        ("live", (1, 100, 20, 60, 4)),
        ("live", (5, 250, 100, 200, 80)),
    ],
)
def test_the_house_keeps_one_37th_of_every_stake(odds, case):
    function, arguments = case
    result = getattr(odds, f"{function}_odds")(*arguments)
    assert result.change == pytest.approx(-result.staked / 37, rel=1e-9)


def test_probabilities_add_up_and_the_result_reads_well(odds):
    live = odds.live_odds(1, 100, 20, 60, 4)
    assert live.goal + live.floor + live.table_limit == pytest.approx(1, abs=1e-12)
    assert sum(live.outcomes.values()) == pytest.approx(1, abs=1e-12)
    assert live.outcomes["Won"] == live.goal
    assert list(live.outcomes) == ["Won", "Lost", "Table Limit", "Tied"]
    assert repr(live).startswith("Tandem_Chip_Odds.odds(goal=0.61")
    assert isinstance(live, odds.odds) and isinstance(live.states, int)
    with pytest.raises(AttributeError):
        live.goal = 1.0
    simulator = odds.simulator_odds(1, 100, 20, 50)
    assert simulator.table_limit == 0.0 and list(simulator.outcomes) == ["yes", "no"]


def test_base_unit_odds_follow_the_table_and_leave_out_what_the_search_filters(odds):
    units = [0.1, 2, 25, 60, 20, 100.5]
    result = odds.base_unit_odds(units, 100, 20, 50)
    assert [unit for unit, _ in result] == units
    assert all(a is b for a, (b, _) in zip(units, result))
    for unit, found in result:
        if unit <= 20:
            assert found == odds.simulator_odds(unit, 100, 20, 50)
        else:
            assert found is None
    assert odds.base_unit_odds(iter([]), 100, 20, 50) == []
    for refused in (Decimal("0.1"), Decimal("60"), "60", True):  # the type before the filter
        with pytest.raises(TypeError, match="base_unit must be an int or a float"):
            odds.base_unit_odds([1, refused], 100, 20, 50)
    best = max(
        (found.goal, unit) for unit, found in odds.base_unit_odds(TABLE, 100, 20, 50) if found
    )
    assert best[1] == 0.1 and best[0] == pytest.approx(0.62602699, abs=1e-8)


@pytest.mark.parametrize(
    "case",
    [(1, 100, 20, 50), (0.5, 100, 20, 50), (5, 90.51, 192, 160.0), (10, 1000, 300, 400)],
    ids=str,
)
def test_the_estimate_is_within_four_standard_errors(tc, odds, case):
    random.seed(sum(map(hash, case)))
    estimate = tc.Tandem_Chip_Percentage(*case, True) / 100
    exact = odds.simulator_odds(*case).goal
    standard_error = math.sqrt(exact * (1 - exact) / 10000)
    assert abs(estimate - exact) <= 4 * standard_error + 0.00005


@pytest.fixture
def table_sessions(tc, monkeypatch, tmp_path):
    """Plays live sessions at new simulated tables on a virtual clock and
    gives back, for each, its outcome word and its change of balance."""
    import Spin_Pilot
    from web_host.table import seats
    from web_host.table.casino_table import CasinoTable
    from web_host.table.clocks import VirtualClock
    from web_host.table.config import TableConfig

    monkeypatch.setenv("APPDATA", str(tmp_path))
    played = []
    monkeypatch.setattr(Spin_Pilot, "save_data", lambda record: played.append(record))
    monkeypatch.setattr(Spin_Pilot, "save_balance", lambda values: None)
    monkeypatch.setattr(Spin_Pilot, "send_email", lambda *args, **kwargs: None)

    def play(count, base_unit, initial_balance, goal, max_loss, split_limit):
        played.clear()
        for seed in range(count):
            clock = VirtualClock(50_000.0)
            table = CasinoTable(
                TableConfig(
                    seed=seed, balance=initial_balance, split_limit=split_limit, light_seconds=0
                ),
                clock,
            )
            monkeypatch.setattr(tc, "time", clock)
            monkeypatch.setattr(tc, "random", random.Random(seed))
            seats.use_table(table)
            tc.Tandem_Chip_Strategy(
                "Casino",
                "T1",
                "EUR",
                base_unit,
                initial_balance,
                goal,
                max_loss,
                ["Rudovo Zeri Custom", 17, 20],
                "me@example.org",
                "v9",
                False,
            )
        seats.use_table(None)
        return [(record[7], record[6] - initial_balance) for record in played]

    return play


@pytest.mark.parametrize("case", [(1, 100, 20, 60, 4), (0.3, 80.5, 20, 60, 500)], ids=str)
def test_sessions_at_the_table_end_as_often_as_the_live_odds_say(odds, table_sessions, case):
    count = 1500 if SANITIZED else 3000
    sessions = table_sessions(count, *case)
    exact = odds.live_odds(*case)
    for word, probability in exact.outcomes.items():
        share = sum(1 for w, _ in sessions if w == word) / count
        standard_error = math.sqrt(probability * (1 - probability) / count)
        assert abs(share - probability) <= 4 * standard_error + 1e-9, word
    changes = [change for _, change in sessions]
    mean = sum(changes) / count
    spread = math.sqrt(sum((c - mean) ** 2 for c in changes) / (count - 1))
    assert abs(mean - exact.change) <= 4 * spread / math.sqrt(count)


PLAN_CASES = [  # chance, base unit, balance, goal, loss limit, split limit
    (0.4, 1, 20, 5, 12, 500),
    (0.5, 0.5, 12.34, 3.21, 9, 4),  # the table's limit stops some sessions
    (0.25, 0.2, 9.99, 7, 7, 500),
    (0.5, 0.5, 15.004, 2, 10, 500),  # an unrounded balance
    (0.4, 0.1, 5, 3, 3, 0.8),
    (1, 1, 20, 0, 0, 500),  # a goal of 0 is reached with any loss limit
    (0.999, 2, 20, 10, 10, 500),  # nothing up to the balance gives it
]


def assert_same_odds(found, expected):
    # Equal to the last bits where the compiler fuses multiply-adds alike in
    # both solves; a build that contracts them (clang's here) may differ in
    # the last place between two call sites.
    assert found.states == expected.states
    assert tuple(found[:6]) == pytest.approx(tuple(expected[:6]), rel=1e-12, abs=1e-15)
    assert found.outcomes == pytest.approx(expected.outcomes, rel=1e-12, abs=1e-15)


def chances_by_cent(odds, cents, session):
    return [(cent / 100, odds.live_odds(*session(cent / 100)).goal) for cent in cents]


@pytest.mark.parametrize("case", PLAN_CASES, ids=str)
def test_the_smallest_loss_limit_is_the_first_cent_that_gives_the_chance(odds, case):
    chance, base_unit, balance, goal, _, split_limit = case
    every = chances_by_cent(
        odds,
        range(int(balance * 100) + 1),
        lambda loss: (base_unit, balance, goal, loss, split_limit),
    )
    assert all(b[1] >= a[1] for a, b in zip(every, every[1:]))  # never falls
    passing = [loss for loss, p in every if p >= chance]
    plan = odds.smallest_loss_limit(chance, base_unit, balance, goal, split_limit)
    if not passing:
        assert plan is None
        return
    loss, found = plan
    assert loss == passing[0] and isinstance(loss, float)
    assert_same_odds(found, odds.live_odds(base_unit, balance, goal, loss, split_limit))


@pytest.mark.parametrize("case", PLAN_CASES, ids=str)
def test_the_largest_goal_is_the_last_cent_that_gives_the_chance(odds, case):
    chance, base_unit, balance, _, max_loss, split_limit = case
    every = chances_by_cent(
        odds,
        range(1, 4 * int(balance * 100)),
        lambda goal: (base_unit, balance, goal, max_loss, split_limit),
    )
    assert all(b[1] <= a[1] for a, b in zip(every, every[1:]))  # never rises
    passing = [goal for goal, p in every if p >= chance]
    plan = odds.largest_goal(chance, base_unit, balance, max_loss, split_limit)
    if not passing:
        assert plan is None
        return
    assert passing[-1] < every[-1][0]
    goal, found = plan
    assert goal == passing[-1]
    assert_same_odds(found, odds.live_odds(base_unit, balance, goal, max_loss, split_limit))


def test_the_chance_is_monotone_in_the_loss_limit_and_the_goal_on_random_settings(odds):
    rng = random.Random(11)
    for base_unit, balance, goal, max_loss, split_limit in random_settings(12, 40):
        losses = sorted(round(rng.uniform(0, abs(balance)), 2) for _ in range(12))
        chances = [
            odds.live_odds(base_unit, balance, goal, loss, split_limit).goal for loss in losses
        ]
        assert all(b >= a - 1e-15 for a, b in zip(chances, chances[1:])), (base_unit, balance)
        goals = sorted(round(rng.uniform(0.01, 60), 2) for _ in range(12))
        chances = [odds.live_odds(base_unit, balance, g, max_loss, split_limit).goal for g in goals]
        assert all(b <= a + 1e-15 for a, b in zip(chances, chances[1:])), (base_unit, balance)


def test_a_plan_applies_max_states_to_each_of_its_solves(odds):
    # The search's largest session is the one at the whole balance.
    states = odds.live_odds(1, 100, 20, 100, 500).states
    assert odds.smallest_loss_limit(0.5, 1, 100, 20, 500, max_states=states)[0] == 36
    with pytest.raises(odds.TooManyStates, match=f"more than {states - 1} states"):
        odds.smallest_loss_limit(0.5, 1, 100, 20, 500, max_states=states - 1)
    with pytest.raises(odds.TooManyStates):
        odds.largest_goal(0.5, 1, 100, 50, 500, max_states=10)


@pytest.mark.parametrize("function", ["smallest_loss_limit", "largest_goal"])
@pytest.mark.parametrize(
    "arguments,error,text",
    [
        ((0, 1, 100, 20, 500), ValueError, "chance must be above 0 and at most 1, not 0"),
        ((1.5, 1, 100, 20, 500), ValueError, "chance must be above 0 and at most 1"),
        ((float("nan"), 1, 100, 20, 500), ValueError, "chance must be above 0"),
        (("0.7", 1, 100, 20, 500), TypeError, "chance must be an int or a float, not str"),
        ((0.7, Decimal(1), 100, 20, 500), TypeError, "base_unit must be an int or a float"),
        ((0.7, 0.004, 100, 20, 500), ValueError, "rounds to 0.0 at 2 decimals"),
        ((0.7, 1, 100, 20, -1), ValueError, "split_limit must be 0 or more"),
    ],
)
def test_the_plans_refuse_what_the_odds_refuse(odds, function, arguments, error, text):
    with pytest.raises(error, match=text):
        getattr(odds, function)(*arguments)


@pytest.mark.parametrize(
    "arguments,error,text",
    [
        ((0.004, 100, 20, 50), ValueError, "base unit 0.004 rounds to 0.0 at 2 decimals; it must"),
        ((0, 100, 20, 50), ValueError, "rounds to 0 at 2 decimals; it must be above 0"),
        ((-1, 100, 20, 50), ValueError, "rounds to -1 at 2 decimals; it must be above 0"),
        ((1, 100, 20, -50), ValueError, "max_loss must be 0 or more"),
        ((1, float("nan"), 20, 50), ValueError, "initial_balance must be a finite number"),
        ((1, 100, float("inf"), 50), ValueError, "goal must be a finite number"),
        ((1, 2**60, 20, 50), ValueError, "too large"),
        (
            (Decimal("1"), 100, 20, 50),
            TypeError,
            "base_unit must be an int or a float, not decimal.Decimal",
        ),
        ((1, Fraction(100), 20, 50), TypeError, "not Fraction"),
        ((1, 100, True, 50), TypeError, "goal must be an int or a float, not bool"),
        ((1, 100, "20", 50), TypeError, "not str"),
        ((1e13, 1e14, 1e13, 1e14), ValueError, "beyond the range"),
    ],
)
def test_refused_arguments(odds, arguments, error, text):
    with pytest.raises(error, match=text):
        odds.simulator_odds(*arguments)


def test_the_live_odds_refuse_a_negative_split_limit_and_take_keywords(odds):
    with pytest.raises(ValueError, match="split_limit must be 0 or more"):
        odds.live_odds(1, 100, 20, 50, -1)
    assert odds.live_odds(
        split_limit=4, max_loss=60, goal=20, initial_balance=100, base_unit=1
    ) == odds.live_odds(1, 100, 20, 60, 4)
    with pytest.raises(TypeError, match="takes exactly 5 positional arguments"):
        odds.live_odds(1, 100, 20, 60)


def test_a_session_beyond_the_cap_is_refused_with_a_pointer_to_the_estimate(odds):
    assert issubclass(odds.TooManyStates, ValueError)
    with pytest.raises(odds.TooManyStates, match="more than 10000000 states.*use the estimate"):
        odds.live_odds(0.01, 10**6, 10**5, 5 * 10**5, 10**9)


@pytest.mark.parametrize(
    "function, case",
    [
        ("live", (0.01, 2 * 10**13, 10, 50, 10**15)),  # beyond 2**44: counted before solved
        ("live", (0.05, 42655578786379, 2.75, 6.2, 10**15)),  # lines that meet count once
        ("simulator", (0.01, 10**13, 3.5, 10)),  # beyond 2**42: counted before solved
        ("simulator", (0.01, 10**13 + 0.005, 2, 3.27)),  # balances beside the grid counted
        # Every state kept in the index, near three quarters of its largest table:
        ("simulator", (0.0125, 10**13, 1, 1.5)),
    ],
    ids=str,
)
def test_a_session_of_exactly_the_cap_is_solved_and_one_more_is_refused(odds, function, case):
    solve = getattr(odds, f"{function}_odds")
    states = solve(*case).states
    assert solve(*case, max_states=states).states == states
    with pytest.raises(odds.TooManyStates, match=f"more than {states - 1} states"):
        solve(*case, max_states=states - 1)


def test_a_large_simulator_session_beyond_the_cap_is_refused(odds):
    # Counted on the grid before anything is stored, not kept state by state.
    with pytest.raises(odds.TooManyStates, match="more than 10000000 states"):
        odds.simulator_odds(0.01, 10**13, 10**5, 5 * 10**5)


def test_a_caller_may_lower_the_cap_for_one_call_but_not_raise_it(odds):
    settings = (1, 100, 20, 50)
    states = odds.simulator_odds(*settings).states
    assert odds.simulator_odds(*settings, max_states=2 * states).states == states
    assert odds.simulator_odds(*settings, max_states=states).states == states  # states, not kept
    with pytest.raises(odds.TooManyStates, match=f"more than {states - 1} states"):
        odds.simulator_odds(*settings, max_states=states - 1)
    with pytest.raises(odds.TooManyStates, match=f"more than {states // 2} states"):
        odds.simulator_odds(*settings, max_states=states // 2)
    with pytest.raises(odds.TooManyStates):
        odds.base_unit_odds([1], *settings[1:], max_states=states // 2)
    assert odds.simulator_odds(*settings).states == states, "a lowered cap holds for its call only"
    for value, error in [
        (0, ValueError),
        (10_000_001, ValueError),
        (2**70, ValueError),
        (1e6, TypeError),
        ("1000", TypeError),
        (True, TypeError),
    ]:
        with pytest.raises(error, match="max_states must be"):
            odds.live_odds(1, 100, 20, 50, 500, max_states=value)
    assert not hasattr(odds, "state_cap")


@pytest.mark.parametrize(
    "name, positional",
    [
        ("simulator_odds", ["base_unit", "initial_balance", "goal", "max_loss"]),
        ("live_odds", ["base_unit", "initial_balance", "goal", "max_loss", "split_limit"]),
        ("base_unit_odds", ["base_units", "initial_balance", "goal", "max_loss"]),
        ("smallest_loss_limit", ["chance", "base_unit", "initial_balance", "goal", "split_limit"]),
        ("largest_goal", ["chance", "base_unit", "initial_balance", "max_loss", "split_limit"]),
        (
            "live_length",
            ["probabilities", "base_unit", "initial_balance", "goal", "max_loss", "split_limit"],
        ),
    ],
)
def test_each_function_has_its_signature_with_max_states_keyword_only(odds, name, positional):
    function = getattr(odds, name)
    parameters = list(inspect.signature(function).parameters.values())
    assert [(p.name, p.kind, p.default) for p in parameters] == [
        (n, inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty) for n in positional
    ] + [("max_states", inspect.Parameter.KEYWORD_ONLY, 10_000_000)]
    assert pydoc.render_doc(function).count("max_states=10000000") == 1
    with pytest.raises(
        TypeError,
        match=f"takes exactly {len(positional)} positional arguments "
        f"\\({len(positional) + 1} given\\)",
    ):
        function(*range(len(positional) + 1), max_states=5)


@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "subinterpreter-first"])
def test_an_import_in_a_subinterpreter_is_refused(tmp_path, main_first):
    pytest.importorskip("_testcapi")
    report = tmp_path / "subinterpreter.txt"
    proc = run_python(f"""
        import _testcapi
        if {main_first}:
            import Tandem_Chip_Odds
        code = "try:\\n import Tandem_Chip_Odds\\nexcept ImportError as e:\\n open({str(report)!r}, 'w').write(str(e))"
        assert _testcapi.run_in_subinterp(code) == 0
        import Tandem_Chip_Odds as o
        print(o.simulator_odds(25, 100, 20, 50).goal * 1369)
        """)
    assert float(proc.stdout) == pytest.approx(144)
    assert report.read_text() == (
        "module Tandem_Chip_Odds can only be imported in the main"
        " interpreter, not in a subinterpreter"
    )


@pytest.mark.parametrize(
    "solve",
    [
        lambda odds: odds.live_odds(0.03, 10000, 2000, 5000, 10**9),
        lambda odds: odds.smallest_loss_limit(0.5, 0.1, 10000, 2000, 10**9),
    ],
    ids=["live_odds", "smallest_loss_limit"],
)
def test_other_threads_run_during_a_solve(odds, solve):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        start = time.perf_counter()
        solve(odds)
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    assert sum(1 for t in ticks if start < t < end) >= 10


# A child started with SIGINT ignored, as a job started in the background by
# a shell without job control is: the interpreter then keeps it ignored.
@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a child is POSIX")
@pytest.mark.parametrize("inherited", ["default", "ignored"])
def test_ctrl_c_stops_a_long_solve(inherited):
    # A stake of no whole cents beyond 2**42: the general solve, some seconds
    # to the cap.
    line, answered = interrupt_a_long_call(
        "Tandem_Chip_Odds.simulator_odds(0.0125, 10**13, 10**5, 5 * 10**5)",
        sigint_ignored=inherited == "ignored",
    )
    # Interrupted, not refused at the cap: the call had seconds more to go.
    assert line.startswith("interrupted"), line
    assert answered < 5.0


def test_no_reference_is_leaked(odds):
    assert_no_leak(lambda: odds.smallest_loss_limit(0.7, 1, 30, 5, 500), rounds=200)
    assert_no_leak(lambda: odds.largest_goal(0.7, 1, 30, 10, 500), rounds=200)
    assert_no_leak(lambda: odds.base_unit_odds([1, 2, 60], 100, 20, 50), rounds=500)
    assert_no_leak(lambda: odds.live_odds(2, 100, 20, 60, 4), rounds=500)

    def refused():
        with pytest.raises(TypeError):
            odds.simulator_odds(1, Decimal(100), 20, 50)

    assert_no_leak(refused, rounds=500)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps what it frees")
def test_solves_on_many_threads_give_their_tables_back():
    # Through malloc each thread's arena would keep its solves' peak.
    proc = run_python("""
        import threading, Tandem_Chip_Odds as odds

        def resident():
            status = open("/proc/self/status").read()
            return int(status.split("VmRSS:")[1].split()[0]) // 1024

        def solves(i):
            odds.smallest_loss_limit(0.5, 0.1, 10000 + i, 2000, 500)
            odds.simulator_odds(0.1, 10000 + i, 2000, 5000)
            odds.simulator_odds(0.1125, 2000 + i, 400, 1000)  # a stake of no whole cents

        odds.live_odds(1, 100, 20, 50, 500)
        before = resident()
        threads = [threading.Thread(target=solves, args=(i,)) for i in range(30)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(resident() - before)
        """)
    assert int(proc.stdout) < 20


def test_the_module_imports_again_as_the_same_object():
    run_python("""
        import sys, Tandem_Chip_Odds as first
        del sys.modules["Tandem_Chip_Odds"]
        import Tandem_Chip_Odds as second
        assert first is second and first.odds is second.odds
    """)
