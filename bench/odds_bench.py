"""Measures the exact odds side by side in one run: the native module
(Tandem_Chip_Odds), a dense peer written for this benchmark (dense_peer.cpp,
built here and loaded with ctypes), the plain-Python transcription
(odds_reference) and a numpy/scipy triangular solve of the same chain, whose
graph is built in Python from the transcription's own rules. Every variant's
figures are checked against the module's.

The floor: a kernel shaped like a line solve and nothing more (the peer's
floor_kernel: each state's figures from a line further up and the state
after it) measures the nanoseconds a state costs on this machine; a case's
floor is its states times that. Each case is printed with how far the module
is from the peer and from the floor, and with the bound it must meet.

Run it with bench/run_odds (--quick: the large sessions without the Python
variants, fewer repeats).
"""

import argparse
import ctypes
import math
import os
import subprocess
import sys
import timeit
from pathlib import Path

import numpy
import scipy
import scipy.sparse
import scipy.sparse.linalg

import odds_reference
import Tandem_Chip_Odds
from timing import best_of

HERE = Path(__file__).resolve().parent
LIMITS = (100, 20, 50)  # initial balance, goal, loss limit
TABLE = [0.1, 0.2, 0.5, 1, 2, 5, 10, 25]
LARGE = (0.1, 10000, 2000, 5000)
SPLIT_LIMIT = 10**9
WIN = 2 / 37


# --- the peer -------------------------------------------------------------------------


