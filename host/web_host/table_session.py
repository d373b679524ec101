"""Plays one live session of the strategy on the simulated casino table.

`play_session(...)` is the one entry point: the session command and the
web host's session service both call it. One session runs at a time, since
the host's services drive one current table.
"""
from __future__ import annotations

import dataclasses
from decimal import Decimal
import random
import threading
import time
import types

import casino_table
import session_records
import session_report
import Spin_Pilot
import Trend_Plot
from web_host.input_rules import CUSTOM_SPLIT, RANDOM_SPLIT, STRATEGY
from web_host.locations import strategy_module

_one_session = threading.Lock()
CENT = Decimal("0.01")


@dataclasses.dataclass
class SessionResult:
    outcome: str            # "Won", "Lost", "Table Limit", "Tied"; or "Stopped", "Interrupted"
    balance: object         # the session's final balance, as it reported it (the ledger's
                            # when the host stopped it)
    ledger_balance: object  # the table's own balance at the end
    placements: int         # rounds in which the table took a stake
    results: int            # rounds settled with a stake on them
    duration: str           # table time, as the session reported it
    plot_path: str | None
    records_path: str
    report: str | None      # the .eml file, or the SMTP server it went to; None: no address
    record: list
    session_id: int | None = None
    reason: str = ""
    splits: list = dataclasses.field(default_factory=list)

    @property
    def agrees_with_ledger(self):
        return self.balance == self.ledger_balance


def _clock(real_time, speed):
    """The table's clock: virtual (as fast as possible) unless a speed is
    given (1: real time, 10: ten times as fast) or `real_time` asks for 1."""
    if speed is None and real_time:
        speed = 1
    if speed is None:
        return casino_table.VirtualClock(time.time())
    return casino_table.RealClock(speed)


def next_stake(rounds, base_unit):
    """The stake the strategy would place next after `rounds` (`Settled`):
    the base unit after a win or before any round, the last stake after a
    loss, twice it after every eighth loss in a row."""
    if not rounds or rounds[-1].won:
        return Decimal(str(base_unit)).quantize(CENT)
    losses = 0
    for settled in reversed(rounds):
        if settled.won:
            break
        losses += 1
    last = Decimal(str(rounds[-1].stake))
    return (last * 2 if losses % 8 == 0 else last).quantize(CENT)


def ending_reason(outcome, *, rounds, balance, base_unit, initial_balance, goal, max_loss,
                  split_limit, currency):
    """Why a session ended, in words, with its amounts."""
    def money(value):
        return session_report.money(value, currency)
    start = Decimal(str(initial_balance))
    stake = next_stake(rounds, base_unit)
    floor = start - Decimal(str(max_loss))
    if outcome == "Won":
        return f"the balance of {money(balance)} reached the goal of {money(start + Decimal(str(goal)))}"
    if outcome == "Stopped":
        return f"stopped by the player after {len(rounds)} rounds"
    if outcome == "Interrupted":
        return session_records.INTERRUPTED_REASON
    if outcome == "Table Limit":
        return (f"the next stake of {money(stake)} is above the table's split limit of "
                f"{money(split_limit)}")
    fitted = (f"the next stake of {money(stake)} did not fit above the loss floor of "
              f"{money(floor)}")
    if outcome == "Tied":
        return fitted + (", with the balance back where it started" if rounds
                         else ": no stake was placed")
    return fitted


