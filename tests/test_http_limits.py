"""What a client may take of the web host: a request's header block is
bounded as a whole (431 beyond it, read no further), and the connections
are shared so that a client that holds many open cannot keep the page's own
requests out."""

import socket
import threading
import time

import pytest

from served_host import request, served  # noqa: F401
from test_host_security import CONNECTIONS, answer_of, limited, wait_until  # noqa: F401
from web_host.http import server as http_server
from web_host.http.connection_slots import ConnectionSlots, shares

# --- the connections' shares, as bookkeeping -----------------------------------------------


@pytest.mark.parametrize("total, reserve, per_client", [(64, 16, 32), (4, 1, 2), (1, 1, 1)])
def test_the_page_keeps_a_quarter_and_a_client_may_hold_half(total, reserve, per_client):
    assert shares(total) == (reserve, per_client)


def test_a_client_holds_its_share_and_the_page_its_reserve_and_then_the_rest():
    slots = ConnectionSlots(4)  # 1 for the page, 3 shared, 2 for a client
    held = [slots.take("a", page=False) for _ in range(2)]
    assert None not in held and slots.take("a", page=False) is None
    other = slots.take("b", page=False)
    assert other is not None, "another client has the rest of the shared part"
    first, second = slots.take("a", page=True), slots.take("a", page=True)
    assert first is not None and second is None, "the reserve, then no room left"
    slots.release(other)
    # The page goes beyond a client's share in the shared part, another does not.
    assert slots.take("a", page=False) is None
    beyond = slots.take("a", page=True)
    assert beyond is not None and slots.open == 4
    for slot in held + [first, beyond]:
        slots.release(slot)
    assert slots.open == 0


# --- the header block ----------------------------------------------------------------------


def head_of(served, extra):
    return (
        f"GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:{served.port}\r\n"
        f"X-Tandem-Token: {served.token}\r\n{extra}\r\n"
    ).encode()


def filler(size, line=1000):
    """Header lines of about `size` bytes in all, `line` bytes each."""
    count = max(1, size // line)
    return "".join(f"X-Fill-{i}: {'a' * (line - 14)}\r\n" for i in range(count))


@pytest.mark.parametrize(
    "extra, status",
    [
        (filler(14 * 1024), 200),  # under the block's bound
        (filler(17 * 1024), 431),  # over it, in lines of a kilobyte
        (filler(17 * 1024, line=17 * 1024), 431),  # over it in one line
        (filler(6 * 1024 * 1024, line=65000), 431),  # the library's bounds, nearly
        (filler(120 * 50, line=50), 431),  # more lines than the library reads
    ],
    ids=["under", "many lines", "one line", "megabytes", "short lines"],
)
def test_a_header_block_beyond_its_bound_gets_431_and_is_read_no_further(served, extra, status):
    with socket.create_connection(("127.0.0.1", served.port), timeout=10) as connection:
        try:
            connection.sendall(head_of(served, extra))
        except ConnectionError:
            pytest.fail("the server reset the connection before the client could read its answer")
        found, answer = answer_of(connection)
    assert found == status
    if status == 431:
        assert answer["error"] == http_server.HEAD_TOO_LARGE


# --- a client that holds connections open --------------------------------------------------


class Trickler:
    """A local client that holds `count` connections to the server, each
    sending `whole` at once and then `trickled` a byte at a time, and opens
    a new one whenever one is closed; `opened` counts its connections."""

    def __init__(self, port, count, whole, trickled):
        self.port = port
        self.whole, self.trickled = whole, trickled
        self.opened = 0
        self.ending = threading.Event()
        self.threads = [threading.Thread(target=self._hold, daemon=True) for _ in range(count)]
        for thread in self.threads:
            thread.start()

    def _hold(self):
        while not self.ending.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as connection:
                    self.opened += 1
                    connection.sendall(self.whole)
                    for byte in self.trickled:
                        if self.ending.wait(0.02):
                            return
                        connection.send(bytes([byte]))
            except OSError:
                continue  # cut off, turned away: at once again

    def stop(self):
        self.ending.set()
        for thread in self.threads:
            thread.join(10)


def slow_head(port):
    """A request whose head comes a byte at a time."""
    return b"", b"GET /api/session HTTP/1.1\r\nX-Slow: " + b"a" * 10_000


@pytest.mark.parametrize(
    "sending, waiting_room",
    [(slow_head, None), (slow_head, 2 * CONNECTIONS)],
    ids=["heads", "heads beyond the waiting room"],
)
def test_the_page_is_answered_while_another_client_holds_connections_open(
    limited, monkeypatch, sending, waiting_room
):
    if waiting_room:
        monkeypatch.setattr(limited.server._reception, "MOST", waiting_room)
    trickler = Trickler(limited.port, 4 * CONNECTIONS, *sending(limited.port))
    try:
        wait_until(lambda: trickler.opened >= 4 * CONNECTIONS)
        held = limited.server.open_connections + limited.server.waiting_connections
        # The page's requests come now and then, as the page polls.
        statuses = []
        for _ in range(12):
            statuses.append(request(limited, "GET", "/api/session")[0])
            time.sleep(0.05)
    finally:
        trickler.stop()
    assert statuses == [200] * 12
    assert held >= CONNECTIONS, "the trickler held as many connections as the cap, or more"
    if waiting_room:
        assert trickler.opened > 4 * CONNECTIONS, "the trickler was turned away and came again"


def test_a_request_beyond_its_client_s_share_gets_503_in_one_line(limited):
    # The share is taken as requests being answered would take it.
    slots = limited.server.slots
    held = [slots.take("127.0.0.1", page=False) for _ in range(slots.per_client)]
    try:
        status, answer = request(limited, "GET", "/index.html", headers={})
        assert request(limited, "GET", "/api/session")[0] == 200, "the page's own is answered"
    finally:
        for slot in held:
            slots.release(slot)
    assert (status, answer["error"]) == (503, http_server.TOO_MANY)
    assert request(limited, "GET", "/index.html", headers={})[0] == 200
