"""The views: one module per kind of request, each view a function
`view(request) -> Response` with the application at `request.app`. The
routes table (`web_host.routes`) says which view answers which request."""
