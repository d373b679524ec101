"""The live session: start it from the page's form, follow it, stop it;
the form as last saved; the running session's plot."""

from web_host import user_data
from web_host.http.messages import Refused, file_response, json_response


def start(request):
    return json_response({"session": request.app.sessions.start(request.body)}, 202)


def check(request):
    """The form as a start would read it, for the page to show as it is typed."""
    return json_response(request.app.sessions.reading(request.body))


def state(request):
    return json_response(request.app.sessions.state())


def stop(request):
    sessions = request.app.sessions
    if not sessions.stop():
        raise Refused(409, "No session is running.")
    return json_response({"session": sessions.state()}, 202)


def saved_form(request):
    return json_response({"form": request.app.sessions.saved_form()})


def trend_plot(request):
    latest = request.app.sessions.state()
    if latest.get("record_id") is None:
        raise Refused(404, "No plot yet.")
    return file_response(user_data.plot_path(latest["record_id"]), "image/png")
