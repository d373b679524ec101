"""The installed host page and its files."""

from web_host.http.gate import TOKEN_META
from web_host.http.messages import Response, file_response, html_response


def index(request):
    """The page, carrying this run's token for its script's requests and
    setting its cookie for what it loads by URL."""
    page = (request.app.page_dir / "index.html").read_text()
    run = request.server.secrets
    meta = f'<meta name="{TOKEN_META}" content="{run.token}">\n'
    response = html_response(page.replace("</head>", meta + "</head>", 1))
    response.headers["Set-Cookie"] = run.cookie()
    return response


def page_file(request):
    """One of the page's own files (`locations.PAGE_FILES`), which the
    route names."""
    return file_response(request.app.page_dir / request.params["name"])


def no_icon(request):
    """No icon: what the browser asks for beside a plot or a record opened on
    its own, answered so that no "not found" shows in its console."""
    return Response(204, b"", "image/x-icon")
