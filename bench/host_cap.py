"""What the web host's caps on the exact odds cost: each costliest call the
host's amounts allow, in a fresh process, with its time and peak memory; then
`SOLVES_AT_ONCE` of the costliest together in one process, the most the
server runs at once, against the memory bound the host keeps.

The host's amounts are whole cents up to 1000000, the goal and the loss limit
up to 100000 base units and the loss limit within the balance, so every solve
it asks for takes the module's dense path. Run by bench/run_host_cap
(--markdown prints the tables as bench/README.md holds them)."""

from __future__ import annotations

import argparse
import json
import subprocess
import sys

from web_host.calculations.exact_odds import (
    HOST_STATE_CAP,
    LENGTH_CHANCES,
    LENGTH_STATE_CAP,
    SOLVES_AT_ONCE,
)
from web_host.http.server import Limits

SPLIT_LIMIT = 500
# What the server's solves may hold together at most, in MB.
MEMORY_BOUND_MB = 1024

# (title, function, arguments, the cap the host passes): the largest
# sessions the host's bounds allow, 100000 base units of goal and loss limit.
CASES = [
    (
        "live, 0.5 / 1000000 / 50000 / 50000 (solved)",
        "live_odds",
        (0.5, 1000000, 50000, 50000, SPLIT_LIMIT),
        HOST_STATE_CAP,
    ),
    (
        "simulator, 0.5 / 1000000 / 50000 / 50000",
        "simulator_odds",
        (0.5, 1000000, 50000, 50000),
        HOST_STATE_CAP,
    ),
    (
        "simulator, 1 / 1000000 / 80000 / 80000 (solved)",
        "simulator_odds",
        (1, 1000000, 80000, 80000),
        HOST_STATE_CAP,
    ),
    (
        "simulator, 1 / 1000000 / 90000 / 90000",
        "simulator_odds",
        (1, 1000000, 90000, 90000),
        HOST_STATE_CAP,
    ),
    (
        "length, 0.1 / 5000 / 1000 / 2500 (solved)",
        "live_length",
        (list(LENGTH_CHANCES), 0.1, 5000, 1000, 2500, SPLIT_LIMIT),
        LENGTH_STATE_CAP,
    ),
    (
        "length, 0.1 / 10000 / 2000 / 5000",
        "live_length",
        (list(LENGTH_CHANCES), 0.1, 10000, 2000, 5000, SPLIT_LIMIT),
        LENGTH_STATE_CAP,
    ),
]
# The costliest of the host's solves, run SOLVES_AT_ONCE at a time.
TOGETHER = 2

_CHILD = """
import json, sys, threading, time
import Tandem_Chip_Odds as o
kind, arguments, cap, copies = json.loads(sys.argv[1])

def status(name):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(name + ":"))

with open("/proc/self/clear_refs", "w") as reset:
    reset.write("5")  # the peak so far is the resident set now
idle = status("VmRSS")
answers = [None] * copies

def one(index):
    try:
        found = getattr(o, kind)(*arguments, max_states=cap)
        answers[index] = list(found) if kind == "live_length" else found.states
    except o.TooManyStates:
        answers[index] = "refused"

start = time.perf_counter()
threads = [threading.Thread(target=one, args=(i,)) for i in range(copies)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
seconds = time.perf_counter() - start
peak = (status("VmHWM") - idle) / 1024
print(json.dumps([seconds, peak, answers[0]]))
"""


def measure(kind, arguments, cap, copies=1):
    """(seconds, peak MB beyond the imported module, first answer) of
    `copies` calls at once in a fresh process (Linux: the peak read from
    /proc, reset once the module is imported)."""
    run = subprocess.run(
        [sys.executable, "-c", _CHILD, json.dumps([kind, arguments, cap, copies])],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(run.stdout)


def answer_text(answer):
    if answer == "refused":
        return "refused"
    if isinstance(answer, list):
        return "rounds " + ", ".join(f"{n:,}" for n in answer)
    return f"{answer:,} states"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--markdown", action="store_true", help="tables as bench/README.md")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each case (best kept)")
    options = parser.parse_args()
    rows = []
    for title, kind, arguments, cap in CASES:
        runs = [measure(kind, arguments, cap) for _ in range(options.repeat)]
        seconds = min(run[0] for run in runs)
        peak = max(run[1] for run in runs)
        rows.append((title, f"{cap:,}", answer_text(runs[0][2]), seconds, peak))
    _, kind, arguments, cap = CASES[TOGETHER]
    seconds, together, _ = measure(kind, arguments, cap, SOLVES_AT_ONCE)
    single = rows[TOGETHER][4]
    connections = Limits.max_connections
    met = together <= MEMORY_BOUND_MB
    if options.markdown:
        print(
            "| call (base unit / balance / goal / loss limit) | cap | answer | time | peak memory |"
        )
        print("|---|---:|---|---:|---:|")
        for title, cap_text, answer, seconds_one, peak in rows:
            print(
                f"| {title} | {cap_text} | {answer} | {seconds_one * 1e3:.0f} ms | {peak:.1f} MB |"
            )
        print()
        print(
            f"| at once | time | peak memory | bound | met |\n|---|---:|---:|---:|---|\n"
            f"| {SOLVES_AT_ONCE} × {rows[TOGETHER][0]} | {seconds * 1e3:.0f} ms | {together:.0f} MB | "
            f"{MEMORY_BOUND_MB} MB | {'yes' if met else 'no'} |\n"
            f"| {connections} × the same (one a connection, not run) | | "
            f"{connections * single:.0f} MB | | |"
        )
    else:
        for title, cap_text, answer, seconds_one, peak in rows:
            print(
                f"{title:<48} cap {cap_text:>10}  {answer:<28} {seconds_one * 1e3:7.0f} ms "
                f"{peak:6.0f} MB"
            )
        print(
            f"{SOLVES_AT_ONCE} at once: {seconds * 1e3:.0f} ms, {together:.0f} MB "
            f"(bound {MEMORY_BOUND_MB} MB: {'met' if met else 'NOT met'}); "
            f"{connections} at once would take about {connections * single:.0f} MB"
        )
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
