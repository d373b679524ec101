"""One simulated session: its arithmetic, its ending, its lookups, and its
agreement with the plain-Python transcription on the same spins."""

import builtins
import decimal
import fractions
import random
import sys
import types

import pytest

from conftest import ROOT, assert_no_leak, run_python

sys.path.insert(0, str(ROOT / "bench"))
import tandem_reference as reference  # noqa: E402


class Wheel:
    """Hands out scripted spins and counts them; fails when asked once too often."""

    def __init__(self, spins):
        self.spins = list(spins)
        self.calls = 0

    def __call__(self, *args):
        assert not args
        if self.calls >= len(self.spins):
            raise AssertionError(f"spin {self.calls + 1} was not expected")
        self.calls += 1
        return self.spins[self.calls - 1]


@pytest.fixture
def wheel(tc, monkeypatch):
    def install(spins):
        w = Wheel(spins)
        monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", w)
        return w

    return install


@pytest.mark.parametrize(
    "args, spins, outcome",
    [
        ((1, 100, 0, 50), [], "yes"),  # goal 0: nothing to play
        ((1, 100, -5, 50), [], "yes"),
        ((60, 100, 20, 50), [], "no"),  # stake above the loss limit
        ((5, 100, 100, 5), [0], "no"),  # one loss and the floor is near
        ((1, 100, 20, 50), [0] * 8 + [1], "yes"),  # 92 after eight losses, stake 2: 92 - 2 + 36
        ((1, 100, 40, 50), [0] * 7 + [1, 0, 2], "yes"),  # a win does not reset the loss count
        ((1, 100, 40, 50), [0] * 16 + [1], "yes"),  # stake 4 after sixteen losses: 76 - 4 + 72
        ((0.1, 100, 1.7, 50), [1], "yes"),  # 100 - 0.1, then + 1.8: 101.7
        ((1, 100.004, 0.004, 50), [], "yes"),  # the goal rounds to 0.0
        ((1, 100.004, 0.006, 50), [1], "yes"),  # to 0.01, and the balance to 100.0
        ((1, 10, 20, 0.5), [], "no"),  # loss limit rounds to 0.5 < stake
    ],
)
def test_scripted_sessions(tc, wheel, args, spins, outcome):
    w = wheel(spins)
    assert tc.Tandem_Chip_Simulator(*args) == outcome
    assert w.calls == len(spins)


@pytest.mark.parametrize(
    "spin, wins",
    [
        (0, False),
        (3, False),
        (36, False),
        (1, True),
        (2, True),
        (1.0, True),
        (2.0, True),
        (1.5, False),
        (True, True),
        (fractions.Fraction(2), True),
        (decimal.Decimal(1), True),
        ("1", False),
        (2**100, False),
        (None, False),
    ],
)
def test_only_one_and_two_win(tc, wheel, spin, wins):
    w = wheel([spin, 0])
    # A win reaches the goal at once; a loss leaves the stake unaffordable.
    assert tc.Tandem_Chip_Simulator(5, 100, 10, 5) == ("yes" if wins else "no")
    assert w.calls == 1


def test_result_compared_with_one_then_two_by_equality(tc, wheel):
    seen = []

    class Spin:
        def __eq__(self, other):
            seen.append(other)
            return other == 2

    wheel([Spin()])
    assert tc.Tandem_Chip_Simulator(5, 100, 10, 5) == "yes"
    assert seen == [1, 2]


@pytest.mark.parametrize(
    "base_unit",
    [
        0,
        -1,
        -0.5,
        0.0,
        -0.0,
        decimal.Decimal(0),
        fractions.Fraction(-1, 3),
        # Stakes that round to nothing at two decimals: a loss may leave the
        # balance where it was and a win adds nothing, so the session might never end.
        1e-300,
        0.001,
        0.0049,
        decimal.Decimal("0.005"),
        fractions.Fraction(1, 300),
    ],
)
def test_a_base_unit_that_rounds_to_zero_or_less_is_refused_before_any_spin(tc, wheel, base_unit):
    w = wheel([])
    with pytest.raises(ValueError, match="base_unit"):
        tc.Tandem_Chip_Simulator(base_unit, 100, 10, 10)
    assert w.calls == 0


@pytest.mark.parametrize(
    "base_unit", [0.005, decimal.Decimal("0.006"), fractions.Fraction(1, 100), float("nan")]
)
def test_a_base_unit_that_rounds_above_zero_plays(tc, monkeypatch, base_unit):
    for seed in range(5):
        same_as_transcription(tc, monkeypatch, (base_unit, 2, 1, 1), seed)


def test_failures_reach_the_caller(tc, wheel, monkeypatch):
    wheel([])
    with pytest.raises(TypeError):
        tc.Tandem_Chip_Simulator(1, "100", 20, 50)
    with pytest.raises(TypeError):
        tc.Tandem_Chip_Simulator(1, 100, 20)

    class Broken(Exception):
        pass

    def failing():
        raise Broken("wheel")

    monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", failing)
    with pytest.raises(Broken):
        tc.Tandem_Chip_Simulator(1, 100, 20, 50)


