"""The length of a live session (Tandem_Chip_Odds.live_length) against a plain
round-by-round propagation of the session's distribution, and the eager
checks of the odds functions' arguments."""

import math
import sys
from decimal import Decimal

import pytest

from conftest import ROOT, assert_no_leak, interrupt_a_long_call

sys.path.insert(0, str(ROOT / "bench"))
import odds_reference  # noqa: E402

WIN = 2 / 37
CHANCES = (0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 1)


@pytest.fixture(scope="module")
def odds():
    import Tandem_Chip_Odds

    return Tandem_Chip_Odds


def ended_by_round(*amounts):
    """The chance that the live session of these amounts ends at each round,
    from a plain forward propagation of its distribution over states."""
    chain = odds_reference.LiveChain(*amounts)
    if chain.stop(chain.start()) is not None:
        return [1.0]
    alive, ended = {chain.start(): 1.0}, [0.0]
    while alive:
        after, ending = {}, 0.0
        for state, mass in alive.items():
            _, win, loss = chain.spin(state)
            for then, chance in ((win, mass * WIN), (loss, mass * (1 - WIN))):
                if chain.stop(then) is None:
                    after[then] = after.get(then, 0.0) + chance
                else:
                    ending += chance
        ended.append(ending)
        alive = after
    return ended


def quantile(ended, chance):
    total = 0.0
    for rounds, mass in enumerate(ended):
        total += mass
        if total >= chance:
            return rounds
    return len(ended) - 1


@pytest.mark.parametrize(
    "amounts",
    [
        (1, 100, 20, 50, 500),  # whole units
        (0.5, 100, 35, 50, 500),
        (0.2, 50.3, 10, 40, 1.6),  # cents, and a split limit that binds
        (1, 100, 20, 60, 4),  # a split limit that binds
        (5, 1000, 200, 1000, 20),
        (1, 100, 17, 5, 500),  # a first win lands on the goal; a line on the floor
        (0.1, 39.09, 22.8, 34.4, 500),  # a float sum decides the floor
        (0.3, 80.505, 20, 60, 500),  # an unrounded first balance
        (0.07, 10, 3, 10, 0.56),
        (1e6, 1e9, 3e7, 2e7, 1e10),  # amounts where every state is an entry
        (1e9, 2e13, 2e10, 3e10, 1e15),  # beyond 2**44: the lines walked from the chain's sums
    ],
    ids=str,
)
def test_the_lengths_are_those_of_the_round_by_round_distribution(odds, amounts):
    ended = ended_by_round(*amounts)
    assert math.fsum(ended) == pytest.approx(1, abs=1e-12)
    mean = math.fsum(rounds * mass for rounds, mass in enumerate(ended))
    assert mean == pytest.approx(odds.live_odds(*amounts).rounds, rel=1e-12)
    expected = tuple(quantile(ended, chance) for chance in CHANCES)
    assert expected[-1] == len(ended) - 1, "1 is the longest session"
    assert odds.live_length(CHANCES, *amounts) == expected


def test_the_default_session_budgets_its_time(odds):
    assert odds.live_length([0.5, 0.9, 0.99, 1], 0.1, 100, 150, 50, 500) == (206, 564, 724, 2303)


def test_the_lengths_come_in_the_order_asked_as_ints(odds):
    lengths = odds.live_length(iter([1, 0.5, 0.9, 0.5]), 1, 100, 20, 50, 500)
    assert lengths == (40, 22, 29, 22) and all(type(n) is int for n in lengths)
    assert odds.live_length([], 1, 100, 20, 50, 500) == ()
    assert odds.live_length(
        probabilities=(0.5,),
        base_unit=1,
        initial_balance=100,
        goal=20,
        max_loss=50,
        split_limit=500,
        max_states=1000,
    ) == (22,)


@pytest.mark.parametrize(
    "amounts", [(1, 100, 0, 50, 500), (60, 100, 20, 50, 500), (1, 100, 20, 50, 0.5)], ids=str
)
def test_a_session_that_plays_no_round_has_ended_at_once(odds, amounts):
    assert odds.live_odds(*amounts).states == 0
    assert odds.live_length([0.5, 1], *amounts) == (0, 0)


def test_a_chance_within_rounding_of_1_gets_the_longest_session(odds):
    assert odds.live_length([1 - 1e-12, 1], 1, 100, 20, 50, 500) == (40, 40)


@pytest.mark.parametrize(
    "probabilities,error,text",
    [
        ([0.5, 0], ValueError, r"probabilities\[1\] must be above 0 and at most 1, not 0"),
        ([-0.5], ValueError, r"probabilities\[0\] must be above 0 and at most 1"),
        ([1.5], ValueError, "not 1.5"),
        ([float("nan")], ValueError, "not nan"),
        ([2], ValueError, "not 2"),
        (["0.5"], TypeError, r"probabilities\[0\] must be an int or a float, not str"),
        ([0.5, Decimal("0.5")], TypeError, "not decimal.Decimal"),
        ([True], TypeError, "not bool"),
        (0.5, TypeError, "probabilities must be an iterable of chances, not float"),
    ],
)
def test_refused_chances(odds, probabilities, error, text):
    with pytest.raises(error, match=text):
        odds.live_length(probabilities, 1, 100, 20, 50, 500)


