"""Plays one live session of the strategy on the simulated casino table.

`play_session(settings, observer)` is the one entry point: the session
command and the web host's sessions both call it. One session runs at a
time, since the host's services drive one current seat.
"""

from __future__ import annotations

import dataclasses
import os
import random
import sys
import threading
import time
import types
from decimal import Decimal

import casino_table
import session_records
import session_report
import Spin_Pilot
import Trend_Plot
import user_data
from web_host import lending
from web_host.input_rules import CUSTOM_SPLIT, RANDOM_SPLIT, STRATEGY
from web_host.locations import strategy_module
from web_host.shown_errors import error_text

_one_session = threading.Lock()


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
    # Further `casino_table.TableConfig` fields (chips, split_limit, light_seconds, ...).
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


def _clock(speed):
    """The table's clock: virtual (as fast as possible) unless a speed is
    given (1: real time, 10: ten times as fast)."""
    if speed is None:
        return casino_table.VirtualClock(time.time())
    return casino_table.RealClock(speed)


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


def play_session(settings, observer=None, records=None):
    """Plays one session to its end and returns a `SessionResult`.

    The session is opened in `records` (the user data folder's when None)
    at once, and every round is stored as the table settles it; `observer`
    (an `Observer`) hears of it as it plays. `table.stop()` ends the session
    at its next service call; it is then recorded as "Stopped" (or
    "Interrupted") with the ledger's balance. The table opens with the
    initial balance in its ledger.
    """
    tc = strategy_module()
    observer = observer or Observer()
    records = records or session_records.records()
    with _one_session:
        config = casino_table.TableConfig.from_environment(
            seed=settings.seed, balance=settings.initial_balance, **settings.table_settings
        )
        table = casino_table.CasinoTable(config, _clock(settings.speed))
        return _play(tc, _SessionSeat(settings, table, records, observer))


