"""The table's chip arithmetic against a plain search over every amount: which
amounts the chips can make, and the fewest chips that make them."""

import random

import pytest

from web_host.table.casino_table import CasinoTable
from web_host.table.chips import chips_can_make, fewest_chips
from web_host.table.config import TableConfig


def fewest_by_search(limit, values):
    """fewest[c]: the fewest chips that make c, or None; by trying every amount."""
    fewest = [0] + [None] * limit
    for c in range(1, limit + 1):
        options = [fewest[c - v] for v in values if v <= c and fewest[c - v] is not None]
        fewest[c] = min(options) + 1 if options else None
    return fewest


CHIP_SETS = [
    (10, 20, 50, 100, 200, 500, 1000, 2500),
    (50, 100, 200),
    (20, 50),
    (1, 3, 4),
    (6, 9, 20),
    (7,),
    (12, 18, 27),
] + [
    tuple(sorted(random.Random(seed).sample(range(1, 80), random.Random(seed).randint(1, 4))))
    for seed in range(20)
]


@pytest.mark.parametrize("values", CHIP_SETS)
def test_chip_arithmetic_agrees_with_a_search_of_every_amount(values):
    expected = fewest_by_search(600, values)
    for cents in range(601):
        assert chips_can_make(cents, values) == (expected[cents] is not None), cents
        if cents and expected[cents] is not None:
            counts = fewest_chips(cents, values)
            assert sum(value * n for value, n in counts.items()) == cents
            assert sum(counts.values()) == expected[cents], (cents, counts)


def test_a_large_stake_is_mostly_the_largest_chip():
    table = CasinoTable(TableConfig(chips=(0.1, 0.2, 0.5, 1, 2, 5, 10, 25)))
    combination = table.find_best_combination(999999.9)
    assert combination[25] == 39999
    assert sum(combination.values()) == 39999 + 7
    assert not chips_can_make(99999999, [10, 20, 50])
