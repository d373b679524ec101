"""The plan under the exact odds, as the page reads it: for a chance the
player types, the loss limit the form's goal needs and the largest goal its
loss limit allows, with the points of their two charts."""

from __future__ import annotations

from web_host import input_rules
from web_host.calculations.exact_odds import Refused, live, side_by_side, solve_odds
from web_host.calculations.odds_page import guarded, odds_entry
from web_host.table.config import TableConfig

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


def _plan_entry(found, pace):
    if isinstance(found, Refused):
        return {"refused": str(found)}
    if found is None:
        return None
    amount, odds = found
    return {"amount": amount, "odds": odds_entry(odds, pace)}


def _amounts_between(low, high, count=PLAN_POINTS):
    """About `count` amounts in whole cents from `low` to `high`."""
    cents = sorted({round(100 * (low + (high - low) * i / (count - 1))) for i in range(count)})
    return [cent / 100 for cent in cents if cent > 0]


def page_plan(amounts, currency, percent, speed=None, config=None):
    """The plan of the form's session for the page: the smallest loss limit
    whose chance to reach the form's goal is at least `percent`, the largest
    goal the form's loss limit gives that chance, each with its session's
    odds, and the chance to reach the goal along the loss limit (base unit to
    balance) and along the goal, the other amounts as the form has them.
    Times are those at a table on a clock `speed` times real time, as
    `odds_page.page_odds` gives them."""
    config = config or TableConfig.from_environment()
    pace = config.pace(speed)
    base_unit, balance, goal, max_loss = amounts.as_host_numbers()
    chance, limit = percent / 100, config.split_limit
    loss_limit, largest = side_by_side(
        [
            lambda: guarded(
                lambda: solve_odds("smallest_loss_limit", chance, base_unit, balance, goal, limit)
            ),
            lambda: guarded(
                lambda: solve_odds("largest_goal", chance, base_unit, balance, max_loss, limit)
            ),
        ]
    )
    top = 2 * goal
    if largest and not isinstance(largest, Refused):
        top = max(top, 1.5 * largest[0])
    losses = _amounts_between(base_unit, balance)
    goals = _amounts_between(0.01, top)
    # The charts' points, and the form's own chance, solved side by side.
    chances = side_by_side(
        [lambda: _chance(base_unit, balance, goal, max_loss, limit)]
        + [lambda loss=loss: _chance(base_unit, balance, goal, loss, limit) for loss in losses]
        + [lambda g=g: _chance(base_unit, balance, g, max_loss, limit) for g in goals]
    )
    return {
        "percent": f"{percent:g}",
        "chance": chance,
        "currency": currency,
        "base_unit": base_unit,
        "balance": balance,
        "goal": goal,
        "max_loss": max_loss,
        "split_limit": str(limit),
        "round_seconds": pace.round_seconds,
        "pace": pace.entry(),
        "loss_limit": _plan_entry(loss_limit, pace),
        "largest_goal": _plan_entry(largest, pace),
        "form_chance": chances[0],
        "by_loss_limit": [
            {"amount": loss, "chance": found}
            for loss, found in zip(losses, chances[1 : 1 + len(losses)])
        ],
        "by_goal": [
            {"amount": g, "chance": found} for g, found in zip(goals, chances[1 + len(losses) :])
        ],
    }
