"""The exact odds of a session (`Tandem_Chip_Odds`) as the host shows them:
for the page's odds panel, the commands' opening lines and the estimates'
progress.

A solve costs milliseconds for the amounts a player types. The host passes
`max_states=HOST_STATE_CAP` to every solve, so that no request makes the
server spend more than a few tens of milliseconds and MB on one solve before
the module refuses with `TooManyStates`. The module releases the interpreter
while it solves, so other threads, and other solves, go on meanwhile. The
answers are kept for the last `KEPT_SOLVES` argument sets, so that a page
that asks again as its amounts change costs nothing twice.
"""

from __future__ import annotations

import collections
import fractions
import math
import threading
from decimal import Decimal

from web_host import input_rules
from web_host.locations import odds_module
from web_host.session_report import duration_text, money
from web_host.table import casino_table

KEPT_SOLVES = 512
# Measured: a refusal at this cap takes about 50 ms and 25 MB; a session of
# balance 10000, goal 2000 and loss limit 5000 at base unit 1 takes 150000
# states.
HOST_STATE_CAP = 250_000
SESSIONS_PER_ESTIMATE = 10_000  # the sessions of one estimate (Tandem_Chip_Percentage)
ODDS_FIELDS = ("goal", "floor", "table_limit", "rounds", "change", "staked", "states")

_keeping = threading.Lock()  # guards _kept; no solve runs under it
_kept = collections.OrderedDict()


class Refused(Exception):
    """The module refused to solve (too many states); its text says why."""


def _key(kind, arguments):
    return (
        kind,
        tuple(
            tuple((type(x), x) for x in a) if isinstance(a, list) else (type(a), a)
            for a in arguments
        ),
    )


def _solve(kind, *arguments, same_as=None):
    """`Tandem_Chip_Odds.<kind>(*arguments)`, kept; `Refused` for a session
    beyond the module's state cap. `same_as` is a (kind, arguments) whose
    kept answer, when it is an odds or a refusal, is this one's too."""
    key = _key(kind, arguments)
    with _keeping:
        other = _kept.get(_key(*same_as)) if same_as else None
        if other is not None and not isinstance(other, Refused):
            other = other[0][1]
        found = _kept.get(key, other)
        if key in _kept:
            _kept.move_to_end(key)
    if found is None:
        module = odds_module()
        try:
            found = getattr(module, kind)(*arguments, max_states=HOST_STATE_CAP)
        except module.TooManyStates as error:
            found = Refused(str(error))
        with _keeping:
            _kept[key] = found
            while len(_kept) > KEPT_SOLVES:
                _kept.popitem(last=False)
    if isinstance(found, Refused):
        raise found
    return found


def live(base_unit, initial_balance, goal, max_loss, split_limit):
    return _solve("live_odds", base_unit, initial_balance, goal, max_loss, split_limit)


def simulator(base_unit, initial_balance, goal, max_loss):
    """The simulator's odds; the same solve as the base unit's entry in the
    table's list, which is reused when it was made (and is not None)."""
    return _solve(
        "simulator_odds",
        base_unit,
        initial_balance,
        goal,
        max_loss,
        same_as=_unit_solve(base_unit, initial_balance, goal, max_loss),
    )


def _unit_solve(unit, initial_balance, goal, max_loss):
    return "base_unit_odds", ([unit], initial_balance, goal, max_loss)


def _largest_down(units, solve):
    """[(unit, solve(unit) or `Refused`)] for the table's units, each solved
    on its own from the largest down: a smaller base unit makes a session of
    more states, so every unit below one that was refused is refused
    unsolved, and the cost of a table is at most one refused solve beyond the
    ones that succeed."""
    answers = {}
    refused = None
    for index in sorted(range(len(units)), key=lambda i: units[i], reverse=True):
        if refused is not None:
            answers[index] = refused
            continue
        try:
            answers[index] = solve(units[index])
        except Refused as error:
            answers[index] = refused = error
    return [(unit, answers[i]) for i, unit in enumerate(units)]


def base_units(units, initial_balance, goal, max_loss):
    """[(unit, simulator odds, or None where the search makes no estimate, or
    `Refused`)] for the table's units (`_largest_down`)."""

    def solve(unit):
        kind, arguments = _unit_solve(unit, initial_balance, goal, max_loss)
        return _solve(kind, *arguments)[0][1]

    return _largest_down(units, solve)


def live_units(units, initial_balance, goal, max_loss, split_limit):
    """[(unit, live odds at `split_limit`, or `Refused`)] for the table's
    units (`_largest_down`): every chip as the base unit of the session that
    "Start session" plays."""
    return _largest_down(
        units, lambda unit: live(unit, initial_balance, goal, max_loss, split_limit)
    )


