"""The one gate every request passes, in `http_server`, before the routes
are looked at and before any view runs; and the headers every answer
carries.

- Host must be 127.0.0.1 or localhost with the served port (403), which
  keeps out a foreign site whose name is made to resolve to this machine;
- a POST must be `application/json` (415), must come from the served origin
  by its Origin or, without one, its Referer (403), and must echo this run's
  token, which the served page carries, in `X-Tandem-Token` (403).

Its body is checked by the HTTP layer (size and nesting, 400).
"""
import hmac
import urllib.parse

from web_host.http_messages import Refused

TOKEN_HEADER = "X-Tandem-Token"
TOKEN_META = "tandem-host-token"
LOCAL_NAMES = ("127.0.0.1", "localhost")


def served_origin(request):
    """`http://` and the Host header, once it names this server."""
    port = str(request.server.server_port)
    host = (request.headers.get("Host") or "").strip().lower()
    name, _, given_port = host.rpartition(":")
    if name not in LOCAL_NAMES or given_port != port:
        raise Refused(403, "The Host header must name this server "
                           f"(127.0.0.1 or localhost, port {port}).")
    return f"http://{host}"


def _sender(request):
    sender = request.headers.get("Origin")
    if sender is None:
        referer = urllib.parse.urlsplit(request.headers.get("Referer") or "")
        sender = f"{referer.scheme}://{referer.netloc}" if referer.netloc else None
    return sender


def _check_post(request, origin):
    content_type = (request.headers.get("Content-Type") or "").split(";")[0].strip().lower()
    if content_type != "application/json":
        raise Refused(415, "The request's body must be application/json.")
    sender = _sender(request)
    if sender is None or sender.strip().lower() != origin:
        raise Refused(403, "The request must come from this host's own page.")
    token = (request.headers.get(TOKEN_HEADER) or "").encode()
    if not hmac.compare_digest(token, request.server.token.encode()):
        raise Refused(403, "The request must carry this run's token from the page.")


def check(request):
    """Raises `Refused` for a request the host does not take."""
    origin = served_origin(request)
    if request.method == "POST":
        _check_post(request, origin)


def secure(request, response):
    """The headers every answer carries, refusals included."""
    response.headers.setdefault("Cache-Control", "no-store")
    response.headers.setdefault("X-Content-Type-Options", "nosniff")
    return response
