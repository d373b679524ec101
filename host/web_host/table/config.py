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
# The strategy's pause between the two messages it speaks while the table's
# start-up light is on: its first stake comes after both.
SPOKEN_SECONDS = 7.0


def as_cents(amount):
    """An amount as whole cents; anything finer than a cent is refused."""
    exact = Decimal(str(amount)) * 100
    cents = int(exact)
    if cents != exact:
        raise ValueError(f"{amount!r} is not a whole number of cents")
    return cents


@dataclasses.dataclass(frozen=True)
class Pace:
    """How long a session takes at a table (`TableConfig.pace`): rounds of
    `round_seconds` of the table's clock, one after the other without a gap,
    from the round `first_round`, the first whose betting window is open
    once the strategy's start-up wait has ended (`ready_seconds` after the
    table opened); on a clock `speed` times real time (None: the virtual
    clock, which takes no wall time to speak of)."""

    speed: float | None
    round_seconds: float
    ready_seconds: float
    first_round: int

    def table_seconds(self, rounds):
        """A session of `rounds` rounds (a mean too), in the table's seconds;
        one that plays none ends with the start-up wait."""
        if rounds == 0:
            return self.ready_seconds
        return (self.first_round + rounds) * self.round_seconds

    def wall_seconds(self, rounds):
        """The same on the wall clock; None on the virtual clock."""
        if self.speed is None:
            return None
        return self.table_seconds(rounds) / self.speed

    def entry(self):
        """The pace as JSON for the page."""
        return {
            "speed": self.speed,
            "round_seconds": self.round_seconds,
            "round_wall_seconds": None if self.speed is None else self.round_seconds / self.speed,
        }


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

    def pace(self, speed):
        """How long a session takes at this table on a clock `speed` times
        real time (None: a virtual clock): its rounds as `at_speed` makes
        them, which is what the table plays."""
        played = self.at_speed(speed)
        # The strategy waits out the start-up light, which also lasts while
        # it speaks its two messages, and then stakes in the first window open.
        ready = max(played.light_seconds, SPOKEN_SECONDS) if played.light_seconds > 0 else 0.0
        first, into = divmod(ready, played.round_seconds)
        if into >= played.window_seconds:
            first += 1
        return Pace(speed, played.round_seconds, ready, int(first))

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
