"""The exact odds of a session (`Tandem_Chip_Odds`), solved for the host: the
page's odds panel (`odds_page`), its plan (`plan`), the commands' opening
lines (`odds_lines`) and the estimates' progress read them from here.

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
import threading

from web_host.locations import odds_module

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


def solve_odds(kind, *arguments, same_as=None):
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
    return solve_odds("live_odds", base_unit, initial_balance, goal, max_loss, split_limit)


def simulator(base_unit, initial_balance, goal, max_loss):
    """The simulator's odds; the same solve as the base unit's entry in the
    table's list, which is reused when it was made (and is not None)."""
    return solve_odds(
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
        return solve_odds(kind, *arguments)[0][1]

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
