"""A simulated casino table for one player: the reference host's table.

The table keeps its own state and its own ledger, apart from anything the
strategy computes: rounds whose betting window opens and closes on the table's
clock, the selected chip, the chips on the layout, repeat and double of the
last bet, its own wheel, payouts of 17 to 1 on a split, and the balance.

Rounds follow one another without a gap: a betting window of
`window_seconds`, then `spin_seconds` in which no bet is taken and the wheel
turns. The winning number is drawn when the window closes and shown, with the
round settled, when the spin ends, which is also when the next window opens.

Money is kept in whole cents, so the ledger is exact whatever number type the
amounts arrive in, and it is reported in the type of the opening balance
(Decimal for a Decimal, float otherwise).

Everything is configured by arguments or, through `TableConfig.from_environment`,
by environment variables (`TANDEM_TABLE_*`, listed there; `config`). Its
clocks are `clocks`', its chip arithmetic `chips`'.
"""

from __future__ import annotations

import dataclasses
import random
import threading
import time
from decimal import Decimal

from web_host.table.chips import chips_can_make, fewest_chips
from web_host.table.clocks import VirtualClock
from web_host.table.config import TableConfig, as_cents

SPLIT_PAYOUT = 17  # to 1


def layout_splits():
    """The 60 splits of the single-zero layout, as (smaller, larger) pairs."""
    pairs = [(0, 1), (0, 2), (0, 3)]
    for n in range(1, 37):
        if n % 3 != 0:
            pairs.append((n, n + 1))
        if n + 3 <= 36:
            pairs.append((n, n + 3))
    return pairs


_SPLITS = frozenset(layout_splits())


# Both functions cost what the chip values dictate, never what the amount
# does: an amount of a million only changes a division.


class TableError(RuntimeError):
    """The table refused an action, as a real table's controls would."""


class BettingClosed(TableError):
    """A stake came after the round's betting window had closed."""


class SessionStopped(Exception):
    """The host closed the player's seat: raised by the table's next service
    call after `CasinoTable.stop`, and passed through by the strategy to the
    one who started the session. `outcome` is "Stopped" or "Interrupted"."""

    def __init__(self, outcome):
        super().__init__(f"the session was {outcome.lower()} by the host")
        self.outcome = outcome


@dataclasses.dataclass(frozen=True)
class Settled:
    """One settled round that had the player's stake on it."""

    round: int  # 1 for the first such round of the seat
    number: int  # the number that came up
    split: tuple  # where the stake lay
    stake: object
    credit: object  # paid back: 0, or the stake and 17 times it
    balance: object  # the ledger after the round

    @property
    def won(self):
        return self.credit != 0


# --- the table --------------------------------------------------------------


