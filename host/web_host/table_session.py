"""Plays one live session of the strategy on the simulated casino table.

`play_session(...)` is the one entry point: the session command and the
web host's session service both call it. One session runs at a time, since
the host's services drive one current table.
"""
from __future__ import annotations

import dataclasses
import os
import random
import threading
import time
import types

import casino_table
import session_records
import Spin_Pilot
import Trend_Plot
from web_host.input_rules import CUSTOM_SPLIT, RANDOM_SPLIT
from web_host.locations import strategy_module

_one_session = threading.Lock()


@dataclasses.dataclass
class SessionResult:
    outcome: str            # "Won", "Lost", "Table Limit" or "Tied"
    balance: object         # the session's final balance, as it reported it
    ledger_balance: object  # the table's own balance at the end
    placements: int         # rounds in which the table took a stake
    results: int            # rounds settled with a stake on them
    duration: str           # as the session reported it
    plot_path: str | None
    records_path: str
    report: str             # the .eml file, or the SMTP server it went to
    record: list

    @property
    def agrees_with_ledger(self):
        return self.balance == self.ledger_balance


def play_session(*, split=None, base_unit=1, initial_balance=100, goal=50, max_loss=100,
                 seed=None, real_time=False, live_stats=True, plot_live=False,
                 to_addr="player@localhost", casino="Simulated Casino", table="Table 1",
                 currency="EUR", version="simulated", data_dir=None, from_saved_form=False,
                 on_update=None, **table_settings):
    """Plays one session to its end and returns a `SessionResult`.

    `split` is a pair of adjacent numbers, or None for a random split (drawn
    from a generator seeded with `seed` + 1 when a seed is given). With
    `from_saved_form` the session is started with `number` 0, as the host's
    page starts it: it takes its split settings from `form_data.txt` in the
    user data folder, which the caller has written, and `split` is not used.
    `on_update(spins, balances, stake)` is called after each update of the
    trend plot (with `live_stats` only), on the session's thread. `seed`
    seeds the table's wheel. The table opens with `initial_balance` in its
    ledger; `table_settings` are further `casino_table.TableConfig` fields
    (chips, split_limit, light_seconds, window_seconds, spin_seconds).
    Without `real_time` the session and the table share a virtual clock.
    """
    tc = strategy_module()
    with _one_session:
        clock = casino_table.RealClock() if real_time else casino_table.VirtualClock(time.time())
        config = casino_table.TableConfig.from_environment(
            seed=seed, balance=initial_balance, **table_settings)
        the_table = casino_table.CasinoTable(config, clock)
        if data_dir is not None:
            session_records.set_user_data_folder(data_dir)
        plot_path = os.path.join(session_records.user_data_folder(), "trend_plot.png")
        records_path = session_records.database_path()
        Trend_Plot.configure(goal=goal, max_loss=max_loss, image_path=plot_path, live=plot_live)
        if from_saved_form:
            number = 0
        elif split is None:
            number = [RANDOM_SPLIT, -1, -1]
        else:
            number = [CUSTOM_SPLIT, split[0], split[1]]
        saved = {"time": tc.time, "random": tc.random, "Trend_Plot": tc.Trend_Plot}
        Spin_Pilot.use_table(the_table)
        Spin_Pilot.last_record = Spin_Pilot.last_report = None
        try:
            tc.time = clock
            if (split is None or from_saved_form) and seed is not None:
                tc.random = random.Random(seed + 1)
            if on_update is not None:
                tc.Trend_Plot = _observed_trend_plot(on_update)
            tc.Tandem_Chip_Strategy(casino, table, currency, base_unit, initial_balance, goal,
                                    max_loss, number, to_addr, version, live_stats)
        finally:
            tc.time, tc.random, tc.Trend_Plot = saved["time"], saved["random"], saved["Trend_Plot"]
            Spin_Pilot.use_table(None)
            Trend_Plot.reset()
            if data_dir is not None:
                session_records.set_user_data_folder(None)
        record = Spin_Pilot.last_record
        return SessionResult(
            outcome=record[7], balance=record[6], ledger_balance=the_table.balance,
            placements=len(the_table.placements), results=len(the_table.settlements),
            duration=record[8], plot_path=plot_path if live_stats else None,
            records_path=records_path,
            report=Spin_Pilot.last_report, record=record)


def _observed_trend_plot(on_update):
    """What the session sees as `Trend_Plot` when someone follows it: the
    host's plot, which also reports every update to `on_update`."""

    class ObservedTrendPlot(Trend_Plot.TrendPlot):
        def update_graph(self, strategy, spins, balances, bet_amount):
            super().update_graph(strategy, spins, balances, bet_amount)
            on_update(list(spins), list(balances), bet_amount)

    return types.SimpleNamespace(TrendPlot=ObservedTrendPlot)
