"""Why a session ended, in words, from its own figures and the table's rounds."""

from __future__ import annotations

from decimal import Decimal

from web_host import session_report
from web_host.records import session_records


def _losses_in_a_row(rounds):
    losses = 0
    for settled in reversed(rounds):
        if settled.won:
            break
        losses += 1
    return losses


def ending_reason(
    outcome, *, rounds, balance, initial_balance, goal, max_loss, split_limit, currency
):
    """Why a session ended, in words: from its outcome and its own figures
    (balance, goal, loss floor) and from what the table took (`rounds`, the
    settled `casino_table.Settled`), never from a second reckoning of the
    strategy's stakes."""

    def money(value):
        return session_report.money(value, currency)

    start = Decimal(str(initial_balance))
    floor = start - Decimal(str(max_loss))
    if outcome == "Won":
        # The goal is a gain: the sum reached is the balance it started with and the goal.
        return (
            f"the balance of {money(balance)} reached {money(start + Decimal(str(goal)))}, "
            f"the starting balance plus the goal of {money(goal)}"
        )
    if outcome == "Stopped":
        return f"stopped by the player after {session_report.rounds_text(len(rounds))}"
    if outcome == "Interrupted":
        return session_records.INTERRUPTED_REASON
    if rounds:
        last = rounds[-1]
        if last.won:
            after = f"after a last stake of {money(last.stake)} that won"
        else:
            losses = _losses_in_a_row(rounds)
            after = (
                f"after a last stake of {money(last.stake)} that lost "
                f"({losses} {'loss' if losses == 1 else 'losses'} in a row)"
            )
    if outcome == "Table Limit":
        why = f"the next stake was above the table's split limit of {money(split_limit)}"
        return f"{why}, {after}" if rounds else f"{why}: no stake was placed"
    if not rounds:
        return f"no stake fitted above the loss floor of {money(floor)}: no stake was placed"
    room = Decimal(str(balance)) - floor
    if outcome == "Tied":
        return (
            f"the balance came back to where it started, and the next stake did not "
            f"fit above the loss floor of {money(floor)}, {after}"
        )
    if room <= 0:
        return (
            f"the balance of {money(balance)} was down to the loss floor of {money(floor)}, {after}"
        )
    return (
        f"the balance of {money(balance)} left {money(room)} above the loss floor of "
        f"{money(floor)}, too little for the next stake, {after}"
    )
