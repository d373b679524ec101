"""The HTTP layer of the web host: the page's files and its API on 127.0.0.1.

Every request goes the same road (`Handler._answer`): the gate
(`gate.check`) first, then the routes table (`routes.resolve`: 405 for a
method the host does not serve, 404 for a path it has no route for), then,
for a POST, its body: a Content-Length of at most `MAX_BODY` bytes of JSON
nested at most `MAX_DEPTH` deep (400); then the view. Every answer passes
`gate.secure`. Every refusal is a 4xx answer whose JSON body holds a one-line
`error`; so is a 503 once the user data folder, and the records in it, is
gone from under the host.

A slow or idle client cannot hold the server (`Limits`), nor grow its
memory: every new connection is read by one thread (`reception`) until its
request's head is whole, within `MAX_HEAD` bytes (431 beyond, read no
further); a connection waits at most `request_seconds` for a request to
begin, and the request then has `request_seconds` from its first byte to
the end of its body, however the bytes trickle in (a body cut short gets
400). Only a whole head takes one of the `max_connections` answered at once,
shared so that the page's own requests keep a reserve and no client takes
more than its share (`connection_slots`); one beyond is answered 503 at
once. A connection answered before its request was read to its end is
closed a moment later by `reception.Lingering`; the listen backlog takes a
page's burst of connections while they are accepted.
"""

from __future__ import annotations

import dataclasses
import errno
import http.server
import io
import json
import math
import re
import sys
import threading
import time
import traceback
import urllib.parse

from web_host import environment, user_data
from web_host.http import gate, routes
from web_host.http.connection_slots import ConnectionSlots
from web_host.http.messages import Refused, Request, refusal
from web_host.http.reception import Lingering, Reception
from web_host.input_rules import BadInput
from web_host.jobs import Busy
from web_host.records import schema as records_schema
from web_host.shown_errors import error_text, without_paths
from web_host.workers import WorkerLost

MAX_BODY = 16 * 1024
MAX_DEPTH = 8
# A request's header lines in all (the library's own bounds are 100 lines of
# 64 KiB each): the page's requests take about a kilobyte.
MAX_HEAD = 16 * 1024
TOO_MANY = "The host has too many connections open; try again in a moment."
HEAD_TOO_LARGE = (
    f"The request's headers are more than the host reads ({MAX_HEAD // 1024} KiB, 100 lines)."
)
LISTEN_BACKLOG = 512  # the system may hold it lower (somaxconn)
_LENGTH = re.compile(r"[0-9]{1,9}", re.ASCII)


@dataclasses.dataclass(frozen=True)
class Limits:
    """What a client may take of the server."""

    request_seconds: float = 10.0  # to begin a request, then from its first byte to its end
    max_connections: int = 64  # open at once

    @classmethod
    def from_environment(cls):
        """The defaults, or `TANDEM_REQUEST_SECONDS` and `TANDEM_MAX_CONNECTIONS`."""
        return cls(
            environment.value("TANDEM_REQUEST_SECONDS"),
            environment.value("TANDEM_MAX_CONNECTIONS"),
        )


class _DeadlineReader(io.RawIOBase):
    """A connection's bytes, read against the clock: what the reception read
    of it first (`head`), then the connection's own, until `deadline`; a
    read beyond that raises `TimeoutError`, however slowly the bytes come."""

    def __init__(self, connection, head, deadline):
        self.connection = connection
        self.head = memoryview(head)
        self.deadline = deadline

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.head:
            count = min(len(buffer), len(self.head))
            buffer[:count] = self.head[:count]
            self.head = self.head[count:]
            return count
        wait = self.deadline - time.monotonic()
        if wait <= 0:
            raise TimeoutError("the request took too long")
        self.connection.settimeout(wait)
        return self.connection.recv_into(buffer)


def nesting_within(text, limit):
    """Whether the JSON text nests arrays and objects at most `limit` deep;
    one pass over the text, before any parser recurses into it."""
    depth = 0
    in_string = escaped = False
    for char in text:
        if in_string:
            if escaped:
                escaped = False
            elif char == "\\":
                escaped = True
            elif char == '"':
                in_string = False
        elif char == '"':
            in_string = True
        elif char in "[{":
            depth += 1
            if depth > limit:
                return False
        elif char in "]}":
            depth -= 1
    return True


def _no_constant(name):
    raise ValueError(f"{name} is not a number")


class _NotFinite(ValueError):
    pass


