"""The live session against a scripted host: the calls it makes and in which
order, the stake progression, the split, the stop conditions and outcome
words, the saved form, and the guards against a bad split or a zero stake."""

import builtins
import json
import os
from datetime import datetime
from decimal import Decimal

import pytest

from conftest import assert_no_leak
from scripted_table import (
    CASINO,
    CURRENCY,
    CUSTOM,
    RANDOM,
    TABLE,
    TO_ADDR,
    VERSION,
    ScriptedHost,
    ScriptEnd,
    play,
)

LOSS, WIN = 0, 7  # against the split (7, 10)
CT = (CASINO, TABLE)


@pytest.fixture
def host(tc, monkeypatch):
    """A scripted host factory, installed into the strategy module."""

    def make(*args, **kwargs):
        return ScriptedHost(*args, **kwargs).install(monkeypatch, tc)

    return make


def test_a_session_makes_the_host_calls_in_order(tc, host, monkeypatch):
    monkeypatch.delenv("TANDEM_CHIP_REPORT_SENDER", raising=False)
    h = host([WIN], light=1, combination=lambda amount: {0.5: 2})
    assert play(tc, goal=17, max_loss=100, live_stats=True) is None
    today = datetime.now().date().strftime("%d/%m/%Y")
    strategy = "Rudovo Zeri"
    assert h.calls == [
        ("time",),
        ("max_bets", *CT),
        ("is_light", *CT),
        ("mute", *CT),
        ("speak_message",),
        ("sleep", 7),
        ("speak_message",),
        ("is_light", *CT),
        ("TrendPlot", "Live Stats", strategy, "assets/Spin_Pilot_logo.ico", 100),
        ("update_graph", strategy, [0], [100], 0),
        ("keep_alive",),
        # placement
        ("can_I_bet", *CT),
        ("update_graph", strategy, [0], [100], 1),
        ("keep_alive",),
        ("find_best_combination", *CT, CURRENCY, 1, VERSION),
        ("click_at_base_unit", *CT, CURRENCY, 0.5, 100, 100, VERSION),
        ("click_on_cheval", *CT, 7, 10),
        ("sleep", 0.1),
        ("click_on_cheval", *CT, 7, 10),
        ("sleep", 0.1),
        # result
        ("bet_time_closed", *CT),
        ("can_I_bet", *CT),
        ("result_check", *CT, 1),
        ("sleep", 1),
        # close-out: 8.2 seconds have passed
        ("update_graph", strategy, [0, 1], [100, 117], 0),
        ("keep_alive",),
        ("time",),
        ("format_time", 8),
        ("save_balance", [0, 1]),
        ("save_balance", [100, 117]),
        ("save_data", [today, CASINO, strategy, 1, 100, 17, 117, "Won", "8s"]),
        (
            "send_email",
            CASINO,
            TABLE,
            TO_ADDR,
            "Won",
            CURRENCY,
            1,
            100,
            117,
            17,
            "8s",
            strategy,
            {"from_addr": "noreply@localhost"},
        ),
        ("run",),
    ]


class LookedUp:
    """`target` whose attribute lookups are logged as ("lookup", prefix + name)."""

    def __init__(self, target, log, prefix=""):
        self._target, self._log, self._prefix = target, log, prefix

    def __getattr__(self, name):
        self._log("lookup", self._prefix + name)
        return getattr(self._target, name)


def test_a_service_is_looked_up_before_its_arguments_are_worked_out(
    tc, host, saved_form, monkeypatch
):
    # As the interpreter evaluates `f(g(x))`: f is found first, then g runs.
    saved_form.parent.mkdir(parents=True)
    saved_form.write_text(json.dumps(dict(FORM, option_menu_tandem_chip=RANDOM)))
    h = host([WIN])
    log = h._log

    class Split:
        def __getitem__(self, index):
            log("split item", index)
            return (7, 10)[index]

    monkeypatch.setattr(tc, "Spin_Pilot", LookedUp(h.pilot, log))
    monkeypatch.setattr(tc, "os", LookedUp(os, log, "os."))
    monkeypatch.setattr(tc, "random_split", lambda: Split())
    for name in ("round", "int"):
        wrapped = getattr(builtins, name)
        monkeypatch.setattr(
            tc, name, lambda *a, _n=name, _f=wrapped: (log(_n, *a), _f(*a))[1], raising=False
        )
    play(tc, goal=17, number=0)
    calls = [c for c in h.calls if c[0] != "round" or c[1:] == (1, 2)]  # round(stake, 2) only
    shown = {"lookup": 2, "split item": 2, "round": 3}  # how much of each call the check reads
    names = [c[: shown.get(c[0], 1)] for c in calls]
    for fragment in [
        [("lookup", "os.path"), ("lookup", "os.getenv"), ("lookup", "os.makedirs")],
        [("lookup", "find_best_combination"), ("round", 1, 2), ("find_best_combination",)],
        [("lookup", "click_on_cheval"), ("split item", 0), ("split item", 1), ("click_on_cheval",)],
        [("lookup", "format_time"), ("int",), ("format_time",)],
    ]:
        start = names.index(fragment[0])
        assert names[start : start + len(fragment)] == fragment


