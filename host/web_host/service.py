"""What the page asks of the host, as jobs: a live session, or a calculation
of the strategy module, each on a worker thread of its own.

A job has an id, a kind ("session", "probability", "optimal_base_unit"), a
lane and a state ("running", then "finished", "failed" or, for a calculation,
"cancelled"); one job runs at a time in each lane ("session",
"calculation"). Its details are what the page shows. Input is checked
(`input_rules`) before any job starts.

A session can be stopped: the table's next service call raises, and the
session is recorded as "Stopped" with the ledger's balance. A calculation
can be cancelled: the host's wheel raises at its next spin. While one runs
its progress is the share of its simulated sessions done, and the time left
follows from the time taken so far.
"""
from __future__ import annotations

import collections
import dataclasses
import itertools
import json
import os
import threading
import time
import traceback
from pathlib import Path

import casino_table
import Odds_Bench
import session_records
from web_host import exact_odds, input_rules, table_session
from web_host.input_rules import BadInput
from web_host.locations import strategy_module
from web_host.thread_output import thread_output

SESSION_LANE = "session"
CALCULATION_LANE = "calculation"
BUSY = {SESSION_LANE: "A session is already running: wait for its outcome or stop it.",
        CALCULATION_LANE: "An estimate is already running: wait for its answer or cancel it."}
KEPT_JOBS = 100
SHOWN_SPLITS = 10
PROGRESS_EVERY = 100  # simulated sessions between two progress reports

# The expected rounds of one simulated session, as a function of
# (base_unit, initial_balance, goal, max_loss), from exact odds when such a
# function is put here: progress is then the wheel's spins against the
# expected spins. Without it (or where it answers None: a session of too many
# states to solve) progress counts the sessions done.
expected_rounds = exact_odds.simulator_rounds


class Busy(RuntimeError):
    """A job of that lane is running already: `running` is its snapshot."""

    def __init__(self, message, running=None):
        super().__init__(message)
        self.running = running


def shown(value):
    """An amount as the page shows it: its exact text."""
    return None if value is None else str(value)


@dataclasses.dataclass
class Job:
    id: int
    kind: str
    lane: str
    details: dict
    state: str = "running"

    def snapshot(self):
        return {**self.details, "id": self.id, "kind": self.kind, "state": self.state}


class JobBoard:
    """Jobs with ids on worker threads, one running job per lane; the last
    `KEPT_JOBS` jobs are kept for the page to ask about."""

    def __init__(self):
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        self._jobs = collections.OrderedDict()
        self._running = {}
        self._latest = {}
        self.threads = []

    def start(self, kind, lane, details, work, *, before_start=None):
        """Starts `work(job_id)` on a new thread, unless a job of `lane` runs;
        `before_start()` runs first, under the board's lock, once the lane is
        known to be free. Returns the job's snapshot."""
        with self._lock:
            if lane in self._running:
                raise Busy(BUSY[lane], self._jobs[self._running[lane]].snapshot())
            if before_start is not None:
                before_start()
            job = Job(next(self._ids), kind, lane, dict(details))
            self._jobs[job.id] = job
            while len(self._jobs) > KEPT_JOBS:
                self._jobs.popitem(last=False)
            self._running[lane] = job.id
            self._latest[lane] = job
            snapshot = job.snapshot()
            worker = threading.Thread(target=self._run, args=(job, work),
                                      name=f"{kind}-{job.id}", daemon=True)
            self.threads = [thread for thread in self.threads if thread.is_alive()] + [worker]
            worker.start()
        return snapshot

    def _run(self, job, work):
        try:
            work(job.id)
        except Exception as error:  # the job's failure is shown on the page
            traceback.print_exc()
            self.update(job.id, state="failed", error=f"{type(error).__name__}: {error}")
        finally:
            with self._lock:
                if self._running.get(job.lane) == job.id:
                    del self._running[job.lane]

    def update(self, job_id, *, state=None, **details):
        with self._lock:
            job = self._jobs.get(job_id)
            if job is None:
                return
            job.details.update(details)
            if state is not None:
                job.state = state

    def get(self, job_id):
        with self._lock:
            job = self._jobs.get(job_id)
            return None if job is None else job.snapshot()

    def running(self, lane):
        """The id of the job running in `lane`, or None."""
        with self._lock:
            return self._running.get(lane)

    def while_running(self, lane, job_id, action, **details):
        """Calls `action()` and adds `details` to the job, under the board's
        lock, when `job_id` is the job running in `lane`. Returns whether it was."""
        with self._lock:
            if self._running.get(lane) != job_id:
                return False
            action()
            self._jobs[job_id].details.update(details)
            return True

    def latest(self, lane):
        with self._lock:
            job = self._latest.get(lane)
            return None if job is None else job.snapshot()

    def join(self, timeout=None):
        for worker in list(self.threads):
            worker.join(timeout)