def _finite(text):
    """A JSON number as float; one beyond the float range (1e999) is refused,
    since no field could hold it as written."""
    value = float(text)
    if math.isinf(value):
        raise _NotFinite(text)
    return value


def parse_json_body(data):
    """The request body's JSON value; `Refused` (400) for anything else."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(400, "The request's body is not UTF-8 text.") from None
    if not nesting_within(text, MAX_DEPTH):
        raise Refused(400, f"The request's JSON is nested more than {MAX_DEPTH} deep.")
    try:
        return json.loads(text, parse_constant=_no_constant, parse_float=_finite)
    except _NotFinite as error:
        raise Refused(
            400, f"The request's JSON holds a number beyond any amount: {str(error)[:20]}."
        ) from None
    except ValueError:
        raise Refused(400, "The request's body is not JSON.") from None


class HostServer(http.server.ThreadingHTTPServer):
    """The web host's server: `app` (a `HostApp`) answers, `token` is this
    run's, `limits` what a client may take of it."""

    daemon_threads = True
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, address, app, token=None, limits=None):
        self.app = app
        self.limits = limits or Limits.from_environment()
        self.slots = ConnectionSlots(self.limits.max_connections)
        self._counting = threading.Lock()
        self._started = {}  # each answered connection: its slot, its head, its deadline
        self._lingering = set()  # connections to close by `Lingering` once answered
        self._linger = Lingering()
        self._reception = Reception(
            self.limits.request_seconds, MAX_HEAD, self._whole, self._head_too_large
        )
        super().__init__(address, Handler)
        self.secrets = gate.Secrets(self.server_port, token)

    @property
    def token(self):
        return self.secrets.token

    @property
    def open_connections(self):
        """Connections being answered (those whose head is still coming aside)."""
        return self.slots.open

    @property
    def waiting_connections(self):
        """Connections whose request's head is still coming."""
        return self._reception.count

    def process_request(self, request, client_address):
        self._reception.receive(request, client_address)

    def _whole(self, connection, client_address, head, deadline):
        # The page's requests carry one of the run's secrets: a client that
        # holds them is the page, for the share of connections it takes (the
        # gate checks each request on its own).
        run = self.secrets
        page = run.token.encode() in head or run.cookie_value.encode() in head
        slot = self.slots.take(client_address[0], page)
        if slot is None:
            self._refuse_early(connection, 503, TOO_MANY)
            return
        with self._counting:
            self._started[connection] = (slot, head, deadline)
        try:
            super().process_request(connection, client_address)
        except BaseException:  # no thread started: the connection is not open
            self._closed(connection)
            connection.close()
            raise

    def _head_too_large(self, connection):
        self._refuse_early(connection, 431, HEAD_TOO_LARGE)

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._closed(request)

    def started(self, connection):
        """The head the reception read of `connection`, and its deadline."""
        with self._counting:
            return self._started[connection][1:]

    def _closed(self, connection):
        with self._counting:
            slot = self._started.pop(connection)[0]
        self.slots.release(slot)

    def linger_after(self, connection):
        """Closes `connection`, once answered, by `Lingering`: what the
        client still sends is read and dropped a moment, so that it meets
        the answer rather than a reset."""
        with self._counting:
            self._lingering.add(connection)

    def shutdown_request(self, request):
        with self._counting:
            linger = request in self._lingering
            self._lingering.discard(request)
        if linger:
            self._linger.linger(request)
        else:
            super().shutdown_request(request)

    def server_close(self):
        super().server_close()
        self._reception.close()
        self._linger.close()

    def _refuse_early(self, connection, status, line):
        """`status` with its one line to a connection no thread answers (beyond
        the cap, a head too large), at once; the connection is then closed
        by `Lingering`."""
        answer = gate.secure(None, refusal(status, line))
        head = "".join(
            f"{name}: {value}\r\n"
            for name, value in {
                "Content-Type": answer.content_type,
                "Content-Length": str(len(answer.body)),
                "Connection": "close",
                **answer.headers,
            }.items()
        )
        reason = http.server.BaseHTTPRequestHandler.responses[status][0]
        try:
            connection.setblocking(False)
            connection.sendall(
                f"HTTP/1.1 {status} {reason}\r\n{head}\r\n".encode("latin-1") + answer.body
            )
        except OSError:
            connection.close()
            return
        self._linger.linger(connection)

    def handle_error(self, request, client_address):
        # A client gone in the middle of its answer (a tab closed or
        # reloaded), or a connection closed under its thread as the host
        # ends, is nothing to report; anything else is, as the library does.
        error = sys.exc_info()[1]
        if isinstance(error, ConnectionError) or (
            isinstance(error, OSError) and error.errno == errno.EBADF
        ):
            return
        super().handle_error(request, client_address)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_port}/"