def test_the_graph_gets_the_sessions_own_lists_and_nothing_without_live_stats(tc, host):
    h = host([LOSS, WIN])
    h.plot_module.TrendPlot = None  # any use would fail
    play(tc, goal=16, live_stats=False)
    assert h.saved_lists[0] == [0, 1, 2] and h.saved_lists[1] == [100, 99, 116]

    h = host([LOSS, WIN])
    play(tc, goal=16, live_stats=True)
    assert h.plot.spins is h.saved_lists[0] and h.plot.balances is h.saved_lists[1]


def stakes_for(base, placements):
    """The expected stake of each placement, from the controls that placed it."""
    stakes, stake = [], round(base, 2)
    for controls in placements:
        if controls == ["chips"]:
            stake = round(base, 2)
        elif "double" in controls:
            stake = round(stake * 2, 2)
        stakes.append(stake)
    return stakes


@pytest.mark.parametrize(
    "base,initial", [(1, 100), (Decimal("0.25"), Decimal("100.00")), (0.3, 50.0), (2.675, 100)]
)
def test_stake_repeats_doubles_on_every_eighth_loss_and_resets_after_a_win(tc, host, base, initial):
    h = host([LOSS] * 16 + [WIN, LOSS])
    with pytest.raises(ScriptEnd):
        play(tc, base_unit=base, initial_balance=initial, live_stats=True)
    placements = h.placements()
    assert placements == (
        [["chips"]]
        + [["repeat"]] * 7
        + [["repeat", "double"]]
        + [["repeat"]] * 7
        + [["repeat", "double"]]
        + [["chips"], ["repeat"]]
    )
    stakes = stakes_for(base, placements)
    assert stakes[0] == stakes[7] == round(base, 2)
    assert stakes[8] == stakes[15] == round(round(base, 2) * 2, 2)
    assert stakes[16] == round(stakes[15] * 2, 2) and stakes[17] == round(base, 2)
    # Fresh chips always for the base unit; the balance before each stake.
    assert [c[3] for c in h.calls_named("find_best_combination")] == [round(base, 2)] * 2
    expected, balance = [], initial
    for i, stake in enumerate(stakes):
        expected.append(balance)
        balance = round(balance - stake, 2)
        if i == 16:
            balance = round(balance + 18 * stake, 2)
    assert h.plot.balances == expected
    # No amount changes type: the balance starts as passed, then follows the arithmetic.
    assert h.plot.balances[0] is initial
    assert all(type(b) is type(round(initial - base, 2)) for b in h.plot.balances[1:])
    assert h.plot.spins == list(range(19))


def test_random_split_is_drawn_at_start_and_after_each_win_only(tc, host):
    h = host([0, 2, 0, 0, 5], random_splits=[(1, 2), (4, 5), (8, 9)])
    with pytest.raises(ScriptEnd):
        play(tc, number=(RANDOM, -1, -1))
    assert h.names("result_check", "random_split") == [
        "random_split",
        "result_check",
        "result_check",
        "random_split",
        "result_check",
        "result_check",
        "result_check",
        "random_split",
        "result_check",
    ]
    assert [c[2:] for c in h.calls_named("click_on_cheval")] == [(1, 2), (4, 5), (8, 9)]


def test_a_second_stake_can_go_down_before_a_result_is_shown(tc, host):
    h = host([WIN], closed=[False])
    play(tc, goal=16)
    assert h.saved_lists == [[0, 0, 1], [100, 99, 116]]


# base_unit, initial, goal, max_loss, max_bets, results -> outcome, placements, final balance
STOPS = {
    "goal reached exactly": (1, 100, 17, 100, 500, [WIN], "Won", 1, 117),
    "goal of zero": (1, 100, 0, 100, 500, [], "Won", 0, 100),
    "loss floor": (1, 100, 50, 3, 500, [LOSS] * 3, "Lost", 3, 97),
    "loss floor, stake above the limit": (1, 100, 50, 8, 1, [LOSS] * 8, "Lost", 8, 92),
    "a win on the last stake that fits": (1, 100, 15, 2, 500, [LOSS, WIN], "Won", 2, 116),
    "no stake fits above the floor": (1, 100, 50, 0.5, 500, [], "Tied", 0, 100),
    "no stake fits, nor the limit": (600, 1000, 100, 10, 500, [], "Table Limit", 0, 1000),
    "first stake above the limit": (600, 1000, 100, 1000, 500, [], "Table Limit", 0, 1000),
    "doubled past the limit": (1, 100, 50, 100, 3, [LOSS] * 16, "Table Limit", 16, 76),
}


