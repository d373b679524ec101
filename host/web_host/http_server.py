"""The HTTP layer of the web host: the page's files and its API on 127.0.0.1.

Every request goes the same road (`Handler._answer`): the gate
(`gate.check`) first, then the routes table (`routes.resolve`: 405 for a
method the host does not serve, 404 for a path it has no route for), then,
for a POST, its body: a Content-Length of at most `MAX_BODY` bytes of JSON
nested at most `MAX_DEPTH` deep (400); then the view. Every answer passes
`gate.secure`. Every refusal is a 4xx answer whose JSON body holds a one-line
`error`.
"""
from __future__ import annotations

import http.server
import json
import math
import re
import secrets
import traceback
import urllib.parse

from web_host import gate, routes
from web_host.http_messages import Refused, Request, refusal
from web_host.input_rules import BadInput
from web_host.jobs import Busy

MAX_BODY = 16 * 1024
MAX_DEPTH = 8
READ_TIMEOUT = 10  # seconds a client may take to send its request
_LENGTH = re.compile(r"[0-9]{1,9}", re.ASCII)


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
        raise Refused(400, f"The request's JSON holds a number beyond any amount: "
                           f"{str(error)[:20]}.") from None
    except ValueError:
        raise Refused(400, "The request's body is not JSON.") from None


class HostServer(http.server.ThreadingHTTPServer):
    """The web host's server: `app` (a `HostApp`) answers, `token` is this run's."""
    daemon_threads = True

    def __init__(self, address, app, token=None):
        self.app = app
        self.token = token or secrets.token_urlsafe(32)
        super().__init__(address, Handler)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_port}/"


def serve(app, port=0, token=None):
    return HostServer(("127.0.0.1", port), app, token)


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "OrvaneHost"
    timeout = READ_TIMEOUT

    def log_message(self, format, *args):
        pass

    def _send(self, request, response):
        gate.secure(request, response)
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
        data = self.rfile.read(int(length))
        if len(data) < int(length):
            self.close_connection = True
            raise Refused(400, "The request's body ended early.")
        return parse_json_body(data)

    def _answer(self):
        request = Request(self.command, urllib.parse.urlsplit(self.path).path, self.headers,
                          self.server)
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
        except Exception as error:  # a fault of this host, not of the request
            traceback.print_exc()
            response = refusal(500, f"The host failed: {type(error).__name__}: {error}")
        self._send(request, response)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = _answer
