"""How the server's connections are shared, so that no one client can take
the page's: of `total` connections answered at once, `reserve` are kept for
the page's own requests (those that carry this run's token or the page's
cookie), and a client (a remote address) may hold at most `per_client` of
the others. A connection takes its slot once its request's head has come
in whole (`reception`), when it can be told whose it is.
"""

from __future__ import annotations

import collections
import threading


def shares(total):
    """The reserve and the per-client share of `total` connections: a
    quarter for the page (at least one), and half of all for one client."""
    return max(1, total // 4), max(1, total // 2)


class ConnectionSlots:
    def __init__(self, total):
        self.total = total
        self.reserve, self.per_client = shares(total)
        self.shared = max(0, total - self.reserve)
        self._lock = threading.Lock()
        self._reserved = 0
        self._by_client = collections.Counter()  # the shared part's, by client

    @property
    def open(self):
        with self._lock:
            return self._reserved + sum(self._by_client.values())

    def take(self, client, page):
        """The slot of a connection of `client` whose request is the
        `page`'s or not: a key for `release`, or None when its part is full
        (the connection is then turned away). The page's requests take the
        reserve first, then the shared part beyond any client's share."""
        with self._lock:
            if page and self._reserved < self.reserve:
                self._reserved += 1
                return ("reserve", client)
            if sum(self._by_client.values()) < self.shared and (
                page or self._by_client[client] < self.per_client
            ):
                self._by_client[client] += 1
                return ("shared", client)
            return None

    def release(self, slot):
        part, client = slot
        with self._lock:
            if part == "reserve":
                self._reserved -= 1
            else:
                self._by_client[client] -= 1
                if not self._by_client[client]:
                    del self._by_client[client]
