"""The host's e-mail report of a session: composed with the standard `email`
package, sent over SMTP when a server is configured (`TANDEM_SMTP_HOST`,
`TANDEM_SMTP_PORT`, optionally `TANDEM_SMTP_STARTTLS=1` and
`TANDEM_SMTP_USER` / `TANDEM_SMTP_PASSWORD`), and otherwise written as an
.eml file into the outbox folder (`TANDEM_OUTBOX`, or `outbox` in the user
data folder)."""
import os
import smtplib
from datetime import datetime
from decimal import Decimal, InvalidOperation
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

import user_data


def money(value, currency=""):
    """An amount with two decimals, and its currency when given; "-" for
    none, or for anything that is not an amount."""
    try:
        text = f"{Decimal(str(value)):.2f}"
    except (InvalidOperation, ValueError):
        return "-"
    return f"{text} {currency}" if currency else text


def compose(casino, table, to_addr, result, currency, base_unit, initial_balance, balance, goal,
            total_time, strategy, from_addr, *, split=None, max_loss=None, rounds=None,
            reason=None, plot=None):
    """The report of one session: the strategy's figures, and what the host
    adds (the split or splits, the loss limit, the rounds, why it ended, the
    trend plot as a PNG attachment)."""
    message = EmailMessage()
    message["From"] = from_addr
    message["To"] = to_addr
    message["Subject"] = f"{strategy} at {casino}, {table}: {result}"
    message["Date"] = formatdate(localtime=True)
    message["Message-ID"] = make_msgid(domain="localhost")
    lines = [
        f"Strategy: {strategy}",
        f"Casino: {casino}",
        f"Table: {table}",
    ]
    if split is not None:
        lines.append(f"Split: {split}")
    lines += [
        f"Result: {result}",
        f"Base unit: {base_unit} {currency}",
        f"Initial balance: {initial_balance} {currency}",
        f"Goal: {goal} {currency}",
    ]
    if max_loss is not None:
        lines.append(f"Loss limit: {max_loss} {currency}")
    lines.append(f"Final balance: {balance} {currency}")
    if rounds is not None:
        lines.append(f"Rounds: {rounds}")
    lines.append(f"Duration (table time): {total_time}")
    if reason:
        lines.append(f"Why it ended: {reason}")
    message.set_content("\n".join(lines) + "\n")
    if plot and os.path.isfile(plot):
        with open(plot, "rb") as image:
            message.add_attachment(image.read(), maintype="image", subtype="png",
                                   filename="trend_plot.png")
    return message


def deliver(message):
    """Sends or files `message`; returns where it went (an smtp:// address or a path)."""
    host = os.environ.get("TANDEM_SMTP_HOST")
    if host:
        port = int(os.environ.get("TANDEM_SMTP_PORT") or 25)
        with smtplib.SMTP(host, port, timeout=30) as smtp:
            if os.environ.get("TANDEM_SMTP_STARTTLS") == "1":
                smtp.starttls()
            user = os.environ.get("TANDEM_SMTP_USER")
            if user:
                smtp.login(user, os.environ.get("TANDEM_SMTP_PASSWORD", ""))
            smtp.send_message(message)
        return f"smtp://{host}:{port}"
    folder = user_data.outbox_folder()
    os.makedirs(folder, exist_ok=True)
    stamp = datetime.now().strftime("%Y%m%d-%H%M%S-%f")
    path = os.path.join(folder, f"report-{stamp}.eml")
    with open(path, "xb") as file:
        file.write(message.as_bytes())
    return path
