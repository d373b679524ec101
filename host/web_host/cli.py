"""The commands: `scripts/run-host` (`main`), which serves the host page with
the strategy installed or, with --play, plays one session by the page's road
without a browser; and `scripts/play-session` (`play_main`), which plays one
session straight on the table. Both check their settings with `input_rules`
before anything is created, saved or played, and print a refusal as one line.
"""

from __future__ import annotations

import argparse
import signal
import sys
import threading
from pathlib import Path

import casino_table
import session_records
import session_report
import user_data
from web_host import exact_odds, input_rules, page_install, table_session
from web_host.app import HostApp
from web_host.http_server import serve
from web_host.input_rules import BadInput
from web_host.locations import new_run_folder
from web_host.shown_errors import error_text

REFUSED = 2


def session_fields(*, split, base_unit, balance, goal, max_loss, to_addr, live_stats, real_time):
    """The form a command's settings stand for, as the page would send it."""
    return {
        "casino": "Simulated Casino",
        "table": "Table 1",
        "currency": "EUR",
        "base_unit": base_unit,
        "initial_balance": balance,
        "goal": goal,
        "max_loss": max_loss,
        "option_menu_strategy": input_rules.STRATEGY,
        "option_menu_tandem_chip": (
            input_rules.CUSTOM_SPLIT if split else input_rules.RANDOM_SPLIT
        ),
        "option_menu_tandem_chip_first_number": split[0] if split else "",
        "option_menu_tandem_chip_second_number": split[1] if split else "",
        "to_addr": to_addr,
        "liveStats": live_stats,
        "real_time": real_time,
    }


def _session_options(parser, *, goal, max_loss):
    parser.add_argument(
        "--split",
        nargs=2,
        metavar=("FIRST", "SECOND"),
        help="a custom split; a random split when left out",
    )
    amount = {"metavar": "AMOUNT"}
    parser.add_argument("--base-unit", default="1", help="the first stake (1)", **amount)
    parser.add_argument("--balance", default="100", help="initial balance (100)", **amount)
    parser.add_argument("--goal", default=goal, help=f"the gain that wins ({goal})", **amount)
    parser.add_argument("--max-loss", default=max_loss, help=f"loss limit ({max_loss})", **amount)
    parser.add_argument(
        "--to", default="", metavar="ADDRESS", help="the report's recipient (no report without one)"
    )
    parser.add_argument("--no-plot", action="store_true", help="no trend plot")


def _fields(args):
    return session_fields(
        split=args.split,
        base_unit=args.base_unit,
        balance=args.balance,
        goal=args.goal,
        max_loss=args.max_loss,
        to_addr=args.to,
        live_stats=not args.no_plot,
        real_time=args.real_time,
    )


def _checked(fields):
    """The settings, or None after printing the refusal."""
    try:
        return input_rules.session_settings(
            fields, casino_table.TableConfig.from_environment().chips
        )
    except BadInput as error:
        print(f"refused: {error}", file=sys.stderr)
        return None


def play_headless(app, fields):
    """One session from `fields` without a browser, by the page's road."""
    app.sessions.start(fields, from_the_page=False)
    app.jobs.join()
    return app.sessions.state()


class _Signals:
    """Ctrl-C and SIGTERM end a command alike: the first raises
    KeyboardInterrupt in the main thread, and `status` is then the usual exit
    status of the signal that came (128 + its number). Those that follow
    while the command closes its session are ignored, so that the closing is
    not cut short: a one-file program's boot loader passes on to the host
    the Ctrl-C that the terminal sent to both."""

    def __init__(self):
        self.signal = signal.SIGINT
        self._stops = [signal.SIGINT] + ([signal.SIGTERM] if hasattr(signal, "SIGTERM") else [])
        for stop in self._stops:
            signal.signal(stop, self._stop)

    def _stop(self, signum, frame):
        self.signal = signum
        for stop in self._stops:
            signal.signal(stop, signal.SIG_IGN)
        raise KeyboardInterrupt

    @property
    def status(self):
        return 128 + int(self.signal)


def _refused(error):
    print(f"refused: {error}", file=sys.stderr)
    return REFUSED


