"""The HTTP layer: the server, the gate every request passes, the route
table, the request and response, and one view module per kind of request."""
