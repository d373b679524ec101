"""Connections that wait on their client, watched by one thread each kind
rather than a thread each: `Reception` reads every new connection's request
head until it has come in whole, and `Lingering` keeps answered connections
open a moment before it closes them.

What a client sends before its request is whole costs the host a socket and
at most `MAX_HEAD` bytes, however slowly it comes and however many
connections it opens: only a whole head takes one of the connections the
host answers at once (`connection_slots`), and by then its request shows
whose it is.
"""

from __future__ import annotations

import selectors
import socket
import threading
import time
import traceback


class _Watch:
    """Sockets watched by one thread for reading, each until its moment;
    `arrive(connection, state, until)` from any thread. Subclasses say what
    a readable socket (`readable`) and one past its moment (`expired`) do;
    `drop` ends the watch of one, `close` of all."""

    NAME = "watched connections"

    def __init__(self):
        self._lock = threading.Lock()
        self._arriving = []
        self._thread = None
        self._wake = None  # the thread's socket pair: a byte wakes it
        self._closing = False
        self._watched = {}  # connection -> [state, until]
        self._selector = None

    @property
    def count(self):
        with self._lock:
            return len(self._watched) + len(self._arriving)

    def arrive(self, connection, state, until):
        """Watches `connection`; False when the watch is closing."""
        with self._lock:
            if self._closing:
                return False
            self._arriving.append((connection, state, until))
            if self._thread is None:
                self._wake = socket.socketpair()
                for end in self._wake:
                    end.setblocking(False)
                self._selector = selectors.DefaultSelector()
                self._selector.register(self._wake[0], selectors.EVENT_READ)
                self._thread = threading.Thread(target=self._watch, daemon=True, name=self.NAME)
                self._thread.start()
            wake = self._wake[1]
        self._wake_up(wake)
        return True

    def _wake_up(self, wake):
        try:
            wake.send(b"\0")
        except OSError:
            pass  # awake already

    def close(self):
        """Closes every watched connection; the thread ends."""
        with self._lock:
            self._closing = True
            thread, wake = self._thread, self._wake
        if thread is not None:
            self._wake_up(wake[1])
            thread.join(5)

    def drop(self, connection, close=True):
        """Ends the watch of `connection` (closed, unless `close` is false)."""
        self._selector.unregister(connection)
        with self._lock:
            del self._watched[connection]
        if close:
            connection.close()

    def oldest(self):
        """The connection watched longest (None: none), for one that must
        make room."""
        with self._lock:
            return next(iter(self._watched), None)

    def readable(self, connection, state):
        raise NotImplementedError

    def expired(self, connection, state):
        self.drop(connection)

    def _watch(self):
        waker = self._wake[0]
        while True:
            with self._lock:
                arriving, self._arriving = self._arriving, []
                closing = self._closing
            for connection, state, until in arriving:
                try:
                    connection.setblocking(False)
                    self._selector.register(connection, selectors.EVENT_READ)
                except (OSError, ValueError):
                    connection.close()
                    continue
                with self._lock:
                    self._watched[connection] = [state, until]
            now = time.monotonic()
            with self._lock:
                due = [
                    (c, entry[0])
                    for c, entry in self._watched.items()
                    if closing or entry[1] <= now
                ]
            for connection, state in due:
                if closing:
                    self.drop(connection)
                else:
                    self._safely(self.expired, connection, state)
            if closing:
                self._selector.close()
                for end in self._wake:
                    end.close()
                return
            with self._lock:
                moments = [entry[1] for entry in self._watched.values()]
            wait = max(0.0, min(moments) - now) if moments else None
            for key, _ in self._selector.select(wait):
                if key.fileobj is waker:
                    try:
                        while waker.recv(512):
                            pass
                    except OSError:
                        pass
                    continue
                with self._lock:
                    entry = self._watched.get(key.fileobj)
                if entry is not None:
                    self._safely(self.readable, key.fileobj, entry[0])

    def _safely(self, step, connection, state):
        # A fault of the host's own ends that one connection, never the
        # thread that watches every other.
        try:
            step(connection, state)
        except Exception:
            traceback.print_exc()
            with self._lock:
                watched = self._watched.pop(connection, None)
            if watched is not None:
                self._selector.unregister(connection)
            connection.close()

    def set_until(self, connection, until):
        with self._lock:
            entry = self._watched.get(connection)  # gone meanwhile: nothing to do
            if entry is not None:
                entry[1] = until


class Lingering(_Watch):
    """Connections that were answered and are to be closed (a 503 beyond
    the cap, a request not read to its end), kept open for `SECONDS` while
    what they still send is read into one scratch buffer and dropped: closed
    at once, a client still sending would meet a reset instead of the
    answer. At most `MOST` linger; beyond, one is closed at once."""

    NAME = "answered connections"
    SECONDS = 1.0
    MOST = 256

    def __init__(self):
        super().__init__()
        self._scratch = bytearray(65536)

    def linger(self, connection):
        try:
            connection.shutdown(socket.SHUT_WR)
        except OSError:
            connection.close()
            return
        if self.count >= self.MOST or not self.arrive(
            connection, None, time.monotonic() + self.SECONDS
        ):
            connection.close()

    def readable(self, connection, state):
        try:
            count = connection.recv_into(self._scratch)
        except BlockingIOError:
            return
        except OSError:
            count = 0
        if not count:  # the client has closed
            self.drop(connection)


class _Head:
    """What has come of one connection's request head."""

    def __init__(self, client_address):
        self.client_address = client_address
        self.data = bytearray()
        self.first_byte = None  # when its first byte came (monotonic)


class Reception(_Watch):
    """Every new connection until its request's head has come in whole:
    `whole(connection, client_address, head, deadline)` is then called on
    the reception's thread, with the bytes read (the head, and what of the
    body came with it) and the moment the request's time ends. A connection
    has `seconds` for its first byte and from it `seconds` for the whole
    request; one that takes longer, or closes first, is closed unanswered.
    A head beyond `most_head` bytes is `too_large(connection)`, read no
    further. At most `MOST` connections wait here: a newer one makes room by
    closing the oldest, since the page sends its request at once."""

    NAME = "requests coming in"
    MOST = 256

    def __init__(self, seconds, most_head, whole, too_large):
        super().__init__()
        self.seconds = seconds
        self.most_head = most_head
        self.whole = whole
        self.too_large = too_large
        self._scratch = bytearray(16 * 1024)

    def receive(self, connection, client_address):
        if self.count >= self.MOST:
            oldest = self.oldest()
            if oldest is not None:
                # Closed by the reception's own thread, which watches it.
                self.set_until(oldest, 0.0)
        if not self.arrive(connection, _Head(client_address), time.monotonic() + self.seconds):
            connection.close()

    def readable(self, connection, head):
        try:
            count = connection.recv_into(
                self._scratch, min(len(self._scratch), self.most_head + 1 - len(head.data))
            )
        except BlockingIOError:
            return
        except OSError:
            count = 0
        if count and head.first_byte is None:
            head.first_byte = time.monotonic()
            self.set_until(connection, head.first_byte + self.seconds)
        end = max(0, len(head.data) - 2)
        head.data += self._scratch[:count]
        if not count and not head.data:
            self.drop(connection)  # closed before it asked anything
            return
        whole = not count or b"\n\r\n" in head.data[end:] or b"\n\n" in head.data[end:]
        if not whole and len(head.data) <= self.most_head:
            return
        self.drop(connection, close=False)
        connection.setblocking(True)
        if whole:
            self.whole(
                connection, head.client_address, bytes(head.data), head.first_byte + self.seconds
            )
        else:
            self.too_large(connection)
