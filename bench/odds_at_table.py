"""The exact odds against sessions played: many whole live sessions of
`Tandem_Chip_Strategy` at the simulated casino table (host/stand_ins), on
the table's virtual clock, and many sessions of `Tandem_Chip_Simulator` on
the host's wheel (`Odds_Bench`), each set of amounts compared with what
`Tandem_Chip_Odds` says of it: the share of every stop reason and of every
close-out word (a chi-square test), and the mean rounds, stake and change
of balance (a z test on the sample's own spread).

    bench/run_table_odds            # about 5 minutes on 7 cores
    bench/run_table_odds --quick    # a tenth of the sessions

A figure fails when its p-value is below `--level` (1e-5 to begin with);
the run exits 1 when any does. The tests play a small seeded sample the
same way (`tests/test_odds_at_table.py`).
"""

from __future__ import annotations

import argparse
import math
import multiprocessing
import os
import random
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
for folder in (
    ROOT / "host",
    ROOT / "host" / "stand_ins",
    Path(os.environ.get("TANDEM_MODULE_DIR") or ROOT / "build" / "modules"),
):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

import Odds_Bench  # noqa: E402
import Tandem_Chip  # noqa: E402
import Tandem_Chip_Odds  # noqa: E402
from web_host import lending  # noqa: E402
from web_host.input_rules import CUSTOM_SPLIT, RANDOM_SPLIT  # noqa: E402
from web_host.table import casino_table, seats  # noqa: E402
from web_host.table.clocks import VirtualClock  # noqa: E402
from web_host.table.config import TableConfig  # noqa: E402

REASONS = ("goal", "floor", "table_limit")
WORDS = ("Won", "Lost", "Table Limit", "Tied")

# (name, base unit, balance, goal, loss limit, split limit, split or None for a random one)
LIVE_CASES = [
    ("whole euros", 1, 100, 20, 50, 500, (17, 20)),
    ("mostly the floor", 2, 100, 100, 30, 500, None),
    ("mostly the table limit", 5, 1000, 200, 1000, 20, (0, 3)),
    ("all three stops", 5, 1000, 300, 600, 40, None),
    ("cents", 0.3, 80.5, 20, 60, 500, None),
    ("cents at a low limit", 0.2, 50.3, 10, 40, 1.6, (34, 35)),
    ("tied", 1, 100, 400, 3, 500, (8, 11)),
    ("odd cents", 0.7, 99.99, 12.34, 45.6, 500, None),
    ("a limit of 4", 1, 100, 20, 60, 4, (1, 4)),
]

# The plan's answers, played: (function, chance, its four amounts, split
# limit, split); each is played at the amount found and at the cent beyond it.
PLAN_CASES = [
    ("smallest_loss_limit", 0.7, 1, 100, 20, 500, (17, 20)),
    ("smallest_loss_limit", 0.55, 0.2, 50.3, 10, 1.6, None),
    ("largest_goal", 0.5, 0.5, 100, 50, 500, None),
    ("largest_goal", 0.5, 1, 100, 60, 4, (1, 4)),
]

# (name, base unit, balance, goal, loss limit)
SIMULATOR_CASES = [
    ("whole euros", 1, 100, 20, 50),
    ("float sums at the boundary", 5, 90.51, 192, 160.0),
    ("cents", 0.3, 80.5, 20, 60),
    ("no whole cents", 0.123, 100, 20, 50),
    ("a loss limit above the balance", 1, 10, 5, 100),
]


class _QuietSeat(seats.Seat):
    """A seat that keeps the session's record and stores nothing."""

    def save_list(self, values):
        pass

    def save_record(self, record):
        pass


def next_stake(base_unit, rounds):
    """The stake the strategy holds after the table's settled `rounds`: the
    base unit after a win, else the last stake, doubled after every eighth
    loss in a row."""
    if not rounds or rounds[-1].won:
        return round(base_unit, 2)
    losses = 0
    for settled in reversed(rounds):
        if settled.won:
            break
        losses += 1
    last = rounds[-1].stake
    return round(last * 2, 2) if losses % 8 == 0 else last


def play_live(seed, base_unit, balance, goal, max_loss, split_limit, split, light_seconds=0):
    """One whole live session at a new table seeded with `seed`: (stop reason,
    close-out word, rounds, staked, change of balance). The reason is read
    from the session's end by the loop's own tests, and the close-out's
    balance must be the table's ledger."""
    clock = VirtualClock(50_000.0)
    config = TableConfig(
        seed=seed, balance=balance, split_limit=split_limit, light_seconds=light_seconds
    )
    table = casino_table.CasinoTable(config, clock)
    rounds = []
    table.on_settle = rounds.append
    seat = _QuietSeat(table)
    names = {"time": clock}
    if split is None:
        number = [RANDOM_SPLIT, -1, -1]
        names["random"] = random.Random(seed + 1)
    else:
        number = [CUSTOM_SPLIT, *split]
    with seats.seated(seat), lending.lent(Tandem_Chip, **names):
        Tandem_Chip.Tandem_Chip_Strategy(
            "Casino", "T1", "EUR", base_unit, balance, goal, max_loss, number, "", "v", False
        )
    word, final = seat.record[7], seat.record[6]
    if final != table.balance or len(table.placements) != len(rounds):
        raise AssertionError(f"seed {seed}: the session's {final} is not the ledger's")
    stake = next_stake(base_unit, rounds)
    if final >= balance + goal:
        reason = "goal"
    elif not final >= (balance - max_loss) + stake:
        reason = "floor"
    elif round(stake, 2) > split_limit:
        reason = "table_limit"
    else:
        raise AssertionError(f"seed {seed}: the session stopped with its next stake in reach")
    return reason, word, len(rounds), sum(r.stake for r in rounds), final - balance


