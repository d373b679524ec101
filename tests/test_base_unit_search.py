"""The base-unit search: the filter, the estimates, the tie-break."""

import random
import sys

import pytest

from conftest import ROOT, assert_no_leak

sys.path.insert(0, str(ROOT / "bench"))
import tandem_reference as reference  # noqa: E402

ANNOUNCEMENT = "Please wait while calculating the optimal base unit ...\n"


@pytest.fixture
def table(tc, monkeypatch):
    """Sets the host's base units and replaces the estimate by a lookup table."""

    def install(base_units, estimates=None):
        asked, calls = [], []
        monkeypatch.setattr(
            tc.Spin_Pilot, "get_base_units", lambda *args: asked.append(args) or base_units
        )
        if estimates is not None:

            def estimate(*args):
                calls.append(args)
                return estimates[args[0]]

            monkeypatch.setattr(tc, "Tandem_Chip_Percentage", estimate)
        return asked, calls

    return install


def test_best_base_unit_and_first_of_equals(tc, table, capsys):
    asked, calls = table([1, 2, 5], {1: 40.0, 2: 55.5, 5: 55.5})
    assert tc.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 50) == (2, 55.5)
    assert asked == [("c", "t", "EUR")]
    assert calls == [(b, 100, 20, 50, True) for b in (1, 2, 5)]
    assert capsys.readouterr().out == ANNOUNCEMENT


@pytest.mark.parametrize(
    "base_units, limits, estimated",
    [
        ([20, 100, 50], (100, 20, 50), [20]),  # equal to the goal passes, others exceed it
        ([5, 60], (60, 70, 60), [5, 60]),  # equal to the balance and the loss limit
        ([5, 30], (100, 20, 50), [5]),
        ([30, 60, 200], (100, 20, 50), []),  # each exceeds a limit: the first with 0.0
    ],
)
def test_filter(tc, table, base_units, limits, estimated):
    _, calls = table(base_units, {b: 0.0 for b in base_units})
    best = tc.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", *limits)
    assert [c[0] for c in calls] == estimated
    assert best == (base_units[0], 0.0) and type(best[1]) is float


def test_filter_tests_in_order_and_stops_at_the_first_false(tc, table):
    log = []

    class Unit:
        def __init__(self, name, passes):
            self.name, self.passes = name, passes

        def __le__(self, other):
            log.append((self.name, other))
            return self.passes.pop(0)

    units = [Unit("a", [True, False]), Unit("b", [True, True, True]), Unit("c", [False])]
    table(units, {units[1]: 12.5})
    best = tc.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", "balance", "goal", "loss")
    assert best[0] is units[1] and best[1] == 12.5
    assert log == [
        ("a", "goal"),
        ("a", "balance"),
        ("b", "goal"),
        ("b", "balance"),
        ("b", "loss"),
        ("c", "goal"),
    ]


def test_first_fails_and_the_others_estimate_zero(tc, table):
    _, calls = table((50, 1, 2), {1: 0.0, 2: 0.0})
    assert tc.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 30) == (50, 0.0)
    assert len(calls) == 2


def test_the_result_holds_the_hosts_element_and_the_estimates_value(tc, table):
    unit, value = 2.0, 61.23
    table([1, unit], {1: 3.0, unit: value})
    best = tc.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 50)
    assert best[0] is unit and best[1] is value


def test_failures(tc, table, capsys):
    table([])
    with pytest.raises(ValueError):
        tc.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 50)
    assert capsys.readouterr().out == ANNOUNCEMENT
    _, calls = table((u for u in [1, 2]), {1: 1.0, 2: 2.0})
    with pytest.raises(TypeError):
        tc.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 50)
    assert len(calls) == 2  # every estimate made before indexing fails
    table(["1"], {})
    with pytest.raises(TypeError):
        tc.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 50)


def test_real_estimates_agree_with_the_transcription(tc, monkeypatch, capsys):
    monkeypatch.setattr(tc.Spin_Pilot, "get_base_units", lambda *args: [1, 2, 0.5, 50, 5])
    results = []
    for module in (tc, reference):
        rng = random.Random(99)
        monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", lambda: rng.randint(0, 36))
        results.append(module.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", 30, 10, 20))
    assert results[0] == results[1]
    assert capsys.readouterr().out == ANNOUNCEMENT * 2


def test_a_base_unit_that_rounds_to_nothing_is_refused_by_the_estimate(tc, monkeypatch, capsys):
    spins = []
    monkeypatch.setattr(tc.Spin_Pilot, "get_base_units", lambda *args: [0.001, 1])
    monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", lambda: spins.append(0) or 0)
    with pytest.raises(ValueError, match="base_unit"):
        tc.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", 100, 10, 10)
    assert spins == []


def test_no_leak(tc, monkeypatch):
    monkeypatch.setattr(tc.Spin_Pilot, "get_base_units", lambda *args: [1, 2, 5, 100])
    monkeypatch.setattr(tc, "print", lambda *args: None, raising=False)
    monkeypatch.setattr(
        tc, "Tandem_Chip_Percentage", lambda b, *args: {1: 40.0, 2: 55.5, 5: 55.5}[b]
    )
    assert_no_leak(
        lambda: tc.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 50), rounds=2000
    )
    monkeypatch.undo()
    # The module's own estimate, with sessions that play no round: 1.003 passes
    # the filter but not the loss limit rounded to 1.0.
    monkeypatch.setattr(tc.Spin_Pilot, "get_base_units", lambda *args: (1.003, 2))
    monkeypatch.setattr(tc, "print", lambda *args: None, raising=False)
    assert tc.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 1.004) == (1.003, 0.0)
    assert_no_leak(
        lambda: tc.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 1.004), rounds=200
    )