def load_peer(out):
    """Builds dense_peer.cpp (with $CXX, else c++, as the modules are built:
    -O3, C++20) into `out` when it is missing or older, and loads it."""
    out.mkdir(parents=True, exist_ok=True)
    library = out / "dense_peer.so"
    source = HERE / "dense_peer.cpp"
    if not library.exists() or library.stat().st_mtime < source.stat().st_mtime:
        compiler = os.environ.get("CXX", "c++")
        subprocess.run(
            [compiler, "-O3", "-std=c++20", "-shared", "-fPIC", "-o", str(library), str(source)],
            check=True,
        )
    peer = ctypes.CDLL(str(library))
    for function in (peer.peer_live, peer.peer_simulator):
        function.argtypes = [ctypes.c_double] * 4 + [ctypes.POINTER(ctypes.c_double)]
        function.restype = ctypes.c_int
    peer.floor_kernel.argtypes = [ctypes.c_int64, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    peer.floor_kernel.restype = ctypes.c_double
    return peer


def peer_solve(peer, kind, case):
    out = (ctypes.c_double * 4)()
    function = peer.peer_live if kind == "live" else peer.peer_simulator
    if not function(*map(float, case), out):
        sys.exit(f"the peer does not take {case}")
    return tuple(out)


# --- the same chain through numpy/scipy -------------------------------------


def chain_graph(chain):
    """The chain's states in an order where every state comes after the states
    a spin leads to, with the rows of (I - P) x = b for the figures goal,
    floor, rounds, staked and change."""
    index, ends, order, spins = {}, {}, [], {}
    for state, end, spin in odds_reference.walk(chain):
        if spin is None:
            ends[state] = end
        else:
            index[state] = len(order)
            order.append(state)
            spins[state] = spin
    rows, cols, values = [], [], []
    b = numpy.zeros((len(order), 5))
    for i, state in enumerate(order):
        bet, won, lost = spins[state]
        rows.append(i), cols.append(i), values.append(1.0)
        b[i, 2] = 1.0
        b[i, 3] = bet
        b[i, 4] = WIN * (won[0] - state[0]) + (1 - WIN) * (lost[0] - state[0])
        for successor, chance in ((won, WIN), (lost, 1 - WIN)):
            if successor in ends:
                b[i, 0] += chance * ends[successor][0]
                b[i, 1] += chance * ends[successor][1]
            else:
                rows.append(i), cols.append(index[successor]), values.append(-chance)
    matrix = scipy.sparse.csr_matrix((values, (rows, cols)), shape=(len(order), len(order)))
    start = chain.start()
    return matrix, b, index.get(start), ends.get(start)


def triangular_solve(graph):
    matrix, b, first, end = graph
    if first is None:
        return end[0]
    x = scipy.sparse.linalg.spsolve_triangular(matrix, b, lower=True)
    return x[first, 0]


# --- the variants ---------------------------------------------------------------------


def native(kind, case):
    if kind == "simulator":
        return Tandem_Chip_Odds.simulator_odds(*case)
    return Tandem_Chip_Odds.live_odds(*case, SPLIT_LIMIT)


def chain_of(kind, case):
    if kind == "simulator":
        return odds_reference.SimulatorChain(*case)
    return odds_reference.LiveChain(*case, SPLIT_LIMIT)


def python(kind, case):
    return odds_reference.solve(chain_of(kind, case))


def check(title, found, expected, tolerance=1e-12):
    for a, b in zip(found, expected):
        if not abs(a - b) <= tolerance * max(1.0, abs(b)):
            sys.exit(f"{title}: {found} against {expected}")


class Report:
    """The table: each case with the module, the peer, the Python variants,
    the floor and the bound."""

    HEAD = (
        f"{'case':<36} {'states':>10} {'module':>10} {'peer':>10} {'÷peer':>6} "
        f"{'floor':>10} {'÷floor':>6} {'python':>7} {'scipy':>7} {'bound':>9}  met"
    )

    def __init__(self, peer, ns_per_state):
        self.peer, self.ns = peer, ns_per_state
        self.failed = []
        print(self.HEAD)

    def row(
        self, title, states, module, peer=None, floor=None, python=None, scipy=None, bound=None
    ):
        def t(seconds):
            if seconds is None:
                return ""
            if seconds < 1e-4:
                return f"{seconds * 1e6:.3g} µs"
            return f"{seconds * 1e3:.3g} ms"

        def ratio(a, b):
            return "" if a is None or b is None else f"{a / b:.1f}"

        met = "" if bound is None else ("yes" if module <= bound else "NO")
        if met == "NO":
            self.failed.append(title)
        count = "" if states is None else f"{states:,}"
        print(
            f"{title:<36} {count:>10} {t(module):>10} {t(peer):>10} {ratio(module, peer):>6} "
            f"{t(floor):>10} {ratio(module, floor):>6} "
            f"{'' if python is None else f'{python / module:.0f}':>7} "
            f"{'' if scipy is None else f'{scipy / module:.0f}':>7} {t(bound):>9}  {met}"
        )

    def solves(self, title, kind, cases, repeat, slow, bound, inner=1):
        """One row: the cases solved by each variant; the module and the peer
        `inner` times a run (for cases of microseconds)."""
        t_native, found = best_of(
            lambda: [native(kind, c) for _ in range(inner) for c in cases], repeat
        )
        t_peer, peered = best_of(
            lambda: [peer_solve(self.peer, kind, c) for _ in range(inner) for c in cases], repeat
        )
        t_native, t_peer = t_native / inner, t_peer / inner
        found, peered = found[: len(cases)], peered[: len(cases)]
        states = sum(f.states for f in found)
        for f, p in zip(found, peered):
            check(f"{title}, peer", p, (f.goal, f.rounds, f.staked, f.change))
        t_python = t_scipy = None
        if slow:
            t_python, references = best_of(lambda: [python(kind, c) for c in cases], slow)
            for f, r in zip(found, references):
                check(
                    f"{title}, python",
                    (f.goal, f.rounds, f.staked, f.change, f.states),
                    (r["goal"], r["rounds"], r["staked"], r["change"], r["states"]),
                )
            t_graph, graphs = best_of(lambda: [chain_graph(chain_of(kind, c)) for c in cases], slow)
            t_solve, goals = best_of(lambda: [triangular_solve(g) for g in graphs], slow)
            check(f"{title}, scipy", goals, [f.goal for f in found], 1e-9)
            t_scipy = t_graph + t_solve
        floor = states * self.ns[kind] * 1e-9
        self.row(title, states, t_native, t_peer, floor, t_python, t_scipy, bound)


def call_costs(repeat):
    """The cost of a call that plays no round, and of a plain C call of as
    many arguments (math.hypot), best of `repeat` runs of 100000."""
    number = 100_000
    names = {"odds": Tandem_Chip_Odds, "math": math}
    none = (
        min(
            timeit.repeat(
                "odds.simulator_odds(60, 100, 20, 50)", globals=names, number=number, repeat=repeat
            )
        )
        / number
    )
    plain = (
        min(
            timeit.repeat(
                "math.hypot(60, 100, 20, 50)", globals=names, number=number, repeat=repeat
            )
        )
        / number
    )
    return none, plain


def native_memory(kind, case):
    """The peak resident memory of a fresh process that solves the case, less
    that of one that only imports the module, in MB."""
    call = f"Tandem_Chip_Odds.{kind}_odds(*{case!r}{', ' + str(SPLIT_LIMIT) if kind == 'live' else ''})"

    def peak(body):
        code = (
            f"import Tandem_Chip_Odds\n{body}\n"
            "print(open('/proc/self/status').read().split('VmHWM:')[1].split()[0])"
        )
        out = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, check=True
        )
        return int(out.stdout)

    return (peak(call) - peak("pass")) / 1024


