"""The one gate every request passes, in `http_server`, before the routes
are looked at and before any view runs; and the headers every answer
carries.

- Host must be 127.0.0.1 or localhost with the served port (403), which
  keeps out a foreign site whose name is made to resolve to this machine;
- the page and its own files (and an empty answer for the browser's icon)
  are open to any request that passes that;
  every other request (the API, the records, the last session's files),
  GETs included, must prove that it comes from the served page (403): the
  page's script sends this run's token in `X-Tandem-Token`; what the page
  loads by URL (a plot, a record page, a download) carries the page's
  cookie, which is `SameSite=Strict` and `HttpOnly`, so a browser sends it
  only for requests made from this site. Another origin of the same site
  (127.0.0.1 on another port) would still get the cookie sent, so a browser's
  `Sec-Fetch-Site` must say "same-origin" or "none" (a URL the user opened
  himself) when it is there;
- a POST must be `application/json` (415), must come from the served origin
  by its Origin or, without one, its Referer (403), and must echo the token
  in `X-Tandem-Token` (403).

Every answer forbids framing and cross-origin loading, and the page's
policy allows no inline script (an image's allows no script at all, only
the inline style of the browser's own image page): a foreign page can
neither put the host page under a click of its own nor tell an existing
record from a missing one.

A header the gate or the body's reader decides on may come only once (400).
Its body is checked by the HTTP layer (size and nesting, 400).
"""

import hmac
import http.cookies
import secrets
import urllib.parse

from web_host.http_messages import Refused
from web_host.locations import PAGE_FILES

TOKEN_HEADER = "X-Tandem-Token"
TOKEN_META = "tandem-host-token"
LOCAL_NAMES = ("127.0.0.1", "localhost")
OPEN_PATHS = frozenset(["/", "/favicon.ico"] + [f"/{name}" for name in PAGE_FILES])
SAME_ORIGIN_FETCHES = ("same-origin", "none")
# Headers the gate or the body's reader decide on: two of one would let the
# gate read one and something else the other (400).
SINGLE_HEADERS = (
    "Host",
    "Content-Length",
    "Transfer-Encoding",
    "Content-Type",
    "Origin",
    "Referer",
    "Sec-Fetch-Site",
    TOKEN_HEADER,
)
# A token that is not this run's: the page was served by an earlier run
# (the host was restarted on the same port while the page stayed open).
EARLIER_RUN = "This page is from an earlier run of the host: reload it."
CONTENT_POLICY = (
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data:; connect-src 'self'; form-action 'self'; "
    "base-uri 'none'; frame-ancestors 'none'"
)
# An image opened on its own (a plot from Past sessions) is shown in the
# browser's own image page, which styles itself inline: no script at all,
# nothing loaded but the image, no framing.
IMAGE_POLICY = (
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; frame-ancestors 'none'"
)
EVERY_ANSWER = {
    "Cache-Control": "no-store",
    "X-Content-Type-Options": "nosniff",
    "Content-Security-Policy": CONTENT_POLICY,
    "X-Frame-Options": "DENY",
    # Keeps the Referer (the POST gate's stand-in for a missing Origin) on
    # the page's own requests and sends it nowhere else.
    "Referrer-Policy": "same-origin",
    "Cross-Origin-Resource-Policy": "same-origin",
    "Cross-Origin-Opener-Policy": "same-origin",
}


class Secrets:
    """A run's proofs: the token the page's script echoes, and the value of
    the page's cookie, whose name holds the port (cookies are not kept apart
    by port, and two hosts may run side by side)."""

    def __init__(self, port, token=None):
        self.token = token or secrets.token_urlsafe(32)
        self.cookie_value = secrets.token_urlsafe(32)
        self.cookie_name = f"tandem-host-{port}"

    def cookie(self):
        """The Set-Cookie value the page is served with."""
        return f"{self.cookie_name}={self.cookie_value}; Path=/; HttpOnly; SameSite=Strict"


def served_origin(request):
    """`http://` and the Host header, once it names this server."""
    port = str(request.server.server_port)
    host = (request.headers.get("Host") or "").strip().lower()
    name, _, given_port = host.rpartition(":")
    if name not in LOCAL_NAMES or given_port != port:
        raise Refused(
            403, f"The Host header must name this server (127.0.0.1 or localhost, port {port})."
        )
    return f"http://{host}"


def _sender(request):
    sender = request.headers.get("Origin")
    if sender is None:
        referer = urllib.parse.urlsplit(request.headers.get("Referer") or "")
        sender = f"{referer.scheme}://{referer.netloc}" if referer.netloc else None
    return sender


def _same(given, expected):
    return hmac.compare_digest(given.encode(), expected.encode())


def _has_token(request):
    return _same(request.headers.get(TOKEN_HEADER) or "", request.server.secrets.token)


def _has_cookie(request):
    run = request.server.secrets
    jar = http.cookies.SimpleCookie()
    for header in request.headers.get_all("Cookie") or ():
        try:
            jar.load(header)
        except http.cookies.CookieError:
            continue
    found = jar.get(run.cookie_name)
    return found is not None and _same(found.value, run.cookie_value)


def _check_proof(request):
    fetched_from = (request.headers.get("Sec-Fetch-Site") or "").strip().lower()
    if fetched_from and fetched_from not in SAME_ORIGIN_FETCHES:
        raise Refused(403, "The request must come from this host's own page.")
    if not (_has_token(request) or _has_cookie(request)):
        if request.headers.get(TOKEN_HEADER):
            raise Refused(403, EARLIER_RUN)
        raise Refused(
            403,
            "The request must come from this host's own page: open the page "
            "first, then what it links to.",
        )


def _check_post(request, origin):
    content_type = (request.headers.get("Content-Type") or "").split(";")[0].strip().lower()
    if content_type != "application/json":
        raise Refused(415, "The request's body must be application/json.")
    sender = _sender(request)
    if sender is None or sender.strip().lower() != origin:
        raise Refused(403, "The request must come from this host's own page.")
    if not _has_token(request):
        if request.headers.get(TOKEN_HEADER):
            raise Refused(403, EARLIER_RUN)
        raise Refused(403, "The request must carry this run's token from the page.")


def _check_single(request):
    for name in SINGLE_HEADERS:
        if len(request.headers.get_all(name) or ()) > 1:
            raise Refused(400, f"The request has more than one {name} header.")


def check(request):
    """Raises `Refused` for a request the host does not take."""
    _check_single(request)
    origin = served_origin(request)
    if request.method == "POST":
        _check_post(request, origin)
    elif request.path not in OPEN_PATHS:
        _check_proof(request)


def secure(request, response):
    """The headers every answer carries, refusals included."""
    if response.content_type.startswith("image/"):
        response.headers.setdefault("Content-Security-Policy", IMAGE_POLICY)
    for name, value in EVERY_ANSWER.items():
        response.headers.setdefault(name, value)
    return response
