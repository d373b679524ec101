"""`scripts/run-host` (`main`): serves the host page with the strategy
installed or, with --play, plays one session by the page's road without a
browser. Its settings are checked with `input_rules` before anything is
created, saved or played, and a refusal is printed as one line.
"""

from __future__ import annotations

import argparse
import sys

from web_host import page_install, user_data
from web_host.app import HostApp
from web_host.cli import common
from web_host.http.server import serve
from web_host.locations import new_run_folder
from web_host.records import schema as records_schema

DEFAULT_PORT = 8765


def play_headless(app, fields):
    """One session from `fields` without a browser, by the page's road."""
    app.sessions.start(fields, from_the_page=False)
    app.jobs.join()
    return app.sessions.state()


def _open_app(command, *, speed, seed):
    """The app, holding the user data folder; None after a one-line refusal.
    A refusal writes nothing."""
    try:
        return HostApp(None, speed=speed, seed=seed, lock=user_data.FolderLock(command).acquire())
    except (user_data.Unusable, records_schema.Unusable) as error:
        common.refused_status(error)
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


def main(argv=None, page=None, prog="scripts/run-host"):
    """`scripts/run-host`. `page`: a page with the strategy installed already
    (`page_install.InstalledPage`), served as it is, by the program `prog`
    (the frozen host's); without it each run installs into a fresh copy in a
    new run folder."""
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Serve the host page with Rudovo Zeri installed and play sessions on the "
        "simulated casino table; with --play, one session without a browser.",
    )
    parser.add_argument(
        "--port",
        type=_port,
        help=f"the page's port ({DEFAULT_PORT}, or a free one when that is taken; "
        "0 picks a free one)",
    )
    if page is None:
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
    common.add_session_options(play, goal="20", max_loss="20")
    args = parser.parse_args(argv)

    fields = common.form_fields(args)
    settings = common.checked_settings(fields) if args.play else None
    if args.play and settings is None:
        return common.REFUSED
    folder = user_data.settle_appdata()
    signals = common.Signals()
    command = f"{prog} --play" if args.play else prog
    try:
        app = _open_app(command, speed=1 if args.real_time else None, seed=args.seed)
    except KeyboardInterrupt:
        # As the records open (a left session's plot drawn again takes a moment).
        if args.play:
            print(f"interrupted: {common.interrupted_line({'state': 'idle'})}", file=sys.stderr)
        return signals.status
    if app is None:
        return common.REFUSED
    try:
        print(f"user data:  {folder}", flush=True)
        _tell_interrupted(app)
        if args.play:
            app.jobs.tell_failures = False  # the command's own line says it
            common.print_odds(settings)
            return _report_headless(app, fields)
        return _serve(app, args, signals, page)
    except KeyboardInterrupt:
        # Ctrl-C while a session plays without a browser, or before the
        # server serves.
        stopped = app.stop_jobs()
        app.wait_for_jobs()
        if args.play or stopped:
            print(f"interrupted: {common.interrupted_line(app.sessions.state())}", file=sys.stderr)
        return signals.status
    finally:
        app.close()


def _listening(app, port):
    """The server on `port`; on the default port, when that is taken, on any
    free one. A port asked for that cannot be had is refused (`OSError`)."""
    if port is not None:
        return serve(app, port)
    try:
        return serve(app, DEFAULT_PORT)
    except OSError:
        return serve(app, 0)


def _serve(app, args, signals, page):
    # The port first: a port refused leaves no run folder behind.
    try:
        server = _listening(app, args.port)
    except OSError as error:
        return common.refused_status(
            f"port {args.port} cannot be used ({error.strerror or error}): "
            "choose another with --port, or --port 0 for any free one"
        )
    if page is None:
        try:
            run_dir = new_run_folder(args.run_dir)
            app.page = page_install.install_page(run_dir / "page")
        except OSError as error:
            server.server_close()
            return common.refused_status(
                f"no run folder can be made under {args.run_dir or 'build/run'} "
                f"({error.strerror or error}): name another with --run-dir"
            )
        except BaseException:
            server.server_close()
            raise
        print(f"run folder: {run_dir}", flush=True)
    else:
        app.page = page
        print(f"page:       {page.folder}", flush=True)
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
        print(f"interrupted: {common.interrupted_line(app.sessions.state())}", flush=True)
    return signals.status


def _tell_interrupted(app):
    common.tell_restored(app.records)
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
        f"balance:    {common.balances_text(state['balance'], state['ledger_balance'], state.get('currency'))}"
    )
    print(
        f"rounds:     {state['placements']} staked, {state['results']} settled, "
        f"{state['duration']} table time"
    )
    result = app.sessions.last_result()
    print(f"plot:       {result.plot_path or '-'}")
    print(f"record:     {app.records.path} (session {state['record_id']})")
    print(f"report:     {common.report_line(result)}")
    return 0 if state["agrees_with_ledger"] and not result.report_error else 1


if __name__ == "__main__":
    sys.exit(main())