# --- what a solve's cost follows ---------------------------------------------------------

# The same chain in small and in large amounts: every amount times 1e5.
TWINS = [
    ("live", (0.1, 10000, 2000, 5000, 500), (10000, 1e9, 2e8, 5e8, 5e7)),
    ("simulator", (0.1, 10000, 2000, 5000), (10000, 1e9, 2e8, 5e8)),
]
# The plans at a small and at a large balance (the same answer, more
# halvings at the larger balance for the loss limit).
PLAN_TWINS = [
    ("largest_goal", (1e-9, 1, 100, 50, 500), (1e-9, 1, 1e9, 50, 500)),
    ("smallest_loss_limit", (0.5, 0.1, 10000, 2000, 500), (0.5, 0.1, 1e9, 2000, 500)),
]
# A stake of no whole cents (the cents solve) from about 1e3 to 1e7 states.
GENERAL_BALANCES = [20, 100, 1000, 4000, 6000]
# Sessions beyond the default cap, on each path.
REFUSALS = [
    ("dense, live", "live_odds(0.01, 10**6, 10**5, 5 * 10**5, 10**9)"),
    ("dense, simulator", "simulator_odds(0.01, 10**6, 10**5, 5 * 10**5)"),
    ("cents, simulator", "simulator_odds(0.0125, 10**5, 10**4, 5 * 10**4)"),
    ("cents, simulator, 0.005", "simulator_odds(0.005, 10**5, 10**4, 5 * 10**4)"),
    ("dense, live beyond 2**42", "live_odds(0.01, 10**13, 10**5, 5 * 10**5, 10**15)"),
    ("wide, live beyond 2**44", "live_odds(0.01, 2 * 10**13, 10**5, 5 * 10**5, 10**15)"),
    ("wide, live beyond 2**45", "live_odds(0.01, 4 * 10**13, 10**5, 5 * 10**5, 10**15)"),
    ("wide, simulator beyond 2**42", "simulator_odds(0.01, 10**13, 10**5, 5 * 10**5)"),
    ("general, simulator beyond 2**42", "simulator_odds(0.0125, 10**13, 10**5, 5 * 10**5)"),
]
# The simulator's session of LARGE on the dense grid and beyond 2**42, where
# its wide grid solves it: proven below 2**44, each spin checked beyond.
SIMULATOR_BEYOND = [(0.1, balance, 2000, 5000) for balance in (10000, 10**13, 2 * 10**13)]
# The live session of LARGE on the dense grid and beyond 2**44, where the
# wide grid solves it: on its cents at 2e13, drifting and meeting at 4e13.
BEYOND = [(0.1, balance, 2000, 5000, 500) for balance in (10000, 2 * 10**13, 4 * 10**13)]


def same_figures(title, found, expected, scale):
    for name in ("goal", "floor", "table_limit", "rounds"):
        check(f"{title}: {name}", [getattr(found, name)], [getattr(expected, name)])
    for name in ("staked", "change"):
        check(f"{title}: {name}", [getattr(found, name) / scale], [getattr(expected, name)])


