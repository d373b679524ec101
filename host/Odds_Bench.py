"""The host's spin simulation: one spin of a fair single-zero wheel."""
import random


def spin_wheel():
    return random.randint(0, 36)
