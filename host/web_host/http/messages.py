"""What the HTTP layer hands a view and what a view hands back: a `Request`
(method, path, headers, the route's parameters, the JSON body of a POST) and
a `Response` (status, body, content type, further headers). `Refused` is a
request the host does not take: its status and its one line."""

from __future__ import annotations

import dataclasses
import json
from pathlib import Path

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
    ".json": "application/json",
    ".csv": "text/csv; charset=utf-8",
}


class Refused(Exception):
    """A request the host does not take: its status and its one line."""

    def __init__(self, status, reason, **more):
        super().__init__(reason)
        self.status = status
        self.more = more


@dataclasses.dataclass
class Request:
    method: str
    path: str  # without the query
    headers: object  # the request's headers (an `email.message.Message`)
    server: object  # the `http_server.HostServer` that took it
    params: dict = dataclasses.field(default_factory=dict)  # the route's named groups
    body: object = None  # a POST's JSON value

    @property
    def app(self):
        return self.server.app

    def number(self, name):
        """The route's parameter `name` as a whole number."""
        return int(self.params[name])


@dataclasses.dataclass
class Response:
    status: int
    body: bytes
    content_type: str
    headers: dict = dataclasses.field(default_factory=dict)


def json_response(value, status=200):
    return Response(status, json.dumps(value).encode(), "application/json")


def html_response(text, status=200):
    return Response(status, text.encode(), CONTENT_TYPES[".html"])


def text_response(text, content_type, status=200):
    return Response(status, text.encode(), content_type)


def file_response(path, content_type=None):
    """The file `path`, which the host named itself, inside its own folders;
    404 when it cannot be read."""
    try:
        data = Path(path).read_bytes()
    except (OSError, ValueError):
        raise Refused(404, "Not found.") from None
    return Response(
        200, data, content_type or CONTENT_TYPES.get(Path(path).suffix, "application/octet-stream")
    )


def refusal(status, reason, **more):
    """A refusal's answer: JSON with its one-line `error`."""
    return json_response({"error": " ".join(str(reason).split()), **more}, status)