class CasinoTable:
    """One roulette table and one player's seat at it."""

    def __init__(self, config=None, clock=None):
        self.config = config or TableConfig()
        self.clock = clock or VirtualClock()
        self.wheel = random.Random(self.config.seed)
        self._money_type = Decimal if isinstance(self.config.balance, Decimal) else float
        self._ledger = as_cents(self.config.balance)
        self.opened_at = self.clock.time()
        self._round = 0  # the round whose window is open or just closed
        self._drawn = None  # number drawn when the current window closed
        self.last_number = None  # the number shown at the end of the last spin
        self._layout = {}  # split -> stake in cents, the current round
        self._last_bet = {}  # the layout of the last round that had bets
        self._selected = None  # the selected chip, in cents
        self.muted = False
        self.messages = 0
        self.placements = []  # (round, ledger before the round's first chip)
        self.settlements = []  # (round, number, credit, ledger after)
        # on_settle(settled) with a `Settled` for every round that had a stake,
        # called as the round is settled, under the table's lock.
        self.on_settle = None
        # on_stop() when the host stops the seat, from the thread that stops it.
        self.on_stop = None
        self._stopped = None  # the outcome word, once the host stops the seat
        # Wall seconds from each `can_I_bet` that let a stake in to the
        # stake's first chip: the strategy's own steps (its plot included).
        self.placement_gaps = []
        self._let_in_at = None
        self._lock = threading.RLock()

    # -- ledger
    def _money(self, cents):
        if self._money_type is Decimal:
            return Decimal(cents) / 100
        return cents / 100

    @property
    def balance(self):
        with self._lock:
            self._advance()
            return self._money(self._ledger)

    # -- time
    def _round_length(self):
        return self.config.round_seconds

    def _closes_at(self):
        return self.opened_at + self._round * self._round_length() + self.config.window_seconds

    def _ends_at(self):
        return self.opened_at + (self._round + 1) * self._round_length()

    def _advance(self):
        """Plays every close of a window and every end of a spin that the
        clock has passed."""
        now = self.clock.time()
        while True:
            if now >= self._closes_at() and self._drawn is None:
                self._drawn = self.wheel.randint(0, 36)
            if now < self._ends_at():
                return
            self._settle()

    def _window_is_open(self):
        return self.clock.time() < self._closes_at()

    def _settle(self):
        """Settles the current round and moves on to the next one. The table's
        state is complete before `on_settle` hears of the round, so that a
        listener that fails leaves the round settled once."""
        number = self._drawn
        credit = sum(
            stake * (SPLIT_PAYOUT + 1) for split, stake in self._layout.items() if number in split
        )
        self._ledger += credit
        settled = None
        if self._layout:
            self._last_bet = dict(self._layout)
            self.settlements.append(
                (self._round, number, self._money(credit), self._money(self._ledger))
            )
            settled = Settled(
                len(self.settlements),
                number,
                list(self._layout)[0],
                self._money(sum(self._layout.values())),
                self._money(credit),
                self._money(self._ledger),
            )
        self._layout = {}
        self._drawn = None
        self.last_number = number
        self._round += 1
        if settled is not None and self.on_settle is not None:
            self.on_settle(settled)

    # -- the host closing the seat
    def stop(self, outcome="Stopped"):
        """Closes the seat from any thread: the next service call settles
        the round in play (chips still in an open window go back to the
        ledger; once betting has closed, the drawn number decides) and raises
        `SessionStopped(outcome)`. A sleep on the table's clock ends at once,
        and so does what waits beside the table (`on_stop`)."""
        if self._stopped is None:
            self._stopped = outcome
        self.clock.wake()
        if self.on_stop is not None:
            self.on_stop()

    def close_seat(self):
        """Ends the play at the seat now: chips still in an open window go
        back to the ledger; once betting has closed, the drawn number decides."""
        with self._lock:
            self._advance()
            if self._layout:
                if self._window_is_open():
                    self._ledger += sum(self._layout.values())
                    self._layout = {}
                    self.placements.pop()
                else:
                    if self._drawn is None:
                        self._drawn = self.wheel.randint(0, 36)
                    self._settle()

    def _check_seat(self):
        if self._stopped is None:
            return
        self.close_seat()
        raise SessionStopped(self._stopped)

    def _service(self):
        """Every reading of the table takes a moment."""
        self._check_seat()
        self.clock.spend(self.config.service_seconds)
        self._advance()

    def phase(self):
        """What the table is doing now, for a display: "light" in the
        start-up light, else "betting open" or "spinning", with the wall
        seconds left of it (0 on a virtual clock). It reads only the clock,
        without the table's lock, which a wait for the wheel holds."""
        now = self.clock.time()
        if now - self.opened_at < self.config.light_seconds:
            return "light", self.clock.wall_seconds(
                self.config.light_seconds - (now - self.opened_at)
            )
        into = (now - self.opened_at) % self._round_length()
        if into < self.config.window_seconds:
            return "betting open", self.clock.wall_seconds(self.config.window_seconds - into)
        return "spinning", self.clock.wall_seconds(self._round_length() - into)

    def _require_open_window(self, action):
        if not self._window_is_open():
            raise BettingClosed(f"{action}: betting is closed")

    def _stake(self, split, cents, action):
        if cents > self._ledger:
            raise TableError(f"{action}: the balance does not cover {self._money(cents)}")
        if self._layout.get(split, 0) + cents > as_cents(self.config.split_limit):
            raise TableError(f"{action}: above the table's split limit")
        if not self._layout:
            self.placements.append((self._round, self._money(self._ledger)))
            if self._let_in_at is not None:
                self.placement_gaps.append(time.monotonic() - self._let_in_at)
                self._let_in_at = None
        self._ledger -= cents
        self._layout[split] = self._layout.get(split, 0) + cents

    # -- the host's table services
    def max_bets(self):
        self._check_seat()
        return (self.config.min_split, self.config.split_limit)

    def is_light(self):
        with self._lock:
            self._service()
            return self.clock.time() - self.opened_at < self.config.light_seconds

    def mute(self):
        self._check_seat()
        self.muted = True

    def speak_message(self):
        self._check_seat()
        self.messages += 1

    def can_I_bet(self):
        """The window is open and the player has nothing on it yet."""
        with self._lock:
            self._service()
            lets_in = self._window_is_open() and not self._layout
            if lets_in:
                self._let_in_at = time.monotonic()
            return lets_in

    def bet_time_closed(self):
        """Betting has closed. When the player's chips are on the table, this
        waits on the table's clock until betting closes, the wheel has stopped
        and the next window is open, so that their result is read before the
        player decides on another stake."""
        with self._lock:
            self._service()
            if self._window_is_open() and not self._layout:
                return False
            if self._layout:
                self.clock.sleep_until(self._ends_at())
                self._advance()
            return True

    def result_check(self, mode=1):
        with self._lock:
            self._service()
            return self.last_number

    def find_best_combination(self, amount):
        """The fewest chips of the table's denominations that make `amount`
        exactly, as {chip: count}, larger chips first."""
        self._check_seat()
        target = as_cents(amount)
        if target <= 0:
            raise ValueError(f"cannot make a stake of {amount!r}")
        denominations = sorted(
            ((as_cents(chip), chip) for chip in self.config.chips),
            key=lambda entry: entry[0],
            reverse=True,
        )
        values = [value for value, _ in denominations]
        if not chips_can_make(target, values):
            raise ValueError(f"{amount!r} cannot be made from the chips {self.config.chips}")
        counts = fewest_chips(target, values)
        return {chip: counts[value] for value, chip in denominations if value in counts}

    def click_at_base_unit(self, chip):
        with self._lock:
            self._service()
            cents = as_cents(chip)
            if cents not in {as_cents(c) for c in self.config.chips}:
                raise TableError(f"the table has no chip of {chip!r}")
            self._selected = cents

    def click_on_cheval(self, first, second):
        with self._lock:
            self._service()
            split = (min(first, second), max(first, second))
            if split not in _SPLITS:
                raise TableError(f"{first} and {second} do not form a split")
            self._require_open_window("chip on the split")
            if self._selected is None:
                raise TableError("no chip is selected")
            self._stake(split, self._selected, "chip on the split")

    def click_at_repeat(self):
        with self._lock:
            self._service()
            self._require_open_window("repeat")
            if not self._last_bet:
                raise TableError("repeat: there is no last bet")
            for split, cents in self._last_bet.items():
                self._stake(split, cents, "repeat")

    def click_at_double(self):
        with self._lock:
            self._service()
            self._require_open_window("double")
            if not self._layout:
                raise TableError("double: nothing on the layout")
            for split, cents in list(self._layout.items()):
                self._stake(split, cents, "double")
