"""A stored session as a page a person reads: its settings, its outcome and
why it ended, its plot and its rounds, with links to the same as JSON and
CSV; and its e-mail report as a page. Every value is escaped; nothing names
a path of this machine."""

import html

from web_host.session_report import money

# A report the host kept as a file: no mail server was set up, or it did
# not take the e-mail.
KEPT_REPORT = "not sent: it was kept on this computer"


def _when(stamp):
    return (stamp or "").replace("T", " ")


def _value(value):
    return "-" if value is None else str(value)


def _won(settled):
    if "won" in settled.get("unreadable", ()):
        return "-"
    return "won" if settled["won"] else "lost"


def _report_error_line(error):
    """Why the report was not sent, as the page's sentence: an error that says
    so already ("report not sent: the host was stopped") is not said twice."""
    if error.startswith("report not sent"):
        return html.escape(error[0].upper() + error[1:])
    return f"No e-mail report: {html.escape(error)}"


def split_text(details):
    splits = ", ".join(f"{a} and {b}" for a, b in details.get("splits") or [])
    if details.get("split_mode") == "random":
        return f"Random Split: {splits or 'none drawn'}"
    return f"Custom Split: {splits or '-'}"


def render(record):
    d = record["details"]
    currency = d.get("currency") or ""
    e = html.escape
    running = d.get("state") == "running"
    if running:
        # Nothing has ended yet: no final balance, reason or duration, and
        # the balance is the last settled round's (the initial one before it).
        settled = d.get("ledger_balance") or d.get("initial_balance")
        ending = [
            ("Outcome", "Running: the session has not ended yet"),
            ("Balance so far", money(settled, currency)),
        ]
    else:
        ending = [
            ("Outcome", d.get("result") or d.get("state") or "-"),
            ("Why it ended", d.get("reason") or "-"),
            ("Final balance", money(d.get("balance"), currency)),
            ("Table ledger", money(d.get("ledger_balance"), currency)),
        ]
    started = _when(d.get("started_at")) or d.get("date") or "-"
    rows = [
        (
            "When",
            f"{started}, still running"
            if running
            else f"{started} to {_when(d.get('ended_at')) or '-'}",
        ),
        ("Casino, table", f"{d.get('casino') or '-'}, {d.get('table') or '-'}"),
        ("Strategy", d.get("strategy") or "-"),
        ("Split", split_text(d)),
        ("Base unit", money(d.get("base_unit"), currency)),
        ("Initial balance", money(d.get("initial_balance"), currency)),
        ("Goal", money(d.get("goal"), currency)),
        ("Loss limit", money(d.get("max_loss"), currency)),
        *ending,
        ("Rounds", str(d.get("rounds") if d.get("rounds") is not None else "-")),
    ]
    if not running:
        rows.append(("Duration (table time)", d.get("total_time") or "-"))
    figures = "\n".join(f"<dt>{e(k)}</dt><dd>{e(v)}</dd>" for k, v in rows)
    rounds = "\n".join(
        f"<tr><td>{e(_value(r['round']))}</td><td>{e(_value(r['number']))}</td>"
        f"<td>{e(' and '.join(map(str, r['split'])) or '-')}"
        f"</td><td>{e(money(r['stake']))}</td><td>{_won(r)}</td>"
        f"<td>{e(money(r['balance']))}</td></tr>"
        for r in record["rounds"]
    )
    number = int(d["id"])
    plot = (
        f'<img src="/history/{number}/plot.png" alt="Trend plot of the session">'
        if d.get("has_plot")
        else ""
        if running
        else "<p>No trend plot was drawn.</p>"
    )
    report = (
        f'<a href="/history/{number}/report">E-mail report</a> ({KEPT_REPORT})'
        if d.get("has_report")
        else "No e-mail report (no address was given)."
        if not d.get("report_wanted")
        else "An e-mail report is made if the session plays to its end."
        if running
        else f"{_report_error_line(d['report_error'])}."
        if d.get("report_error")
        else "The report was sent by e-mail."
        if d.get("report_mailed")
        else "No e-mail report: a report is sent only for a session that plays to its end."
    )
    damaged = sorted(
        set(d.get("unreadable") or [])
        | {f"round {place}" for place, r in enumerate(record["rounds"], 1) if r.get("unreadable")}
    )
    unreadable = (
        f'<p class="record-unreadable">Part of this record could not be read, and '
        f"shows as -: {e(', '.join(damaged))}.</p>\n"
        if damaged
        else ""
    )
    return _page(
        f"Session {number}: {'Running' if running else d.get('result') or d.get('state') or ''}",
        f"""\
<h1>Session {number}</h1>
{unreadable}<dl class="record-figures">
{figures}
</dl>
{plot}
<p><a href="/history/{number}/record.json">Record as JSON</a> ·
<a href="/history/{number}/rounds.csv" download>Rounds as CSV</a> · {report}</p>
<h2>Rounds, as they were settled</h2>
<div class="record-table">
<table class="record-rounds">
<thead><tr><th>Round</th><th>Number</th><th>Split</th><th>Stake ({e(currency)})</th><th>Result</th>
<th>Balance ({e(currency)})</th></tr></thead>
<tbody>
{rounds}
</tbody>
</table>
</div>""",
    )


def render_report(row, message):
    """The e-mail report of the session `row` (an `email.message.EmailMessage`)
    as a page: its headers, its text, the plot inline, and the e-mail itself
    as a download."""
    e = html.escape
    number = int(row["id"])
    heads = "\n".join(
        f"<dt>{e(name)}</dt><dd>{e(str(message[name]))}</dd>"
        for name in ("From", "To", "Subject", "Date")
        if message[name]
    )
    body = message.get_body(("plain",))
    try:
        text = body.get_content() if body is not None else ""
    except (LookupError, ValueError):
        # A file changed since the host wrote it (an unknown charset).
        text = None
    lines = (
        "\n".join(
            f"<dt>{e(k)}</dt><dd>{e(v.strip())}</dd>" if v else f"<dd>{e(k)}</dd>"
            for k, _, v in (line.partition(":") for line in text.splitlines() if line)
        )
        if text is not None
        else "<dd>The report's text could not be read: the e-mail file was changed.</dd>"
    )
    plot = (
        f'<img src="/history/{number}/plot.png" alt="Trend plot of the session">'
        if any(part.get_content_type() == "image/png" for part in message.iter_attachments())
        else ""
    )
    return _page(
        f"Report of session {number}",
        f"""\
<h1>E-mail report of session {number}</h1>
<p>This e-mail was {KEPT_REPORT}.</p>
<dl class="record-figures">
{heads}
</dl>
<h2>The report</h2>
<dl class="record-figures">
{lines}
</dl>
{plot}
<p><a href="/history/{number}/report.eml" download>Download the e-mail (.eml)</a> ·
<a href="/history/{number}">The session's record</a></p>""",
    )


def _page(title, content):
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(title)}</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/styles.css">
</head>
<body>
<main class="record-page">
<p><a href="/">Back to the host page</a></p>
{content}
</main>
</body>
</html>
"""