def _open_app(command, *, speed, seed):
    """The app, holding the user data folder; None after a one-line refusal.
    A refusal writes nothing."""
    try:
        return HostApp(None, speed=speed, seed=seed, lock=user_data.FolderLock(command).acquire())
    except (user_data.Unusable, session_records.Unusable) as error:
        _refused(error)
        return None


def _port(text):
    """A TCP port for the server: a whole number from 0 (any free one) to 65535."""
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port (a number from 0 to 65535)")
    return port


def main(argv=None, page_dir=None):
    """`scripts/run-host`. `page_dir`: a page with the strategy installed
    already, served in place (the frozen host's); without it each run
    installs into a fresh copy in a new run folder."""
    parser = argparse.ArgumentParser(
        prog="scripts/run-host",
        description="Serve the host page with Rudovo Zeri installed and play sessions on the "
        "simulated casino table; with --play, one session without a browser.",
    )
    parser.add_argument("--port", type=_port, default=8765, help="0 picks a free port")
    parser.add_argument(
        "--run-dir",
        help="parent folder of the run folders, which hold the installed page (build/run)",
    )
    parser.add_argument(
        "--real-time",
        action="store_true",
        help="sessions on the wall clock (rounds of 25 s), not a virtual one",
    )
    parser.add_argument("--seed", type=int, help="seed of the table's wheel")
    play = parser.add_argument_group("one session without a browser (--play)")
    play.add_argument("--play", action="store_true", help="play one session and print how it went")
    _session_options(play, goal="20", max_loss="20")
    args = parser.parse_args(argv)

    fields = _fields(args)
    settings = _checked(fields) if args.play else None
    if args.play and settings is None:
        return REFUSED
    folder = user_data.settle_appdata()
    signals = _Signals()
    command = "scripts/run-host --play" if args.play else "scripts/run-host"
    try:
        app = _open_app(command, speed=1 if args.real_time else None, seed=args.seed)
    except KeyboardInterrupt:
        # As the records open (a left session's plot drawn again takes a moment).
        if args.play:
            print(f"interrupted: {_interrupted_line({'state': 'idle'})}", file=sys.stderr)
        return signals.status
    if app is None:
        return REFUSED
    try:
        print(f"user data:  {folder}", flush=True)
        _tell_interrupted(app)
        if args.play:
            app.jobs.tell_failures = False  # the command's own line says it
            _print_odds(settings)
            return _report_headless(app, fields)
        return _serve(app, args, signals, page_dir)
    except KeyboardInterrupt:
        # Ctrl-C while a session plays without a browser, or before the
        # server serves.
        stopped = app.stop_jobs()
        app.wait_for_jobs()
        if args.play or stopped:
            print(f"interrupted: {_interrupted_line(app.sessions.state())}", file=sys.stderr)
        return signals.status
    finally:
        app.close()


