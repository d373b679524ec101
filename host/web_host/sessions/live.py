"""Live sessions for the page: started from its form as a job of the
session lane, followed while they play, stopped at the table's next service
call.

A start checks the form (`input_rules`), saves it just before the session
that reads it, and plays `Tandem_Chip_Strategy` with `number` 0, as the
host's page starts it (`table_session.play_session`). The page follows the
job's details: the rounds settled, the balance, the stake, the splits drawn,
the table's phase.
"""

from __future__ import annotations

import itertools
import os
import statistics
import threading

from web_host import input_rules, session_report, user_data
from web_host.jobs import SESSION_LANE
from web_host.sessions import play as table_session
from web_host.sessions.settings import Observer, SessionSettings

SHOWN_SPLITS = 10
LAST_FORM = "last_form"


def shown(value):
    """An amount as the page shows it: its exact text."""
    return None if value is None else str(value)


class _Follower(Observer):
    """Puts what the session does into its job's details."""

    def __init__(self, sessions, job_id):
        self.sessions = sessions
        self.jobs = sessions.jobs
        self.job_id = job_id
        self.plot_updates = itertools.count(1)
        self.table = None

    def started(self, session_id, table):
        self.table = table
        self.sessions._seated(table)
        self.jobs.update(self.job_id, record_id=session_id)

    def plotted(self, spins, balances, stake):
        self.jobs.update(
            self.job_id, stake=shown(stake) if stake else None, plot_updates=next(self.plot_updates)
        )

    def settled(self, settled):
        self.jobs.update(
            self.job_id,
            spins=settled.round,
            balance=shown(settled.balance),
            last_number=settled.number,
        )

    def not_stored(self, settled, count):
        # Played and paid at the table: the page counts it, and names the
        # ledger's balance and the rounds the records do not hold yet.
        self.jobs.update(
            self.job_id,
            spins=settled.round,
            balance=shown(settled.balance),
            ledger_balance=shown(settled.balance),
            last_number=settled.number,
            unstored_rounds=count,
        )

    def drawn(self, split):
        # The page shows the latest splits; the records keep them all.
        job = self.jobs.get(self.job_id)
        self.jobs.update(
            self.job_id,
            split=split,
            splits=(job["splits"] + [split])[-SHOWN_SPLITS:],
            splits_drawn=job["splits_drawn"] + 1,
        )


def _stake_seconds(table):
    """The wall seconds of the strategy's steps from `can_I_bet` to its
    stake, over the session: {"median", "max", "stakes"}, or None."""
    gaps = getattr(table, "placement_gaps", None)
    if not gaps:
        return None
    return {
        "median": round(statistics.median(gaps), 4),
        "max": round(max(gaps), 4),
        "stakes": len(gaps),
    }


