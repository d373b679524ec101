"""The chip arithmetic of the table: whether whole chips make an amount, and
the fewest that do."""

from __future__ import annotations

import heapq
import math


def chips_can_make(cents, chip_cents):
    """Whether whole chips of the values `chip_cents` (positive whole cents)
    add up to exactly `cents`.

    In units of the chips' common divisor, with m the smallest chip, the
    amounts that can be made are, for each remainder r modulo m, exactly those
    from the smallest makeable amount with remainder r upwards (add chips of
    m). Those m smallest amounts are shortest paths over the remainders."""
    if cents < 0:
        return False
    divisor = math.gcd(*chip_cents)
    if cents % divisor:
        return False
    units = sorted({value // divisor for value in chip_cents})
    smallest = units[0]
    least = [None] * smallest
    least[0] = 0
    queue = [(0, 0)]
    while queue:
        amount, remainder = heapq.heappop(queue)
        if amount != least[remainder]:
            continue
        for unit in units[1:]:
            reached = amount + unit
            slot = reached % smallest
            if least[slot] is None or reached < least[slot]:
                least[slot] = reached
                heapq.heappush(queue, (reached, slot))
    target = cents // divisor
    found = least[target % smallest]
    return found is not None and target >= found


def fewest_chips(cents, chip_cents):
    """The fewest chips of the values `chip_cents` that make `cents`, as
    {value: count}; `cents` must be makeable (`chips_can_make`).

    Some fewest set holds fewer than L / gcd(c, L) chips of every value c
    below the largest value L (so many chips of c could be swapped for fewer
    of L), so all but a bounded rest is paid in chips of L, and only that rest
    is searched chip by chip."""
    values = sorted(set(chip_cents), reverse=True)
    largest = values[0]
    rest_bound = sum(value * (largest // math.gcd(value, largest) - 1) for value in values[1:])
    forced = max(0, (cents - rest_bound) // largest)
    rest = cents - forced * largest
    # fewest[c]: the fewest chips that make c cents; pick[c]: one chip of them.
    fewest = [0] + [None] * rest
    pick = [None] * (rest + 1)
    for c in range(1, rest + 1):
        for value in values:
            if value <= c and fewest[c - value] is not None:
                if fewest[c] is None or fewest[c - value] + 1 < fewest[c]:
                    fewest[c] = fewest[c - value] + 1
                    pick[c] = value
    counts = {largest: forced} if forced else {}
    while rest:
        counts[pick[rest]] = counts.get(pick[rest], 0) + 1
        rest -= pick[rest]
    return counts
