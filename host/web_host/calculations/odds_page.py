"""The exact odds as the page's odds panel reads them: each chip of the table
as a base unit, at the table and in the strategy's simulation, with the
chips the search leaves out and why."""

from __future__ import annotations

from decimal import Decimal

from web_host import input_rules
from web_host.calculations.exact_odds import (
    LENGTH_CHANCES,
    ODDS_FIELDS,
    SESSIONS_PER_ESTIMATE,
    Refused,
    base_units,
    length,
    live,
    live_units,
    simulator,
)
from web_host.table.config import TableConfig

# Below this a chance reads "less than 0.01 %": no real chance, and no chip
# with it is the best at the table.
REAL_CHANCE = 0.00005


def odds_entry(found, pace=None):
    """One odds as JSON for the page: the figures, the outcomes, the expected
    loss, and with `pace` (`table.config.Pace`) the expected time at the
    table and on the wall clock."""
    if isinstance(found, Refused):
        return {"refused": str(found)}
    if found is None:
        return None
    entry = {name: getattr(found, name) for name in ODDS_FIELDS}
    entry["outcomes"] = dict(found.outcomes)
    entry["expected_loss"] = -found.change
    if pace is not None:
        entry["seconds"] = pace.table_seconds(found.rounds)
        entry["wall_seconds"] = pace.wall_seconds(found.rounds)
    return entry


def length_entry(found, pace):
    """A session's length as JSON for the page: for each chance of
    LENGTH_CHANCES the rounds within which the session has ended with it,
    and their time at the table and on the wall clock; or why it was not
    worked out."""
    if isinstance(found, Refused):
        return {"refused": str(found)}
    return {
        "chances": list(LENGTH_CHANCES),
        "rounds": list(found),
        "seconds": [pace.table_seconds(rounds) for rounds in found],
        "wall_seconds": [pace.wall_seconds(rounds) for rounds in found],
    }


def guarded(solve):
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


def _chip_entries(chips, left_out, at_table, units, pace, refused):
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
                "live": odds_entry(found, pace),
                "simulator": odds_entry(simulated),
                "searched": simulated is not None,
            }
        )
    return entries


def page_odds(amounts, currency, speed=None, config=None):
    """The exact odds of the form's session for the page: under the live
    rules at the table's split limit (what a session plays), under the
    simulator's rules (what the estimate measures), and for each of the
    table's chips as the base unit under both, with whether the search
    estimates it. The best chip is the best under the live rules among the
    chips solved. Times are those of a table on a clock `speed` times real
    time (None: the virtual clock), as a session at that speed plays."""
    config = config or TableConfig.from_environment()
    base_unit, balance, goal, max_loss = amounts.as_host_numbers()
    pace = config.pace(speed)
    offered, left_out = input_rules.search_chips(config.chips, amounts)
    chips = [input_rules.host_number(Decimal(str(chip))) for chip in offered]
    live_found = guarded(lambda: live(base_unit, balance, goal, max_loss, config.split_limit))
    live_length = None
    if not isinstance(live_found, Refused):
        live_length = length_entry(
            guarded(lambda: length(base_unit, balance, goal, max_loss, config.split_limit)),
            pace,
        )
    at_table = live_units(chips, balance, goal, max_loss, config.split_limit)
    units = base_units(chips, balance, goal, max_loss)
    simulator_found = guarded(lambda: simulator(base_unit, balance, goal, max_loss))
    refused = {chip: why for chip in offered if (why := start_refusal(chip, amounts))}
    # The best is a chip a start plays, with a real chance to reach the goal
    # (never one whose first stake the table's limit refuses at once); the
    # likeliest is the one of the highest chance, real or not.
    solved = [
        (unit, found)
        for (unit, found), chip in zip(at_table, offered)
        if not isinstance(found, Refused) and chip not in refused and found.goal > 0
    ]
    likeliest = max(solved, key=lambda pair: pair[1].goal) if solved else None
    best = likeliest if likeliest and likeliest[1].goal >= REAL_CHANCE else None
    return {
        "arguments": [
            str(a)
            for a in (amounts.base_unit, amounts.initial_balance, amounts.goal, amounts.max_loss)
        ],
        "currency": currency,
        "split_limit": str(config.split_limit),
        "round_seconds": pace.round_seconds,
        "pace": pace.entry(),
        "sessions_per_estimate": SESSIONS_PER_ESTIMATE,
        "live": odds_entry(live_found, pace),
        "live_length": live_length,
        "simulator": odds_entry(simulator_found),
        "base_units": _chip_entries(config.chips, dict(left_out), at_table, units, pace, refused),
        "best_base_unit": None if best is None else str(best[0]),
        "likeliest_base_unit": None if likeliest is None else str(likeliest[0]),
    }
