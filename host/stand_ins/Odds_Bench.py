"""The host's spin simulation: one spin of a fair single-zero wheel.

`TANDEM_WHEEL_SEED` makes the wheel repeatable: spins then come from a
generator seeded with it, and `reseed()` starts that sequence again, so that
an estimate made twice from the seed gives the same answer. Without it the
wheel is the interpreter's shared `random`.

The wheel counts its spins (`spins`), and `cancel()` stops whatever is
spinning it: the next spin raises `Cancelled`, which the strategy module
passes through to its caller, until `begin()` starts the next run afresh.
"""
import os
import random

_seeded = None
_cancelled = False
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


def begin():
    """A new run of the wheel: the count from 0, no cancel pending."""
    global spins, _cancelled
    spins = 0
    _cancelled = False


def cancel():
    global _cancelled
    _cancelled = True


def spin_wheel():
    global spins
    if _cancelled:
        raise Cancelled()
    spins += 1
    if _seeded is not None:
        return _seeded.randint(0, 36)
    return random.randint(0, 36)
