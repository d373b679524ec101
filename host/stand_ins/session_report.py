"""The host's e-mail report of a session: composed with the standard `email`
package, sent over SMTP when a server is configured (`TANDEM_SMTP_HOST`,
`TANDEM_SMTP_PORT`, optionally `TANDEM_SMTP_STARTTLS=1` and
`TANDEM_SMTP_USER` / `TANDEM_SMTP_PASSWORD`), and otherwise written as an
.eml file into the outbox folder (`TANDEM_OUTBOX`, or `outbox` in the user
data folder); also when the server does not take it, so that a session
that played to its end is never lost to its report.

No value can add a header line: a header whose value holds a line break,
as given or once the mail layer has decoded its encoded words, is refused,
and the composed message must read back with exactly the headers it was
given."""

import email
import email.errors
import os
import smtplib
import sys
from datetime import datetime
from decimal import Decimal, InvalidOperation
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

import user_data


def money(value, currency=""):
    """An amount with two decimals, and its currency when given; "-" for
    none, or for anything that is not an amount. Never "-0.00"."""
    try:
        text = f"{Decimal(str(value)):z.2f}"
    except (InvalidOperation, ValueError):
        return "-"
    return f"{text} {currency}" if currency else text


ADDRESS_HEADERS = ("From", "To")


class UnsafeHeader(ValueError):
    """A report whose headers would not read back as they were given."""


def _has_line_break(text):
    # Every character str.splitlines breaks at: CR, LF, and the other
    # separators a mail reader may take for the end of a line.
    return "".join(text.splitlines()) != text


def set_header(message, name, value):
    """Sets header `name` to `value`, refused when the value, as given or as
    the mail layer decodes it (encoded words included), holds a line break."""
    text = str(value)
    try:
        header = message.policy.header_factory(name, text)
    except (ValueError, LookupError, email.errors.MessageError) as error:
        # An address part with CR or LF, and the parser's faults on odd texts.
        raise UnsafeHeader(f"The report's {name} header is refused: {error}.") from None
    if _has_line_break(text) or _has_line_break(str(header)):
        raise UnsafeHeader(f"The report's {name} header would hold a line break.")
    if name in ADDRESS_HEADERS and (header.defects or str(header) != text):
        raise UnsafeHeader(f"The report's {name} header would not read as {text!r}.")
    message[name] = text


def _reads_back(message):
    """The message as a mail reader parses it has the same header names, in
    the same order, with the same values."""
    parsed = email.message_from_bytes(message.as_bytes(), policy=message.policy)
    given = [(name, str(value)) for name, value in message.items()]
    found = [(name, str(value)) for name, value in parsed.items()]
    if given != found:
        raise UnsafeHeader("The report's headers do not read back as they were given.")


def rounds_text(count):
    """The count of rounds in words: 1 round, 12 rounds."""
    return f"{count} round{'' if count == 1 else 's'}"


def duration_text(seconds):
    """A duration as the host writes every one: "42 s", "7 min 54 s",
    "1 h 51 min"."""
    whole = int(round(seconds))
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    if hours:
        return f"{hours} h {minutes} min"
    if minutes:
        return f"{minutes} min {secs} s"
    return f"{secs} s"


def compose(
    casino,
    table,
    to_addr,
    result,
    currency,
    base_unit,
    initial_balance,
    balance,
    goal,
    total_time,
    strategy,
    from_addr,
    *,
    split=None,
    max_loss=None,
    rounds=None,
    reason=None,
    plot=None,
):
    """The report of one session: the strategy's figures, and what the host
    adds (the split or splits, the loss limit, the rounds, why it ended, the
    trend plot as a PNG attachment)."""
    message = EmailMessage()
    for name, value in (
        ("From", from_addr),
        ("To", to_addr),
        ("Subject", f"{strategy} at {casino}, {table}: {result}"),
        ("Date", formatdate(localtime=True)),
        ("Message-ID", make_msgid(domain="localhost")),
    ):
        set_header(message, name, value)
    lines = [
        f"Strategy: {strategy}",
        f"Casino: {casino}",
        f"Table: {table}",
    ]
    if split is not None:
        lines.append(f"Split: {split}")
    lines += [
        f"Outcome: {result}",
        f"Base unit: {money(base_unit, currency)}",
        f"Initial balance: {money(initial_balance, currency)}",
        f"Goal: {money(goal, currency)}",
    ]
    if max_loss is not None:
        lines.append(f"Loss limit: {money(max_loss, currency)}")
    lines.append(f"Final balance: {money(balance, currency)}")
    if rounds is not None:
        lines.append(f"Rounds: {rounds}")
    lines.append(f"Duration (table time): {total_time}")
    if reason:
        lines.append(f"Why it ended: {reason}")
    message.set_content("\n".join(lines) + "\n")
    if plot and os.path.isfile(plot):
        with open(plot, "rb") as image:
            message.add_attachment(
                image.read(), maintype="image", subtype="png", filename="trend_plot.png"
            )
    _reads_back(message)
    return message


def smtp_host():
    """The mail server a report is sent by, or None: it is then kept as a file."""
    return os.environ.get("TANDEM_SMTP_HOST") or None


def deliver(message):
    """Sends or files `message`; returns where it went (an smtp:// address or a path)."""
    host = smtp_host()
    if host:
        port = int(os.environ.get("TANDEM_SMTP_PORT") or 25)
        try:
            with smtplib.SMTP(host, port, timeout=30) as smtp:
                if os.environ.get("TANDEM_SMTP_STARTTLS") == "1":
                    smtp.starttls()
                user = os.environ.get("TANDEM_SMTP_USER")
                if user:
                    smtp.login(user, os.environ.get("TANDEM_SMTP_PASSWORD", ""))
                smtp.send_message(message)
            return f"smtp://{host}:{port}"
        except OSError as error:  # smtplib's errors among them
            print(
                f"the report was not sent: the mail server at {host}:{port} did not take it "
                f"({error}); it is kept in the outbox",
                file=sys.stderr,
            )
    folder = user_data.outbox_folder()
    os.makedirs(folder, exist_ok=True)
    stamp = datetime.now().strftime("%Y%m%d-%H%M%S-%f")
    path = os.path.join(folder, f"report-{stamp}.eml")
    with open(path, "xb") as file:
        file.write(message.as_bytes())
    return path
