"""The sessions in the records: the list of past sessions, and each one as
a page, as JSON, its rounds as CSV, its plot and its report (a page to
read, and the e-mail as a file to download); the last session's record and
report. Nothing shown names a path of this machine."""

import csv
import email
import email.policy
import io
import os
import re

from web_host.http.messages import (
    CONTENT_TYPES,
    Refused,
    file_response,
    html_response,
    json_response,
    text_response,
)
from web_host.http.views import record_page
from web_host.records import session_records
from web_host.session_report import money
from web_host.shown_errors import without_paths

SHOWN_COLUMNS = (
    "id",
    "state",
    "started_at",
    "ended_at",
    "date",
    "casino",
    "table",
    "currency",
    "strategy",
    "split_mode",
    "splits",
    "base_unit",
    "initial_balance",
    "goal",
    "max_loss",
    "balance",
    "ledger_balance",
    "result",
    "rounds",
    "total_time",
    "reason",
    "speed",
    "error",
)
LISTED = 100
LARGEST_ID = 2**63 - 1  # the largest row id the records can hold


def history_entry(row):
    """A session of the records as the page lists it: no paths of this
    machine, and whether it has a plot and a report to show."""
    entry = {key: row.get(key) for key in SHOWN_COLUMNS}
    # Texts stored by earlier hosts may name paths of this machine.
    for key in ("error", "reason"):
        if entry[key]:
            entry[key] = without_paths(entry[key])
    entry["has_plot"] = bool(row.get("plot_path")) and os.path.isfile(row["plot_path"])
    entry["has_report"] = bool(row.get("report")) and os.path.isfile(row["report"])
    entry["report_wanted"] = bool(row.get("to_addr"))
    entry["report_mailed"] = (row.get("report") or "").startswith("smtp://")
    # A finished session's error is its report's, which could not be sent.
    entry["report_error"] = entry["error"] if row.get("state") == "finished" else None
    # What the records hold that could not be read (a row edited by hand).
    entry["unreadable"] = row.get("unreadable") or []
    return entry


def stored_record(records, session_id):
    """A session as the records hold it, without any path of this machine;
    None when there is none."""
    row = records.get_session(session_id)
    if row is None:
        return None
    rounds = records.session_rounds(session_id)
    lists = records.session_lists(session_id)
    return {
        "session": {key: row[key] for key in session_records.RECORD_COLUMNS},
        "details": history_entry(row),
        "rounds": rounds,
        "numbers": [entry["number"] for entry in rounds],
        "spin_counts": lists[0] if lists else None,
        "balances": lists[1] if lists else None,
    }


# A cell a spreadsheet would take for a formula, unless it is a plain number.
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")
_PLAIN_NUMBER = re.compile(r"-?[0-9]+(\.[0-9]+)?")


def csv_cell(value):
    """`value` as a CSV cell that a spreadsheet shows as the text it is:
    text that opens as a formula would is led by an apostrophe."""
    if value is None:
        return ""
    text = str(value)
    if text.startswith(_FORMULA_START) and not _PLAIN_NUMBER.fullmatch(text):
        return "'" + text
    return text


def rounds_csv(records, session_id, currency):
    """The session's rounds, its amounts with two decimals in `currency`,
    which the header names."""
    unit = f" ({currency})" if currency else ""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\r\n")
    writer.writerow(
        [
            "round",
            "number",
            "split",
            f"stake{unit}",
            "won",
            f"credit{unit}",
            f"balance{unit}",
            "settled_at",
        ]
    )
    for entry in records.session_rounds(session_id):
        writer.writerow(
            csv_cell(cell)
            for cell in [
                entry["round"],
                entry["number"],
                "-".join(map(str, entry["split"])),
                money(entry["stake"]),
                "yes" if entry["won"] else "no",
                money(entry["credit"]),
                money(entry["balance"]),
                entry["settled_at"],
            ]
        )
    return out.getvalue()


def _download(response, name):
    """`response` as a file to save, named `name`."""
    response.headers["Content-Disposition"] = f'attachment; filename="{name}"'
    return response


def _session(request):
    """The route's session row; 404 when the records have none."""
    session_id = request.number("session_id")
    row = request.app.records.get_session(session_id) if session_id <= LARGEST_ID else None
    if row is None:
        raise Refused(404, "No such session in the records.")
    return row


def _report_path(row):
    path = row.get("report") if row else None
    if not (path and os.path.isfile(path)):
        raise Refused(404, "No report file.")
    return path


def _report_page(request, row):
    """The session's e-mail report as a page: its headers and text, the plot
    inline, the e-mail itself a download beside it."""
    with open(_report_path(row), "rb") as file:
        message = email.message_from_binary_file(file, policy=email.policy.default)
    return html_response(record_page.render_report(row, message))


def listing(request):
    return json_response(
        {"sessions": [history_entry(row) for row in request.app.records.list_sessions(LISTED)]}
    )


def page(request):
    row = _session(request)
    return html_response(record_page.render(stored_record(request.app.records, row["id"])))


def record_json(request):
    row = _session(request)
    return json_response(stored_record(request.app.records, row["id"]))


def rounds(request):
    row = _session(request)
    return _download(
        text_response(
            rounds_csv(request.app.records, row["id"], row.get("currency")), CONTENT_TYPES[".csv"]
        ),
        f"session-{row['id']}-rounds.csv",
    )


def plot(request):
    return file_response(_session(request).get("plot_path") or "", "image/png")


def report(request):
    return _report_page(request, _session(request))


def report_eml(request):
    row = _session(request)
    return _download(
        file_response(_report_path(row), "message/rfc822"), f"session-{row['id']}-report.eml"
    )


def _last_session_id(request):
    result = request.app.sessions.last_result()
    return None if result is None else result.session_id


def last_record(request):
    session_id = _last_session_id(request)
    record = None if session_id is None else stored_record(request.app.records, session_id)
    if record is None:
        raise Refused(404, "No record yet.")
    return json_response(record)


def last_report(request):
    session_id = _last_session_id(request)
    return _report_page(
        request, None if session_id is None else request.app.records.get_session(session_id)
    )
