"""The strategy module's calculations for the page, as jobs of the
calculation lane: the goal probability (`Tandem_Chip_Percentage`) and the
optimal base unit (`Tandem_Chip_Optimal_Base_Unit`).

A calculation is refused whenever a start of the same form would be, with
the same line. The search is bounded as a session is: it is offered only
the table's chips for which the goal and the loss limit are within
`input_rules.LARGEST_IN_BASE_UNITS` of the chip (`input_rules.search_chips`); the
chips left out, and why, are in the job's details.

A calculation can be cancelled: the host's wheel raises at its next spin.
While one runs, `Progress` reckons the share done and the time left from the
exact expected spins of each base unit still to estimate.
"""

from __future__ import annotations

import collections
import math
import sys
import threading
import time

from web_host import input_rules, lending, workers
from web_host.calculations import exact_odds
from web_host.input_rules import BadInput
from web_host.jobs import CALCULATION_LANE
from web_host.locations import services, strategy_module
from web_host.sessions.live import shown
from web_host.table import seats
from web_host.table.config import TableConfig
from web_host.thread_output import thread_output
from web_host.workers import IN_PROCESS

PROGRESS_EVERY = 100  # simulated sessions between two progress reports
SESSIONS = exact_odds.SESSIONS_PER_ESTIMATE
# What a simulated session costs beside its spins, in spins: the host's call
# of the simulator through its counting wrapper and the module's set-up of a
# session (measured: one and a half to four spins' time).
SESSION_SPINS = 2.5

# The expected rounds of one simulated session, as a function of
# (base_unit, initial_balance, goal, max_loss), from exact odds (None: a
# session of too many states to solve).
expected_rounds = exact_odds.simulator_rounds


# --- kind -> (the call, the base units it estimates, in its order) -------------------


def _probability(checked, chips):
    base_unit, balance, goal, max_loss = checked.amounts.as_host_numbers()

    def call(module):
        value = module.Tandem_Chip_Percentage(base_unit, balance, goal, max_loss, False)
        return {"percentage": value, "text": str(value)}

    return call, [base_unit], []


def _optimal_base_unit(checked, chips):
    amounts = checked.amounts
    _, balance, goal, max_loss = amounts.as_host_numbers()
    offered, left_out = input_rules.search_chips(chips, amounts)
    if not offered:
        raise BadInput(
            f"No chip of the table ({', '.join(map(str, chips))}) keeps the goal "
            f"and the loss limit within {input_rules.LARGEST_IN_BASE_UNITS} times "
            "it: there is no base unit to search.",
            "goal",
        )

    def call(module):
        with seats.offering_base_units(offered):
            best, percentage = module.Tandem_Chip_Optimal_Base_Unit(
                checked.casino, checked.table, checked.currency, balance, goal, max_loss
            )
        return {
            "base_unit": shown(best),
            "percentage": percentage,
            "text": f"{best} ({percentage} %)",
        }

    # The search's own filter: what does not fit the limits costs nothing.
    estimated = [chip for chip in offered if chip <= goal and chip <= balance and chip <= max_loss]
    if not estimated:
        # The search would simulate nothing and answer a chip with 0 %.
        raise BadInput(
            "The search has no base unit to try: each chip it may take "
            f"({', '.join(map(str, offered))}) is above the goal, the balance or the loss limit."
        )
    return call, estimated, left_out


KINDS = {"probability": _probability, "optimal_base_unit": _optimal_base_unit}


def table_chips():
    return TableConfig.from_environment().chips


