"""What the page asks of the host, as jobs: a live session, or a calculation
of the strategy module, each on a worker thread of its own.

A job has an id, a kind ("session", "probability", "optimal_base_unit"), a
lane and a state ("running", then "finished" or "failed"); one job runs at a
time in each lane ("session", "calculation"). Its details are what the page
shows. Input is checked (`input_rules`) before any job starts.
"""
from __future__ import annotations

import collections
import dataclasses
import itertools
import json
import os
import threading
import traceback
from pathlib import Path

import casino_table
import Odds_Bench
import session_records
from web_host import input_rules, table_session
from web_host.input_rules import BadInput
from web_host.locations import strategy_module
from web_host.thread_output import thread_output

SESSION_LANE = "session"
CALCULATION_LANE = "calculation"
BUSY = {SESSION_LANE: "A session is already running: wait for its outcome.",
        CALCULATION_LANE: "A calculation is already running: wait for its answer."}
KEPT_JOBS = 100


class Busy(RuntimeError):
    """A job of that lane is running already."""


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
                raise Busy(BUSY[lane])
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

    def latest(self, lane):
        with self._lock:
            job = self._latest.get(lane)
            return None if job is None else job.snapshot()

    def join(self, timeout=None):
        for worker in list(self.threads):
            worker.join(timeout)


def save_form(fields):
    """Saves the page's form as the host does: one JSON object of its named
    fields in `form_data.txt` in the user data folder."""
    folder = session_records.user_data_folder()
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "form_data.txt"), "w") as file:
        json.dump(fields, file)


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


CALCULATIONS = {"probability": _probability, "optimal_base_unit": _optimal_base_unit}


class HostService:
    """The host's sessions and calculations, for the HTTP layer and the
    commands alike. `play` plays one session (`table_session.play_session`)."""

    def __init__(self, page_dir, *, real_time=False, seed=None, play=None):
        self.page_dir = Path(page_dir).resolve()
        self.real_time = real_time
        self.seed = seed
        self.play = play or table_session.play_session
        self.jobs = JobBoard()
        self._results = {}

    def chips(self):
        return casino_table.TableConfig.from_environment().chips

    # -- sessions
    def start_session(self, fields):
        """Checks the form, saves it and plays a session from it with
        `number` 0, as the host's page starts one. Returns the session."""
        settings = input_rules.session_settings(fields, self.chips())
        amounts = settings.amounts
        real_time = settings.real_time or self.real_time
        details = {
            "split": list(settings.split) if settings.split else "random",
            "initial_balance": shown(amounts.initial_balance), "goal": shown(amounts.goal),
            "max_loss": shown(amounts.max_loss), "real_time": real_time,
            "spins": 0, "balance": shown(amounts.initial_balance), "stake": None,
            "plot_updates": 0, "live_stats": settings.live_stats,
        }
        return self.jobs.start("session", SESSION_LANE, details,
                               lambda job_id: self._play(job_id, settings, real_time),
                               before_start=lambda: save_form(
                                   input_rules.saved_form(fields, settings)))

    def _play(self, job_id, settings, real_time):
        base_unit, balance, goal, max_loss = settings.amounts.as_host_numbers()
        plot_updates = itertools.count(1)

        def follow(spins, balances, stake):
            self.jobs.update(job_id, spins=spins[-1], balance=shown(balances[-1]),
                             stake=shown(stake), plot_updates=next(plot_updates))

        result = self.play(
            from_saved_form=True, base_unit=base_unit, initial_balance=balance, goal=goal,
            max_loss=max_loss, seed=self.seed, real_time=real_time,
            live_stats=settings.live_stats, plot_live=False, to_addr=settings.to_addr,
            casino=settings.casino, table=settings.table, currency=settings.currency,
            on_update=follow)
        self._results[SESSION_LANE] = result
        self.jobs.update(
            job_id, state="finished", outcome=result.outcome, balance=shown(result.balance),
            ledger_balance=shown(result.ledger_balance),
            agrees_with_ledger=result.agrees_with_ledger, placements=result.placements,
            results=result.results, duration=result.duration, stake=None,
            record=[shown(item) for item in result.record],
            records_path=result.records_path, plot_path=result.plot_path,
            report=result.report, report_file=os.path.isfile(result.report or ""))

    def session_state(self):
        """The last session, or {"state": "idle"} before the first."""
        return self.jobs.latest(SESSION_LANE) or {"state": "idle"}

    def last_result(self):
        """The last finished session's `table_session.SessionResult`, or None."""
        return self._results.get(SESSION_LANE)

    def stored_record(self):
        """The last session as the records hold it: its row and its two lists."""
        result = self.last_result()
        if result is None:
            return None
        sessions = session_records.read_sessions(result.records_path)
        lists = session_records.read_lists(result.records_path)
        return {"database": result.records_path, "session": sessions[-1] if sessions else None,
                "spins": lists[-2] if len(lists) >= 2 else None,
                "balances": lists[-1] if lists else None}

    # -- calculations
    def start_calculation(self, kind, fields):
        """Checks the form and starts the calculation `kind` of
        `CALCULATIONS`. Returns the job."""
        prepare = CALCULATIONS.get(kind)
        if prepare is None:
            raise BadInput(f"No calculation {kind!r}.")
        amounts = input_rules.calculation_amounts(fields)
        call = prepare(amounts, fields)
        details = {"announcement": None, "arguments": [shown(a) for a in
                                                       (amounts.base_unit, amounts.initial_balance,
                                                        amounts.goal, amounts.max_loss)]}
        return self.jobs.start(kind, CALCULATION_LANE, details,
                               lambda job_id: self._calculate(job_id, call))

    def _calculate(self, job_id, call):
        printed = []

        def listen(text):
            printed.append(text)
            lines = "".join(printed).splitlines()
            self.jobs.update(job_id, announcement=lines[-1] if lines else None)

        # A seeded wheel starts every calculation from its seed.
        Odds_Bench.reseed()
        with thread_output().listen(listen):
            outcome = call()
        self.jobs.update(job_id, state="finished", result=outcome)

    def job(self, job_id):
        return self.jobs.get(job_id)