def _folder_gone(app):
    """Why the user data folder can no longer be used (`user_data.Unusable`,
    its one line), or None while it is the one the host holds."""
    lock = getattr(app, "lock", None)
    try:
        if lock is not None:
            lock.check_in_place()
    except user_data.Unusable as error:
        return error
    return None


def serve(app, port=0, token=None, limits=None):
    return HostServer(("127.0.0.1", port), app, token, limits)


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "OrvaneHost"

    def log_message(self, format, *args):
        pass

    def setup(self):
        super().setup()
        self.rfile.close()  # the library's reader, which knows no deadline
        self.rfile = io.BufferedReader(
            _DeadlineReader(self.connection, *self.server.started(self.connection))
        )

    def _send(self, request, response):
        gate.secure(request, response)
        if response.status >= 400:
            # A refusal may leave part of the request unread (a body cut
            # short, too slow, never looked at): dropped while the client
            # reads this, rather than a reset.
            self.server.linger_after(self.connection)
        # The answer has the whole time again to be taken.
        self.connection.settimeout(self.server.limits.request_seconds)
        self.send_response(response.status)
        self.send_header("Content-Type", response.content_type)
        self.send_header("Content-Length", str(len(response.body)))
        for name, value in response.headers.items():
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(response.body)

    def send_error(self, code, message=None, explain=None):
        """The server library's own refusals (a bad request line, headers too
        long, an unknown method), as this host's one-line JSON."""
        code = {501: 405, 505: 400}.get(code, code)
        # A line the library could not read leaves the version at 0.9, which
        # would send the answer without its status line.
        self.request_version = "HTTP/1.0"
        if code == 431:  # more lines than the library reads
            message = HEAD_TOO_LARGE
        reason = message or self.responses.get(code, ("Refused",))[0]
        self.close_connection = True
        self._send(None, refusal(code if 400 <= code < 500 else 400, reason))

    def _body(self):
        if self.headers.get("Transfer-Encoding"):
            raise Refused(400, "The request's body needs a Content-Length, not chunks.")
        length = (self.headers.get("Content-Length") or "").strip()
        if not _LENGTH.fullmatch(length) or not 0 < int(length) <= MAX_BODY:
            self.close_connection = True
            raise Refused(400, f"The request needs a JSON body of at most {MAX_BODY} bytes.")
        try:
            data = self.rfile.read(int(length))
        except (TimeoutError, ConnectionError):
            data = b""
        if len(data) < int(length):
            self.close_connection = True
            raise Refused(
                400,
                "The request's body ended before its Content-Length, or came "
                f"too slowly (a request has {self.server.limits.request_seconds:g} s).",
            )
        return parse_json_body(data)

    def _answer(self):
        request = Request(
            self.command, urllib.parse.urlsplit(self.path).path, self.headers, self.server
        )
        try:
            gate.check(request)
            if request.method not in routes.METHODS:
                raise Refused(405, "Only GET and POST are served.")
            view, request.params = routes.resolve(request.method, request.path)
            if view is None:
                raise Refused(404, "Not found.")
            if request.method == "POST":
                request.body = self._body()
            response = view(request)
        except Refused as refused:
            response = refusal(refused.status, refused, **refused.more)
        except BadInput as error:
            # The field it is about, for the page to show the line beside it.
            response = refusal(400, error, **({"field": error.field} if error.field else {}))
        except Busy as error:
            response = refusal(409, error, running=error.running)
        except WorkerLost as error:  # the machine ended it, not the host's fault
            response = refusal(503, error)
        except (user_data.Unusable, records_schema.Unusable) as error:
            # An entry of the user data folder another program put there
            # (a folder where the saved form belongs), or records found
            # damaged or no longer this host's: its one line says what to
            # do, and it is no fault of the host's.
            response = refusal(503, without_paths(str(error)))
        except Exception as error:
            gone = _folder_gone(self.server.app)
            if gone is not None:
                # The user data folder was removed under the host: the
                # records went with it, which is no fault of the host's.
                response = refusal(503, gone)
            else:  # a fault of this host, not of the request
                traceback.print_exc()
                response = refusal(500, f"The host failed: {error_text(error)}")
        self._send(request, response)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = _answer