@pytest.mark.parametrize("del_raises", [False, True])
def test_a_spin_the_session_holds_when_the_wheel_fails_is_let_go_by_the_time_it_raises(
    tc, monkeypatch, del_raises
):
    # The last spin is dropped once the wheel's error has left the session's
    # frames; its __del__, even a failing one, leaves that error as it was.
    freed, unraisable = [], []

    class Spin:
        def __del__(self):
            freed.append(sys.exc_info()[0])
            if del_raises:
                raise RuntimeError("in __del__")

    def wheel():
        if not hasattr(wheel, "spun"):
            wheel.spun = True
            return Spin()
        raise LookupError("the wheel is gone")

    monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", wheel)
    monkeypatch.setattr(sys, "unraisablehook", lambda info: unraisable.append(info.exc_type))
    with pytest.raises(LookupError, match="the wheel is gone"):
        tc.Tandem_Chip_Simulator(1, 100, 20, 50)
    assert len(freed) == 1
    assert unraisable == ([RuntimeError] if del_raises else [])


def test_odds_bench_missing_and_found_in_the_builtins():
    # In a fresh interpreter: deleting a name would reorder the shared module's namespace.
    proc = run_python("""
        import builtins, types
        import Tandem_Chip as tc
        del tc.Odds_Bench
        print(tc.Tandem_Chip_Simulator(1, 100, 0, 50))   # no round, no lookup
        try:
            tc.Tandem_Chip_Simulator(1, 100, 20, 50)
        except NameError as error:
            print(error)
        builtins.Odds_Bench = types.SimpleNamespace(spin_wheel=lambda: 1)
        print(tc.Tandem_Chip_Simulator(1, 100, 10, 50))
    """)
    assert proc.stdout.splitlines() == ["yes", "name 'Odds_Bench' is not defined", "yes"]


def same_as_transcription(tc, monkeypatch, args, seed):
    """Both play the session on the same seeded spins: same outcome, same number of spins."""
    counts = []
    for simulate in (tc.Tandem_Chip_Simulator, reference.Tandem_Chip_Simulator):
        rng = random.Random(seed)
        count = [0]

        def spin():
            count[0] += 1
            return rng.randint(0, 36)

        monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", spin)
        counts.append((simulate(*args), count[0]))
    assert counts[0] == counts[1], args


D, F = decimal.Decimal, fractions.Fraction


class Money(float):
    pass


class Whole(int):
    pass


class Mutable:
    """An amount whose in-place operations change the object itself."""

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Mutable({self.value!r})"

    @staticmethod
    def _of(other):
        return other.value if isinstance(other, Mutable) else other

    def __imul__(self, other):
        self.value *= self._of(other)
        return self

    def __iadd__(self, other):
        self.value += self._of(other)
        return self

    def __add__(self, other):
        return Mutable(self.value + self._of(other))

    def __sub__(self, other):
        return Mutable(self.value - self._of(other))

    def __rsub__(self, other):
        return Mutable(self._of(other) - self.value)

    def __mul__(self, other):
        return Mutable(self.value * self._of(other))

    __radd__, __rmul__ = __add__, __mul__

    def __round__(self, digits):
        return Mutable(round(self.value, digits))

    def __lt__(self, other):
        return self.value < self._of(other)

    def __le__(self, other):
        return self.value <= self._of(other)

    def __gt__(self, other):
        return self.value > self._of(other)

    def __ge__(self, other):
        return self.value >= self._of(other)


@pytest.mark.parametrize(
    "args",
    [
        (1, 100, 20, 50),
        (0.5, 100, 20, 50),
        (0.1, 100, 20, 50),
        (0.37, 99.995, 12.345, 33.333),
        (1, 100.0, 20, 50),
        (0.01, 5, 1, 3),
        (0.2, 0.3, 0.7, 0.25),
        (D("0.1"), D("100"), D("20"), D("50")),
        (F(1, 3), 100, 20, 50),
        (0.5, F(201, 2), 20, 50),
        (Money(0.5), 100, 20, 50),
        (Whole(1), 100, 20, 50),
        (True, 100, 20, 50),
        (Mutable(0.5), 100, 20, 50),
        (0.5, Mutable(100), 20, 50),
        (1, 10**30, 20, 50),
        (2**52, 2**53 - 5, 2**55, 2**54),  # ints beyond the native range
        (1.0, 2**53 - 100, 200, 50),  # mixed ints near 2**53
        (2**49, 2**52, 2**52, 2**51),  # 18 * stake leaves the native range
        (1e12, 4.6e13, 5e12, 4e13),
        (0.5, 4.4999e13, 20, 50),  # floats where round() is the interpreter's
        (0.25, float("inf"), 20, 50),
        (0.25, 100, float("inf"), 30),
        (0.25, 100, 20, float("nan")),
        (float("nan"), 100, 20, 50),
    ],
)
def test_agrees_with_the_transcription(tc, monkeypatch, args):
    for seed in range(25):
        same_as_transcription(tc, monkeypatch, args, seed)


