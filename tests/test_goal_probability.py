"""The goal probability: ten thousand sessions, counted and rounded."""

import itertools
import random
import threading
import time

import pytest

from conftest import assert_no_leak, run_python


@pytest.fixture
def sessions(tc, monkeypatch):
    """Replaces the simulator by one that answers from a list and records its calls."""

    def install(outcomes):
        calls = []
        answers = iter(outcomes)

        def simulator(*args, **kwargs):
            calls.append((args, kwargs))
            return next(answers)

        monkeypatch.setattr(tc, "Tandem_Chip_Simulator", simulator)
        return calls

    return install


@pytest.mark.parametrize(
    "won, expected", [(0, 0.0), (1, 0.01), (5234, 52.34), (9999, 99.99), (10000, 100.0)]
)
def test_share_of_won_sessions(tc, sessions, won, expected):
    calls = sessions(["yes"] * won + ["no"] * (10000 - won))
    result = tc.Tandem_Chip_Percentage(1, 100, 20, 50, True)
    assert type(result) is float and result == expected
    assert len(calls) == 10000 and set(map(repr, calls)) == {repr(((1, 100, 20, 50), {}))}


def test_only_yes_counts(tc, sessions):
    class Yes:
        def __eq__(self, other):
            return other == "yes"

    odd = ["YES", "yes ", True, 1, None, "no"]
    sessions((odd * 2000)[:9000] + [Yes()] * 500 + ["yes"] * 500)
    assert tc.Tandem_Chip_Percentage(1, 100, 20, 50, True) == 10.0


@pytest.mark.parametrize(
    "args, expected",
    [((1, 100, 0, 50), 100.0), ((1, 100, -3, 50), 100.0), ((60, 100, 20, 50), 0.0)],
)
def test_sessions_that_play_no_round(tc, args, expected):
    result = tc.Tandem_Chip_Percentage(*args, True)
    assert type(result) is float and result == expected


@pytest.mark.parametrize(
    "flag, printed",
    [
        (True, False),
        (1, False),
        ("x", False),
        ([0], False),
        (False, True),
        (None, True),
        (0, True),
        ("", True),
        ([], True),
    ],
)
def test_announcement(tc, capsys, flag, printed):
    tc.Tandem_Chip_Percentage(1, 100, 0, 50, flag)
    expected = "Please wait while calculating the probability ...\n" if printed else ""
    assert capsys.readouterr().out == expected


def test_print_and_round_are_looked_up_in_the_namespace(tc, monkeypatch):
    lines = []
    monkeypatch.setattr(tc, "print", lines.append, raising=False)
    # The sessions round ints (left alone here); the estimate rounds its float share.
    monkeypatch.setattr(
        tc, "round", lambda x, n: x if type(x) is int else ("rounded", x, n), raising=False
    )
    assert tc.Tandem_Chip_Percentage(1, 100, 0, 50, False) == ("rounded", 100.0, 2)
    assert lines == ["Please wait while calculating the probability ..."]


def test_failures(tc, monkeypatch, capsys):
    class Broken(Exception):
        pass

    count = [0]

    def failing(*args):
        count[0] += 1
        if count[0] == 77:
            raise Broken
        return "yes"

    monkeypatch.setattr(tc, "Tandem_Chip_Simulator", failing)
    with pytest.raises(Broken):
        tc.Tandem_Chip_Percentage(1, 100, 20, 50, False)
    assert capsys.readouterr().out.startswith("Please wait")
    monkeypatch.undo()
    with pytest.raises(ValueError):
        tc.Tandem_Chip_Percentage(0, 100, 20, 50, True)
    with pytest.raises(TypeError):
        tc.Tandem_Chip_Percentage(1, 100, 20, 50)


def test_missing_simulator_is_a_name_error():
    # In a fresh interpreter: deleting a name would reorder the shared module's namespace.
    proc = run_python("""
        import Tandem_Chip as tc
        del tc.Tandem_Chip_Simulator
        try:
            tc.Tandem_Chip_Percentage(1, 100, 20, 50, True)
        except NameError as error:
            print(error)
    """)
    assert proc.stdout == "name 'Tandem_Chip_Simulator' is not defined\n"


