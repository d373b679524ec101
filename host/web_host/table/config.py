"""How a table is set up: its chips, limits, balance and timing, from
arguments or the `TANDEM_TABLE_*` variables; amounts as whole cents."""

from __future__ import annotations

import dataclasses
from decimal import Decimal

from web_host import environment

DEFAULT_CHIPS = (0.1, 0.2, 0.5, 1, 2, 5, 10, 25)
# The shortest betting window on the wall clock. The strategy's steps from
# `can_I_bet` to its stake, its plot drawn between them, take about 0.1 s and
# up to a third of a second with every core busy: a real table's window of
# 15 s leaves a real host's clicks as wide a margin.
WALL_WINDOW_SECONDS = 3.0


def as_cents(amount):
    """An amount as whole cents; anything finer than a cent is refused."""
    exact = Decimal(str(amount)) * 100
    cents = int(exact)
    if cents != exact:
        raise ValueError(f"{amount!r} is not a whole number of cents")
    return cents


@dataclasses.dataclass
class TableConfig:
    seed: int | None = None
    chips: tuple = DEFAULT_CHIPS  # chip denominations
    min_split: object = 0.1  # item 0 of max_bets
    split_limit: object = 500  # item 1 of max_bets: largest stake on a split
    balance: object = 1000  # the player's account at the table
    light_seconds: float = 10.0  # start-up light, from the table's opening
    window_seconds: float = 15.0  # betting window of a round
    spin_seconds: float = 10.0  # no more bets, the wheel turns
    service_seconds: float = 0.001  # what one screen reading costs the clock

    # variable -> field; each read by its rule in `environment`
    ENVIRONMENT = {
        "TANDEM_TABLE_SEED": "seed",
        "TANDEM_TABLE_CHIPS": "chips",
        "TANDEM_TABLE_MIN_SPLIT": "min_split",
        "TANDEM_TABLE_SPLIT_LIMIT": "split_limit",
        "TANDEM_TABLE_BALANCE": "balance",
        "TANDEM_TABLE_LIGHT_SECONDS": "light_seconds",
        "TANDEM_TABLE_WINDOW_SECONDS": "window_seconds",
        "TANDEM_TABLE_SPIN_SECONDS": "spin_seconds",
    }

    @classmethod
    def from_environment(cls, environ=None, **overrides):
        """Defaults, then the `TANDEM_TABLE_*` variables, then `overrides`."""
        values = {}
        for variable, field in cls.ENVIRONMENT.items():
            found = environment.value(variable, environ)
            if found is not None:
                values[field] = found
        values.update({k: v for k, v in overrides.items() if v is not None})
        return cls(**values)

    def at_speed(self, speed):
        """The table on a clock `speed` times real time (None: a virtual
        clock): its betting window at least `WALL_WINDOW_SECONDS` of the wall
        clock."""
        if speed is None or self.window_seconds >= WALL_WINDOW_SECONDS * speed:
            return self
        return dataclasses.replace(self, window_seconds=WALL_WINDOW_SECONDS * speed)

    @property
    def round_seconds(self):
        """One round: its betting window and its spin."""
        return self.window_seconds + self.spin_seconds

    def __post_init__(self):
        self.chips = tuple(self.chips)
        if not self.chips or any(as_cents(chip) <= 0 for chip in self.chips):
            raise ValueError("the table needs chips of positive value")
        if self.window_seconds <= 0 or self.spin_seconds <= 0:
            raise ValueError("betting window and spin must last a while")