def play_session(*, split=None, base_unit=1, initial_balance=100, goal=50, max_loss=100,
                 seed=None, real_time=False, speed=None, live_stats=True, plot_live=False,
                 to_addr="", casino="Simulated Casino", table="Table 1",
                 currency="EUR", version="simulated", data_dir=None, from_saved_form=False,
                 form_split=None, on_update=None, on_start=None, on_round=None,
                 on_split=None, **table_settings):
    """Plays one session to its end and returns a `SessionResult`.

    `split` is a pair of adjacent numbers, or None for a random split (drawn
    from a generator seeded with `seed` + 1 when a seed is given). With
    `from_saved_form` the session is started with `number` 0, as the host's
    page starts it: it takes its split settings from `form_data.txt` in the
    user data folder, which the caller has written, and `split` is not used
    (`form_split` is the split that form holds, None for a random split, for
    the records).

    The session is opened in the records at once and every round is stored
    as the table settles it; `on_start(session_id, table)` is called then,
    `on_round(settled)` after each settled round, `on_split(split)` when a
    random split is drawn, and `on_update(spins, balances, stake)` after
    each update of the trend plot (with `live_stats` only), all on the
    session's thread. `table.stop()` ends the session at its next service
    call; it is then recorded as "Stopped" (or "Interrupted") with the
    ledger's balance. `seed` seeds the table's wheel. The table opens with
    `initial_balance` in its ledger; `table_settings` are further
    `casino_table.TableConfig` fields (chips, split_limit, light_seconds,
    window_seconds, spin_seconds). Without `real_time` or `speed` the
    session and the table share a virtual clock. An empty `to_addr` sends
    no report.
    """
    tc = strategy_module()
    with _one_session:
        clock = _clock(real_time, speed)
        config = casino_table.TableConfig.from_environment(
            seed=seed, balance=initial_balance, **table_settings)
        the_table = casino_table.CasinoTable(config, clock)
        if data_dir is not None:
            session_records.set_user_data_folder(data_dir)
        try:
            return _play(tc, the_table, locals())
        finally:
            if data_dir is not None:
                session_records.set_user_data_folder(None)


class _Recorder:
    """What the host keeps of one session while it runs: the session's row,
    its settled rounds (stored as they come), its splits, and what the
    report and the close-out need."""

    def __init__(self, g, the_table):
        self.g = g
        self.table = the_table
        chosen = g.form_split if g.from_saved_form else g.split
        self.randomly = chosen is None
        self.splits = [] if self.randomly else [list(chosen)]
        self.rounds = []
        self.plots = []             # the session's trend plot, once it is made
        self.session_id = session_records.begin_session(
            casino=g.casino, table=g.table, currency=g.currency, strategy=STRATEGY,
            base_unit=g.base_unit, initial_balance=g.initial_balance, goal=g.goal,
            max_loss=g.max_loss, split_mode="random" if self.randomly else "custom",
            splits=[] if self.randomly else [chosen], speed=the_table.clock.speed,
            to_addr=g.to_addr)
        self.plot_path = session_records.plot_path(self.session_id)
        self._writer = session_records.RoundWriter(self.session_id)
        the_table.on_settle = self.settled

    def settled(self, round_):
        self._writer.write(round_)
        self.rounds.append(round_)
        if self.g.on_round is not None:
            self.g.on_round(round_)

    def observed(self, random_split):
        """`random_split` that also records every split it draws."""
        def observed_split():
            drawn = random_split()
            self.splits.append(list(drawn))
            session_records.note_split(self.session_id, drawn)
            if self.g.on_split is not None:
                self.g.on_split(list(drawn))
            return drawn
        return observed_split

    def reason(self, outcome, balance):
        g = self.g
        return ending_reason(outcome, rounds=self.rounds, balance=balance, base_unit=g.base_unit,
                             initial_balance=g.initial_balance, goal=g.goal,
                             max_loss=g.max_loss, split_limit=self.table.config.split_limit,
                             currency=g.currency)

    def write_plot(self):
        return self.plots[0].write_now() if self.plots and self.g.live_stats else None

    def report_details(self):
        # The strategy hands its record over before it sends the report.
        record = Spin_Pilot.last_record
        return {"split": _splits_text(self.splits, self.randomly), "max_loss": self.g.max_loss,
                "rounds": len(self.rounds),
                "reason": self.reason(record[7], record[6]) if record else None,
                "plot": self.write_plot()}

    def done(self):
        self.table.on_settle = None
        self._writer.close()

    def _close(self, **columns):
        """The session's row completed: `columns`, its end and its rounds."""
        session_records.update_session(self.session_id, ended_at=session_records.timestamp(),
                                       rounds=len(self.rounds), **columns)

    def failed(self, error):
        self._close(state="failed", result="Failed", ledger_balance=self.table.balance,
                    error=f"{type(error).__name__}: {error}")

    def close_stopped(self, outcome, duration):
        """The record of a session the host stopped: the ledger's balance."""
        ledger = self.table.balance
        g = self.g
        record = [time.strftime("%d/%m/%Y"), g.casino, STRATEGY, g.base_unit,
                  g.initial_balance, g.goal, ledger, outcome, duration]
        why = self.reason(outcome, ledger)
        self._close(state=outcome.lower(), result=outcome, balance=ledger, total_time=duration,
                    ledger_balance=ledger, reason=why, plot_path=self.write_plot())
        return record, None, why

    def close_finished(self):
        """The session's own record, completed with what the host knows."""
        record, report = Spin_Pilot.last_record, Spin_Pilot.last_report
        why = self.reason(record[7], record[6])
        self._close(state="finished", ledger_balance=self.table.balance, reason=why,
                    report=report,
                    plot_path=self.plot_path if self.g.live_stats and not self.g.plot_live else None)
        return record, report, why


