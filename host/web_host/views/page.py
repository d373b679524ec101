"""The installed host page and its files."""
from web_host.gate import TOKEN_META
from web_host.http_messages import file_response, html_response


def index(request):
    """The page, carrying this run's token for its script's requests."""
    page = (request.app.page_dir / "index.html").read_text()
    meta = f'<meta name="{TOKEN_META}" content="{request.server.token}">\n'
    return html_response(page.replace("</head>", meta + "</head>", 1))


def page_file(request):
    """One of the page's own files (`locations.PAGE_FILES`), which the
    route names."""
    return file_response(request.app.page_dir / request.params["name"])
