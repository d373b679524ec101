"""Every request the web host answers, in one table: (method, path pattern,
view). A pattern matches the whole path; its named groups are the view's
`request.params`. The gate (`gate.check`) has passed before a route is looked
up; a POST's JSON body has been read and checked before its view runs."""

import re

from web_host.http.views import activity, estimates, history, odds, page, sessions
from web_host.locations import PAGE_FILES

_PAGE_FILE = "|".join(re.escape(name) for name in PAGE_FILES if name != "index.html")
# Any id the records can hold (up to 2**63 - 1, 19 digits).
_SESSION = r"/history/(?P<session_id>[0-9]{1,19})"
_JOB = r"/api/jobs/(?P<job_id>[0-9]{1,9})"

ROUTES = [
    ("GET", r"/|/index\.html", page.index),
    ("GET", rf"/(?P<name>{_PAGE_FILE})", page.page_file),
    ("GET", r"/favicon\.ico", page.no_icon),
    ("GET", r"/api/activity", activity.now),
    ("POST", r"/api/form", sessions.start),
    ("POST", r"/api/form/check", sessions.check),
    ("GET", r"/api/form", sessions.saved_form),
    ("GET", r"/api/session", sessions.state),
    ("POST", r"/api/session/stop", sessions.stop),
    ("GET", r"/session/trend_plot\.png", sessions.trend_plot),
    ("POST", r"/api/odds", odds.exact),
    ("POST", r"/api/plan", odds.plan),
    ("POST", r"/api/probability", estimates.probability),
    ("POST", r"/api/optimal_base_unit", estimates.optimal_base_unit),
    ("GET", _JOB, estimates.job),
    ("POST", _JOB + r"/cancel", estimates.cancel),
    ("GET", r"/api/history", history.listing),
    ("GET", _SESSION, history.page),
    ("GET", _SESSION + r"/record\.json", history.record_json),
    ("GET", _SESSION + r"/rounds\.csv", history.rounds),
    ("GET", _SESSION + r"/plot\.png", history.plot),
    ("GET", _SESSION + r"/report", history.report),
    ("GET", _SESSION + r"/report\.eml", history.report_eml),
    ("GET", r"/session/record", history.last_record),
    ("GET", r"/session/report", history.last_report),
]

_COMPILED = [(method, re.compile(pattern, re.ASCII), view) for method, pattern, view in ROUTES]
METHODS = frozenset(method for method, _, _ in ROUTES)


def resolve(method, path):
    """The view of `method` and `path` and its parameters, or (None, None)."""
    for route_method, pattern, view in _COMPILED:
        if route_method == method:
            found = pattern.fullmatch(path)
            if found:
                return view, found.groupdict()
    return None, None