def _play_many(arguments):
    seeds, case = arguments
    return [play_live(seed, *case) for seed in seeds]


def plan_sessions(function, chance, base_unit, balance, amount, split_limit, split):
    """[(name, live case, the plan's chance)] of the plan's answer and of the
    cent beyond it (one less of loss limit, one more of goal)."""
    found, odds = getattr(Tandem_Chip_Odds, function)(
        chance, base_unit, balance, amount, split_limit
    )
    if function == "smallest_loss_limit":
        cases = [(base_unit, balance, amount, loss) for loss in (found, round(found - 0.01, 2))]
    else:
        cases = [(base_unit, balance, goal, amount) for goal in (found, round(found + 0.01, 2))]
    return [
        (
            f"{function}({chance}) = {found}" if i == 0 else "the cent beyond it",
            (*c, split_limit, split),
        )
        for i, c in enumerate(cases)
    ]


def play_simulated(count, seed, base_unit, balance, goal, max_loss):
    """`count` sessions of the simulator on the host's wheel seeded with
    `seed`: (reason, rounds) each, the rounds counted by the wheel."""
    os.environ["TANDEM_WHEEL_SEED"] = str(seed)
    Odds_Bench.reseed()
    played = []
    for _ in range(count):
        Odds_Bench.begin(count=True)
        said = Tandem_Chip.Tandem_Chip_Simulator(base_unit, balance, goal, max_loss)
        played.append(("goal" if said == "yes" else "floor", Odds_Bench.spins))
    Odds_Bench.begin()
    return played


def estimates(count, seed, base_unit, balance, goal, max_loss):
    """`count` estimates of `Tandem_Chip_Percentage` on the host's wheel
    seeded with `seed`, each as the share of its sessions that reached the
    goal."""
    os.environ["TANDEM_WHEEL_SEED"] = str(seed)
    Odds_Bench.reseed()
    return [
        Tandem_Chip.Tandem_Chip_Percentage(base_unit, balance, goal, max_loss, True) / 100
        for _ in range(count)
    ]


# --- the statistics ------------------------------------------------------------


