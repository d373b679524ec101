"""The strategy module's native round(x, 2) against the interpreter's own
round, on the hard cases and on a random sample, whose size
TANDEM_ROUNDING_SAMPLE sets (scripts/test.sh takes ten million for its clang
build, and so does the benchmark run)."""

import importlib.util
import math
import os
import sys

import pytest

from conftest import MODULE_DIR, SANITIZED


@pytest.fixture(scope="module")
def probe():
    """bench/rounding_probe.cpp, built by the build under test beside its
    modules (probe/ next to modules/), so with the modules' own compiler and
    flags."""
    (path,) = (MODULE_DIR.parent / "probe").glob("_rounding_probe.*")
    spec = importlib.util.spec_from_file_location("_rounding_probe", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def neighbours(x, n=3):
    values = [x]
    up = down = x
    for _ in range(n):
        up, down = math.nextafter(up, math.inf), math.nextafter(down, -math.inf)
        values += [up, down]
    return values


HARD = [
    0.125,
    0.375,
    2.675,
    1.005,
    0.005,
    -0.005,
    0.015,
    0.045,
    1.115,
    2.5,
    0.0049999999999999,
    0.004,
    2**52 / 100,
    2**52 / 100 * 1.0001,
    4.5e13,
    4.4999999e13,
    2**52 - 0.5,
    2**52,
    2**53,
    1e300,
    sys.float_info.max,
    sys.float_info.min,
    5e-324,
    1e-310,
    0.0,
    -0.0,
    math.inf,
    -math.inf,
    math.nan,
]


def test_hard_cases(probe):
    values = [v for x in HARD for v in neighbours(x)] + [-v for x in HARD for v in neighbours(x)]
    values += [(k + 0.5) / 100 for k in range(0, 100_000, 7)] + [
        k / 1000 for k in range(-5000, 5000)
    ]
    checked, left, wrong, mismatches = probe.check(values, round)
    assert (wrong, mismatches) == (0, [])
    assert checked == len(values) and left <= 56  # only 4.5e13 <= |x| < 2**52 is left over


def test_random_sample(probe):
    count = int(os.environ.get("TANDEM_ROUNDING_SAMPLE", 20_000 if SANITIZED else 300_000))
    checked, left, wrong, mismatches = probe.check_random(count, 2024, round)
    assert (wrong, mismatches) == (0, [])
    assert left < checked // 50
