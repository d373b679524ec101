"""The HTTP layer of the web host: the page's files and its API on 127.0.0.1.

Every request passes gates before anything else runs:

- Host must be 127.0.0.1 or localhost with the served port (403), which
  keeps out a foreign site whose name is made to resolve to this machine;
- a POST must be `application/json` (415), must come from the served origin
  by its Origin or, without one, its Referer (403), and must echo this run's
  token, which the served page carries, in `X-Tandem-Token` (403);
- its body has a Content-Length of at most `MAX_BODY` bytes and is JSON
  nested at most `MAX_DEPTH` deep (400).

Every refusal is a 4xx answer whose JSON body holds a one-line `error`.
"""
from __future__ import annotations

import hmac
import http.server
import json
import os
import re
import secrets
import traceback
import urllib.parse
from pathlib import Path

import session_records
from web_host import record_page
from web_host.input_rules import BadInput
from web_host.locations import PAGE_FILES
from web_host.service import Busy

MAX_BODY = 16 * 1024
MAX_DEPTH = 8
TOKEN_HEADER = "X-Tandem-Token"
TOKEN_META = "tandem-host-token"
LOCAL_NAMES = ("127.0.0.1", "localhost")
READ_TIMEOUT = 10  # seconds a client may take to send its request
CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8", ".png": "image/png"}
ODDS_PATH = "/api/odds"
CALCULATION_PATHS = {"/api/probability": "probability",
                     "/api/optimal_base_unit": "optimal_base_unit"}
_JOB_PATH = re.compile(r"/api/jobs/([0-9]{1,9})", re.ASCII)
_CANCEL_PATH = re.compile(r"/api/jobs/([0-9]{1,9})/cancel", re.ASCII)
_HISTORY_PATH = re.compile(r"/history/([0-9]{1,9})(/record\.json|/rounds\.csv|/plot\.png|/report)?",
                           re.ASCII)
_LENGTH = re.compile(r"[0-9]{1,9}", re.ASCII)


class Refused(Exception):
    """A request the host does not take: its status and its one line."""

    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status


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