def _number(g):
    """The strategy's `number` argument."""
    if g.from_saved_form:
        return 0
    if g.split is None:
        return [RANDOM_SPLIT, -1, -1]
    return [CUSTOM_SPLIT, g.split[0], g.split[1]]


def _play(tc, the_table, given):
    g = types.SimpleNamespace(**given)
    recorder = _Recorder(g, the_table)
    Trend_Plot.configure(goal=g.goal, max_loss=g.max_loss, image_path=recorder.plot_path,
                         live=g.plot_live)
    saved = {"time": tc.time, "random": tc.random, "Trend_Plot": tc.Trend_Plot,
             "random_split": tc.random_split}
    Spin_Pilot.use_table(the_table)
    Spin_Pilot.last_record = Spin_Pilot.last_report = None
    Spin_Pilot.current_session = recorder.session_id
    Spin_Pilot.report_details = recorder.report_details
    if g.on_start is not None:
        g.on_start(recorder.session_id, the_table)
    started = the_table.clock.time()
    stopped = None
    try:
        tc.time = the_table.clock
        tc.random_split = recorder.observed(saved["random_split"])
        if recorder.randomly and g.seed is not None:
            tc.random = random.Random(g.seed + 1)
        tc.Trend_Plot = _observed_trend_plot(g.on_update, recorder.plots)
        tc.Tandem_Chip_Strategy(g.casino, g.table, g.currency, g.base_unit, g.initial_balance,
                                g.goal, g.max_loss, _number(g), g.to_addr, g.version,
                                g.live_stats)
    except casino_table.SessionStopped as stop:
        stopped = stop.outcome
    except BaseException as error:
        recorder.failed(error)
        raise
    finally:
        recorder.done()
        for name, value in saved.items():
            setattr(tc, name, value)
        Spin_Pilot.use_table(None)
        Spin_Pilot.current_session = Spin_Pilot.report_details = None
        Trend_Plot.reset()
    if stopped is not None:
        duration = Spin_Pilot.format_time(the_table.clock.time() - started)
        record, report, why = recorder.close_stopped(stopped, duration)
    else:
        record, report, why = recorder.close_finished()
    return SessionResult(
        outcome=record[7], balance=record[6], ledger_balance=the_table.balance,
        placements=len(the_table.placements), results=len(the_table.settlements),
        duration=record[8], plot_path=recorder.plot_path if g.live_stats else None,
        records_path=session_records.database_path(), report=report, record=record,
        session_id=recorder.session_id, reason=why, splits=recorder.splits)


def _splits_text(splits, randomly):
    shown = ", ".join(f"{first} and {second}" for first, second in splits) or "-"
    return f"random: {shown}" if randomly else shown


def _observed_trend_plot(on_update, made):
    """What the session sees as `Trend_Plot`: the host's plot, which is put
    into `made` and reports every update to `on_update` (when given)."""

    class ObservedTrendPlot(Trend_Plot.TrendPlot):
        def __init__(self, *arguments):
            super().__init__(*arguments)
            made.append(self)

        def update_graph(self, strategy, spins, balances, bet_amount):
            super().update_graph(strategy, spins, balances, bet_amount)
            if on_update is not None:
                on_update(list(spins), list(balances), bet_amount)

    return types.SimpleNamespace(TrendPlot=ObservedTrendPlot)
