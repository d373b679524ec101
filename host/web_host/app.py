"""The web host's application object: what every view is handed.

It wires the parts: the records (`session_records.Records`), the job board,
the session lane (`sessions`), the calculation lane (`calculations`) and the
installed page. Made, it closes as "Interrupted" every session that an
earlier run of the host left running.
"""

from __future__ import annotations

import sys
import time

from web_host import input_rules, page_install, user_data, workers
from web_host.calculations import odds_page, plan
from web_host.calculations.estimates import Calculations, table_chips
from web_host.jobs import CALCULATION_LANE, JobBoard
from web_host.records import session_records
from web_host.sessions.live import Sessions
from web_host.sessions.redraw import redraw_interrupted_plots

SHUTDOWN_SECONDS = 30  # what the host waits, at most, for its jobs to end as it exits


class HostApp:
    """`page_dir` holds the installed page, which `page` holds from then on
    (`page_install.InstalledPage`; None: no page, as for `--play`);
    `speed` and `seed` are the sessions' defaults for the table's clock and
    wheel; `play` plays one session (`table_session.play_session`).

    The app holds the user data folder's lock (`lock`, or one it takes
    itself, `user_data.FolderInUse` when another host has it) until `close`;
    under it, a session still "running" in the records is one whose host
    has ended.

    The estimates and the exact odds run in `pool` (a `workers.WorkerPool`
    of its own when None, whose processes start when first needed;
    `workers.IN_PROCESS` runs them on the caller's thread), ended by
    `close`."""

    def __init__(
        self, page_dir, *, speed=None, seed=None, play=None, records=None, lock=None, pool=None
    ):
        self.page = None if page_dir is None else page_install.InstalledPage(page_dir)
        self.lock = lock or user_data.FolderLock().acquire()
        self._waiting_until = None  # when the host stops waiting for its jobs, once it waits
        self._told_unended = False
        try:
            user_data.check_entries()
            self.records = records or session_records.records()
            # The records are read and written while the folder is this host's.
            self.records.guard = self.lock.check_in_place
            self.workers = pool or workers.WorkerPool()
            self.jobs = JobBoard()
            self.sessions = Sessions(
                self.jobs, self.records, self.lock, table_chips, speed=speed, seed=seed, play=play
            )
            self.calculations = Calculations(self.jobs, table_chips, self.workers)
            self.interrupted = self.records.close_unfinished()
            redraw_interrupted_plots(self.records, self.interrupted)
        except BaseException:  # Ctrl-C as the left sessions' plots are drawn again
            if pool is None and hasattr(self, "workers"):
                self.workers.close()
            if lock is None:
                self.lock.release()
            raise

    def exact_odds(self, fields):
        """The exact odds of the form's session, at once (`odds_page.page_odds`),
        its times at the speed a start of the form plays: refused whenever a
        start of the form would be, with the same line."""
        checked = input_rules.session_settings(fields, table_chips())
        return self.workers.call(
            odds_page.page_odds, checked.amounts, checked.currency, self.sessions.speed_of(checked)
        )

    def plan(self, fields):
        """The plan of the form's session for the chance the page asks about
        (`plan.page_plan`), refused as the exact odds are."""
        checked = input_rules.session_settings(fields, table_chips())
        percent = plan.plan_percent(fields)
        return self.workers.call(
            plan.page_plan,
            checked.amounts,
            checked.currency,
            percent,
            self.sessions.speed_of(checked),
        )

    def stop_jobs(self):
        """Closes a running session as "Interrupted", with what the ledger
        holds, and cancels a running calculation, each at its next step (the
        table's next service call, the wheel's next spin). Returns whether a
        session was running."""
        stopped = self.sessions.stop("Interrupted")
        calculation = self.jobs.running(CALCULATION_LANE)
        if calculation is not None:
            self.calculations.cancel(calculation)
        return stopped

    def wait_for_jobs(self, timeout=SHUTDOWN_SECONDS):
        """Waits at most `timeout` seconds for the jobs to end; returns
        whether they did, after a line on stderr naming those that did not
        (the host then exits without them: the next start closes a session
        left so as "Interrupted"). The host waits once: a later call waits
        only what is left of the first one's time, and says nothing again."""
        if self._waiting_until is None:
            self._waiting_until = time.monotonic() + timeout
        if self.jobs.join(max(0.0, self._waiting_until - time.monotonic())):
            return True
        if not self._told_unended:
            self._told_unended = True
            print(
                f"stopped waiting after {timeout:g} s for {', '.join(self.jobs.unended())} to end",
                file=sys.stderr,
                flush=True,
            )
        return False

    def shutdown(self, timeout=SHUTDOWN_SECONDS):
        """`stop_jobs`, then the jobs waited for (`wait_for_jobs`) and what
        the records did not take put aside."""
        self.stop_jobs()
        self.wait_for_jobs(timeout)
        self.workers.close()
        unstored = self.records.put_aside()
        if unstored is not None:
            print(unstored, file=sys.stderr, flush=True)

    def close(self):
        """`shutdown`, then the folder's lock let go."""
        self.shutdown()
        self.lock.release()