def large_amounts(report, repeat):
    """The twins side by side: the large one's time over the small one's,
    within 1.5 for the same chain."""
    print("\nthe same session in amounts 1e5 times larger")
    print(f"{'case':<50} {'small':>10} {'large':>10} {'÷small':>7} {'bound':>6}  met")
    rows = [(kind, small, large, 1.5) for kind, small, large in TWINS]
    rows += [(name, small, large, None) for name, small, large in PLAN_TWINS]
    for name, small, large, bound in rows:
        if name in ("live", "simulator"):
            solve = getattr(Tandem_Chip_Odds, f"{name}_odds")
            title = f"{name} {'/'.join(map(str, small))}"
        else:
            solve = getattr(Tandem_Chip_Odds, name)
            title = f"{name}{small[:2]} at {small[2]:g} and {large[2]:g}"
        t_small, at_small = best_of(lambda: solve(*small), repeat)
        t_large, at_large = best_of(lambda: solve(*large), repeat)
        if bound is not None:
            same_figures(title, at_large, at_small, 1e5)
        else:
            check(title, [at_large[0], at_large[1].goal], [at_small[0], at_small[1].goal])
        ratio = t_large / t_small
        met = "" if bound is None else ("yes" if ratio <= bound else "NO")
        if met == "NO":
            report.failed.append(title)
        print(
            f"{title:<50} {t_small * 1e3:>7.1f} ms {t_large * 1e3:>7.1f} ms {ratio:>7.2f} "
            f"{'' if bound is None else bound:>6}  {met}"
        )


def general_curve(repeat):
    """The cost a state of a stake of no whole cents as the states grow."""
    print("\na stake of no whole cents: simulator_odds(0.1125, B, B / 5, B / 2)")
    print(f"{'B':>8} {'states':>12} {'time':>10} {'ns a state':>11}")
    for balance in GENERAL_BALANCES:
        case = (0.1125, balance, balance / 5, balance / 2)
        seconds, found = best_of(lambda: Tandem_Chip_Odds.simulator_odds(*case), repeat)
        print(
            f"{balance:>8} {found.states:>12,} {seconds * 1e3:>7.2f} ms "
            f"{seconds / found.states * 1e9:>11.1f}"
        )


def beyond_rows(repeat):
    """The live session of LARGE beyond 2**44, beside the same one on the
    dense grid: its time, states and cost a state."""
    print("\nthe live session 0.1/B/2000/5000/500 beyond 2**44, beside B = 10000 (dense)")
    print(f"{'B':>16} {'states':>12} {'time':>10} {'ns a state':>11} {'÷dense':>7}")
    dense = None
    for case in BEYOND:
        seconds, found = best_of(lambda: Tandem_Chip_Odds.live_odds(*case), repeat)
        per_state = seconds / found.states
        dense = dense or per_state
        print(
            f"{case[1]:>16g} {found.states:>12,} {seconds * 1e3:>7.1f} ms "
            f"{per_state * 1e9:>11.1f} {per_state / dense:>7.2f}"
        )


