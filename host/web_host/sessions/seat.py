"""The seat of one session the host opened in its records."""

from __future__ import annotations

import time

from web_host import session_report, user_data
from web_host.input_rules import STRATEGY
from web_host.records import schema as records_schema
from web_host.records import session_records
from web_host.sessions.ending import ending_reason
from web_host.shown_errors import error_text, without_paths
from web_host.table import seats


class SessionSeat(seats.Seat):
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
        self.failure = None  # the failed session's line, once it has failed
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
            self.observer.not_stored(round_, len(self.unstored))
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

    def close_table(self):
        """Ends the play at the table, its rounds heard as they settle."""
        try:
            self.table.close_seat()
        except Exception:
            pass  # a round it settled and could not store is in `unstored`

    def failed(self, error):
        """The record of a session that failed: the ledger's balance, which
        every settled round is in, and the real error."""
        self.close_table()
        ledger = self.table.balance
        text = error_text(error)
        if self.unstored:
            first = self.unstored[0]
            text = f"round {first.round} could not be stored as it was settled: " + _said(
                self.store_error
            )
            if self.store_error is not error:
                text += f"; then {_said(error)}"
            text += (
                f"; the table's ledger holds {session_report.money(ledger, self.settings.currency)}"
                f" after {session_report.rounds_text(len(self.rounds))}, "
                f"{len(self.unstored)} of them not stored"
            )
        self.failure = text
        self._close(
            state="failed",
            result="Failed",
            balance=ledger,
            ledger_balance=ledger,
            error=text,
            reason="the session failed: " + text,
        )

    def close_betting_closed(self, duration):
        """The record of a session whose stake came after the table had
        closed its betting: "Failed", in words, with the ledger's balance,
        its duration and its plot."""
        ledger = self.table.balance
        why = (
            "the table closed its betting before the stake was placed, so the session "
            f"ended there with a balance of {session_report.money(ledger, self.settings.currency)} "
            f"after {session_report.rounds_text(len(self.rounds))}"
        )
        return self._close_by_host("Failed", duration, why, error=why)

    def close_stopped(self, outcome, duration):
        """The record of a session the host stopped: the ledger's balance."""
        return self._close_by_host(outcome, duration, self.reason(outcome, self.table.balance))

    def _close_by_host(self, outcome, duration, why, **columns):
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
        self._close(
            **columns,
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


def _said(error):
    """An error as the session's record says it: a refusal of the folder
    or of the records in its own words, any other as `Kind: words`."""
    if isinstance(error, (user_data.Unusable, records_schema.Unusable)):
        return without_paths(str(error))
    return error_text(error)


def _splits_text(splits, randomly):
    shown = ", ".join(f"{first} and {second}" for first, second in splits) or "-"
    return f"{'Random' if randomly else 'Custom'} Split: {shown}"  # as the page names it