def chi_square_tail(statistic, degrees):
    """P(X >= statistic) for a chi-square X of whole `degrees` of freedom."""
    half = statistic / 2
    if degrees % 2:
        tail = math.erfc(math.sqrt(half))
        term, k = math.sqrt(half / math.pi) * math.exp(-half) * 2, 1.5
    else:
        tail = math.exp(-half)
        term, k = tail * half, 2.0
    for _ in range((degrees - 1) // 2 if degrees % 2 else degrees // 2 - 1):
        tail += term
        term *= half / k
        k += 1
    return min(1.0, tail)


def shares_test(observed, expected):
    """(statistic, p-value) of observed counts against exact probabilities:
    Pearson's chi-square over the categories the odds give a chance; an
    observation where the odds give none fails outright (p 0)."""
    total = sum(observed.values())
    if any(observed.get(key, 0) and expected.get(key, 0) <= 0 for key in observed):
        return math.inf, 0.0
    kept = [key for key, p in expected.items() if p > 0]
    if len(kept) < 2:
        return 0.0, 1.0
    statistic = sum(
        (observed.get(key, 0) - total * expected[key]) ** 2 / (total * expected[key])
        for key in kept
    )
    return statistic, chi_square_tail(statistic, len(kept) - 1)


def mean_test(values, exact):
    """(mean, standard error, p-value) of the sample's mean against `exact`,
    the normal approximation with the sample's spread."""
    count = len(values)
    mean = sum(values) / count
    spread = math.sqrt(sum((v - mean) ** 2 for v in values) / (count - 1))
    error = spread / math.sqrt(count)
    if error == 0:
        return mean, 0.0, 1.0 if abs(mean - exact) < 1e-9 else 0.0
    return mean, error, math.erfc(abs(mean - exact) / error / math.sqrt(2))


def compare(played, exact, names=REASONS, words=WORDS, figures=("rounds", "staked", "change")):
    """[(what, observed, exact, p-value)] of `played` (tuples of reason, word,
    then the figures) against the odds `exact`."""
    count = len(played)
    lines = []
    reasons = {name: sum(1 for p in played if p[0] == name) for name in names}
    expected = {name: getattr(exact, name) for name in names}
    _, p = shares_test(reasons, expected)
    for name in names:
        lines.append((name, reasons[name] / count, expected[name], p))
    if words:
        said = {word: sum(1 for p in played if p[1] == word) for word in words}
        _, p = shares_test(said, exact.outcomes)
        for word in words:
            lines.append((word, said[word] / count, exact.outcomes[word], p))
    for index, name in enumerate(figures, start=len(played[0]) - len(figures)):
        mean, _, p = mean_test([row[index] for row in played], getattr(exact, name))
        lines.append((name, mean, getattr(exact, name), p))
    return lines


def _report(title, count, lines, level):
    print(f"{title}: {count} sessions")
    failed = False
    for what, observed, exact, p in lines:
        mark = "FAILS" if p < level else ""
        failed |= p < level
        print(f"  {what:12} observed {observed:12.6f} exact {exact:12.6f} p {p:8.3g} {mark}")
    return failed


def normal_quantile(tail):
    """z with P(|Z| >= z) = `tail`, by bisection on erfc."""
    low, high = 0.0, 40.0
    while high - low > 1e-9:
        middle = (low + high) / 2
        low, high = (middle, high) if math.erfc(middle / math.sqrt(2)) > tail else (low, middle)
    return low


def detectable(chance, count, level):
    """The smallest shift of a share of `chance` that `count` sessions show
    at `level` nine times in ten."""
    return (normal_quantile(level) + 1.2816) * math.sqrt(chance * (1 - chance) / count)


def _split_count(count, parts):
    return [count // parts + (1 if i < count % parts else 0) for i in range(parts)]


def _played_live(pool, case, count, first, workers):
    sizes = [size for size in _split_count(count, 4 * workers) if size]
    starts = [first + sum(sizes[:i]) for i in range(len(sizes))]
    jobs = [(range(start, start + size), case) for start, size in zip(starts, sizes)]
    return [row for part in pool.map(_play_many, jobs) for row in part]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--sessions", type=int, default=120_000, help="live sessions a case (0: none)"
    )
    parser.add_argument("--simulated", type=int, default=1_000_000, help="simulator sessions")
    parser.add_argument("--estimates", type=int, default=50, help="estimates a case")
    parser.add_argument("--quick", action="store_true", help="a tenth of the sessions")
    parser.add_argument("--level", type=float, default=1e-5, help="p-value below which it fails")
    parser.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--seed", type=int, default=20261225)
    args = parser.parse_args(argv)
    tenth = 10 if args.quick else 1
    live_count, simulated_count = args.sessions // tenth, args.simulated // tenth
    estimate_count = max(2, args.estimates // tenth)
    failed = False
    started = time.perf_counter()
    live = [(name, tuple(case)) for name, *case in LIVE_CASES] if live_count else []
    for plan in PLAN_CASES if live_count else ():
        live += plan_sessions(*plan)
    with multiprocessing.Pool(args.workers) as pool:
        for index, (name, case) in enumerate(live):
            played = _played_live(
                pool, case, live_count, args.seed + index * 10_000_000, args.workers
            )
            exact = Tandem_Chip_Odds.live_odds(*case[:5])
            failed |= _report(
                f"live {name} {case}", len(played), compare(played, exact), args.level
            )
        for index, (name, *case) in enumerate(SIMULATOR_CASES):
            exact = Tandem_Chip_Odds.simulator_odds(*case)
            seeds = [args.seed + 1000 * index + w for w in range(args.workers)]
            sizes = _split_count(simulated_count, args.workers)
            parts = pool.starmap(play_simulated, [(n, s, *case) for n, s in zip(sizes, seeds)])
            played = [row for part in parts for row in part]
            lines = compare(played, exact, names=("goal", "floor"), words=(), figures=("rounds",))
            sizes = _split_count(estimate_count, args.workers)
            # Wheels of their own (a seed and its negative start the same sequence).
            others = [seed + 500 for seed in seeds]
            parts = pool.starmap(estimates, [(n, s, *case) for n, s in zip(sizes, others) if n])
            shares = [share for part in parts for share in part]
            estimated = sum(shares) / len(shares)
            spread = math.sqrt(exact.goal * (1 - exact.goal) / (10_000 * len(shares)))
            p = math.erfc(abs(estimated - exact.goal) / spread / math.sqrt(2))
            lines.append((f"{len(shares)} estimates", estimated, exact.goal, p))
            failed |= _report(f"simulator {name} {tuple(case)}", len(played), lines, args.level)
    power = (
        f"; {live_count} live sessions show a share of 50 % off by "
        f"{100 * detectable(0.5, live_count, args.level):.2f} percentage points nine times in ten"
        if live_count
        else ""
    )
    print(f"{time.perf_counter() - started:.0f} s; a p-value below {args.level:g} fails{power}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
