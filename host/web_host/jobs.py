"""The job board: what the host runs for the page, each job on a worker
thread of its own.

A job has an id, a kind ("session", "probability", "optimal_base_unit"), a
lane and a state ("running", then "finished", "failed" or, for a calculation,
"cancelled"); one job runs at a time in each lane ("session",
"calculation"). Its details are what the page shows.
"""

from __future__ import annotations

import collections
import dataclasses
import itertools
import sqlite3
import sys
import threading
import time
import traceback

from web_host.records.schema import Unusable as RecordsUnusable
from web_host.shown_errors import error_text
from web_host.user_data import Unusable

SESSION_LANE = "session"
CALCULATION_LANE = "calculation"
BUSY = {
    SESSION_LANE: "A session is already running: wait for its outcome or stop it.",
    CALCULATION_LANE: "An estimate is already running: wait for its answer or cancel it.",
}
KEPT_JOBS = 100


class Busy(RuntimeError):
    """A job of that lane is running already: `running` is its snapshot."""

    def __init__(self, message, running=None):
        super().__init__(message)
        self.running = running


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
        self.tell_failures = True  # a failed job's line (or trace) on stderr
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        self._jobs = collections.OrderedDict()
        self._running = {}
        self._latest = {}
        self._ending = []  # one Event per job that has not ended, set when it ends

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
            self._running[lane] = job.id
            # The oldest ended jobs make room; a running one is never dropped
            # (a long session outlives many estimates).
            running = set(self._running.values())
            for old_id in list(self._jobs):
                if len(self._jobs) <= KEPT_JOBS:
                    break
                if old_id not in running:
                    del self._jobs[old_id]
            self._latest[lane] = job
            snapshot = job.snapshot()
            ended = threading.Event()
            self._ending = [event for event in self._ending if not event.is_set()] + [ended]
            worker = threading.Thread(
                target=self._run, args=(job, work, ended), name=f"{kind}-{job.id}", daemon=True
            )
            worker.start()
        return snapshot

    def _run(self, job, work, ended):
        try:
            work(job.id)
        except Exception as error:  # the job's failure is shown on the page
            shown = error_text(error)
            if not self.tell_failures:
                pass  # the one who started it says it
            elif isinstance(error, (OSError, sqlite3.Error, Unusable, RecordsUnusable)) or getattr(
                error, "player_line", False
            ):
                # What the machine did (a full disk, a lock, a folder gone):
                # one line says it; a fault of the host's own gets its trace.
                print(f"{job.kind} {job.id} failed: {shown}", file=sys.stderr, flush=True)
            else:
                traceback.print_exc()
            self.update(job.id, state="failed", error=shown)
        finally:
            with self._lock:
                if self._running.get(job.lane) == job.id:
                    del self._running[job.lane]
            ended.set()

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
        """Waits for the jobs to end, for at most `timeout` seconds in all;
        returns whether they did. Ctrl-C may interrupt the wait, and a later
        `join` waits again."""
        deadline = None if timeout is None else time.monotonic() + timeout
        for ended in list(self._ending):
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            if not ended.wait(left):
                return False
        return True

    def unended(self):
        """The jobs that have not ended, as "kind id"."""
        with self._lock:
            return [f"{self._jobs[i].kind} {i}" for i in self._running.values() if i in self._jobs]