class Sessions:
    """The session lane of `jobs`, played on the table with `records`, by
    the holder of the folder's `lock`.
    `play` plays one session (`table_session.play_session`); `speed` and
    `seed` are the host's defaults for the table's clock and wheel."""

    def __init__(self, jobs, records, lock, chips, *, speed=None, seed=None, play=None):
        self.jobs = jobs
        self.records = records
        self.lock = lock
        self.chips = chips
        self.speed = speed
        self.seed = seed
        self.play = play or table_session.play_session
        self._lock = threading.Lock()
        self._table = None
        self._stop_asked = None  # a stop asked for before the table was there
        self._last_result = None

    def speed_of(self, checked):
        """The clock's speed a session of the checked form plays at: the
        form's, or the host's own when the form asks for the virtual clock."""
        return checked.speed if checked.speed is not None else self.speed

    def start(self, fields, *, from_the_page=True):
        """Checks the form, saves it and plays a session from it with
        `number` 0, as the host's page starts one. Returns the session.
        A start that is not the page's (`--play`) keeps the page's own copy
        of its form as it was: the page could not show a command's settings."""
        checked = input_rules.session_settings(fields, self.chips())
        # No session starts on records it could not be stored in.
        self.records.check_sound()
        amounts = checked.amounts
        speed = self.speed_of(checked)
        base_unit, balance, goal, max_loss = amounts.as_host_numbers()
        settings = SessionSettings(
            base_unit=base_unit,
            initial_balance=balance,
            goal=goal,
            max_loss=max_loss,
            split=checked.split,
            from_saved_form=True,
            seed=self.seed,
            speed=speed,
            live_stats=checked.live_stats,
            plot_live=False,
            to_addr=checked.to_addr,
            casino=checked.casino,
            table=checked.table,
            currency=checked.currency,
        )
        details = {
            "casino": checked.casino,
            "table": checked.table,
            "currency": checked.currency,
            "split": list(checked.split) if checked.split else "random",
            "split_mode": "custom" if checked.split else "random",
            "splits": [list(checked.split)] if checked.split else [],
            "splits_drawn": 0,
            "base_unit": shown(amounts.base_unit),
            "initial_balance": shown(amounts.initial_balance),
            "goal": shown(amounts.goal),
            "max_loss": shown(amounts.max_loss),
            "real_time": speed == 1,
            "speed": speed,
            "spins": 0,
            "balance": shown(amounts.initial_balance),
            "stake": None,
            "last_number": None,
            "plot_updates": 0,
            "live_stats": checked.live_stats,
            "report_wanted": bool(checked.to_addr),
            "record_id": None,
        }
        form = input_rules.saved_form(fields, checked)
        return self.jobs.start(
            "session",
            SESSION_LANE,
            details,
            lambda job_id: self._play(job_id, settings, form if from_the_page else None),
            before_start=lambda: self._prepare(form),
        )

    def _prepare(self, form):
        # The form the strategy reads, under the board's lock: no other
        # start writes it before this session has read it.
        with self._lock:
            self._stop_asked = None
        user_data.save_form(form, self.lock)

    def reading(self, fields):
        """What the page shows beside its fields (`input_rules.form_reading`),
        and whether a report would be kept as a file (no mail server)."""
        reading = input_rules.form_reading(fields, self.chips())
        return {**reading, "report_kept": session_report.smtp_host() is None}

    def _play(self, job_id, settings, page_form=None):
        try:
            if page_form is not None:
                # The page's own copy of its form, which fills it after a
                # reload: written here, not under the board's lock, so that
                # records that make it wait hold up no other request.
                self.records.save_setting(LAST_FORM, page_form)
            follower = _Follower(self, job_id)
            result = self.play(settings, follower, self.records)
        finally:
            with self._lock:
                self._table = self._stop_asked = None
        self._last_result = result
        self.jobs.update(
            job_id,
            state="finished",
            outcome=result.outcome,
            balance=shown(result.balance),
            ledger_balance=shown(result.ledger_balance),
            agrees_with_ledger=result.agrees_with_ledger,
            placements=result.placements,
            results=result.results,
            spins=result.results,
            duration=result.duration,
            stake=None,
            reason=result.reason,
            record_id=result.session_id,
            record=[shown(item) for item in result.record],
            # Where the plot and the report went stays in the result: the page
            # is shown no path of this machine.
            has_plot=bool(result.plot_path),
            report_file=os.path.isfile(result.report or ""),
            report_mailed=(result.report or "").startswith("smtp://"),
            report_error=result.report_error,
            stake_seconds=_stake_seconds(follower.table),
        )

    def stop(self, outcome="Stopped"):
        """Stops the running session at the table's next service call (at
        once when its table opens, if it has not yet). Returns whether one
        was running."""

        def stop_it():
            with self._lock:
                if self._table is None:
                    self._stop_asked = outcome
                else:
                    self._table.stop(outcome)

        # The board's lock is taken before this one's, as a start takes
        # them: the other order would let a Stop and a Start from two tabs
        # wait for each other for ever.
        while True:
            job_id = self.jobs.running(SESSION_LANE)
            if job_id is None:
                return False
            if self.jobs.while_running(SESSION_LANE, job_id, stop_it):
                return True

    def _seated(self, table):
        with self._lock:
            self._table = table
            if self._stop_asked is not None:
                table.stop(self._stop_asked)

    def state(self):
        """The last session, or {"state": "idle"} before the first; while it
        runs, with the table's phase and the seconds left of it."""
        state = self.jobs.latest(SESSION_LANE) or {"state": "idle"}
        table = self._table
        if state["state"] == "running" and table is not None:
            phase, left = table.phase()
            state["phase"] = phase
            state["phase_seconds_left"] = round(left, 1)
        return state

    def last_result(self):
        """The last finished session's `SessionResult`, or None."""
        return self._last_result

    def saved_form(self):
        """The form as last saved, for the page to fill its form again."""
        return input_rules.restorable_form(self.records.setting(LAST_FORM))
