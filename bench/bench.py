"""Measures the strategy module's estimate and search side by side with the
plain-Python transcription, its Cython build, and a bare loop that only calls
the wheel as many times, all in one run and on the same spins; then checks the
native round(x, 2) over ten million random doubles.

Run it with bench/run.
"""

import argparse
import collections
import contextlib
import io
import itertools
import random
import sys
import time
import types

import tandem_cython

import _rounding_probe
import Odds_Bench
import Spin_Pilot
import Tandem_Chip
import tandem_reference
from timing import best_of as timed

SEED = 20240601
LIMITS = (100, 20, 50)  # initial balance, goal, loss limit
ESTIMATE_UNITS = (1, 0.5, 0.1)
TABLE = [0.1, 0.2, 0.5, 1, 2, 5, 10, 25]
host_wheel = Odds_Bench.spin_wheel
draws = random.Random(SEED).choices(range(37), k=1_000_003)


def realistic():
    """The host's own wheel, random.randint(0, 36), from the same seed."""
    random.seed(SEED)
    return host_wheel


def free():
    """A wheel that costs next to nothing: the next of numbers drawn beforehand."""
    return itertools.cycle(draws).__next__


def bare_loop(spin, n):
    for _ in range(n):
        spin()


def measure(title, wheel, job, repeat, markdown=False):
    """job(module) runs the estimate or the search through `module`."""
    # The number of spins, counted once on the transcription.
    count = [0]
    spin = wheel()

    def counting():
        count[0] += 1
        return spin()

    Odds_Bench.spin_wheel = counting
    expected = job(tandem_reference)
    spins = count[0]

    def variant(module):
        def run():
            Odds_Bench.spin_wheel = wheel()
            return job(module)

        return run

    def run_bare():
        bare_loop(wheel(), spins)

    def run_c_loop():
        # The interpreter calling the wheel from C as often: the cost of
        # entering the wheel from C, the floor of any compiled loop.
        collections.deque(itertools.islice(iter(wheel(), None), spins), maxlen=0)

    runs = {
        "module": variant(Tandem_Chip),
        "python": variant(tandem_reference),
        "cython": variant(tandem_cython),
        "bare": run_bare,
        "c_loop": run_c_loop,
    }
    # Interleaved, best of `repeat`: a slow spell of the machine hits every variant alike.
    rows = dict.fromkeys(runs, float("inf"))
    for _ in range(repeat):
        for name, run in runs.items():
            seconds, result = timed(run, 1)
            rows[name] = min(rows[name], seconds)
            if name in ("module", "python", "cython") and result != expected:
                sys.exit(f"{title}: {name} gave {result!r}, the transcription {expected!r}")
    Odds_Bench.spin_wheel = host_wheel
    bare = rows["bare"]
    ratios = (
        rows["module"] / bare,
        rows["cython"] / bare,
        rows["python"] / bare,
        rows["module"] / rows["cython"],
        rows["c_loop"] / bare,
        rows["module"] / rows["c_loop"],
    )
    if markdown:
        print(
            f"| {title} | {spins:,} | {bare * 1e9 / spins:.1f} | {ratios[0]:.3f} | "
            f"{ratios[1]:.2f} | {ratios[2]:.2f} | {ratios[3]:.3f} | {ratios[4]:.3f} | "
            f"{ratios[5]:.3f} |"
        )
    else:
        print(
            f"{title:<28} {spins:>10,} {bare * 1e9 / spins:>7.1f} {ratios[0]:>7.3f} "
            f"{ratios[1]:>7.2f} {ratios[2]:>7.2f} {ratios[3]:>8.3f} {ratios[4]:>7.3f} "
            f"{ratios[5]:>7.3f}   {expected}"
        )
    return rows


class WaitOver(Exception):
    """Ends a live session at its first look at the table after the start-up wait."""