def simulator_rounds(base_unit, initial_balance, goal, max_loss):
    """The expected rounds of one simulated session, or None when the
    session has too many states to solve."""
    try:
        return simulator(base_unit, initial_balance, goal, max_loss).rounds
    except Refused:
        return None


# What the commands say of a session beyond the cap, in the page's words: the
# module's own refusal names its states and functions.
UNSOLVED = "too long a session to work out exactly (the strategy's simulation still answers)"


# --- as the page reads them -------------------------------------------------------


def odds_entry(found, round_seconds=None):
    """One odds as JSON for the page: the figures, the outcomes, the expected
    loss, and with `round_seconds` the expected time at the table."""
    if isinstance(found, Refused):
        return {"refused": str(found)}
    if found is None:
        return None
    entry = {name: getattr(found, name) for name in ODDS_FIELDS}
    entry["outcomes"] = dict(found.outcomes)
    entry["expected_loss"] = -found.change
    if round_seconds is not None:
        entry["seconds"] = found.rounds * round_seconds
    return entry


def _guarded(solve):
    try:
        return solve()
    except Refused as error:
        return error


def start_refusal(chip, amounts):
    """Why a start of the form's amounts with `chip` as the base unit is
    refused (a loss limit below it), as a phrase for the chart, or None when
    it would play."""
    try:
        input_rules.amounts_together(
            Decimal(str(chip)), amounts.initial_balance, amounts.goal, amounts.max_loss
        )
    except input_rules.BadInput as error:
        line = str(error).rstrip(".")
        return line[:1].lower() + line[1:]
    return None


def _chip_entries(chips, left_out, at_table, units, round_seconds, refused):
    """The table's chart, chip by chip: the live odds of each chip the search
    may estimate and its simulator odds (None where the search makes no
    estimate), or why the search leaves it out (the bounds of the form's
    base unit do not hold for it), unsolved then. A chip a start would
    refuse with the form's limits has no odds, only the start's line: no
    session of it can be played."""
    solved = iter(zip(at_table, units))
    entries = []
    for chip in chips:
        unit = str(input_rules.host_number(Decimal(str(chip))))
        if chip not in left_out and chip in refused:
            next(solved)
            entries.append(
                {
                    "base_unit": unit,
                    "live": None,
                    "simulator": None,
                    "searched": False,
                    "start_refused": refused[chip],
                }
            )
            continue
        if chip in left_out:
            entries.append(
                {
                    "base_unit": unit,
                    "live": None,
                    "simulator": None,
                    "searched": False,
                    "left_out": left_out[chip],
                }
            )
            continue
        (_, found), (_, simulated) = next(solved)
        entries.append(
            {
                "base_unit": unit,
                "live": odds_entry(found, round_seconds),
                "simulator": odds_entry(simulated),
                "searched": simulated is not None,
            }
        )
    return entries


def page_odds(amounts, currency, config=None):
    """The exact odds of the form's session for the page: under the live
    rules at the table's split limit (what a session plays), under the
    simulator's rules (what the estimate measures), and for each of the
    table's chips as the base unit under both, with whether the search
    estimates it. The best chip is the best under the live rules among the
    chips solved."""
    config = config or casino_table.TableConfig.from_environment()
    base_unit, balance, goal, max_loss = amounts.as_host_numbers()
    round_seconds = config.round_seconds
    offered, left_out = input_rules.search_chips(config.chips, amounts)
    chips = [input_rules.host_number(Decimal(str(chip))) for chip in offered]
    live_found = _guarded(lambda: live(base_unit, balance, goal, max_loss, config.split_limit))
    at_table = live_units(chips, balance, goal, max_loss, config.split_limit)
    units = base_units(chips, balance, goal, max_loss)
    simulator_found = _guarded(lambda: simulator(base_unit, balance, goal, max_loss))
    refused = {chip: why for chip in offered if (why := start_refusal(chip, amounts))}
    # The best is a chip a start plays, with some chance to reach the goal
    # (never one whose first stake the table's limit refuses at once).
    solved = [
        (unit, found)
        for (unit, found), chip in zip(at_table, offered)
        if not isinstance(found, Refused) and chip not in refused and found.goal > 0
    ]
    best = max(solved, key=lambda pair: pair[1].goal)[0] if solved else None
    return {
        "arguments": [
            str(a)
            for a in (amounts.base_unit, amounts.initial_balance, amounts.goal, amounts.max_loss)
        ],
        "currency": currency,
        "split_limit": str(config.split_limit),
        "round_seconds": round_seconds,
        "sessions_per_estimate": SESSIONS_PER_ESTIMATE,
        "live": odds_entry(live_found, round_seconds),
        "simulator": odds_entry(simulator_found),
        "base_units": _chip_entries(
            config.chips, dict(left_out), at_table, units, round_seconds, refused
        ),
        "best_base_unit": None if best is None else str(best),
    }


# --- the plan, as the page reads it ---------------------------------------------------

