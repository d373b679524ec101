"""`scripts/play-session` (`play_main`): plays one session straight on the
table, with its settings checked by `input_rules` before anything is
created, saved or played, and prints its outcome."""

from __future__ import annotations

import argparse
import sys
import threading

from web_host import user_data
from web_host.cli import common
from web_host.records import schema as records_schema
from web_host.records import session_records
from web_host.sessions import play as table_session
from web_host.sessions.redraw import redraw_interrupted_plots
from web_host.sessions.settings import Observer, SessionSettings
from web_host.shown_errors import error_text


class _Played(Observer):
    """One session played on a worker thread, so that the main thread hears
    Ctrl-C and SIGTERM and can close the session as "Interrupted"."""

    def __init__(self, settings, records):
        self.settings = settings
        self.records = records
        self.table = None
        self.outcome = {}
        self._interrupted = threading.Event()
        self._ended_event = threading.Event()
        self._thread = threading.Thread(target=self._run, name="session", daemon=True)

    def started(self, session_id, table):
        self.table = table
        if self._interrupted.is_set():
            table.stop("Interrupted")

    def _run(self):
        try:
            self.outcome["result"] = table_session.play_session(self.settings, self, self.records)
        except BaseException as error:
            self.outcome["error"] = error
        finally:
            self._ended_event.set()

    def play(self):
        """The session's `SessionResult`, once it has ended; its error raised."""
        self._thread.start()
        return self._ended()

    def interrupt(self):
        """Stops the session at the table's next service call, as
        "Interrupted", and returns its result (None: it had not started)."""
        self._interrupted.set()
        if self.table is not None:
            self.table.stop("Interrupted")
        if self._thread.ident is None:
            return None
        return self._ended()

    def _ended(self):
        # An Event, since Ctrl-C in the middle of a thread's join leaves the
        # thread taken for ended while it still runs.
        self._ended_event.wait()
        if "error" in self.outcome:
            raise self.outcome["error"]
        return self.outcome["result"]


def play_main(argv=None):
    parser = argparse.ArgumentParser(
        prog="scripts/play-session",
        description="Play one session of Rudovo Zeri on the simulated casino table.",
    )
    common.add_session_options(parser, goal="50", max_loss="100")
    parser.add_argument("--seed", type=int, help="seed of the table's wheel")
    parser.add_argument("--decimal", action="store_true", help="amounts as Decimal")
    parser.add_argument(
        "--real-time",
        action="store_true",
        help="play on the wall clock (rounds of 25 s) instead of a virtual one",
    )
    parser.add_argument(
        "--show-plot", action="store_true", help="a live plot window (needs a display)"
    )
    parser.add_argument(
        "--data-dir",
        metavar="DIR",
        help="folder for records, report and plot (default: "
        "the user data folder Orvane_Roulette under "
        "APPDATA or the platform's per-user data folder)",
    )
    args = parser.parse_args(argv)
    refused = common.refused_environment()
    if refused is not None:
        return common.refused_status(refused)

    settings = common.checked_settings(common.form_fields(args))
    if settings is None:
        return common.REFUSED
    if args.data_dir is None:
        user_data.settle_appdata()
    else:
        user_data.set_folder(args.data_dir)
    signals = common.Signals()
    try:
        lock = user_data.FolderLock("scripts/play-session").acquire()
        user_data.check_entries()
        records = session_records.records()
        records.guard = lock.check_in_place
    except (user_data.Unusable, records_schema.Unusable) as error:
        return common.refused_status(error)
    except KeyboardInterrupt:
        print(f"interrupted: {common.interrupted_line({'state': 'idle'})}", file=sys.stderr)
        return signals.status
    amounts = settings.amounts
    base_unit, balance, goal, max_loss = (
        (amounts.base_unit, amounts.initial_balance, amounts.goal, amounts.max_loss)
        if args.decimal
        else amounts.as_host_numbers()
    )
    session = _Played(
        SessionSettings(
            split=settings.split,
            base_unit=base_unit,
            initial_balance=balance,
            goal=goal,
            max_loss=max_loss,
            seed=args.seed,
            speed=1 if args.real_time else None,
            live_stats=settings.live_stats,
            plot_live=args.show_plot,
            to_addr=settings.to_addr,
        ),
        records,
    )
    try:
        common.tell_restored(records)
        interrupted = records.close_unfinished()
        redraw_interrupted_plots(records, interrupted)
        if interrupted:
            print(
                f"closed as Interrupted: {len(interrupted)} session(s) that the last run "
                "left running",
                flush=True,
            )
        common.print_odds(settings, args.decimal)
        result = session.play()
    except KeyboardInterrupt:
        try:
            result = session.interrupt()
        except Exception as error:  # it failed as it was being stopped
            print(f"the session failed: {error_text(error)}", file=sys.stderr)
            return signals.status
        # The session may have reached its own end before the stop came.
        state = (
            {"state": "idle"}
            if result is None
            else {
                "state": "finished",
                "outcome": result.outcome,
                "record_id": result.session_id,
                "ledger_balance": result.ledger_balance,
                "currency": settings.currency,
                "results": result.results,
                "report_error": result.report_error,
            }
        )
        print(f"interrupted: {common.interrupted_line(state)}", file=sys.stderr)
        return signals.status
    except Exception as error:  # the session failed; its record says so
        print(f"the session failed: {error_text(error)}", file=sys.stderr)
        return 1
    finally:
        unstored = records.put_aside()
        if unstored is not None:
            print(unstored, file=sys.stderr, flush=True)
        session_records.forget(records.path)
        lock.release()
    print(f"outcome:  {result.outcome}")
    print(f"why:      {result.reason}")
    print(
        f"balance:  {common.balances_text(result.balance, result.ledger_balance, settings.currency)}"
    )
    print(
        f"rounds:   {result.placements} staked, {result.results} settled, "
        f"{result.duration} table time"
    )
    print(f"plot:     {result.plot_path or '-'}")
    print(f"records:  {result.records_path}")
    print(f"report:   {common.report_line(result)}")
    return 0 if result.agrees_with_ledger and not result.report_error else 1
