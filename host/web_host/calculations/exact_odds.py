"""The exact odds of a session (`Tandem_Chip_Odds`), solved for the host: the
page's odds panel (`odds_page`), its plan (`plan`), the commands' opening
lines (`odds_lines`) and the estimates' progress read them from here.

Every session the module solves is solved: the host's cap is the module's
own (`HOST_STATE_CAP`). Every amount the host accepts is whole cents below
1e9, the goal and the loss limit at most 100000 base units, which the module
solves on its dense path: a solve of millions of states in at most about
150 ms and 40 MB, a refusal at the cap in about 50 ms and a few MB
(bench/run_host_cap, bench/README.md). What bounds the server is how many
solve at once: at most `SOLVES_AT_ONCE`, whatever the requests open
(`http.server.Limits.max_connections` of them), so that their memory
together stays within a GB. The module releases the interpreter while it
solves, so other threads, and the other solves, go on meanwhile; the chips
of a table are solved side by side. The length of a session costs a
multiply-add a state and round: it is worked out up to `LENGTH_STATE_CAP`
states. The module takes every table it sizes by the states from the system
and gives it back when the call ends, on whichever thread ran it. The answers
are kept for the last `KEPT_SOLVES` argument sets, so that a page that asks
again as its amounts change costs nothing twice.
"""

from __future__ import annotations

import collections
import threading

from web_host import environment
from web_host.locations import odds_module

KEPT_SOLVES = 512
MODULE_STATE_CAP = environment.MODULE_STATE_CAP


def state_cap():
    """The module's cap, or the lower one `TANDEM_MAX_STATES` sets for a host
    that must answer at once. A setting that will not serve is refused as the
    commands start; read before that, it leaves the module's."""
    try:
        return environment.value("TANDEM_MAX_STATES")
    except environment.BadSetting:
        return MODULE_STATE_CAP


HOST_STATE_CAP = state_cap()
# A length of 1,000,000 states takes about 0.8 s and 30 MB (bench/run_host_cap).
LENGTH_STATE_CAP = min(1_000_000, HOST_STATE_CAP)
# Measured: the costliest solve the host's amounts allow takes about 150 ms
# and 40 MB, four at once well within a GB (bench/run_host_cap).
SOLVES_AT_ONCE = 4
# The chances a session's length is given for: half the sessions, 9 in 10, all.
LENGTH_CHANCES = (0.5, 0.9, 1)
SESSIONS_PER_ESTIMATE = 10_000  # the sessions of one estimate (Tandem_Chip_Percentage)
ODDS_FIELDS = ("goal", "floor", "table_limit", "rounds", "change", "staked", "states")

_keeping = threading.Lock()  # guards _kept; no solve runs under it
_solving = threading.BoundedSemaphore(SOLVES_AT_ONCE)
_kept = collections.OrderedDict()


class Refused(Exception):
    """The module refused to solve (too many states); its text says why."""


def _direct(function, *arguments, **keywords):
    with _solving:
        return function(*arguments, **keywords)


def _key(kind, arguments):
    return (
        kind,
        tuple(
            tuple((type(x), x) for x in a) if isinstance(a, list) else (type(a), a)
            for a in arguments
        ),
    )


def solve_odds(kind, *arguments, same_as=None, cap=HOST_STATE_CAP):
    """`Tandem_Chip_Odds.<kind>(*arguments, max_states=cap)`, kept; `Refused`
    for a session beyond the cap. `same_as` is a (kind, arguments) whose
    kept answer, when it is an odds or a refusal, is this one's too."""
    key = (_key(kind, arguments), cap)
    with _keeping:
        other = _kept.get((_key(*same_as), cap)) if same_as else None
        if other is not None and not isinstance(other, Refused):
            other = other[0][1]
        found = _kept.get(key, other)
        if key in _kept:
            _kept.move_to_end(key)
    if found is None:
        module = odds_module()
        try:
            found = _direct(getattr(module, kind), *arguments, max_states=cap)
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


def side_by_side(calls):
    """The results of `calls` (functions of no argument), in their order,
    run on up to SOLVES_AT_ONCE threads at once: the module releases the
    interpreter as it solves. An exception of a call is raised here."""
    calls = list(calls)
    results = [None] * len(calls)
    order = iter(range(len(calls)))
    taking = threading.Lock()
    failed = []

    def work():
        while not failed:
            with taking:
                index = next(order, None)
            if index is None:
                return
            try:
                results[index] = calls[index]()
            except BaseException as error:  # carried to the caller's thread
                failed.append(error)

    helpers = [
        threading.Thread(target=work, name="side by side", daemon=True)
        for _ in range(min(SOLVES_AT_ONCE, len(calls)) - 1)
    ]
    for helper in helpers:
        helper.start()
    work()
    for helper in helpers:
        helper.join()
    if failed:
        raise failed[0]
    return results


def _largest_down(units, solve):
    """[(unit, solve(unit) or `Refused`)] for the table's units, solved side
    by side, taken from the largest down: a smaller base unit makes a session
    of more states, so a unit below one that was refused is refused unsolved,
    and the cost of a table is at most the refusals under way at once beyond
    the solves that succeed."""
    refused = []  # (unit, refusal) of each unit refused so far

    def one(unit):
        above = [error for larger, error in list(refused) if larger > unit]
        if above:
            return above[0]
        try:
            return solve(unit)
        except Refused as error:
            refused.append((unit, error))
            return error

    order = sorted(range(len(units)), key=lambda i: units[i], reverse=True)
    answers = side_by_side(lambda unit=units[i]: one(unit) for i in order)
    found = dict(zip(order, answers))
    return [(unit, found[i]) for i, unit in enumerate(units)]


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


def length(base_unit, initial_balance, goal, max_loss, split_limit):
    """The rounds within which a live session has ended with each chance of
    LENGTH_CHANCES (the last its longest possible), exact; `Refused` beyond
    LENGTH_STATE_CAP states."""
    return solve_odds(
        "live_length",
        list(LENGTH_CHANCES),
        base_unit,
        initial_balance,
        goal,
        max_loss,
        split_limit,
        cap=LENGTH_STATE_CAP,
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
