"""Plays one live session of the strategy on the simulated casino table.

`play_session(...)` is the one entry point: the shell command below calls it,
and so can a web host on a worker thread. One session runs at a time, since
the host's services drive one current table.

    python host/play_session.py --split 17 20 --base-unit 1 --balance 100 \
        --goal 50 --max-loss 100 --seed 7
"""
from __future__ import annotations

import argparse
import dataclasses
import os
import random
import sys
import threading
import time
import types
from decimal import Decimal
from pathlib import Path

HOST_DIR = Path(__file__).resolve().parent
if str(HOST_DIR) not in sys.path:
    sys.path.insert(0, str(HOST_DIR))

import casino_table  # noqa: E402
import session_records  # noqa: E402
import Spin_Pilot  # noqa: E402
import Trend_Plot  # noqa: E402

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


def _strategy_module():
    module_dir = os.environ.get("TANDEM_MODULE_DIR") or HOST_DIR.parent / "build" / "modules"
    if str(module_dir) not in sys.path:
        sys.path.insert(0, str(module_dir))
    import Tandem_Chip
    return Tandem_Chip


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
    tc = _strategy_module()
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
            number = ["Rudovo Zeri Random", -1, -1]
        else:
            number = ["Rudovo Zeri Custom", split[0], split[1]]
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


def _amount(text):
    return Decimal(text) if _amount.decimal else (int(text) if text.lstrip("-").isdigit()
                                                  else float(text))


_amount.decimal = False


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Play one session of Rudovo Zeri on the simulated casino table.")
    parser.add_argument("--split", nargs=2, type=int, metavar=("FIRST", "SECOND"),
                        help="the custom split; a random split when left out")
    parser.add_argument("--base-unit", default="1")
    parser.add_argument("--balance", default="100", help="initial balance")
    parser.add_argument("--goal", default="50")
    parser.add_argument("--max-loss", default="100")
    parser.add_argument("--seed", type=int, help="seed of the table's wheel")
    parser.add_argument("--decimal", action="store_true", help="amounts as Decimal")
    parser.add_argument("--real-time", action="store_true",
                        help="play on the wall clock (rounds of 25 s) instead of a virtual one")
    parser.add_argument("--no-plot", action="store_true", help="no trend plot")
    parser.add_argument("--show-plot", action="store_true",
                        help="a live plot window (needs a display)")
    parser.add_argument("--data-dir", help="folder for records, report and plot "
                                           "(default: Orvane_Roulette under APPDATA)")
    parser.add_argument("--to", default="player@localhost", help="the report's recipient")
    args = parser.parse_args(argv)
    _amount.decimal = args.decimal
    result = play_session(
        split=args.split, base_unit=_amount(args.base_unit), initial_balance=_amount(args.balance),
        goal=_amount(args.goal), max_loss=_amount(args.max_loss), seed=args.seed,
        real_time=args.real_time, live_stats=not args.no_plot, plot_live=args.show_plot,
        to_addr=args.to, data_dir=args.data_dir)
    print(f"outcome:  {result.outcome}")
    print(f"balance:  {result.balance} (table ledger {result.ledger_balance})")
    print(f"rounds:   {result.placements} staked, {result.results} settled, "
          f"{result.duration}")
    print(f"plot:     {result.plot_path or '-'}")
    print(f"records:  {result.records_path}")
    print(f"report:   {result.report}")
    return 0 if result.agrees_with_ledger else 1


if __name__ == "__main__":
    sys.exit(main())
