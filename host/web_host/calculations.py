"""The strategy module's calculations for the page, as jobs of the
calculation lane: the goal probability (`Tandem_Chip_Percentage`) and the
optimal base unit (`Tandem_Chip_Optimal_Base_Unit`).

A calculation can be cancelled: the host's wheel raises at its next spin.
While one runs its progress is the wheel's spins against the spins expected
from the exact odds, or, where those are unknown, the share of its
simulated sessions done; the time left follows from the time taken so far.
"""
from __future__ import annotations

import itertools
import time

import casino_table
import Odds_Bench
from web_host import exact_odds, input_rules, lending
from web_host.input_rules import BadInput
from web_host.jobs import CALCULATION_LANE
from web_host.locations import strategy_module
from web_host.sessions import shown
from web_host.thread_output import thread_output

PROGRESS_EVERY = 100  # simulated sessions between two progress reports

# The expected rounds of one simulated session, as a function of
# (base_unit, initial_balance, goal, max_loss), from exact odds when such a
# function is put here: progress is then the wheel's spins against the
# expected spins. Without it (or where it answers None: a session of too many
# states to solve) progress counts the sessions done.
expected_rounds = exact_odds.simulator_rounds


# --- kind -> how to start it from checked amounts and the form ----------------------

def _probability(amounts, fields):
    base_unit, balance, goal, max_loss = amounts.as_host_numbers()

    def call(module):
        value = module.Tandem_Chip_Percentage(base_unit, balance, goal, max_loss, False)
        return {"percentage": value, "text": str(value)}
    return call


def _optimal_base_unit(amounts, fields):
    _, balance, goal, max_loss = amounts.as_host_numbers()
    casino, table, currency = input_rules.table_texts(fields)

    def call(module):
        best, percentage = module.Tandem_Chip_Optimal_Base_Unit(
            casino, table, currency, balance, goal, max_loss)
        return {"base_unit": shown(best), "percentage": percentage,
                "text": f"{best} ({percentage} %)"}
    return call


KINDS = {"probability": _probability, "optimal_base_unit": _optimal_base_unit}


def _estimated_base_units(kind, amounts, chips):
    """The base units that `kind` estimates: the form's, or the table's that
    fit the limits (the search estimates only those)."""
    if kind == "probability":
        return [amounts.base_unit]
    return [chip for chip in chips
            if chip <= amounts.goal and chip <= amounts.initial_balance
            and chip <= amounts.max_loss]


def table_chips():
    return casino_table.TableConfig.from_environment().chips


class Calculations:
    """The calculation lane of `jobs`."""

    def __init__(self, jobs, chips=table_chips):
        self.jobs = jobs
        self.chips = chips

    def start(self, kind, fields):
        """Checks the form and starts the calculation `kind` of `KINDS`.
        Returns the job."""
        prepare = KINDS.get(kind)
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
        module = strategy_module()
        simulate = getattr(module, "Tandem_Chip_Simulator", None)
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

        # The estimate reaches the simulator through the module's namespace.
        names = {"Tandem_Chip_Simulator": counted} if simulate is not None else {}
        # A seeded wheel starts every calculation from its seed.
        Odds_Bench.reseed()
        Odds_Bench.begin(count=expected_spins is not None)
        try:
            with lending.lent(module, **names), thread_output().listen(listen):
                outcome = call(module)
        except Odds_Bench.Cancelled:
            self.jobs.update(job_id, state="cancelled", remaining_seconds=None)
            return
        finally:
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

    def cancel(self, job_id):
        """Cancels the calculation `job_id` at the wheel's next spin.
        Returns whether it was running."""
        return self.jobs.while_running(CALCULATION_LANE, job_id, Odds_Bench.cancel,
                                       cancel_requested=True)
