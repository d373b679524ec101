"""The host's spin simulation: one spin of a fair single-zero wheel.

`TANDEM_WHEEL_SEED` makes the wheel repeatable: spins then come from a
generator seeded with it, and `reseed()` starts that sequence again, so that
an estimate made twice from the seed gives the same answer. Without it the
wheel is the interpreter's shared `random`.
"""
import os
import random

_seeded = None


def reseed():
    """Starts the seeded sequence again (or drops it when the seed is unset)."""
    global _seeded
    text = os.environ.get("TANDEM_WHEEL_SEED", "").strip()
    _seeded = random.Random(int(text)) if text else None


reseed()


def spin_wheel():
    if _seeded is not None:
        return _seeded.randint(0, 36)
    return random.randint(0, 36)
