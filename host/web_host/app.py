"""The web host's application object: what every view is handed.

It wires the parts: the records (`session_records.Records`), the job board,
the session lane (`sessions`), the calculation lane (`calculations`) and the
installed page. Made, it closes as "Interrupted" every session that an
earlier run of the host left running.
"""
from __future__ import annotations

from pathlib import Path

import Odds_Bench
import session_records
from web_host import exact_odds, input_rules
from web_host.calculations import Calculations, table_chips
from web_host.jobs import JobBoard
from web_host.sessions import Sessions


class HostApp:
    """`page_dir` holds the installed page (None: no page, as for `--play`);
    `speed` and `seed` are the sessions' defaults for the table's clock and
    wheel; `play` plays one session (`table_session.play_session`)."""

    def __init__(self, page_dir, *, speed=None, seed=None, play=None, records=None):
        self.page_dir = None if page_dir is None else Path(page_dir).resolve()
        self.records = records or session_records.records()
        self.jobs = JobBoard()
        self.sessions = Sessions(self.jobs, self.records, table_chips, speed=speed, seed=seed,
                                 play=play)
        self.calculations = Calculations(self.jobs, table_chips)
        self.interrupted = self.records.close_unfinished(session_records.host_alive)

    def exact_odds(self, fields):
        """The exact odds of the form's session, at once (`exact_odds.page_odds`):
        refused whenever a start of the form would be, with the same line."""
        checked = input_rules.session_settings(fields, table_chips())
        return exact_odds.page_odds(checked.amounts, checked.currency)

    def shutdown(self, timeout=30):
        """Closes a running session as "Interrupted", with what the ledger
        holds, cancels a running calculation, and waits for the jobs to end."""
        self.sessions.stop("Interrupted")
        Odds_Bench.cancel()
        self.jobs.join(timeout)
