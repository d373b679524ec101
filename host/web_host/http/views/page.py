"""The installed host page and its files."""

from web_host.http.gate import TOKEN_META
from web_host.http.messages import Refused, Response


def _page(request):
    page = request.app.page
    if page is None:
        raise Refused(404, "Not found.")
    return page


def index(request):
    """The page as installed, byte for byte (`page_install`), carrying this
    run's token for its script's requests and setting its cookie for what it
    loads by URL."""
    page = _page(request)
    run = request.server.secrets
    meta = f'<meta name="{TOKEN_META}" content="{run.token}">\n'
    response = Response(200, page.index(meta), page.content_type("index.html"))
    response.headers["Set-Cookie"] = run.cookie()
    return response


def page_file(request):
    """One of the page's own files (`locations.PAGE_FILES`), which the
    route names, as the page holds it."""
    page, name = _page(request), request.params["name"]
    return Response(200, page.files[name], page.content_type(name))


def no_icon(request):
    """No icon: what the browser asks for beside a plot or a record opened on
    its own, answered so that no "not found" shows in its console."""
    return Response(204, b"", "image/x-icon")