def test_simulator_rebound_mid_estimate_is_used_from_the_next_session(tc, monkeypatch):
    own = tc.Tandem_Chip_Simulator
    spins = [0]

    def spin():
        spins[0] += 1
        if spins[0] == 30:
            monkeypatch.setattr(tc, "Tandem_Chip_Simulator", lambda *args: "yes")
        return 0

    monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", spin)
    # Every session loses its only round; after session 30 the replacement wins.
    assert tc.Tandem_Chip_Percentage(5, 100, 10, 5, True) == 99.7
    assert spins[0] == 30 and tc.Tandem_Chip_Simulator is not own


def exact_probability(base_unit, initial_balance, goal, max_loss, win=2 / 37):
    """The chance of reaching the goal, from the session as a Markov chain over
    (balance, stake, losses modulo 8), by value iteration. Integer amounts only."""
    floor, target = initial_balance - max_loss, initial_balance + goal
    start = (initial_balance, base_unit, 0)
    successors, stack = {}, [start]
    while stack:
        state = stack.pop()
        if state in successors:
            continue
        balance, stake, losses = state
        if not (balance >= floor + stake and balance < target):
            successors[state] = None
            continue
        lost = (losses + 1) % 8
        nxt = (
            (balance + 17 * stake, base_unit, losses),
            (balance - stake, stake * 2 if lost == 0 else stake, lost),
        )
        successors[state] = nxt
        stack.extend(nxt)
    value = {s: float(s[0] >= target) if n is None else 0.0 for s, n in successors.items()}
    live = [(s, n) for s, n in successors.items() if n is not None]
    while True:
        change = 0.0
        for state, (won, lost) in live:
            new = win * value[won] + (1 - win) * value[lost]
            change = max(change, abs(new - value[state]))
            value[state] = new
        if change < 1e-14:
            return value[start]


@pytest.mark.parametrize("args", [(1, 30, 10, 20), (2, 100, 20, 50)])
def test_estimate_agrees_with_the_exact_probability(tc, monkeypatch, args):
    rng = random.Random(20240601 + args[0])
    monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", lambda: rng.randint(0, 36))
    p = exact_probability(*args)
    standard_error = (p * (1 - p) / 10000) ** 0.5
    estimate = tc.Tandem_Chip_Percentage(*args, True) / 100
    assert 0.2 < p < 0.8
    assert abs(estimate - p) <= 4 * standard_error, (estimate, p, standard_error)


def test_no_leak(tc, monkeypatch):
    assert_no_leak(lambda: tc.Tandem_Chip_Percentage(1, 100, 0, 50, True), rounds=300)
    monkeypatch.setattr(tc, "Tandem_Chip_Simulator", lambda *a: "no")
    assert_no_leak(lambda: tc.Tandem_Chip_Percentage(1, 100, 0, 50, True), rounds=100)


def test_a_base_unit_that_rounds_to_nothing_is_refused_before_any_spin(tc, monkeypatch, capsys):
    spins = []
    monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", lambda: spins.append(0) or 0)
    with pytest.raises(ValueError, match="base_unit"):
        tc.Tandem_Chip_Percentage(1e-300, 100, 10, 10, False)
    assert spins == []
    assert capsys.readouterr().out == "Please wait while calculating the probability ...\n"


def test_every_session_starts_from_the_same_amounts(tc, monkeypatch):
    from test_simulator import Mutable, reference

    results = []
    for module in (tc, reference):
        monkeypatch.setattr(
            tc.Odds_Bench, "spin_wheel", itertools.cycle([0] * 9 + [1, 5, 2]).__next__
        )
        unit = Mutable(0.5)
        results.append((module.Tandem_Chip_Percentage(unit, 30, 10, 20, True), unit.value))
    assert results[0] == results[1]
    assert results[0][1] == 0.5


def test_other_threads_run_during_an_estimate_with_a_wheel_written_in_c(tc, monkeypatch):
    draws = random.Random(5).choices(range(37), k=997)
    monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", itertools.cycle(draws).__next__)
    ticks = []
    stop = threading.Event()

    def ticker():  # ticks every 10 ms, as far as it gets the interpreter
        while not stop.wait(0.01):
            ticks.append(time.monotonic())

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        start = time.monotonic()
        # Long sessions: a few million rounds in all, and no Python code among them.
        tc.Tandem_Chip_Percentage(0.05, 1000, 100, 900, True)
        end = time.monotonic()
    finally:
        stop.set()
        thread.join()
    during = [t for t in ticks if start < t < end]
    # Held for the whole estimate, the interpreter would let it tick once at most.
    assert len(during) >= max(5, (end - start) / 0.01 / 5), (len(during), end - start)
