"""The table's clocks: a virtual one, as fast as the host can go, and the
wall clock at a speed."""

from __future__ import annotations

import threading
import time as _time


class VirtualClock:
    """Seconds that pass only when someone sleeps or spends them: a long session
    plays in moments. `time()` and `sleep()` stand in for the `time` module's."""

    speed = None  # as fast as the program runs

    def __init__(self, start=0.0):
        self._now = float(start)
        self._lock = threading.Lock()

    def wake(self):
        pass

    def wall_seconds(self, seconds):
        return 0.0

    def time(self):
        return self._now

    def sleep(self, seconds):
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        with self._lock:
            self._now += seconds

    # Time a table service takes, such as reading the screen.
    spend = sleep

    def sleep_until(self, moment):
        with self._lock:
            self._now = max(self._now, moment)


class RealClock:
    """The wall clock, or with `speed` above 1 a clock that runs that many
    times faster from the moment it is made; a service's own duration is real
    already. `wake()` ends every sleep at once, now and from then on, so that
    a stopped session reaches its next service call without waiting."""

    def __init__(self, speed=1):
        if speed <= 0:
            raise ValueError("a clock runs forwards")
        self.speed = speed
        # It reads the wall clock once and then counts the steady clock's
        # seconds: a wall clock set back or forward (by hand, by a time
        # server) neither stretches a betting window nor skips one.
        self._origin = _time.time()
        self._steady_origin = _time.monotonic()
        self._woken = threading.Event()

    def time(self):
        return self._origin + (_time.monotonic() - self._steady_origin) * self.speed

    def sleep(self, seconds):
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self._woken.wait(seconds / self.speed)

    def spend(self, seconds):
        pass

    def sleep_until(self, moment):
        delay = moment - self.time()
        if delay > 0:
            self._woken.wait(delay / self.speed)

    def wake(self):
        self._woken.set()

    def wall_seconds(self, seconds):
        """Table seconds as seconds of the wall clock."""
        return seconds / self.speed