@pytest.mark.parametrize("case", STOPS.values(), ids=STOPS.keys())
def test_stop_conditions_and_outcome_words(tc, host, case):
    base, initial, goal, max_loss, limit, results, outcome, placed, final = case
    h = host(results, max_bets=(0.1, limit))
    play(tc, base_unit=base, initial_balance=initial, goal=goal, max_loss=max_loss)
    record = h.calls_named("save_data")[0][0]
    assert (record[7], record[6]) == (outcome, final)
    assert len(h.placements()) == placed
    assert len(h.calls_named("result_check")) == len(results)
    spins, balances = h.saved_lists
    assert len(spins) == len(balances) == placed + 1 and balances[-1] == final
    # The table's limit is asked again only when neither Won nor Lost decided.
    assert len(h.calls_named("max_bets")) == (2 if outcome in ("Table Limit", "Tied") else 1)


def test_a_session_that_plays_nothing_saves_one_point(tc, host):
    h = host([])
    play(tc, max_loss=0.5)
    assert h.saved_lists == [[0], [100]]
    assert "can_I_bet" not in h.names()


# -- the saved form ------------------------------------------------------------

FORM = {
    "option_menu_tandem_chip": CUSTOM,
    "option_menu_tandem_chip_first_number": "7",
    "option_menu_tandem_chip_second_number": "10",
    "other": "x",
}


@pytest.fixture
def saved_form(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    return tmp_path / "appdata" / "Orvane_Roulette" / "form_data.txt"


def test_form_split_is_used_and_the_form_emptied(tc, host, saved_form):
    saved_form.parent.mkdir(parents=True)
    saved_form.write_text(json.dumps(FORM))
    h = host([WIN])
    play(tc, goal=17, number=0)
    assert [c[2:] for c in h.calls_named("click_on_cheval")] == [(7, 10)]
    assert saved_form.read_text() == ""


def test_an_empty_form_is_read_again_until_the_host_writes_one(tc, host, saved_form, monkeypatch):
    real_read = tc.read_data_from_file
    reads = []

    def read(path):
        reads.append(path)
        if len(reads) == 3:  # the host saves the page's form meanwhile
            saved_form.write_text(json.dumps(FORM))
        return real_read(path)

    monkeypatch.setattr(tc, "read_data_from_file", read)
    saved_form.parent.mkdir(parents=True)
    saved_form.write_text("")
    h = host([WIN])
    play(tc, goal=17, number=0)
    assert reads == [str(saved_form)] * 3
    assert json.loads(saved_form.read_text()) == FORM
    assert [c[2:] for c in h.calls_named("click_on_cheval")] == [(7, 10)]


def test_a_form_number_that_is_not_whole_fails_after_the_form_is_emptied(tc, host, saved_form):
    saved_form.parent.mkdir(parents=True)
    saved_form.write_text(json.dumps(dict(FORM, option_menu_tandem_chip_first_number="7a")))
    h = host([])
    with pytest.raises(ValueError, match="7a"):
        play(tc, number=0)
    assert saved_form.read_text() == ""
    assert h.names() == []


def four_then_fail():
    yield from (CUSTOM, 7, 10, 1)
    raise AssertionError("asked for a fifth item")


# Values that `a, b, c = value` refuses, each made anew for every use.
BAD_UNPACKS = [
    lambda: (CUSTOM,),
    lambda: [CUSTOM, 7, 10, 1],
    lambda: {1: 2, 3: 4, 5: 6, 7: 8},
    lambda: iter([CUSTOM]),
    four_then_fail,
    lambda: 5,
    lambda: None,
]


def unpack_error(make, count):
    """The error of the interpreter's own unpacking of `make()` into `count` names."""
    try:
        if count == 3:
            a, b, c = make()
        else:
            a, b = make()
    except Exception as error:
        return type(error), str(error)
    raise AssertionError("unpacked")


@pytest.mark.parametrize("make", BAD_UNPACKS)
def test_form_settings_are_unpacked_as_the_interpreter_does(
    tc, host, saved_form, monkeypatch, make
):
    saved_form.parent.mkdir(parents=True)
    saved_form.write_text(json.dumps(FORM))
    monkeypatch.setattr(tc, "process_data", lambda data: make())
    host([])
    with pytest.raises(Exception) as error:
        play(tc, number=0)
    assert (error.type, str(error.value)) == unpack_error(make, 3)


@pytest.mark.parametrize("make", BAD_UNPACKS)
def test_chip_combinations_are_unpacked_as_the_interpreter_does(tc, host, make):
    class Combination:
        def items(self):
            return [(0.5, 2), make()]

    h = host([WIN], combination=lambda amount: Combination())
    with pytest.raises(Exception) as error:
        play(tc, goal=17)
    assert (error.type, str(error.value)) == unpack_error(make, 2)
    assert len(h.calls_named("click_on_cheval")) == 2  # the first entry was placed


def test_the_user_data_folder_is_made_and_a_missing_form_fails(tc, host, saved_form):
    h = host([])
    with pytest.raises(FileNotFoundError):
        play(tc, number=0)
    assert saved_form.parent.is_dir() and not saved_form.exists()
    assert h.names() == []


# -- guards ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "first,second",
    [(-1, -1), (7, 9), (10, 7), (3, 4), (36, 37), ("7", "10"), (None, 10), (7, [10])],
)
def test_a_custom_split_off_the_layout_is_refused_before_any_wait_or_chip(tc, host, first, second):
    h = host([WIN], light=3)
    with pytest.raises(ValueError) as error:
        play(tc, number=(CUSTOM, first, second))
    assert repr(first) in str(error.value) and repr(second) in str(error.value)
    assert h.names() == ["time", "max_bets"]


