"""The exact odds of the session the form describes, answered at once."""
from web_host.http_messages import json_response


def exact(request):
    return json_response(request.app.exact_odds(request.body))
