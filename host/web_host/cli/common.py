"""What both commands share: the session options and their check, the signals
that stop them, and the lines they print."""

from __future__ import annotations

import signal
import sys

from web_host import environment, input_rules, session_report
from web_host.calculations import odds_lines
from web_host.input_rules import BadInput
from web_host.table.config import TableConfig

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


def add_session_options(parser, *, goal, max_loss):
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


def form_fields(args):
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


def refused_environment():
    """Every `TANDEM_*` setting read once as a command starts: None when all
    serve, else the one line that refuses the first that does not."""
    try:
        environment.check()
        TableConfig.from_environment()
    except environment.BadSetting as error:
        return str(error)
    except ValueError as error:  # settings of the table that do not go together
        return f"the table's settings (TANDEM_TABLE_*) do not go together: {error}"
    return None


def checked_settings(fields):
    """The settings, or None after printing the refusal."""
    try:
        return input_rules.session_settings(fields, TableConfig.from_environment().chips)
    except BadInput as error:
        print(f"refused: {error}", file=sys.stderr)
        return None


class Signals:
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


def refused_status(error):
    print(f"refused: {error}", file=sys.stderr)
    return REFUSED


def interrupted_line(state):
    """What a command says of a session it closed as "Interrupted"."""
    if state["state"] == "idle":
        return "before the session started"
    if state.get("outcome") != "Interrupted":
        ended = f"the session ended {state.get('outcome') or state['state']} meanwhile"
        # Its report, cut short by the same stop, is said with it.
        return f"{ended}; {state['report_error']}" if state.get("report_error") else ended
    return interrupted_text(
        state["record_id"], state["ledger_balance"], state.get("currency"), state["results"]
    )


def interrupted_text(session_id, ledger_balance, currency, results):
    return (
        f"session {session_id} closed as Interrupted with the table ledger's balance of "
        f"{session_report.money(ledger_balance, currency)} after {session_report.rounds_text(results)}"
    )


def balances_text(balance, ledger_balance, currency):
    """The session's final balance beside the table's ledger, as amounts."""
    return (
        f"{session_report.money(balance, currency)} "
        f"(table ledger {session_report.money(ledger_balance, currency)})"
    )


def print_odds(settings, decimal=False):
    """The exact odds of the session about to be played, before it plays
    (`decimal`: it plays the amounts as `Decimal`)."""
    for line in odds_lines.odds_lines(
        settings.amounts, settings.currency, decimal=decimal, speed=settings.speed
    ):
        print(line)
    sys.stdout.flush()


def tell_restored(records):
    if records.restored:
        print(
            f"stored the close-out of session {', '.join(map(str, records.restored))} that "
            "the last run put aside",
            flush=True,
        )


def report_line(result):
    """Where the report went, or why there is none: a report asked for and
    not sent makes the command fail."""
    if result.report_error:
        return f"not sent: {result.report_error}"
    return result.report or "none: no e-mail address given (--to)"