class _SessionSeat(Spin_Pilot.Seat):
    """The seat of one session the host opened in its records: its settled
    rounds (stored as they come), its splits, and what the report and the
    close-out need."""

    def __init__(self, settings, table, records, observer):
        super().__init__(table)
        self.settings = settings
        self.records = records
        self.observer = observer
        self.splits = [] if settings.randomly else [list(settings.split)]
        self.rounds = []  # every round the table settled with a stake on it
        self.unstored = []  # those the records did not take as they came
        self.store_error = None  # why the first of those was not stored
        self.plots = []  # the session's trend plot, once it is made
        self.session_id = records.begin_session(
            casino=settings.casino,
            table=settings.table,
            currency=settings.currency,
            strategy=STRATEGY,
            base_unit=settings.base_unit,
            initial_balance=settings.initial_balance,
            goal=settings.goal,
            max_loss=settings.max_loss,
            split_mode="random" if settings.randomly else "custom",
            splits=[] if settings.randomly else [settings.split],
            speed=table.clock.speed,
            to_addr=settings.to_addr,
        )
        self.plot_path = user_data.plot_path(self.session_id)
        table.on_settle = self.settled
        table.on_stop = self.report_stop.stop

    # -- the strategy's hand-over, tied to this session
    def save_list(self, values):
        self.records.save_list(values, self.session_id)

    def save_record(self, record):
        self.records.save_record(record, self.session_id)

    def report_details(self):
        # The strategy hands its record over before it sends the report.
        record = self.record
        return {
            "split": _splits_text(self.splits, self.settings.randomly),
            "max_loss": self.settings.max_loss,
            "rounds": len(self.rounds),
            "reason": self.reason(record[7], record[6]) if record else None,
            "plot": self.write_plot(),
        }

    # -- as it plays
    def settled(self, round_):
        # The table has settled the round: it is played and paid, stored or not.
        self.rounds.append(round_)
        if self.unstored:
            self.unstored.append(round_)
            return
        try:
            self.records.store_round(self.session_id, round_)
        except Exception as error:
            # The session ends here; its close-out stores the round.
            self.unstored.append(round_)
            self.store_error = error
            raise
        self.observer.settled(round_)

    def observed(self, random_split):
        """`random_split` that also records every split it draws."""

        def observed_split():
            drawn = random_split()
            self.splits.append(list(drawn))
            self.records.note_split(self.session_id, drawn)
            self.observer.drawn(list(drawn))
            return drawn

        return observed_split

    def reason(self, outcome, balance):
        s = self.settings
        return ending_reason(
            outcome,
            rounds=self.rounds,
            balance=balance,
            initial_balance=s.initial_balance,
            goal=s.goal,
            max_loss=s.max_loss,
            split_limit=self.table.config.split_limit,
            currency=s.currency,
        )

    def write_plot(self):
        return self.plots[0].write_now() if self.plots and self.settings.live_stats else None

    def finish_plot(self, outcome):
        """The last image of a session the host ended: every settled round,
        and how it ended in its title."""
        if not (self.plots and self.settings.live_stats):
            return None
        balances = [self.settings.initial_balance] + [r.balance for r in self.rounds]
        return self.plots[0].finish(
            balances, f"{outcome.lower()} after {session_report.rounds_text(len(self.rounds))}"
        )

    # -- the close-out
    def done(self):
        self.table.on_settle = self.table.on_stop = None

    def _close(self, **columns):
        """The session's row completed, with every round the table settled:
        `columns`, its end and its rounds."""
        self.records.close_session(
            self.session_id,
            dict(columns, ended_at=session_records.timestamp(), rounds=len(self.rounds)),
            self.unstored,
        )

    def failed(self, error):
        """The record of a session that failed: the ledger's balance, which
        every settled round is in, and the real error."""
        try:
            self.table.close_seat()
        except Exception:
            pass  # a round it settled and could not store is in `unstored`
        ledger = self.table.balance
        text = error_text(error)
        if self.unstored:
            first = self.unstored[0]
            text = f"round {first.round} could not be stored as it was settled: " + error_text(
                self.store_error
            )
            if self.store_error is not error:
                text += f"; then {error_text(error)}"
        self._close(
            state="failed",
            result="Failed",
            balance=ledger,
            ledger_balance=ledger,
            error=text,
            reason="the session failed: " + text,
        )

    def close_stopped(self, outcome, duration):
        """The record of a session the host stopped: the ledger's balance."""
        ledger = self.table.balance
        s = self.settings
        record = [
            time.strftime("%d/%m/%Y"),
            s.casino,
            STRATEGY,
            s.base_unit,
            s.initial_balance,
            s.goal,
            ledger,
            outcome,
            duration,
        ]
        why = self.reason(outcome, ledger)
        self._close(
            state=outcome.lower(),
            result=outcome,
            balance=ledger,
            total_time=duration,
            ledger_balance=ledger,
            reason=why,
            plot_path=self.finish_plot(outcome),
        )
        return record, None, why

    def close_finished(self):
        """The session's own record, completed with what the host knows."""
        record, report = self.record, self.report
        why = self.reason(record[7], record[6])
        s = self.settings
        self._close(
            state="finished",
            ledger_balance=self.table.balance,
            reason=why,
            report=report,
            # A finished session's one error: its report's, when it was not sent.
            error=self.report_error,
            plot_path=self.plot_path if s.live_stats and not s.plot_live else None,
        )
        return record, report, why