def save_form(fields):
    """Saves the page's form as the host does: one JSON object of its named
    fields in `form_data.txt` in the user data folder, which the strategy
    reads and empties when the session starts; and, for the page to fill
    its form again, as the last settings in the records."""
    folder = session_records.user_data_folder()
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "form_data.txt"), "w") as file:
        json.dump(fields, file)
    session_records.save_setting(LAST_FORM, fields)


LAST_FORM = "last_form"


# --- calculations: kind -> how to start it from checked amounts and the form ------

def _probability(amounts, fields):
    base_unit, balance, goal, max_loss = amounts.as_host_numbers()

    def call():
        value = strategy_module().Tandem_Chip_Percentage(base_unit, balance, goal, max_loss,
                                                         False)
        return {"percentage": value, "text": str(value)}
    return call


def _optimal_base_unit(amounts, fields):
    _, balance, goal, max_loss = amounts.as_host_numbers()
    casino, table, currency = input_rules.table_texts(fields)

    def call():
        best, percentage = strategy_module().Tandem_Chip_Optimal_Base_Unit(
            casino, table, currency, balance, goal, max_loss)
        return {"base_unit": shown(best), "percentage": percentage,
                "text": f"{best} ({percentage} %)"}
    return call


def _estimated_base_units(kind, amounts, chips):
    """The base units that `kind` estimates: the form's, or the table's that
    fit the limits (the search estimates only those)."""
    if kind == "probability":
        return [amounts.base_unit]
    return [chip for chip in chips
            if chip <= amounts.goal and chip <= amounts.initial_balance
            and chip <= amounts.max_loss]


CALCULATIONS = {"probability": _probability, "optimal_base_unit": _optimal_base_unit}


