"""The best of several timed runs, for every benchmark here."""

import gc
import time


def best_of(run, repeat):
    """The shortest wall time of `repeat` runs of run(), and its last value."""
    best, value = float("inf"), None
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        value = run()
        best = min(best, time.perf_counter() - start)
    return best, value
