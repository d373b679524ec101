"""Plays one live session of the strategy on the simulated casino table.

`play_session(settings, observer)` is the one entry point: the session
command and the web host's sessions both call it, with the settings of
`sessions.settings`, at a seat of `sessions.seat`. One session runs at a
time, since the host's services drive one current seat.
"""

from __future__ import annotations

import random
import threading
import time
import types

from web_host import lending, session_report
from web_host.locations import services, strategy_module
from web_host.records import session_records
from web_host.sessions.seat import SessionSeat
from web_host.sessions.settings import Observer, RoundsNotStored, SessionResult
from web_host.table import casino_table, seats
from web_host.table.clocks import RealClock, VirtualClock
from web_host.table.config import TableConfig

_one_session = threading.Lock()


def _clock(speed):
    """The table's clock: virtual (as fast as possible) unless a speed is
    given (1: real time, 10: ten times as fast)."""
    if speed is None:
        return VirtualClock(time.time())
    return RealClock(speed)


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
        config = TableConfig.from_environment(
            seed=settings.seed, balance=settings.initial_balance, **settings.table_settings
        ).at_speed(settings.speed)
        table = casino_table.CasinoTable(config, _clock(settings.speed))
        return _play(tc, SessionSeat(settings, table, records, observer))


def _play(tc, seat):
    s, table = seat.settings, seat.table
    trend_plot = services().Trend_Plot
    trend_plot.configure(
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
    stopped = closed = None
    try:
        with seats.seated(seat), lending.lent(tc, **names):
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
    except casino_table.BettingClosed as error:
        # The table took no stake after its window: the session ends there,
        # with what the table settled, as a player would be told.
        closed = error
        seat.close_table()
    except BaseException as error:
        seat.failed(error)
        if seat.unstored and isinstance(error, Exception):
            # The line that names the round not stored and the ledger.
            raise RoundsNotStored(seat.failure) from error
        raise
    finally:
        seat.done()
        trend_plot.reset()
    try:
        duration = session_report.duration_text(table.clock.time() - started)
        if stopped is not None:
            record, report, why = seat.close_stopped(stopped, duration)
        elif closed is not None:
            record, report, why = seat.close_betting_closed(duration)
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
        report_error=seat.report_error if stopped is None and closed is None else None,
    )


def _observed_trend_plot(observer, made):
    """What the session sees as `Trend_Plot`: the host's plot, which is put
    into `made` and reports every update to `observer`."""
    trend_plot = services().Trend_Plot

    class ObservedTrendPlot(trend_plot.TrendPlot):
        def __init__(self, *arguments):
            super().__init__(*arguments)
            made.append(self)

        def update_graph(self, strategy, spins, balances, bet_amount):
            super().update_graph(strategy, spins, balances, bet_amount)
            observer.plotted(list(spins), list(balances), bet_amount)

    return types.SimpleNamespace(TrendPlot=ObservedTrendPlot)