def measure_wait_passes(repeat, passes=200_000):
    """The cost of one pass of a live session's start-up wait over an `is_light`
    written in Python and over the builtin `next` (C alone, so that the module
    runs the interpreter's periodic check itself). The casino is an iterator
    of `passes` trues and the table False: `next(casino, table)` answers."""

    def python_is_light(casino, table):
        return next(casino, table)

    def stop(casino, table):
        raise WaitOver

    def play(is_light):
        def run():
            Tandem_Chip.Spin_Pilot = types.SimpleNamespace(
                max_bets=lambda casino, table: (0.1, 500),
                is_light=is_light,
                mute=lambda casino, table: None,
                speak_message=lambda: None,
                can_I_bet=stop,
            )
            casino = itertools.repeat(True, passes)
            try:
                Tandem_Chip.Tandem_Chip_Strategy(
                    casino, False, "EUR", 1, 100, 20, 50, ["Rudovo Zeri Custom", 7, 10], "", "", 0
                )
            except WaitOver:
                pass

        return run

    pilot, clock = Tandem_Chip.Spin_Pilot, Tandem_Chip.time
    Tandem_Chip.time = types.SimpleNamespace(time=time.time, sleep=lambda seconds: None)
    try:
        in_python, in_c = float("inf"), float("inf")
        for _ in range(repeat):  # interleaved
            in_python = min(in_python, timed(play(python_is_light), 1)[0])
            in_c = min(in_c, timed(play(next), 1)[0])
    finally:
        Tandem_Chip.Spin_Pilot, Tandem_Chip.time = pilot, clock
    print(
        f"start-up wait, one pass: {in_python * 1e9 / passes:.0f} ns over an is_light written in "
        f"Python, {in_c * 1e9 / passes:.0f} ns over next (C alone, with the periodic check)"
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="one timing each, a million doubles")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument(
        "--markdown", action="store_true", help="the table as bench/README.md shows it"
    )
    args = parser.parse_args()
    repeat = 1 if args.quick else args.repeat

    print(
        f"Python {sys.version.split()[0]}; balance {LIMITS[0]}, goal {LIMITS[1]}, loss limit {LIMITS[2]};"
        f" best of {repeat}"
    )
    print(
        "times relative to the bare wheel loop (= 1); ns/spin is the bare loop's cost of one spin;"
    )
    print("C loop: the interpreter's own C loop calling the wheel as often, iter(wheel, None);")
    print("mod/C: the module's time over the C loop's")
    if args.markdown:
        print(
            "\n| run | spins | ns/spin (bare) | module | Cython | Python | mod/cy | C loop | mod/C |"
        )
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    else:
        print(
            f"{'':<28} {'spins':>10} {'ns/spin':>7} {'module':>7} {'cython':>7} {'python':>7} "
            f"{'mod/cy':>8} {'C loop':>7} {'mod/C':>7}   result"
        )
    Spin_Pilot.get_base_units = lambda casino, table, currency: list(TABLE)
    for wheel_name, wheel in (("realistic", realistic), ("free", free)):
        for unit in ESTIMATE_UNITS:
            title = (
                f"estimate {unit}, {wheel_name} wheel"
                if args.markdown
                else f"estimate {unit:<4} {wheel_name} wheel"
            )
            measure(
                title,
                wheel,
                lambda m, unit=unit: m.Tandem_Chip_Percentage(unit, *LIMITS, True),
                repeat,
                args.markdown,
            )
        sys.stdout.flush()

    def search(module):
        with contextlib.redirect_stdout(io.StringIO()):  # the announcement
            return module.Tandem_Chip_Optimal_Base_Unit("casino", "table", "EUR", *LIMITS)

    for wheel_name, wheel in (("realistic", realistic), ("free", free)):
        title = f"search, {wheel_name} wheel" if args.markdown else f"search {wheel_name} wheel"
        measure(title, wheel, search, repeat, args.markdown)
    print()
    measure_wait_passes(repeat)
    print()

    count = 1_000_000 if args.quick else 10_000_000
    start = time.perf_counter()
    checked, left, wrong, mismatches = _rounding_probe.check_random(count, SEED, round)
    hard = [
        0.125,
        0.375,
        2.675,
        1.005,
        0.005,
        -0.005,
        2**52 / 100,
        2**52,
        5e-324,
        0.0,
        -0.0,
        float("inf"),
        -float("inf"),
        float("nan"),
    ]
    h_checked, h_left, h_wrong, h_mismatches = _rounding_probe.check(hard, round)
    print(
        f"round(x, 2): {checked:,} random doubles, {wrong} rounded differently from the interpreter, "
        f"{left:,} left to the interpreter (4.5e13 <= |x| < 2**52); hard cases: {h_wrong} different"
        f" ({time.perf_counter() - start:.1f} s)"
    )
    if wrong or h_wrong:
        sys.exit(f"mismatches: {mismatches + h_mismatches}")


if __name__ == "__main__":
    main()