PLAN_POINTS = 24  # amounts on each of the plan's two charts


def plan_percent(fields):
    """The chance the page's plan asks for, in percent (above 0, below 100)."""
    # Read as the amounts are: "50,5" is 50.5, never 505.
    text = fields.get("plan_percent", "70")
    if isinstance(text, str) and not text.strip():
        raise input_rules.BadInput("The chance wanted is missing.")
    percent = float(input_rules.read_number_text(text, "The chance wanted"))
    if not 0 < percent < 100:
        raise input_rules.BadInput("The chance wanted must be above 0 % and below 100 %.")
    return percent


def _chance(base_unit, balance, goal, max_loss, split_limit):
    try:
        return live(base_unit, balance, goal, max_loss, split_limit).goal
    except Refused:
        return None


def _plan_entry(found, round_seconds):
    if isinstance(found, Refused):
        return {"refused": str(found)}
    if found is None:
        return None
    amount, odds = found
    return {"amount": amount, "odds": odds_entry(odds, round_seconds)}


def _amounts_between(low, high, count=PLAN_POINTS):
    """About `count` amounts in whole cents from `low` to `high`."""
    cents = sorted({round(100 * (low + (high - low) * i / (count - 1))) for i in range(count)})
    return [cent / 100 for cent in cents if cent > 0]


def page_plan(amounts, currency, percent, config=None):
    """The plan of the form's session for the page: the smallest loss limit
    whose chance to reach the form's goal is at least `percent`, the largest
    goal the form's loss limit gives that chance, each with its session's
    odds, and the chance to reach the goal along the loss limit (base unit to
    balance) and along the goal, the other amounts as the form has them."""
    config = config or casino_table.TableConfig.from_environment()
    base_unit, balance, goal, max_loss = amounts.as_host_numbers()
    chance, limit = percent / 100, config.split_limit
    loss_limit = _guarded(
        lambda: _solve("smallest_loss_limit", chance, base_unit, balance, goal, limit)
    )
    largest = _guarded(lambda: _solve("largest_goal", chance, base_unit, balance, max_loss, limit))
    top = 2 * goal
    if largest and not isinstance(largest, Refused):
        top = max(top, 1.5 * largest[0])
    return {
        "percent": f"{percent:g}",
        "chance": chance,
        "currency": currency,
        "base_unit": base_unit,
        "balance": balance,
        "goal": goal,
        "max_loss": max_loss,
        "split_limit": str(limit),
        "round_seconds": config.round_seconds,
        "loss_limit": _plan_entry(loss_limit, config.round_seconds),
        "largest_goal": _plan_entry(largest, config.round_seconds),
        "form_chance": _chance(base_unit, balance, goal, max_loss, limit),
        "by_loss_limit": [
            {"amount": loss, "chance": _chance(base_unit, balance, goal, loss, limit)}
            for loss in _amounts_between(base_unit, balance)
        ],
        "by_goal": [
            {"amount": g, "chance": _chance(base_unit, balance, g, max_loss, limit)}
            for g in _amounts_between(0.01, top)
        ],
    }


# --- as the commands print them -----------------------------------------------------

# The chances the commands name a loss limit for.
PLAN_CHANCES = (0.5, 0.7)


def loss_limit_plan(chance, base_unit, initial_balance, goal, split_limit):
    """(the smallest loss limit, its odds) at which a live session reaches
    the goal with at least `chance`, or None when no loss limit up to the
    balance does; `Refused` beyond the host's cap."""
    return _solve("smallest_loss_limit", chance, base_unit, initial_balance, goal, split_limit)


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
    config = config or casino_table.TableConfig.from_environment()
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


def odds_lines(amounts, currency="EUR", config=None, *, decimal=False):
    """The lines on the session about to be played: its exact chances under
    the live rules, its expected length and loss, and the loss limit it
    would need for each of PLAN_CHANCES. `decimal`: the session plays the
    amounts as `Decimal`."""
    config = config or casino_table.TableConfig.from_environment()
    *played, scale = _played_numbers(amounts, config.split_limit, decimal)
    try:
        found = _in_amounts(live(*played), scale)
    except Refused:
        return [f"exact odds: none: {UNSOLVED}"]
    round_seconds = config.round_seconds
    return [
        f"exact odds: goal {chance_text(found.goal)}, loss floor {chance_text(found.floor)}, "
        f"table limit {chance_text(found.table_limit)} (split limit "
        f"{money(config.split_limit, currency)})",
        f"expected:   {found.rounds:.1f} rounds (about {duration_text(found.rounds * round_seconds)}"
        f" at the table), a loss of {-found.change:z.2f} {currency} of {found.staked:.2f} "
        f"{currency} staked",
        *(plan_line(chance, amounts, currency, config, decimal=decimal) for chance in PLAN_CHANCES),
    ]
