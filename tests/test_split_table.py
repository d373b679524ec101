"""The split table and the random split drawn from it."""

import collections
import random

import pytest

from conftest import assert_no_leak


def expected_table():
    table = [(0, 1), (0, 2), (0, 3)]
    for n in range(1, 37):
        if n % 3:
            table.append((n, n + 1))
        if n + 3 <= 36:
            table.append((n, n + 3))
    return table


def test_random_choice_receives_the_whole_table_in_order(tc, monkeypatch):
    seen = []
    monkeypatch.setattr(tc.random, "choice", lambda table: seen.append(table) or table[0])
    tc.random_split()
    tc.random_split()
    table = seen[0]
    assert type(table) is list and len(table) == 60
    assert table == expected_table()
    assert table[:10] == [
        (0, 1),
        (0, 2),
        (0, 3),
        (1, 2),
        (1, 4),
        (2, 3),
        (2, 5),
        (3, 6),
        (4, 5),
        (4, 7),
    ]
    assert table[-5:] == [(32, 33), (32, 35), (33, 36), (34, 35), (35, 36)]
    assert all(type(s) is tuple and type(s[0]) is int and s[0] < s[1] for s in table)
    assert seen[1] is not seen[0], "the table is built anew on every call"


def test_every_split_occurs_and_nothing_else():
    import Tandem_Chip as tc

    counts = collections.Counter(tc.random_split() for _ in range(60_000))
    assert set(counts) == set(expected_table())
    assert {(3, 4), (6, 7)} & set(counts) == set()
    assert min(counts.values()) > 700 and max(counts.values()) < 1300


def test_seeded_draws_repeat(tc):
    random.seed(1234)
    first = tc.random_split()
    random.seed(1234)
    assert tc.random_split() == first


def test_failure_of_choice_propagates(tc, monkeypatch):
    def broken(table):
        raise IndexError("empty")

    monkeypatch.setattr(tc.random, "choice", broken)
    with pytest.raises(IndexError, match="empty"):
        tc.random_split()


def test_random_split_leaks_nothing(tc):
    assert_no_leak(tc.random_split)

    def wrong():
        try:
            tc.random_split(1)
        except TypeError:
            pass

    assert_no_leak(wrong)
