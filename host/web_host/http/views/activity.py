"""What the host runs now, for every open tab of the page: the session as
/api/session answers it, and the estimate that runs, if one does."""

from web_host.http.messages import json_response


def now(request):
    app = request.app
    return json_response({"session": app.sessions.state(), "estimate": app.calculations.running()})