class Progress:
    """The share of a calculation done, and the time left, from the exact
    expected rounds of each base unit it estimates (`rounds`, in the order
    of `units`; None where a session has too many states to solve).

    The work is counted in spins, each session weighing `SESSION_SPINS`
    more: a base unit's work is `SESSIONS` sessions of its expected rounds.
    The unit in play counts its sessions done. Where the expected rounds
    are unknown, the unit in play reckons them from the spins of its own
    sessions so far, and a unit still to come from the nearest units known,
    by the power of the base unit that those follow. The share shown never
    falls; the time left is the pace of the work done lately, over the work
    still to do."""

    def __init__(self, units, rounds, sessions=SESSIONS):
        self.units = list(units)
        self.rounds = list(rounds)
        self.sessions = sessions
        self.index = 0
        self.done = 0  # sessions done of the unit in play
        self.spins = 0  # their spins
        self.shown = 0.0
        self._seen = collections.deque([(0.0, 0.0)])  # (elapsed, work done) of the reports

    def session(self, base_unit, spins):
        """One simulated session of `base_unit` has played `spins` spins."""
        if base_unit != self.units[self.index]:
            following = [
                i for i in range(self.index + 1, len(self.units)) if self.units[i] == base_unit
            ]
            if not following:
                return
            if self.rounds[self.index] is None and self.done:
                self.rounds[self.index] = self.spins / self.done
            self.index, self.done, self.spins = following[0], 0, 0
        self.done += 1
        self.spins += spins

    def _rounds(self, i):
        if self.rounds[i] is not None:
            return self.rounds[i]
        if i == self.index and self.done:
            return self.spins / self.done
        known = sorted(
            (
                (abs(math.log(float(self.units[j]) / float(self.units[i]))), j)
                for j in range(len(self.units))
                if self.rounds[j] is not None and self.units[j] != self.units[i]
            )
        )
        if not known:
            return None
        near = [(float(self.units[j]), self.rounds[j]) for _, j in known[:2]]
        power = 1.0
        if len(near) == 2 and near[0][1] > 0 and near[1][1] > 0:
            power = min(
                2.0,
                max(0.5, -math.log(near[1][1] / near[0][1]) / math.log(near[1][0] / near[0][0])),
            )
        unit, rounds = near[0]
        return rounds * (unit / float(self.units[i])) ** power

    def work(self):
        """(work done, all the work), or None while it cannot be reckoned."""
        work = [self._rounds(i) for i in range(len(self.units))]
        if None in work:
            return None
        work = [self.sessions * (rounds + SESSION_SPINS) for rounds in work]
        return sum(work[: self.index]) + work[self.index] * self.done / self.sessions, sum(work)

    def report(self, elapsed):
        """(the share to show, the seconds left or None) after `elapsed`
        seconds of work. The pace is that of the latter half of the time so
        far: long enough to even out the wheel, and it follows a machine
        that has grown busier or idler since the start."""
        found = self.work()
        left = None
        if found is None:
            share = (self.index + self.done / self.sessions) / len(self.units)
        else:
            done, whole = found
            share = done / whole if whole else 1.0
            self._seen.append((elapsed, done))
            while len(self._seen) > 2 and self._seen[1][0] <= elapsed / 2:
                self._seen.popleft()
            then, done_then = self._seen[0]
            if done > done_then:
                left = (elapsed - then) / (done - done_then) * (whole - done)
        self.shown = max(self.shown, min(share, 0.99))
        return self.shown, left


def unit_rounds(units, amounts):
    """The expected rounds of a simulated session of each of `units` with the
    limits of `amounts`, None where it has too many states to solve. Solved
    from the largest unit down: a smaller one has more states, so once one
    is refused the smaller ones are not tried."""
    _, balance, goal, max_loss = amounts.as_host_numbers()
    rounds = {}
    for unit in sorted(set(units), reverse=True):
        solved = (
            expected_rounds(unit, balance, goal, max_loss) if None not in rounds.values() else None
        )
        rounds[unit] = solved
    return [rounds[unit] for unit in units]


