"""The exact odds of the session the form describes, and its plan, answered at
once."""

from web_host.http.messages import json_response


def exact(request):
    return json_response(request.app.exact_odds(request.body))


def plan(request):
    return json_response(request.app.plan(request.body))