def _play(tc, seat):
    s, table = seat.settings, seat.table
    Trend_Plot.configure(
        goal=s.goal,
        max_loss=s.max_loss,
        image_path=seat.plot_path,
        live=s.plot_live,
        currency=s.currency,
    )
    names = {
        "time": table.clock,
        "random_split": seat.observed(tc.random_split),
        "Trend_Plot": _observed_trend_plot(seat.observer, seat.plots),
    }
    if s.randomly and s.seed is not None:
        names["random"] = random.Random(s.seed + 1)
    seat.observer.started(seat.session_id, table)
    started = table.clock.time()
    stopped = None
    try:
        with Spin_Pilot.seated(seat), lending.lent(tc, **names):
            tc.Tandem_Chip_Strategy(
                s.casino,
                s.table,
                s.currency,
                s.base_unit,
                s.initial_balance,
                s.goal,
                s.max_loss,
                s.number(),
                s.to_addr,
                s.version,
                s.live_stats,
            )
    except casino_table.SessionStopped as stop:
        stopped = stop.outcome
    except BaseException as error:
        seat.failed(error)
        raise
    finally:
        seat.done()
        Trend_Plot.reset()
    try:
        if stopped is not None:
            duration = Spin_Pilot.format_time(table.clock.time() - started)
            record, report, why = seat.close_stopped(stopped, duration)
        else:
            record, report, why = seat.close_finished()
    except Exception as error:
        # The close-out itself failed (its last plot on a full disk): the
        # row is closed as failed all the same, never left "running".
        seat.failed(error)
        raise
    return SessionResult(
        outcome=record[7],
        balance=record[6],
        ledger_balance=table.balance,
        placements=len(table.placements),
        results=len(table.settlements),
        duration=record[8],
        plot_path=seat.plot_path if s.live_stats else None,
        records_path=seat.records.path,
        report=report,
        record=record,
        session_id=seat.session_id,
        reason=why,
        splits=seat.splits,
        report_error=seat.report_error if stopped is None else None,
    )


PLOT_TITLE = "Live Stats"  # the title the strategy gives its trend plot


def redraw_interrupted_plots(records, session_ids):
    """The stored plots of sessions closed after their host went away
    (`Records.close_unfinished`): every settled round, and how they ended in
    the title, listed with the session. A session played without a plot
    keeps none. A session closed so whose plot is still unlisted (its
    drawing was cut short by a signal) is drawn again with them."""
    for session_id in sorted(set(session_ids) | set(records.interrupted_without_plot())):
        path = user_data.plot_path(session_id)
        if not os.path.isfile(path):
            continue
        row = records.get_session(session_id)
        balances = [row["initial_balance"]] + [
            r["balance"] for r in records.session_rounds(session_id)
        ]
        try:
            Trend_Plot.configure(
                goal=row["goal"],
                max_loss=row["max_loss"],
                image_path=path,
                live=False,
                currency=row["currency"],
            )
            Trend_Plot.TrendPlot(PLOT_TITLE, row["strategy"], None, row["initial_balance"]).finish(
                balances, f"interrupted after {session_report.rounds_text(len(balances) - 1)}"
            )
        except (OSError, ValueError, TypeError, ArithmeticError) as error:
            # The host starts all the same (a full disk; amounts a hand
            # edited that do not read); the image drawn as it played stays.
            print(
                f"the plot of session {session_id} could not be drawn again "
                f"({error_text(error)}): it shows the rounds up to its last update",
                file=sys.stderr,
                flush=True,
            )
        finally:
            Trend_Plot.reset()
        records.update_session(session_id, plot_path=path)


def _splits_text(splits, randomly):
    shown = ", ".join(f"{first} and {second}" for first, second in splits) or "-"
    return f"{'Random' if randomly else 'Custom'} Split: {shown}"  # as the page names it


def _observed_trend_plot(observer, made):
    """What the session sees as `Trend_Plot`: the host's plot, which is put
    into `made` and reports every update to `observer`."""

    class ObservedTrendPlot(Trend_Plot.TrendPlot):
        def __init__(self, *arguments):
            super().__init__(*arguments)
            made.append(self)

        def update_graph(self, strategy, spins, balances, bet_amount):
            super().update_graph(strategy, spins, balances, bet_amount)
            observer.plotted(list(spins), list(balances), bet_amount)

    return types.SimpleNamespace(TrendPlot=ObservedTrendPlot)