def _serve(app, args, signals, page_dir):
    if page_dir is None:
        try:
            run_dir = new_run_folder(args.run_dir)
            app.page_dir = page_install.install_page(run_dir / "page").resolve()
        except OSError as error:
            return _refused(
                f"no run folder can be made under {args.run_dir or 'build/run'} "
                f"({error.strerror or error}): name another with --run-dir"
            )
        print(f"run folder: {run_dir}", flush=True)
    else:
        app.page_dir = Path(page_dir).resolve()
        print(f"page:       {app.page_dir}", flush=True)
    try:
        server = serve(app, args.port)
    except OSError:
        server = serve(app, 0)  # the port is taken: any free one
    print(f"Serving the host page at {server.url}  (Ctrl-C stops)", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    # The estimate is cancelled with the session: waiting for the session
    # alone would wait for the estimate to reach its answer.
    if app.stop_jobs() and app.wait_for_jobs():
        print(f"interrupted: {_interrupted_line(app.sessions.state())}", flush=True)
    return signals.status


def _interrupted_line(state):
    """What a command says of a session it closed as "Interrupted"."""
    if state["state"] == "idle":
        return "before the session started"
    if state.get("outcome") != "Interrupted":
        ended = f"the session ended {state.get('outcome') or state['state']} meanwhile"
        # Its report, cut short by the same stop, is said with it.
        return f"{ended}; {state['report_error']}" if state.get("report_error") else ended
    return _interrupted_text(
        state["record_id"], state["ledger_balance"], state.get("currency"), state["results"]
    )


def _interrupted_text(session_id, ledger_balance, currency, results):
    return (
        f"session {session_id} closed as Interrupted with the table ledger's balance of "
        f"{session_report.money(ledger_balance, currency)} after {session_report.rounds_text(results)}"
    )


def _balances(balance, ledger_balance, currency):
    """The session's final balance beside the table's ledger, as amounts."""
    return (
        f"{session_report.money(balance, currency)} "
        f"(table ledger {session_report.money(ledger_balance, currency)})"
    )


def _print_odds(settings, decimal=False):
    """The exact odds of the session about to be played, before it plays
    (`decimal`: it plays the amounts as `Decimal`)."""
    for line in exact_odds.odds_lines(settings.amounts, settings.currency, decimal=decimal):
        print(line)
    sys.stdout.flush()


def _tell_restored(records):
    if records.restored:
        print(
            f"stored the close-out of session {', '.join(map(str, records.restored))} that "
            "the last run put aside",
            flush=True,
        )


def _tell_interrupted(app):
    _tell_restored(app.records)
    if app.interrupted:
        print(
            f"closed as Interrupted: {len(app.interrupted)} session(s) that the last run "
            "left running",
            flush=True,
        )


def _report_headless(app, fields):
    state = play_headless(app, fields)
    if state["state"] != "finished":
        print(f"the session failed: {state.get('error')}", file=sys.stderr)
        return 1
    print(f"outcome:    {state['outcome']}")
    print(f"why:        {state['reason']}")
    print(f"split:      {', '.join(' and '.join(map(str, s)) for s in state['splits'])}")
    print(
        f"balance:    {_balances(state['balance'], state['ledger_balance'], state.get('currency'))}"
    )
    print(
        f"rounds:     {state['placements']} staked, {state['results']} settled, "
        f"{state['duration']} table time"
    )
    result = app.sessions.last_result()
    print(f"plot:       {result.plot_path or '-'}")
    print(f"record:     {app.records.path} (session {state['record_id']})")
    print(f"report:     {_report_line(result)}")
    return 0 if state["agrees_with_ledger"] and not result.report_error else 1


def _report_line(result):
    """Where the report went, or why there is none: a report asked for and
    not sent makes the command fail."""
    if result.report_error:
        return f"not sent: {result.report_error}"
    return result.report or "none: no e-mail address given (--to)"


class _Played(table_session.Observer):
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
    _session_options(parser, goal="50", max_loss="100")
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

    settings = _checked(_fields(args))
    if settings is None:
        return REFUSED
    if args.data_dir is None:
        user_data.settle_appdata()
    else:
        user_data.set_folder(args.data_dir)
    signals = _Signals()
    try:
        lock = user_data.FolderLock("scripts/play-session").acquire()
        user_data.check_entries()
        records = session_records.records()
    except (user_data.Unusable, session_records.Unusable) as error:
        return _refused(error)
    except KeyboardInterrupt:
        print(f"interrupted: {_interrupted_line({'state': 'idle'})}", file=sys.stderr)
        return signals.status
    amounts = settings.amounts
    base_unit, balance, goal, max_loss = (
        (amounts.base_unit, amounts.initial_balance, amounts.goal, amounts.max_loss)
        if args.decimal
        else amounts.as_host_numbers()
    )
    session = _Played(
        table_session.SessionSettings(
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
        _tell_restored(records)
        interrupted = records.close_unfinished()
        table_session.redraw_interrupted_plots(records, interrupted)
        if interrupted:
            print(
                f"closed as Interrupted: {len(interrupted)} session(s) that the last run "
                "left running",
                flush=True,
            )
        _print_odds(settings, args.decimal)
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
        print(f"interrupted: {_interrupted_line(state)}", file=sys.stderr)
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
    print(f"balance:  {_balances(result.balance, result.ledger_balance, settings.currency)}")
    print(
        f"rounds:   {result.placements} staked, {result.results} settled, "
        f"{result.duration} table time"
    )
    print(f"plot:     {result.plot_path or '-'}")
    print(f"records:  {result.records_path}")
    print(f"report:   {_report_line(result)}")
    return 0 if result.agrees_with_ledger and not result.report_error else 1


if __name__ == "__main__":
    sys.exit(main())
