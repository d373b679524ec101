"""The HTTP layer of the web host: the page's files and its API on 127.0.0.1.

Every request goes the same road (`Handler._answer`): the gate
(`gate.check`) first, then the routes table (`routes.resolve`: 405 for a
method the host does not serve, 404 for a path it has no route for), then,
for a POST, its body: a Content-Length of at most `MAX_BODY` bytes of JSON
nested at most `MAX_DEPTH` deep (400); then the view. Every answer passes
`gate.secure`. Every refusal is a 4xx answer whose JSON body holds a one-line
`error`; so is a 503 once the user data folder, and the records in it, is
gone from under the host.

A slow or idle client cannot hold the server (`Limits`): a connection waits
at most `request_seconds` for a request to begin, and the request then has
`request_seconds` from its first byte to the end of its body, however the
bytes trickle in (a body cut short gets 400); at most `max_connections` are
open at once, and one beyond them is answered 503 at once and closed; the
listen backlog takes a page's burst of connections while they are accepted.
"""

from __future__ import annotations

import collections
import dataclasses
import errno
import http.server
import io
import json
import math
import os
import re
import socket
import sys
import threading
import time
import traceback
import urllib.parse

from web_host import user_data
from web_host.http import gate, routes
from web_host.http.messages import Refused, Request, refusal
from web_host.input_rules import BadInput
from web_host.jobs import Busy
from web_host.shown_errors import error_text, without_paths
from web_host.workers import WorkerLost

MAX_BODY = 16 * 1024
MAX_DEPTH = 8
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
        seconds = os.environ.get("TANDEM_REQUEST_SECONDS")
        connections = os.environ.get("TANDEM_MAX_CONNECTIONS")
        return cls(
            float(seconds) if seconds else cls.request_seconds,
            int(connections) if connections else cls.max_connections,
        )


class _DeadlineReader(io.RawIOBase):
    """A connection's bytes, read against the clock: a request's first byte
    may take `seconds` to come, and from it the request has `seconds` more
    to its end; a read beyond that raises `TimeoutError`, however slowly the
    bytes come."""

    def __init__(self, connection, seconds):
        self.connection = connection
        self.seconds = seconds
        self.deadline = None

    def readable(self):
        return True

    def next_request(self):
        self.deadline = None

    def readinto(self, buffer):
        if self.deadline is None:
            wait = self.seconds
        else:
            wait = self.deadline - time.monotonic()
            if wait <= 0:
                raise TimeoutError("the request took too long")
        self.connection.settimeout(wait)
        count = self.connection.recv_into(buffer)
        if self.deadline is None and count:
            self.deadline = time.monotonic() + self.seconds
        return count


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
        self._open = 0
        self._counting = threading.Lock()
        self._turned_away = _TurnedAway()
        super().__init__(address, Handler)
        self.secrets = gate.Secrets(self.server_port, token)

    @property
    def token(self):
        return self.secrets.token

    @property
    def open_connections(self):
        return self._open

    def process_request(self, request, client_address):
        with self._counting:
            full = self._open >= self.limits.max_connections
            if not full:
                self._open += 1
        if full:
            self._turn_away(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:  # no thread started: the connection is not open
            self._closed()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._closed()

    def _closed(self):
        with self._counting:
            self._open -= 1

    def _turn_away(self, connection):
        """503 to a connection beyond the cap, at once; the connection is
        then closed by `_TurnedAway`, without a thread of its own."""
        answer = gate.secure(
            None, refusal(503, "The host has too many connections open; try again in a moment.")
        )
        head = "".join(
            f"{name}: {value}\r\n"
            for name, value in {
                "Content-Type": answer.content_type,
                "Content-Length": str(len(answer.body)),
                "Connection": "close",
                **answer.headers,
            }.items()
        )
        try:
            connection.setblocking(False)
            connection.sendall(
                b"HTTP/1.1 503 Service Unavailable\r\n"
                + head.encode("latin-1")
                + b"\r\n"
                + answer.body
            )
            connection.shutdown(socket.SHUT_WR)
        except OSError:
            connection.close()
            return
        self._turned_away.linger(connection)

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


class _TurnedAway:
    """Connections that were answered 503, kept open for `LINGER_SECONDS`
    with what they send read and dropped, then closed by one thread: closed
    at once, the request a client sends after connecting would meet a reset
    instead of the answer. At most `MOST` linger; beyond, one is closed at
    once."""

    LINGER_SECONDS = 1.0
    MOST = 256

    def __init__(self):
        self._waiting = collections.deque()
        self._ready = threading.Condition()
        self._closer = None

    def linger(self, connection):
        with self._ready:
            if len(self._waiting) >= self.MOST:
                connection.close()
                return
            self._waiting.append((time.monotonic() + self.LINGER_SECONDS, connection))
            self._ready.notify()
            if self._closer is None:
                self._closer = threading.Thread(
                    target=self._close_in_turn, daemon=True, name="turned-away connections"
                )
                self._closer.start()

    def _close_in_turn(self):
        while True:
            with self._ready:
                while not self._waiting:
                    self._ready.wait()
                until, connection = self._waiting.popleft()
            time.sleep(max(0.0, until - time.monotonic()))
            try:
                while connection.recv(65536):
                    pass
            except OSError:
                pass
            connection.close()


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
        self._reader = _DeadlineReader(self.connection, self.server.limits.request_seconds)
        self.rfile = io.BufferedReader(self._reader)

    def handle_one_request(self):
        self._reader.next_request()
        super().handle_one_request()

    def _send(self, request, response):
        gate.secure(request, response)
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
        except user_data.Unusable as error:
            # An entry of the user data folder another program put there
            # (a folder where the saved form belongs): its one line says
            # what to do, and it is no fault of the host's.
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
