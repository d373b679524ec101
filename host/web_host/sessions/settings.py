"""What a session is played with (`SessionSettings`), what the one who started
it hears of it (`Observer`), and what it came to (`SessionResult`)."""

from __future__ import annotations

import dataclasses

from web_host.input_rules import CUSTOM_SPLIT, RANDOM_SPLIT


@dataclasses.dataclass(frozen=True)
class SessionSettings:
    """What one session is played with. The amounts go to the strategy as
    they are given (int, float or Decimal)."""

    base_unit: object = 1
    initial_balance: object = 100
    goal: object = 50
    max_loss: object = 100
    split: tuple | None = None  # a custom split; None: a random split
    # Started as the host's page starts it, with `number` 0: the split settings
    # come from `form_data.txt`, which the caller has written and which holds
    # `split` (for the records).
    from_saved_form: bool = False
    seed: int | None = None  # the table's wheel; a random split's from seed + 1
    speed: float | None = None  # None: a virtual clock; 1: real time; 10: ten times
    live_stats: bool = True
    plot_live: bool = False  # a plot window instead of the image file
    to_addr: str = ""  # no report without one
    casino: str = "Simulated Casino"
    table: str = "Table 1"
    currency: str = "EUR"
    version: str = "simulated"
    # Further `TableConfig` fields (chips, split_limit, light_seconds, ...).
    table_settings: dict = dataclasses.field(default_factory=dict)

    @property
    def randomly(self):
        return self.split is None

    def number(self):
        """The strategy's `number` argument."""
        if self.from_saved_form:
            return 0
        if self.split is None:
            return [RANDOM_SPLIT, -1, -1]
        return [CUSTOM_SPLIT, self.split[0], self.split[1]]


class Observer:
    """What the one who started a session hears of it, on the session's
    thread; each method does nothing here."""

    def started(self, session_id, table):
        """The session is open in the records; `table.stop()` ends it."""

    def settled(self, settled):
        """A round with a stake on it was settled and stored."""

    def drawn(self, split):
        """A random split was drawn."""

    def plotted(self, spins, balances, stake):
        """The trend plot was updated (with `live_stats` only)."""

    def not_stored(self, settled, count):
        """A round was settled at the table and the records did not take it
        (`count` such rounds so far): its balance is the table's ledger's."""


class RoundsNotStored(RuntimeError):
    """A session ended because a round it settled could not be stored: its
    one line names the round, why, and what the table's ledger holds."""

    player_line = True  # shown as its words alone


@dataclasses.dataclass
class SessionResult:
    outcome: str  # "Won", "Lost", "Table Limit", "Tied"; or "Stopped", "Interrupted"
    balance: object  # the session's final balance, as it reported it (the ledger's
    # when the host stopped it)
    ledger_balance: object  # the table's own balance at the end
    placements: int  # rounds in which the table took a stake
    results: int  # rounds settled with a stake on them
    duration: str  # table time, as the session reported it
    plot_path: str | None
    records_path: str
    report: str | None  # the .eml file, or the SMTP server it went to; None: no address
    record: list
    session_id: int | None = None
    reason: str = ""
    splits: list = dataclasses.field(default_factory=list)
    report_error: str | None = None  # why the report asked for was not sent

    @property
    def agrees_with_ledger(self):
        return self.balance == self.ledger_balance
