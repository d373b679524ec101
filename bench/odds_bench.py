"""Measures the exact odds side by side in one run: the native module
(Tandem_Chip_Odds), the plain-Python transcription (odds_reference) and a
numpy/scipy triangular solve of the same chain, whose graph is built in Python
from the transcription's own rules. Every variant's figures are checked
against the others.

Run it with bench/run_odds (--quick: the large session once, native only
repeated).
"""
import argparse
import subprocess
import sys

import numpy
import scipy
import scipy.sparse
import scipy.sparse.linalg

import odds_reference
import Tandem_Chip_Odds
from timing import best_of

LIMITS = (100, 20, 50)   # initial balance, goal, loss limit
TABLE = [0.1, 0.2, 0.5, 1, 2, 5, 10, 25]
LARGE = (0.1, 10000, 2000, 5000)
SPLIT_LIMIT = 10**9
WIN = 2 / 37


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


# --- the three variants -----------------------------------------------------

def native(kind, case):
    if kind == "simulator":
        return Tandem_Chip_Odds.simulator_odds(*case).goal
    return Tandem_Chip_Odds.live_odds(*case, SPLIT_LIMIT).goal


def chain_of(kind, case):
    if kind == "simulator":
        return odds_reference.SimulatorChain(*case)
    return odds_reference.LiveChain(*case, SPLIT_LIMIT)


def python(kind, case):
    return odds_reference.solve(chain_of(kind, case))["goal"]


def measure(title, kind, cases, repeat, slow_repeat):
    t_native, goals = best_of(lambda: [native(kind, c) for c in cases], repeat)
    t_python, py_goals = best_of(lambda: [python(kind, c) for c in cases], slow_repeat)
    t_graph, graphs = best_of(lambda: [chain_graph(chain_of(kind, c)) for c in cases],
                              slow_repeat)
    t_solve, sp_goals = best_of(lambda: [triangular_solve(g) for g in graphs], slow_repeat)
    for a, b, c in zip(goals, py_goals, sp_goals):
        if abs(a - b) > 1e-12 or abs(a - c) > 1e-9:
            sys.exit(f"{title}: native {a!r}, python {b!r}, scipy {c!r}")
    states = sum(Tandem_Chip_Odds.simulator_odds(*c).states if kind == "simulator"
                 else Tandem_Chip_Odds.live_odds(*c, SPLIT_LIMIT).states for c in cases)
    t_scipy = t_graph + t_solve
    print(f"{title:<34} {states:>10,} {t_native * 1e3:>10.2f} {t_python / t_native:>8.0f} "
          f"{t_scipy / t_native:>8.0f} {t_solve / t_native:>8.1f}")


def native_memory(kind, case):
    """The peak resident memory of a fresh process that solves the case, less
    that of one that only imports the module."""
    call = f"Tandem_Chip_Odds.{kind}_odds(*{case!r}{', ' + str(SPLIT_LIMIT) if kind == 'live' else ''})"

    def peak(body):
        code = f"import Tandem_Chip_Odds\n{body}\n" \
               "print(open('/proc/self/status').read().split('VmHWM:')[1].split()[0])"
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             check=True)
        return int(out.stdout)
    return (peak(call) - peak("pass")) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    slow = 1 if args.quick else 3
    print(f"Python {sys.version.split()[0]}, numpy {numpy.__version__}, scipy {scipy.__version__}; "
          f"native best of {args.repeat}, the others best of {slow}")
    print("python and scipy: times relative to native (= 1); scipy: graph built in Python "
          "plus triangular solve; solve: the triangular solve alone")
    print(f"{'':<34} {'states':>10} {'native ms':>10} {'python':>8} {'scipy':>8} {'solve':>8}")
    table = [(unit, *LIMITS) for unit in TABLE if unit <= min(LIMITS)]
    measure("simulator, default table", "simulator", table, args.repeat, slow)
    measure("live, default table", "live", table, args.repeat, slow)
    large = [LARGE]
    measure("simulator, 10000/2000/5000 at 0.1", "simulator", large, max(3, args.repeat // 4), 1)
    measure("live, 10000/2000/5000 at 0.1", "live", large, max(3, args.repeat // 4), 1)
    for kind in ("simulator", "live"):
        print(f"native peak memory, {kind} 10000/2000/5000 at 0.1: "
              f"{native_memory(kind, LARGE):.0f} MB")
    seconds, _ = best_of(lambda: Tandem_Chip_Odds.base_unit_odds(TABLE, *LIMITS), args.repeat)
    print(f"base_unit_odds of the whole default table (8 base units): {seconds * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