def test_every_argument_is_checked_before_any_state_is_solved(odds):
    large = (0.01, 10**6, 10**5, 5 * 10**5, 10**9)
    with pytest.raises(ValueError, match="probabilities"):
        odds.live_length([0.5, 0], *large, max_states=1)
    with pytest.raises(ValueError, match="split_limit must be 0 or more"):
        odds.live_length([0.5], 1, 100, 20, 50, -1)
    with pytest.raises(TypeError, match="goal must be an int or a float, not str"):
        odds.live_length([0.5], 1, 100, "20", 50, 500)
    with pytest.raises(ValueError, match="base unit 0.004 rounds to 0.0"):
        odds.live_length([0.5], 0.004, 100, 20, 50, 500)


def test_the_cap_counts_the_states_live_odds_counts(odds):
    states = odds.live_odds(0.5, 100, 35, 50, 500).states
    assert odds.live_length([0.5], 0.5, 100, 35, 50, 500, max_states=states) == (40,)
    with pytest.raises(odds.TooManyStates, match=f"more than {states - 1} states.*estimate"):
        odds.live_length([0.5], 0.5, 100, 35, 50, 500, max_states=states - 1)
    with pytest.raises(odds.TooManyStates, match="more than 10000000 states"):
        odds.live_length([1], 0.01, 10**6, 10**5, 5 * 10**5, 10**9)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


def test_max_states_takes_any_integer_that_range_takes(odds):
    settings = (1, 100, 20, 50, 500)
    states = odds.live_odds(*settings).states
    assert odds.live_odds(*settings, max_states=Index(states)).states == states
    with pytest.raises(odds.TooManyStates, match=f"more than {states - 1} states"):
        odds.live_length([0.5], *settings, max_states=Index(states - 1))
    simulated = odds.simulator_odds(1, 100, 20, 50).states
    with pytest.raises(odds.TooManyStates, match=f"more than {simulated - 1} states"):
        odds.base_unit_odds([1], 100, 20, 50, max_states=Index(simulated - 1))
    for value, error, text in [
        (Index(0), ValueError, "max_states must be from 1 to 10000000, not 0"),
        (Index(2**70), ValueError, "max_states must be from 1 to 10000000"),
        (Index(ZeroDivisionError("no index")), ZeroDivisionError, "no index"),
        (1000.0, TypeError, "max_states must be an int, not float"),
        (True, TypeError, "max_states must be an int, not bool"),
    ]:
        with pytest.raises(error, match=text):
            odds.live_odds(*settings, max_states=value)


def test_max_states_takes_a_numpy_integer(odds):
    numpy = pytest.importorskip("numpy")
    states = odds.live_odds(1, 100, 20, 50, 500).states
    assert odds.live_odds(1, 100, 20, 50, 500, max_states=numpy.int64(states)).states == states
    with pytest.raises(TypeError, match="max_states must be an int, not numpy.float64"):
        odds.live_odds(1, 100, 20, 50, 500, max_states=numpy.float64(1000))


@pytest.mark.parametrize(
    "arguments,error,text",
    [
        (([], "x", 20, 50), TypeError, "initial_balance must be an int or a float, not str"),
        (([200], "x", 20, 50), TypeError, "initial_balance must be an int or a float, not str"),
        (([1], "x", 20, 50), TypeError, "initial_balance must be an int or a float, not str"),
        (([1], 100, None, 50), TypeError, "goal must be an int or a float, not NoneType"),
        (([0.1, Decimal(1)], 10000, 2000, 5000), TypeError, "base_unit must be an int or a float"),
        ((5, 100, 20, 50), TypeError, "not iterable"),
    ],
)
def test_base_unit_odds_check_every_type_before_the_first_solve(odds, arguments, error, text):
    # A cap of 1 would refuse the first solve: the error comes before it.
    with pytest.raises(error, match=text):
        odds.base_unit_odds(*arguments, max_states=1)


def test_base_unit_odds_test_the_values_in_the_searchs_order(odds):
    # 60 is above the loss limit, so the search leaves it out before its
    # value would be refused; 0.004 fits the limits and the solve refuses it.
    assert odds.base_unit_odds([60], 100, 20, 50) == [(60, None)]
    with pytest.raises(ValueError, match="base unit 0.004 rounds to 0.0"):
        odds.base_unit_odds([60, 0.004], 100, 20, 50)
    # A shared value the solve refuses is refused only where the search
    # makes an estimate: no base unit is at most a loss limit of -50, or
    # at most a goal of nan, and the search then answers 0.0 for each.
    assert odds.base_unit_odds([200, 1], 100, 20, -50) == [(200, None), (1, None)]
    assert odds.base_unit_odds([1], 100, math.nan, 50) == [(1, None)]
    with pytest.raises(ValueError, match="initial_balance must be a finite number, not inf"):
        odds.base_unit_odds([60, 1], math.inf, 20, 50)


def test_no_reference_is_leaked(odds):
    assert_no_leak(lambda: odds.live_length([0.5, 1], 1, 100, 20, 60, 4), rounds=500)
    assert_no_leak(lambda: odds.base_unit_odds((1, 2, 60), 100, 20, 50), rounds=500)

    def refused():
        with pytest.raises(TypeError):
            odds.live_length([0.5, "1"], 1, 100, 20, 50, 500)
        with pytest.raises(TypeError):
            odds.base_unit_odds([1, Decimal(2)], 100, 20, 50)

    assert_no_leak(refused, rounds=500)


def test_ctrl_c_stops_a_long_push_at_once():
    # Some 18 s of push on a normal build, far more on a sanitized one.
    line, answered = interrupt_a_long_call(
        "Tandem_Chip_Odds.live_length([0.999], 0.1, 20000, 4000, 10000, 500)", wait=0.5
    )
    assert line.startswith("interrupted"), line
    assert answered < 5.0