class Calculations:
    """The calculation lane of `jobs`, each calculation in one of
    `workers` (`workers.WorkerPool`, or `workers.IN_PROCESS`)."""

    def __init__(self, jobs, chips=table_chips, workers=IN_PROCESS):
        self.jobs = jobs
        self.chips = chips
        self.workers = workers
        self._lock = threading.Lock()
        self._cancels = {}  # job id -> the Event its cancel sets

    def start(self, kind, fields):
        """Checks the form as a start would and starts the calculation `kind`
        of `KINDS`. Returns the job."""
        prepare = KINDS.get(kind)
        if prepare is None:
            raise BadInput(f"No calculation {kind!r}.")
        chips = self.chips()
        checked = input_rules.session_settings(fields, chips)
        amounts = checked.amounts
        _, units, left_out = prepare(checked, chips)
        details = {
            "announcement": None,
            "arguments": [
                shown(a)
                for a in (
                    amounts.base_unit,
                    amounts.initial_balance,
                    amounts.goal,
                    amounts.max_loss,
                )
            ],
            "left_out": [{"base_unit": shown(chip), "why": why} for chip, why in left_out],
            "currency": checked.currency,
            "progress": 0.0,
            "remaining_seconds": None,
            "sessions_done": 0,
            "sessions_total": SESSIONS * len(units),
            "spins": 0,
        }
        return self.jobs.start(
            kind,
            CALCULATION_LANE,
            details,
            lambda job_id: self._calculate(job_id, kind, dict(fields), chips, len(units)),
        )

    def _cancel_event(self, job_id):
        with self._lock:
            return self._cancels.setdefault(job_id, threading.Event())

    def _calculate(self, job_id, kind, fields, chips, unit_count):
        cancel = self._cancel_event(job_id)

        def update(**details):
            self.jobs.update(job_id, **details)

        try:
            if self.workers is IN_PROCESS:
                state, outcome = calculate(kind, fields, chips, update, cancel.is_set)
            else:
                state, outcome = self.workers.call(
                    calculate, kind, fields, chips, on_update=update, cancel=cancel
                )
        except workers.Cancelled:
            state, outcome = "cancelled", None
        except workers.WorkerLost as error:
            # One line in words, on the console and on the page.
            print(f"{kind} {job_id} failed: {error}", file=sys.stderr, flush=True)
            self.jobs.update(job_id, state="failed", error=str(error), remaining_seconds=None)
            return
        finally:
            with self._lock:
                self._cancels.pop(job_id, None)
        if state == "cancelled":
            self.jobs.update(job_id, state="cancelled", remaining_seconds=None)
            return
        self.jobs.update(
            job_id,
            state="finished",
            result=outcome,
            progress=1.0,
            remaining_seconds=0,
            sessions_done=SESSIONS * unit_count,
        )

    def running(self):
        """The running calculation's job, or None."""
        job_id = self.jobs.running(CALCULATION_LANE)
        return None if job_id is None else self.jobs.get(job_id)

    def cancel(self, job_id):
        """Cancels the calculation `job_id`: its worker ends at once (in
        this process: at the wheel's next spin). Returns whether it was
        running."""

        def cancel_it():
            self._cancel_event(job_id).set()
            if self.workers is IN_PROCESS:
                services().Odds_Bench.cancel()

        return self.jobs.while_running(CALCULATION_LANE, job_id, cancel_it, cancel_requested=True)


def calculate(kind, fields, chips, update, cancel_asked=None):
    """The calculation `kind` of the checked form `fields` on the table's
    `chips`, here and now: ("finished", its answer) or ("cancelled", None).
    Its progress goes to `update(**details)`; `cancel_asked()` says whether
    a cancel came while it was being set up (one after that reaches the
    host's wheel)."""
    checked = input_rules.session_settings(fields, chips)
    call, units, _ = KINDS[kind](checked, chips)
    amounts = checked.amounts
    printed = []
    module = strategy_module()
    Odds_Bench = services().Odds_Bench
    simulate = getattr(module, "Tandem_Chip_Simulator", None)
    progress = Progress(units, unit_rounds(units, amounts))
    started = time.monotonic()

    def listen(text):
        printed.append(text)
        lines = "".join(printed).splitlines()
        update(announcement=lines[-1] if lines else None)

    def counted(*arguments, **named):
        before = Odds_Bench.spins
        outcome = simulate(*arguments, **named)
        progress.session(
            arguments[0] if arguments else named.get("base_unit"), Odds_Bench.spins - before
        )
        sessions = progress.done
        if sessions % PROGRESS_EVERY == 0:
            share, left = progress.report(time.monotonic() - started)
            update(
                progress=round(share, 4),
                sessions_done=progress.index * SESSIONS + sessions,
                spins=Odds_Bench.spins,
                remaining_seconds=None if left is None else round(left, 1),
            )
        return outcome

    # The estimate reaches the simulator through the module's namespace.
    names = {"Tandem_Chip_Simulator": counted} if simulate is not None else {}
    # A seeded wheel starts every calculation from its seed.
    Odds_Bench.reseed()
    Odds_Bench.begin(count=True)
    # A cancel that came while the job was being set up (its progress
    # reckoned from exact odds, which can take a while) was cleared by
    # `begin`.
    if cancel_asked is not None and cancel_asked():
        Odds_Bench.cancel()
    try:
        with lending.lent(module, **names), thread_output().listen(listen):
            outcome = call(module)
    except Odds_Bench.Cancelled:
        return "cancelled", None
    finally:
        Odds_Bench.begin()  # the plain wheel again, whatever happened
    return "finished", outcome