def fresh_process(body):
    """Runs `body` after importing the module in a fresh process; returns
    what it printed and the peak resident memory added by it, in MB."""
    code = (
        "import time, threading, Tandem_Chip_Odds\n"
        "def peak():\n"
        "    return int(open('/proc/self/status').read().split('VmHWM:')[1].split()[0])\n"
        "def resident():\n"
        "    return int(open('/proc/self/status').read().split('VmRSS:')[1].split()[0])\n"
        "Tandem_Chip_Odds.live_odds(1, 100, 20, 50, 500)\n"
        "before = peak()\n"
        f"{body}\n"
        "print(round((peak() - before) / 1024, 1))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    *printed, memory = out.stdout.split()
    return printed, float(memory)


def simulator_beyond_rows(repeat):
    """The simulator's session of LARGE beyond 2**42, beside the same one on
    the dense grid: its time, states and cost a state."""
    print("\nthe simulator session 0.1/B/2000/5000 beyond 2**42, beside B = 10000 (dense)")
    print(f"{'B':>16} {'states':>12} {'time':>10} {'ns a state':>11} {'÷dense':>7}")
    dense = None
    for case in SIMULATOR_BEYOND:
        seconds, found = best_of(lambda: Tandem_Chip_Odds.simulator_odds(*case), repeat)
        dense = dense or seconds
        print(
            f"{case[1]:>16g} {found.states:>12,} {seconds * 1e3:>7.1f} ms "
            f"{seconds / found.states * 1e9:>11.1f} {seconds / dense:>7.2f}"
        )


def refusals(report):
    """A session beyond the default cap on each path: the time to the
    refusal and the peak memory it took (a fresh process each)."""
    print("\nrefused at the default cap of 10,000,000 states (a fresh process each)")
    print(f"{'path':<28} {'time':>10} {'memory':>9}  bound 50 ms, 20 MB")
    for title, call in REFUSALS:
        body = (
            "start = time.perf_counter()\n"
            f"try:\n    Tandem_Chip_Odds.{call}\n"
            "except Tandem_Chip_Odds.TooManyStates:\n"
            "    print(time.perf_counter() - start)"
        )
        (seconds,), memory = fresh_process(body)
        seconds = float(seconds)
        met = "yes" if seconds <= 50e-3 and memory <= 20 else "NO"
        print(f"{title:<28} {seconds * 1e3:>7.1f} ms {memory:>6.1f} MB  {met}")


def concurrent_memory(report):
    """What 30 threads' solves leave in the process once they are done."""
    body = (
        "def solves(i):\n"
        "    Tandem_Chip_Odds.smallest_loss_limit(0.5, 0.1, 10000 + i, 2000, 500)\n"
        "    Tandem_Chip_Odds.simulator_odds(0.1, 10000 + i, 2000, 5000)\n"
        "    Tandem_Chip_Odds.simulator_odds(0.1125, 2000 + i, 400, 1000)\n"
        "start = resident()\n"
        "threads = [threading.Thread(target=solves, args=(i,)) for i in range(30)]\n"
        "for thread in threads: thread.start()\n"
        "for thread in threads: thread.join()\n"
        "print((resident() - start) / 1024)"
    )
    (kept,), peak = fresh_process(body)
    kept = float(kept)
    met = "yes" if kept <= 50 else "NO"
    if met == "NO":
        report.failed.append("memory after concurrent solves")
    print(
        f"\n30 threads, each a plan and two solves: {kept:.1f} MB kept after them "
        f"(peak {peak:.0f} MB more; bound 50 MB kept)  {met}"
    )


LENGTH_CHANCES = (0.5, 0.9, 0.99, 1)
DEFAULT_SESSION = (0.1, 100, 150, 50)


def lengths_beside_odds(cases, repeat):
    """The time of live_length at LENGTH_CHANCES and of live_odds over the
    same cases, interleaved run by run, each the best of `repeat`; and the
    lengths of the last case."""
    best_length = best_odds = float("inf")
    for _ in range(repeat):
        t_length, found = best_of(
            lambda: [Tandem_Chip_Odds.live_length(LENGTH_CHANCES, *c, SPLIT_LIMIT) for c in cases],
            1,
        )
        t_odds, _ = best_of(lambda: [Tandem_Chip_Odds.live_odds(*c, SPLIT_LIMIT) for c in cases], 1)
        best_length, best_odds = min(best_length, t_length), min(best_odds, t_odds)
    return best_length, best_odds, found[-1]


def length_rows(repeat, quick):
    """live_length against live_odds on the same sessions: the ratio of their
    times and its bound (30 times)."""
    print()
    print(
        f"{'live_length at 50/90/99/100 %':<36} {'lengths':>24} {'live_length':>12} "
        f"{'live_odds':>10} {'ratio':>6} {'bound':>6}  met"
    )
    failed = []
    table = [(unit, *LIMITS) for unit in TABLE]
    rows = [
        ("100/20/50, all 8 chips", table, 30),
        ("100/20/50 at 0.1", [(0.1, *LIMITS)], 30),
        ("100/150/50 at 0.1", [DEFAULT_SESSION], 30),
        ("10000/2000/5000 at 0.1", [LARGE], None),
    ]
    for title, cases, bound in rows:
        runs = 1 if cases == [LARGE] else repeat
        if quick and cases == [LARGE]:
            continue
        t_length, t_odds, lengths = lengths_beside_odds(cases, runs)
        if cases == [DEFAULT_SESSION] and lengths != (206, 564, 724, 2303):
            sys.exit(f"live_length of the default session: {lengths}")
        ratio = t_length / t_odds
        met = "" if bound is None else ("yes" if ratio <= bound else "NO")
        if met == "NO":
            failed.append(f"live_length, {title}")
        shown = ", ".join(str(n) for n in lengths)
        print(
            f"{title:<36} {shown:>24} {t_length * 1e3:>9.3g} ms {t_odds * 1e3:>7.3g} ms "
            f"{ratio:>6.1f} {'' if bound is None else bound:>6}  {met}"
        )
    return failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--out", default=str(HERE.parent / "build" / "bench"))
    args = parser.parse_args()
    repeat = 3 if args.quick else args.repeat
    slow = 1 if args.quick else 3
    peer = load_peer(Path(args.out))
    # The kernel's lines and their length are those of the live large case
    # (about 20000 lines of about 100 states); its cost per state hardly
    # depends on them while the table stays in cache.
    ns = {
        "live": peer.floor_kernel(20_000, 100, 9, repeat),
        "simulator": peer.floor_kernel(20_000, 100, 5, repeat),
    }
    print(
        f"Python {sys.version.split()[0]}, numpy {numpy.__version__}, scipy {scipy.__version__}; "
        f"module and peer best of {repeat}, python and scipy best of {slow}"
    )
    print(
        f"floor: {ns['live']:.2f} ns a state of the live chain, {ns['simulator']:.2f} ns of "
        "the simulator's (a kernel of the line solve alone, 9 and 5 figures a state)"
    )
    print(
        "python, scipy: their times relative to the module's (scipy: the graph built in "
        "Python plus the triangular solve)"
    )
    report = Report(peer, ns)
    table = [(unit, *LIMITS) for unit in TABLE]
    report.solves("live, 100/20/50, all 8 chips", "live", table, repeat, slow, 0.25e-3, 20)
    report.solves("simulator, 100/20/50, all 8 chips", "simulator", table, repeat, slow, 0.5e-3, 20)
    report.solves("live, 100/20/50 at 0.1", "live", [(0.1, *LIMITS)], repeat, slow, None, 20)
    report.solves(
        "simulator, 100/20/50 at 0.1", "simulator", [(0.1, *LIMITS)], repeat, slow, None, 20
    )
    report.solves(
        "simulator, 100/20/50 at 25", "simulator", [(25, *LIMITS)], repeat, slow, None, 2000
    )
    large_slow = 0 if args.quick else 1
    report.solves("live, 10000/2000/5000 at 0.1", "live", [LARGE], repeat, large_slow, 25e-3)
    report.solves(
        "simulator, 10000/2000/5000 at 0.1", "simulator", [LARGE], repeat, large_slow, 80e-3
    )
    none, plain = call_costs(repeat)
    report.row("no round, less a plain C call", None, none - plain, bound=0.5e-6)
    print(
        f"{'':<36} (no round {none * 1e6:.3f} µs, math.hypot of 4 arguments {plain * 1e6:.3f} µs)"
    )
    memory = native_memory("simulator", LARGE)
    met = "yes" if memory <= 60 else "NO"
    if met == "NO":
        report.failed.append("memory")
    print(f"{'peak memory, simulator 10000/2000/5000':<36} {memory:>10.1f} MB (bound 60 MB)  {met}")
    print(f"{'peak memory, live 10000/2000/5000':<36} {native_memory('live', LARGE):>10.1f} MB")
    for name, amount in (("smallest_loss_limit", LIMITS[1]), ("largest_goal", LIMITS[2])):
        seconds, _ = best_of(
            lambda: [
                getattr(Tandem_Chip_Odds, name)(0.7, unit, LIMITS[0], amount, 500) for unit in TABLE
            ],
            repeat,
        )
        report.row(f"{name}, 70 %, a chip (of 8)", None, seconds / len(TABLE), bound=20e-3)
    large_amounts(report, repeat)
    general_curve(3 if args.quick else 5)
    beyond_rows(3 if args.quick else 5)
    simulator_beyond_rows(3 if args.quick else 5)
    refusals(report)
    concurrent_memory(report)
    report.failed += length_rows(repeat, args.quick)
    if report.failed:
        sys.exit(f"bounds not met: {', '.join(report.failed)}")


if __name__ == "__main__":
    main()