def test_a_blank_form_number_is_refused_as_a_split(tc, host, saved_form):
    saved_form.parent.mkdir(parents=True)
    saved_form.write_text(json.dumps(dict(FORM, option_menu_tandem_chip_first_number="")))
    host([])
    with pytest.raises(ValueError, match="-1 and 10"):
        play(tc, number=0)


@pytest.mark.parametrize(
    "number", [(CUSTOM, 7.0, Decimal(10)), (CUSTOM, True, 2), ("anything", 0, 3)]
)
def test_splits_equal_to_a_layout_split_are_played(tc, host, number):
    h = host([number[1]])
    play(tc, goal=17, number=number)
    assert [c[2:] for c in h.calls_named("click_on_cheval")] == [tuple(number[1:])]


def test_a_random_split_is_taken_as_the_host_draws_it(tc, host):
    h = host([4], random_splits=[(3, 4), (1, 2)])
    play(tc, goal=17, number=(RANDOM, 0, 0))
    assert [c[2:] for c in h.calls_named("click_on_cheval")] == [(3, 4)]


@pytest.mark.parametrize("base_unit", [0, 0.004, -1, Decimal("0.001")])
def test_a_stake_that_rounds_to_nothing_is_refused_before_anything_else(
    tc, host, saved_form, base_unit
):
    saved_form.parent.mkdir(parents=True)
    saved_form.write_text(json.dumps(FORM))
    h = host([WIN])
    with pytest.raises(ValueError, match="base unit"):
        play(tc, base_unit=base_unit, number=0)
    assert h.calls == []
    assert json.loads(saved_form.read_text()) == FORM


@pytest.mark.parametrize(
    "setting,sender",
    [
        (None, "noreply@localhost"),
        ("", "noreply@localhost"),
        ("reports@example.org", "reports@example.org"),
    ],
)
def test_report_sender_comes_from_the_environment_at_close_out(
    tc, host, monkeypatch, setting, sender
):
    h = host([WIN])
    if setting is None:
        monkeypatch.delenv("TANDEM_CHIP_REPORT_SENDER", raising=False)
    else:
        monkeypatch.setenv("TANDEM_CHIP_REPORT_SENDER", setting)
    play(tc, goal=17)
    assert h.calls_named("send_email")[0][-1] == {"from_addr": sender}


def test_host_failures_reach_the_caller_and_end_the_session(tc, host):
    h = host([WIN], combination=lambda amount: None)
    with pytest.raises(AttributeError, match="items"):
        play(tc, goal=17, live_stats=True)
    assert "save_data" not in h.names() and "run" not in h.names()


# -- references --------------------------------------------------------------------


@pytest.mark.parametrize("ending", ["won", "lost", "bad split", "no items", "live stats"])
def test_sessions_leak_no_references(tc, host, ending):
    h = host([])
    number, goal, results, live = (CUSTOM, 7, 10), 17, [WIN], False
    if ending == "lost":
        goal, results = 1000, [LOSS] * 20
    elif ending == "bad split":
        number = (CUSTOM, 7, 9)
    elif ending == "no items":
        h.combination = lambda amount: None
    elif ending == "live stats":
        live = True

    def session():
        h.results = list(results)
        h.calls.clear()
        h.saved_lists.clear()
        try:
            play(tc, goal=goal, max_loss=10, number=number, live_stats=live)
        except (ValueError, AttributeError):
            pass

    assert_no_leak(session)
