"""The exact odds and the plan as the commands print them before a session."""

from __future__ import annotations

import fractions
import math

from web_host.calculations.exact_odds import UNSOLVED, Refused, length, live, solve_odds
from web_host.session_report import duration_text, money
from web_host.table.config import TableConfig

# The chances the commands name a loss limit for.
PLAN_CHANCES = (0.5, 0.7)


def loss_limit_plan(chance, base_unit, initial_balance, goal, split_limit):
    """(the smallest loss limit, its odds) at which a live session reaches
    the goal with at least `chance`, or None when no loss limit up to the
    balance does; `Refused` beyond the host's cap."""
    return solve_odds("smallest_loss_limit", chance, base_unit, initial_balance, goal, split_limit)


def chance_text(share):
    """An exact chance (0 to 1) in percent, as the page shows it: one that is
    neither nothing nor certain never reads as 0.00 % or 100.00 %."""
    share = min(1.0, max(0.0, share))
    if 0 < share < 0.00005:
        return "less than 0.01 %"
    if 0.99995 < share < 1:
        return "more than 99.99 %"
    return f"{100 * share:.2f} %"


def _played_numbers(amounts, split_limit, decimal):
    """(base unit, balance, goal, loss limit, split limit, cents a unit) of
    the session as the odds module solves it. A session of `Decimal` amounts
    computes in exact cents, which the module solves as the same session in
    int cents; one of ints and floats computes in floats (its sums such as
    balance minus loss limit plus stake a hair off now and then), which the
    module solves as it is."""
    if not decimal:
        return (*amounts.as_host_numbers(), split_limit, 1)
    exact = (amounts.base_unit, amounts.initial_balance, amounts.goal, amounts.max_loss)
    cents = [int(value * 100) for value in exact]  # at most two decimals: exact
    # A stake of whole cents is within the limit exactly when it is within
    # the limit's whole cents.
    return (*cents, math.floor(fractions.Fraction(split_limit) * 100), 100)


def _in_amounts(found, scale):
    """The odds of a session solved in units of 1/`scale`, its money figures
    in amounts."""
    if scale == 1:
        return found
    return type(found)((*found[:4], found.change / scale, found.staked / scale, *found[6:]))


def plan_line(chance, amounts, currency="EUR", config=None, *, decimal=False):
    """One line: the loss limit the form's session needs for `chance`
    (`decimal`: of the session that plays the amounts as `Decimal`)."""
    config = config or TableConfig.from_environment()
    base_unit, balance, goal, _, limit, scale = _played_numbers(
        amounts, config.split_limit, decimal
    )
    balance_shown = balance / scale
    head = f"for a {100 * chance:.0f} % chance of the goal:"
    try:
        plan = loss_limit_plan(chance, base_unit, balance, goal, limit)
    except Refused:
        return f"{head} none: {UNSOLVED}"
    if plan is None:
        return f"{head} no loss limit up to the balance of {balance_shown:.2f} {currency} gives it"
    max_loss, found = plan[0] / scale, _in_amounts(plan[1], scale)
    return (
        f"{head} a loss limit of at least {max_loss:.2f} {currency} (then "
        f"{chance_text(found.goal)}, a loss of {-found.change:z.2f} {currency} on average, "
        f"{found.rounds:.1f} rounds)"
    )


# What each of the length's chances (exact_odds.LENGTH_CHANCES) says.
LENGTH_WORDS = ("half the sessions end within", "9 in 10 within", "the longest possible within")


def wall_text(pace, rounds):
    """The time of `rounds` on the wall clock, on a clock faster than real
    time (", 54 s at 10× real time"); nothing otherwise: in real time it is
    the table's, and the virtual clock takes moments."""
    if pace.speed is None or pace.speed <= 1:
        return ""
    return f", {duration_text(pace.wall_seconds(rounds))} at {pace.speed:g}× real time"


def length_line(played, pace):
    """How the session's length spreads, in rounds and at the table's pace."""
    head = "length:    "
    try:
        rounds = length(*played)
    except Refused:
        return f"{head} beyond the mean: {UNSOLVED}"
    parts = [
        f"{words} {count:,} round{'' if count == 1 else 's'} "
        f"(about {duration_text(pace.table_seconds(count))}{wall_text(pace, count)})"
        for words, count in zip(LENGTH_WORDS, rounds)
    ]
    return f"{head} {', '.join(parts[:-1])} and {parts[-1]}"


def odds_lines(amounts, currency="EUR", config=None, *, decimal=False, speed=None):
    """The lines on the session about to be played: its exact chances under
    the live rules, its expected length and loss, how its length spreads
    (unless it plays no round), and the loss limit it
    would need for each of PLAN_CHANCES. `decimal`: the session plays the
    amounts as `Decimal`; `speed`: on a clock that many times real time
    (None: the virtual clock), whose pace its times are at."""
    config = config or TableConfig.from_environment()
    *played, scale = _played_numbers(amounts, config.split_limit, decimal)
    try:
        found = _in_amounts(live(*played), scale)
    except Refused:
        return [f"exact odds: none: {UNSOLVED}"]
    pace = config.pace(speed)
    return [
        f"exact odds: goal {chance_text(found.goal)}, loss floor {chance_text(found.floor)}, "
        f"table limit {chance_text(found.table_limit)} (split limit "
        f"{money(config.split_limit, currency)})",
        f"expected:   {found.rounds:.1f} rounds (about "
        f"{duration_text(pace.table_seconds(found.rounds))} at the table"
        f"{wall_text(pace, found.rounds)}), a loss of {-found.change:z.2f} {currency} of "
        f"{found.staked:.2f} {currency} staked",
        *([length_line(played, pace)] if found.rounds else []),
        *(plan_line(chance, amounts, currency, config, decimal=decimal) for chance in PLAN_CHANCES),
    ]