class HostService:
    """The host's sessions and calculations, for the HTTP layer and the
    commands alike. `play` plays one session (`table_session.play_session`).
    Made, it closes as "Interrupted" every session that an earlier run of the
    host left running (`session_records.close_unfinished`)."""

    def __init__(self, page_dir, *, real_time=False, seed=None, play=None, speed=None):
        self.page_dir = None if page_dir is None else Path(page_dir).resolve()
        self.speed = 1 if speed is None and real_time else speed
        self.seed = seed
        self.play = play or table_session.play_session
        self.jobs = JobBoard()
        self._last_result = None
        self._table = None
        self.interrupted = session_records.close_unfinished()

    def chips(self):
        return casino_table.TableConfig.from_environment().chips

    # -- sessions
    def start_session(self, fields):
        """Checks the form, saves it and plays a session from it with
        `number` 0, as the host's page starts one. Returns the session."""
        settings = input_rules.session_settings(fields, self.chips())
        amounts = settings.amounts
        speed = settings.speed if settings.speed is not None else self.speed
        details = {
            "casino": settings.casino, "table": settings.table, "currency": settings.currency,
            "split": list(settings.split) if settings.split else "random",
            "split_mode": "custom" if settings.split else "random",
            "splits": [list(settings.split)] if settings.split else [], "splits_drawn": 0,
            "base_unit": shown(amounts.base_unit),
            "initial_balance": shown(amounts.initial_balance), "goal": shown(amounts.goal),
            "max_loss": shown(amounts.max_loss), "real_time": speed == 1, "speed": speed,
            "spins": 0, "balance": shown(amounts.initial_balance), "stake": None,
            "last_number": None, "plot_updates": 0, "live_stats": settings.live_stats,
            "report_wanted": bool(settings.to_addr), "record_id": None,
        }
        return self.jobs.start("session", SESSION_LANE, details,
                               lambda job_id: self._play(job_id, settings, speed),
                               before_start=lambda: save_form(
                                   input_rules.saved_form(fields, settings)))

    def _play(self, job_id, settings, speed):
        base_unit, balance, goal, max_loss = settings.amounts.as_host_numbers()
        plot_updates = itertools.count(1)

        def started(session_id, table):
            self._table = table
            self.jobs.update(job_id, record_id=session_id)

        def follow(spins, balances, stake):
            self.jobs.update(job_id, stake=shown(stake) if stake else None,
                             plot_updates=next(plot_updates))

        def settled(round_):
            self.jobs.update(job_id, spins=round_.round, balance=shown(round_.balance),
                             last_number=round_.number)

        def drawn(split):
            # The page shows the latest splits; the records keep them all.
            job = self.jobs.get(job_id)
            self.jobs.update(job_id, split=split, splits=(job["splits"] + [split])[-SHOWN_SPLITS:],
                             splits_drawn=job["splits_drawn"] + 1)

        try:
            result = self.play(
                from_saved_form=True, form_split=settings.split,
                base_unit=base_unit, initial_balance=balance, goal=goal,
                max_loss=max_loss, seed=self.seed, speed=speed,
                live_stats=settings.live_stats, plot_live=False, to_addr=settings.to_addr,
                casino=settings.casino, table=settings.table, currency=settings.currency,
                on_update=follow, on_start=started, on_round=settled, on_split=drawn)
        finally:
            self._table = None
        self._last_result = result
        self.jobs.update(
            job_id, state="finished", outcome=result.outcome, balance=shown(result.balance),
            ledger_balance=shown(result.ledger_balance),
            agrees_with_ledger=result.agrees_with_ledger, placements=result.placements,
            results=result.results, spins=result.results, duration=result.duration,
            stake=None, reason=result.reason, record_id=result.session_id,
            record=[shown(item) for item in result.record],
            plot_path=result.plot_path, report=result.report,
            report_file=os.path.isfile(result.report or ""))

    def stop_session(self, outcome="Stopped"):
        """Stops the running session at the table's next service call.
        Returns whether one was running."""
        table = self._table
        if self.jobs.running(SESSION_LANE) is None or table is None:
            return False
        table.stop(outcome)
        return True

    def shutdown(self, timeout=30):
        """Closes a running session as "Interrupted", with what the ledger
        holds, and waits for the jobs to end."""
        self.stop_session("Interrupted")
        Odds_Bench.cancel()
        self.jobs.join(timeout)

    def session_state(self):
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
        """The last finished session's `table_session.SessionResult`, or None."""
        return self._last_result

    def saved_settings(self):
        """The form as last saved, for the page to fill its form again."""
        return session_records.setting(LAST_FORM)

    # -- the records
    def history(self, limit=100):
        return [history_entry(row) for row in session_records.list_sessions(limit)]

    def stored_record(self, session_id=None):
        """A session as the records hold it (the last session's unless an id
        is given), without any path of this machine; None when there is none."""
        if session_id is None:
            result = self.last_result()
            if result is None or result.session_id is None:
                return None
            session_id = result.session_id
        row = session_records.get_session(session_id)
        if row is None:
            return None
        rounds = session_records.session_rounds(session_id)
        lists = session_records.session_lists(session_id)
        return {"session": {key: row[key] for key in session_records.RECORD_COLUMNS},
                "details": history_entry(row),
                "rounds": rounds,
                "numbers": [entry["number"] for entry in rounds],
                "spin_counts": lists[0] if lists else None,
                "balances": lists[1] if lists else None}

    def session_row(self, session_id):
        return session_records.get_session(session_id)

    def rounds_csv(self, session_id):
        """The session's rounds as CSV text, or None for an unknown session."""
        if session_records.get_session(session_id) is None:
            return None
        import csv
        import io
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\r\n")
        writer.writerow(["round", "number", "split", "stake", "won", "credit", "balance",
                         "settled_at"])
        for entry in session_records.session_rounds(session_id):
            writer.writerow([entry["round"], entry["number"],
                             "-".join(map(str, entry["split"])), entry["stake"],
                             "yes" if entry["won"] else "no", entry["credit"],
                             entry["balance"], entry["settled_at"]])
        return out.getvalue()

    # -- exact odds
    def exact_odds(self, fields):
        """The exact odds of the form's session, at once (`exact_odds.page_odds`):
        checked as a calculation's amounts are."""
        amounts = input_rules.calculation_amounts(fields)
        _, _, currency = input_rules.table_texts(fields)
        return exact_odds.page_odds(amounts, currency)

    # -- calculations
    def start_calculation(self, kind, fields):
        """Checks the form and starts the calculation `kind` of
        `CALCULATIONS`. Returns the job."""
        prepare = CALCULATIONS.get(kind)
        if prepare is None:
            raise BadInput(f"No calculation {kind!r}.")
        amounts = input_rules.calculation_amounts(fields)
        call = prepare(amounts, fields)
        units = _estimated_base_units(kind, amounts,
                                      [input_rules.Decimal(str(c)) for c in self.chips()])
        details = {"announcement": None, "arguments": [shown(a) for a in
                                                       (amounts.base_unit, amounts.initial_balance,
                                                        amounts.goal, amounts.max_loss)],
                   "progress": 0.0, "remaining_seconds": None, "sessions_done": 0,
                   "sessions_total": exact_odds.SESSIONS_PER_ESTIMATE * len(units), "spins": 0}
        expected = None
        if expected_rounds is not None:
            rounds = [expected_rounds(*(input_rules.host_number(v) for v in
                                        (unit, amounts.initial_balance, amounts.goal,
                                         amounts.max_loss))) for unit in units]
            if None not in rounds:
                expected = exact_odds.SESSIONS_PER_ESTIMATE * sum(rounds)
        return self.jobs.start(kind, CALCULATION_LANE, details,
                               lambda job_id: self._calculate(job_id, call, expected))

    def _calculate(self, job_id, call, expected_spins):
        printed = []
        tc = strategy_module()
        simulate = getattr(tc, "Tandem_Chip_Simulator", None)
        total = self.jobs.get(job_id)["sessions_total"]
        started = time.monotonic()
        done = itertools.count(1)

        def listen(text):
            printed.append(text)
            lines = "".join(printed).splitlines()
            self.jobs.update(job_id, announcement=lines[-1] if lines else None)

        def counted(*arguments):
            sessions = next(done)
            if sessions % PROGRESS_EVERY == 0:
                self._progress(job_id, sessions, total, expected_spins, started)
            return simulate(*arguments)

        # A seeded wheel starts every calculation from its seed.
        Odds_Bench.reseed()
        Odds_Bench.begin(count=expected_spins is not None)
        if simulate is not None:
            # The estimate reaches the simulator through the module's namespace.
            tc.Tandem_Chip_Simulator = counted
        try:
            with thread_output().listen(listen):
                outcome = call()
        except Odds_Bench.Cancelled:
            self.jobs.update(job_id, state="cancelled", remaining_seconds=None)
            return
        finally:
            if simulate is not None:
                tc.Tandem_Chip_Simulator = simulate
            Odds_Bench.begin()  # the plain wheel again, whatever happened
        self.jobs.update(job_id, state="finished", result=outcome, progress=1.0,
                         remaining_seconds=0, sessions_done=total)

    def _progress(self, job_id, sessions, total, expected_spins, started):
        spins = Odds_Bench.spins
        if expected_spins:
            share = min(spins / expected_spins, 0.99)
        else:
            share = sessions / total if total else 1.0
        elapsed = time.monotonic() - started
        remaining = elapsed * (1 - share) / share if share > 0 else None
        self.jobs.update(job_id, progress=round(share, 4), sessions_done=sessions,
                         spins=spins, remaining_seconds=None if remaining is None
                         else round(remaining, 1))

    def cancel_calculation(self, job_id):
        """Cancels the calculation `job_id` at the wheel's next spin.
        Returns whether it was running."""
        return self.jobs.while_running(CALCULATION_LANE, job_id, Odds_Bench.cancel,
                                       cancel_requested=True)

    def job(self, job_id):
        return self.jobs.get(job_id)


SHOWN_COLUMNS = ("id", "state", "started_at", "ended_at", "date", "casino", "table",
                 "currency", "strategy", "split_mode", "splits", "base_unit", "initial_balance",
                 "goal", "max_loss", "balance", "ledger_balance", "result", "rounds",
                 "total_time", "reason", "speed", "error")


def history_entry(row):
    """A session of the records as the page lists it: no paths of this
    machine, and whether it has a plot and a report to show."""
    entry = {key: row.get(key) for key in SHOWN_COLUMNS}
    entry["has_plot"] = bool(row.get("plot_path")) and os.path.isfile(row["plot_path"])
    entry["has_report"] = bool(row.get("report")) and os.path.isfile(row["report"])
    entry["report_wanted"] = bool(row.get("to_addr"))
    return entry