def test_amounts_are_values_and_never_changed_in_place(tc, wheel):
    unit, balance = Mutable(1), Mutable(100)
    # Eight losses double the stake, a win adds its gain, sixteen more double it twice.
    w = wheel([0] * 8 + [1] + [0] * 16 + [2])
    assert tc.Tandem_Chip_Simulator(unit, balance, 70, 60) == "yes"
    assert w.calls == 26
    assert (unit.value, balance.value) == (1, 100)


def test_the_gain_of_a_stake_beyond_the_native_range_is_added_by_the_interpreter(tc, wheel):
    unit = 2**49  # 18 * unit is above 2**53
    w = wheel([0, 1])
    assert tc.Tandem_Chip_Simulator(unit, 2**52, 2**52, 2**51) == "yes"
    assert w.calls == 2


def test_agrees_on_random_amounts(tc, monkeypatch):
    rng = random.Random(7)
    for seed in range(300):
        args = (
            round(rng.uniform(0.1, 3), rng.choice([1, 2, 3])),
            round(rng.uniform(1, 200), 3),
            round(rng.uniform(0.5, 60), 2),
            rng.choice([rng.uniform(1, 100), rng.randint(1, 100)]),
        )
        same_as_transcription(tc, monkeypatch, args, seed)


builtin_round = builtins.round


class Recorder:
    """A `round` that records what it rounds, and rounds it."""

    def __init__(self):
        self.seen = []

    def __call__(self, x, n):
        self.seen.append(x)
        return builtin_round(x, n)


def rebinding_wheel(on_spin, rebind):
    spins = iter([0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0] + [0] * 200)
    count = [0]

    def spin():
        count[0] += 1
        if count[0] == on_spin:
            rebind()
        return next(spins)

    return spin


@pytest.mark.parametrize("where", ["module", "builtins"])
def test_round_rebound_between_rounds_is_used_from_that_round_on(tc, monkeypatch, where):
    seen = []
    for module in (tc, reference):
        recorder = Recorder()
        with monkeypatch.context() as patch:
            holder = module if where == "module" else builtins

            def rebind():
                patch.setattr(holder, "round", recorder, raising=False)

            patch.setattr(tc.Odds_Bench, "spin_wheel", rebinding_wheel(3, rebind))
            outcome = module.Tandem_Chip_Simulator(0.5, 100, 3, 10)
        seen.append((outcome, recorder.seen))
    assert seen[0] == seen[1]
    # The third round's payment (99.0 - 0.5) and its gain (18 * 0.5), then the goal.
    assert seen[0] == ("yes", [98.5, 9.0])


def test_wheel_rebound_from_inside_the_wheel_is_used_at_the_next_round(tc, monkeypatch):
    calls = []
    other_bench = types.ModuleType("Other_Bench")
    other_bench.spin_wheel = lambda: calls.append("other module") or 1

    def replacement():
        calls.append("replacement")
        if calls.count("replacement") == 2:
            monkeypatch.setattr(tc, "Odds_Bench", other_bench)
        return 0

    def first():
        calls.append("first")
        if len(calls) == 2:
            tc.Odds_Bench.spin_wheel = replacement
        return 0

    monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", first)
    assert tc.Tandem_Chip_Simulator(1, 100, 10, 50) == "yes"
    assert calls == ["first", "first", "replacement", "replacement", "other module"]


def test_a_wheel_that_comes_from_a_new_class_of_the_module(tc, wheel, monkeypatch):
    old = wheel([0] * 40)
    assert tc.Tandem_Chip_Simulator(5, 100, 10, 20) == "no"  # the lookup is remembered

    class Bench(types.ModuleType):
        @property
        def spin_wheel(self):
            return lambda: 1

    monkeypatch.setattr(tc.Odds_Bench, "__class__", Bench)
    assert tc.Tandem_Chip_Simulator(5, 100, 10, 20) == "yes"
    assert old.calls == 4


def test_a_wheel_on_an_object_that_is_not_a_module(tc, monkeypatch):
    class Bench:
        def __init__(self):
            self.count = 0

        def __getattr__(self, name):
            assert name == "spin_wheel"
            self.count += 1
            return lambda: 0

    bench = Bench()
    monkeypatch.setattr(tc, "Odds_Bench", bench)
    assert tc.Tandem_Chip_Simulator(5, 100, 10, 20) == "no"
    assert bench.count == 4  # looked up anew each round


def test_no_leak(tc, monkeypatch):
    spins = random.Random(3)
    monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", lambda: spins.randint(0, 36))
    assert_no_leak(lambda: tc.Tandem_Chip_Simulator(0.5, 100, 20, 50), rounds=400)
    assert_no_leak(lambda: tc.Tandem_Chip_Simulator(D("0.5"), D(100), 20, 50), rounds=200)
    assert_no_leak(lambda: tc.Tandem_Chip_Simulator(2**52, 2**53 - 5, 2**55, 2**54), rounds=400)
    with pytest.raises(ValueError):
        tc.Tandem_Chip_Simulator(0, 1, 2, 3)
    assert_no_leak(
        lambda: pytest.raises(ValueError, tc.Tandem_Chip_Simulator, 0, 1, 2, 3), rounds=400
    )
