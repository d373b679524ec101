"""The exact odds of a session (`Tandem_Chip_Odds`) as the host shows them:
for the page's odds panel, the commands' opening lines and the estimates'
progress.

A solve costs milliseconds for the amounts a player types. The host lowers
the module's state cap (`Tandem_Chip_Odds.state_cap`) to `HOST_STATE_CAP`, so
that no request makes the server spend more than a few tens of milliseconds
and MB on one solve before the module refuses with `TooManyStates`. Solves
run one at a time, whichever thread asks (the module releases the
interpreter while it solves, so the others go on), and their answers are
kept for the last `KEPT_SOLVES` argument sets, so that a page that asks
again as its amounts change costs nothing twice.
"""
from __future__ import annotations

import collections
import threading

import casino_table
from web_host import input_rules
from web_host.locations import odds_module

KEPT_SOLVES = 512
# Measured: a refusal at this cap takes about 50 ms and 25 MB; a session of
# balance 10000, goal 2000 and loss limit 5000 at base unit 1 takes 150000
# states.
HOST_STATE_CAP = 250_000
SESSIONS_PER_ESTIMATE = 10_000  # the sessions of one estimate (Tandem_Chip_Percentage)
ODDS_FIELDS = ("goal", "floor", "table_limit", "rounds", "change", "staked", "states")

_solving = threading.Lock()
_kept = collections.OrderedDict()


class Refused(Exception):
    """The module refused to solve (too many states); its text says why."""


def _key(kind, arguments):
    return (kind, tuple(tuple((type(x), x) for x in a) if isinstance(a, list) else (type(a), a)
                        for a in arguments))


def _within_host_cap(module, solve):
    """solve() with the module's state cap lowered to the host's, and put
    back afterwards for other users of the module in this process (solves
    here run one at a time)."""
    own_cap = getattr(module, "state_cap", None)
    module.state_cap = HOST_STATE_CAP
    try:
        return solve()
    finally:
        if own_cap is None:
            del module.state_cap
        else:
            module.state_cap = own_cap


def _solve(kind, *arguments, same_as=None):
    """`Tandem_Chip_Odds.<kind>(*arguments)`, kept; `Refused` for a session
    beyond the module's state cap. `same_as` is a (kind, arguments) whose
    kept answer, when it is an odds or a refusal, is this one's too."""
    key = _key(kind, arguments)
    with _solving:
        other = _kept.get(_key(*same_as)) if same_as else None
        if other is not None and not isinstance(other, Refused):
            other = other[0][1]
        if key in _kept:
            _kept.move_to_end(key)
            found = _kept[key]
        elif other is not None:
            found = other
        else:
            module = odds_module()
            try:
                found = _within_host_cap(module, lambda: getattr(module, kind)(*arguments))
            except module.TooManyStates as error:
                found = Refused(str(error))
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
    return _solve("simulator_odds", base_unit, initial_balance, goal, max_loss,
                  same_as=_unit_solve(base_unit, initial_balance, goal, max_loss))


def _unit_solve(unit, initial_balance, goal, max_loss):
    return "base_unit_odds", ([unit], initial_balance, goal, max_loss)


def base_units(units, initial_balance, goal, max_loss):
    """[(unit, odds, or None where the search makes no estimate, or `Refused`)]
    for the table's units, each solved on its own from the largest down: a
    smaller base unit makes a session of more states, so every unit below
    one that was refused is refused unsolved, and the cost of a table is at
    most one refused solve beyond the ones that succeed."""
    answers = {}
    refused = None
    for index in sorted(range(len(units)), key=lambda i: units[i], reverse=True):
        if refused is not None:
            answers[index] = refused
            continue
        kind, arguments = _unit_solve(units[index], initial_balance, goal, max_loss)
        try:
            answers[index] = _solve(kind, *arguments)[0][1]
        except Refused as error:
            answers[index] = refused = error
    return [(unit, answers[i]) for i, unit in enumerate(units)]


def simulator_rounds(base_unit, initial_balance, goal, max_loss):
    """The expected rounds of one simulated session, or None when the
    session has too many states to solve."""
    try:
        return simulator(base_unit, initial_balance, goal, max_loss).rounds
    except Refused:
        return None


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


def _chip_entry(chip, solved, left_out):
    """One chip of the table's chart: its odds, or why the search leaves it out."""
    unit = str(input_rules.host_number(input_rules.Decimal(str(chip))))
    if chip in left_out:
        return {"base_unit": unit, "odds": None, "left_out": left_out[chip]}
    return {"base_unit": unit, "odds": odds_entry(solved[chip])}


def page_odds(amounts, currency, config=None):
    """The exact odds of the form's session for the page: under the live
    rules at the table's split limit, under the simulator's rules (what the
    estimate measures), and for each of the table's base units."""
    config = config or casino_table.TableConfig.from_environment()
    base_unit, balance, goal, max_loss = amounts.as_host_numbers()
    round_seconds = config.round_seconds
    offered, left_out = input_rules.search_chips(config.chips, amounts)
    chips = [input_rules.host_number(input_rules.Decimal(str(chip))) for chip in offered]
    live_found = _guarded(lambda: live(base_unit, balance, goal, max_loss, config.split_limit))
    units = base_units(chips, balance, goal, max_loss)
    simulator_found = _guarded(lambda: simulator(base_unit, balance, goal, max_loss))
    solved = [(unit, found) for unit, found in units
              if found is not None and not isinstance(found, Refused)]
    solved_chips = dict(zip(offered, (found for _, found in units)))
    best = max(solved, key=lambda pair: pair[1].goal)[0] if solved else None
    return {
        "arguments": [str(a) for a in (amounts.base_unit, amounts.initial_balance,
                                       amounts.goal, amounts.max_loss)],
        "currency": currency,
        "split_limit": str(config.split_limit),
        "round_seconds": round_seconds,
        "sessions_per_estimate": SESSIONS_PER_ESTIMATE,
        "live": odds_entry(live_found, round_seconds),
        "simulator": odds_entry(simulator_found),
        "base_units": [_chip_entry(chip, solved_chips, dict(left_out)) for chip in config.chips],
        "best_base_unit": None if best is None else str(best),
    }


# --- as the commands print them -----------------------------------------------------

def duration_text(seconds):
    """A duration as it reads: "7 min 54 s", "1 h 51 min"."""
    whole = int(round(seconds))
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    if hours:
        return f"{hours} h {minutes} min"
    if minutes:
        return f"{minutes} min {secs} s"
    return f"{secs} s"


def odds_lines(amounts, currency="EUR", config=None):
    """Two lines on the session about to be played: its exact chances under
    the live rules, and its expected length and loss."""
    config = config or casino_table.TableConfig.from_environment()
    base_unit, balance, goal, max_loss = amounts.as_host_numbers()
    try:
        found = live(base_unit, balance, goal, max_loss, config.split_limit)
    except Refused as error:
        return [f"exact odds: none: {error}"]
    round_seconds = config.round_seconds
    return [
        f"exact odds: goal {100 * found.goal:.2f} %, loss floor {100 * found.floor:.2f} %, "
        f"table limit {100 * found.table_limit:.2f} % (split limit {config.split_limit})",
        f"expected:   {found.rounds:.1f} rounds (about {duration_text(found.rounds * round_seconds)}"
        f" at the table), a loss of {-found.change:.2f} {currency} of {found.staked:.2f} "
        f"{currency} staked",
    ]
