"""The host's spin simulation: one spin of a fair single-zero wheel.

`TANDEM_WHEEL_SEED` makes the wheel repeatable: spins then come from a
generator seeded with it, and `reseed()` starts that sequence again, so that
an estimate made twice from the seed gives the same answer. Without it the
wheel is the interpreter's shared `random`.

The host runs a calculation between `begin()` and its end. `cancel()` stops
it: the next spin raises `Cancelled`, which the strategy module passes
through to its caller, until the next `begin()`. With `begin(count=True)` the
wheel counts its spins in `spins`. Both work by putting another function in
place of `spin_wheel`, which the module looks up at every spin, so that the
plain wheel costs what it always did.
"""

import os
import random

_seeded = None
spins = 0


class Cancelled(Exception):
    """The host cancelled the calculation that was spinning the wheel."""

    def __init__(self):
        super().__init__("the calculation was cancelled")


def reseed():
    """Starts the seeded sequence again (or drops it when the seed is unset)."""
    global _seeded
    text = os.environ.get("TANDEM_WHEEL_SEED", "").strip()
    _seeded = random.Random(int(text)) if text else None


reseed()


def _plain_spin():
    if _seeded is not None:
        return _seeded.randint(0, 36)
    return random.randint(0, 36)


def _counted_spin():
    global spins
    spins += 1
    return _plain_spin()


def _cancelled_spin():
    raise Cancelled()


def begin(count=False):
    """A new run of the wheel: no cancel pending, the count from 0 (kept only
    with `count`)."""
    global spins, spin_wheel
    spins = 0
    spin_wheel = _counted_spin if count else _plain_spin


def cancel():
    global spin_wheel
    spin_wheel = _cancelled_spin


spin_wheel = _plain_spin