def parse_json_body(data):
    """The request body's JSON value; `Refused` (400) for anything else."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(400, "The request's body is not UTF-8 text.") from None
    if not nesting_within(text, MAX_DEPTH):
        raise Refused(400, f"The request's JSON is nested more than {MAX_DEPTH} deep.")
    try:
        return json.loads(text, parse_constant=_no_constant)
    except ValueError:
        raise Refused(400, "The request's body is not JSON.") from None


class HostServer(http.server.ThreadingHTTPServer):
    """The web host's server: `service` answers, `token` is this run's."""
    daemon_threads = True

    def __init__(self, address, service, token=None):
        self.service = service
        self.token = token or secrets.token_urlsafe(32)
        super().__init__(address, Handler)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_port}/"


def serve(service, port=0, token=None):
    return HostServer(("127.0.0.1", port), service, token)


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "OrvaneHost"
    timeout = READ_TIMEOUT

    def log_message(self, format, *args):
        pass

    # -- answers
    def _send(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status, value):
        self._send(status, json.dumps(value).encode(), "application/json")

    def _refuse(self, status, reason, **more):
        self._json(status, {"error": " ".join(str(reason).split()), **more})

    def send_error(self, code, message=None, explain=None):
        """The server library's own refusals (a bad request line, headers too
        long, an unknown method), as this host's one-line JSON."""
        code = {501: 405, 505: 400}.get(code, code)
        # A line the library could not read leaves the version at 0.9, which
        # would send the answer without its status line.
        self.request_version = "HTTP/1.0"
        reason = message or self.responses.get(code, ("Refused",))[0]
        self.close_connection = True
        self._refuse(code if 400 <= code < 500 else 400, reason)

    def _file(self, path, content_type=None):
        # Only files this host named itself, inside its own folders.
        try:
            data = Path(path).read_bytes()
        except OSError:
            raise Refused(404, "Not found.") from None
        self._send(200, data, content_type or CONTENT_TYPES.get(Path(path).suffix,
                                                                "application/octet-stream"))

    def _page(self):
        page = (self.server.service.page_dir / "index.html").read_text()
        meta = f'<meta name="{TOKEN_META}" content="{self.server.token}">\n'
        page = page.replace("</head>", meta + "</head>", 1)
        self._send(200, page.encode(), CONTENT_TYPES[".html"])

    # -- gates
    def _served_origin(self):
        """`http://` and the Host header, once it names this server."""
        host = (self.headers.get("Host") or "").strip().lower()
        name, _, port = host.rpartition(":")
        if name not in LOCAL_NAMES or port != str(self.server.server_port):
            raise Refused(403, "The Host header must name this server "
                               f"(127.0.0.1 or localhost, port {self.server.server_port}).")
        return f"http://{host}"

    def _check_post(self, origin):
        content_type = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if content_type != "application/json":
            raise Refused(415, "The request's body must be application/json.")
        sender = self.headers.get("Origin")
        if sender is None:
            referer = urllib.parse.urlsplit(self.headers.get("Referer") or "")
            sender = f"{referer.scheme}://{referer.netloc}" if referer.netloc else None
        if sender is None or sender.strip().lower() != origin:
            raise Refused(403, "The request must come from this host's own page.")
        token = (self.headers.get(TOKEN_HEADER) or "").encode()
        if not hmac.compare_digest(token, self.server.token.encode()):
            raise Refused(403, "The request must carry this run's token from the page.")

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

    # -- routes
    def _answer(self, route):
        try:
            route()
        except Refused as refusal:
            self._refuse(refusal.status, refusal)
        except BadInput as error:
            self._refuse(400, error)
        except Busy as error:
            self._refuse(409, error, running=error.running)
        except Exception as error:  # a fault of this host, not of the request
            traceback.print_exc()
            self._refuse(500, f"The host failed: {type(error).__name__}: {error}")

    def do_GET(self):
        self._answer(self._get)

    def do_POST(self):
        self._answer(self._post)

    def _refuse_method(self):
        self._refuse(405, "Only GET and POST are served.")

    do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = _refuse_method

    def _get(self):
        self._served_origin()
        service = self.server.service
        path = urllib.parse.urlsplit(self.path).path
        job = _JOB_PATH.fullmatch(path)
        if path in ("/", "/index.html"):
            self._page()
        elif path.lstrip("/") in PAGE_FILES:
            self._file(service.page_dir / path.lstrip("/"))
        elif path == "/api/session":
            self._json(200, service.session_state())
        elif path == "/api/form":
            self._json(200, {"form": service.saved_settings()})
        elif path == "/api/history":
            self._json(200, {"sessions": service.history()})
        elif _HISTORY_PATH.fullmatch(path):
            self._history(*_HISTORY_PATH.fullmatch(path).groups())
        elif job:
            found = service.job(int(job.group(1)))
            if found is None:
                raise Refused(404, "No such job.")
            self._json(200, found)
        elif path == "/session/trend_plot.png":
            latest = service.jobs.latest("session")
            if latest is None or latest.get("record_id") is None:
                raise Refused(404, "No plot yet.")
            self._file(session_records.plot_path(latest["record_id"]), "image/png")
        elif path == "/session/record":
            record = service.stored_record()
            if record is None:
                raise Refused(404, "No record yet.")
            self._json(200, record)
        elif path == "/session/report":
            result = service.last_result()
            if not (result and result.report and os.path.isfile(result.report)):
                raise Refused(404, "No report file.")
            self._file(result.report, "text/plain; charset=utf-8")
        else:
            raise Refused(404, "Not found.")

    def _history(self, number, what):
        service = self.server.service
        session_id = int(number)
        row = service.session_row(session_id)
        if row is None:
            raise Refused(404, "No such session in the records.")
        if what is None:
            page = record_page.render(service.stored_record(session_id))
            self._send(200, page.encode(), CONTENT_TYPES[".html"])
        elif what == "/record.json":
            self._json(200, service.stored_record(session_id))
        elif what == "/rounds.csv":
            self._send(200, service.rounds_csv(session_id).encode(), "text/csv; charset=utf-8")
        elif what == "/plot.png":
            self._file(row.get("plot_path") or "", "image/png")
        else:
            report = row.get("report") or ""
            if not os.path.isfile(report):
                raise Refused(404, "No report file.")
            self._file(report, "text/plain; charset=utf-8")

    def _post(self):
        origin = self._served_origin()
        path = urllib.parse.urlsplit(self.path).path
        cancel = _CANCEL_PATH.fullmatch(path)
        if path not in ("/api/form", "/api/session/stop", ODDS_PATH) \
                and path not in CALCULATION_PATHS \
                and not cancel:
            raise Refused(404, "Not found.")
        self._check_post(origin)
        fields = self._body()
        service = self.server.service
        if path == "/api/form":
            self._json(202, {"session": service.start_session(fields)})
        elif path == ODDS_PATH:
            self._json(200, service.exact_odds(fields))
        elif path == "/api/session/stop":
            if not service.stop_session():
                raise Refused(409, "No session is running.")
            self._json(202, {"session": service.session_state()})
        elif cancel:
            job_id = int(cancel.group(1))
            if not service.cancel_calculation(job_id):
                raise Refused(409, "That estimate is not running.")
            self._json(202, {"job": service.job(job_id)})
        else:
            self._json(202, {"job": service.start_calculation(CALCULATION_PATHS[path], fields)})
