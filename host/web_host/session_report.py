"""The host's e-mail report of a session: composed with the standard `email`
package, sent over SMTP when a server is configured (`TANDEM_SMTP_HOST`,
`TANDEM_SMTP_PORT`; TLS from the first byte with `TANDEM_SMTP_TLS=1`, or
`TANDEM_SMTP_STARTTLS=1`; `TANDEM_SMTP_USER` / `TANDEM_SMTP_PASSWORD`), and
otherwise written as an .eml file into the outbox folder (`TANDEM_OUTBOX`,
or `outbox` in the user data folder). A report that cannot go (the server
refuses it, hangs up, sends more than a reply holds, shows a certificate
that does not verify, or takes more than `TANDEM_SMTP_SECONDS` in all; the
host was stopped; the outbox cannot be written) raises `NotSent`, whose one
line says why.

TLS checks the server's certificate against the system's trust store
(`SSL_CERT_FILE` names another) and the name the server was reached by, and
the password goes only over TLS.

No value can add a header line: a header whose value holds a line break,
as given or once the mail layer has decoded its encoded words, is refused,
and the composed message must read back with exactly the headers it was
given."""

import email
import email.errors
import io
import os
import smtplib
import socket
import ssl
import threading
import time
from datetime import datetime
from decimal import Decimal, InvalidOperation
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

from web_host import user_data

# No amount of the host's has as many digits before the point: one with
# more is a hand's edit of the records ("1e999999999" would be a billion
# digits), shown as none.
MOST_DIGITS = 24


def money(value, currency=""):
    """An amount with two decimals, and its currency when given; "-" for
    none, or for anything that is not an amount (not a number, not finite,
    beyond any sum). Never "-0.00"."""
    try:
        exact = Decimal(str(value))
    except (InvalidOperation, ValueError):
        return "-"
    if not exact.is_finite() or exact.adjusted() >= MOST_DIGITS:
        return "-"
    text = f"{exact:z.2f}"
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


def _as_read(name, value):
    # The mail layer, folding a long text of several scripts into encoded
    # words, may drop a space between two of them: a reader then sees the
    # words run together. No header is added so, and no address changed;
    # the other texts are compared without their spaces.
    text = str(value)
    return text if name in ADDRESS_HEADERS else "".join(text.split())


def _reads_back(message):
    """The message as a mail reader parses it has the same header names, in
    the same order, with the same values (the addresses exactly, the other
    texts but for their spaces)."""
    parsed = email.message_from_bytes(message.as_bytes(), policy=message.policy)
    given = [(name, _as_read(name, value)) for name, value in message.items()]
    found = [(name, _as_read(name, value)) for name, value in parsed.items()]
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
    try:
        _reads_back(message)
    except UnsafeHeader:
        # Some long texts of several scripts the mail layer cannot fold so
        # that they read back: the subject then goes without the names,
        # which the text holds.
        message.replace_header("Subject", f"{strategy}: {result}")
        _reads_back(message)
    return message


SMTP_SECONDS = 20  # the longest a report's delivery over SMTP may take, in all
# What the host reads of one reply of the mail server: a line (RFC 5321
# allows 512 bytes), and the whole reply (an EHLO reply holds a line for each
# extension, a dozen or two). A server that sends more is not read further.
MOST_REPLY_LINE = 1024
MOST_REPLY_BYTES = 32 * 1024
MOST_REPLY_LINES = 100
STOPPED = "report not sent: the host was stopped"
UNVERIFIED = "the mail server's certificate could not be verified"


class NotSent(RuntimeError):
    """The report could not be delivered; the one line says why."""


class DeliveryStop:
    """Ends a report's delivery from another thread: `stop()` cuts the
    connection to the mail server at once, and a delivery that begins after
    it does not begin. One for each session's seat."""

    def __init__(self):
        self._lock = threading.Lock()
        self._sockets = []
        self._waits = []  # events that a stop sets: waits it ends at once
        self.stopped = False

    def stop(self):
        with self._lock:
            self.stopped = True
            waits = list(self._waits)
        for event in waits:
            event.set()
        self.cut()

    def ends(self, event):
        """`event` is set by `stop()` (at once, if it came already)."""
        with self._lock:
            self._waits.append(event)
            stopped = self.stopped
        if stopped:
            event.set()

    def cut(self):
        """Cuts the connection of the delivery under way, if any."""
        with self._lock:
            sockets = list(self._sockets)
        for sock in sockets:
            _cut_off(sock)

    def watch(self, sock):
        """`sock` is cut by `stop()` (at once, if it came already)."""
        with self._lock:
            self._sockets.append(sock)
            stopped = self.stopped
        if stopped:
            _cut_off(sock)

    def forget(self, watched):
        """A socket or an event that the stop no longer needs to end."""
        with self._lock:
            for kept in (self._sockets, self._waits):
                if watched in kept:
                    kept.remove(watched)


def _cut_off(sock):
    # Wakes a connect, read or write that a slow or silent server holds up.
    # The plain socket's own shutdown: a TLS socket's would drop its state
    # under the thread that is reading it.
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass


class _LookupTooSlow(TimeoutError):
    """The lookup of the mail server's name outlasted the delivery's time."""


class _Stopped(smtplib.SMTPException):
    pass


# Lookups of the mail server's name still under way, at most: the system's
# lookup cannot be cut short, so one that outlasts its delivery goes on, on a
# thread of its own, until the system gives up on it; beyond these a report
# is not sent rather than one more thread left waiting.
MOST_LOOKUPS = 4
_lookups = threading.BoundedSemaphore(MOST_LOOKUPS)


def _looked_up(host, port, smtp):
    """The addresses of the mail server's `host` (`socket.getaddrinfo`'s
    entries), within what is left of `smtp`'s delivery; its stop ends the
    wait at once."""
    if not _lookups.acquire(blocking=False):
        raise OSError(f"{MOST_LOOKUPS} earlier lookups of the mail server's name have not ended")
    answered = threading.Event()
    found = []

    def look_up():
        try:
            found.append(socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM))
        except Exception as error:
            found.append(error)
        finally:
            _lookups.release()
            answered.set()

    smtp.stop.ends(answered)
    try:
        try:
            threading.Thread(target=look_up, name="mail server lookup", daemon=True).start()
        except BaseException:
            _lookups.release()
            raise
        answered.wait(smtp.seconds_left())
    finally:
        smtp.stop.forget(answered)
    if smtp.stop.stopped:
        raise _Stopped(STOPPED)
    if not found:
        raise _LookupTooSlow(f"the lookup of {host} took more than {smtp.seconds:g} s")
    if isinstance(found[0], Exception):
        raise found[0]
    return found[0]


class _TooLong(smtplib.SMTPException):
    """A reply of the server beyond what the host reads of one."""


class _NoTLS(smtplib.SMTPException):
    """A server that offers no STARTTLS where the host needs it."""


class _ReplyReader(io.RawIOBase):
    """The server's bytes as the client's current socket gives them, each
    read within the time the delivery has left."""

    def __init__(self, smtp):
        self.smtp = smtp

    def readable(self):
        return True

    def readinto(self, buffer):
        sock = self.smtp.sock
        if sock is None:
            return 0
        sock.settimeout(self.smtp.seconds_left())
        return sock.recv_into(buffer)


class _SMTP(smtplib.SMTP):
    """An SMTP client whose every step honours one deadline: each connect,
    read, write and TLS handshake may take only what is left of the
    delivery's `seconds`, and `stop` (a `DeliveryStop`) cuts it short. A
    reply is read up to `MOST_REPLY_LINE` bytes a line, `MOST_REPLY_LINES`
    lines and `MOST_REPLY_BYTES` in all; beyond, the server is left."""

    def __init__(self, seconds, stop, context):
        self.deadline = time.monotonic() + seconds
        self.seconds = seconds
        self.stop = stop
        self.context = context
        self.implicit_tls = False
        self._watched = []
        super().__init__(timeout=seconds)

    def _watch(self, sock):
        self._watched.append(sock)
        self.stop.watch(sock)

    def seconds_left(self):
        if self.stop.stopped:
            raise _Stopped(STOPPED)
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"the server took more than {self.seconds:g} s")
        return left

    def connect(self, host="localhost", port=0, source_address=None):
        # The name a TLS handshake checks the server's certificate against,
        # which only a client made with its host would know.
        self._host = host
        return super().connect(host, port, source_address)

    def _get_socket(self, host, port, timeout):
        # Each address of the name in turn, as the library connects; each
        # socket is made (and can be cut off) before it connects.
        error = OSError(f"{host} has no address")
        for family, kind, protocol, _, address in _looked_up(host, port, self):
            sock = socket.socket(family, kind, protocol)
            self._watch(sock)
            try:
                sock.settimeout(self.seconds_left())
                sock.connect(address)
            except OSError as failed:
                sock.close()
                if isinstance(failed, TimeoutError) or self.stop.stopped:
                    raise
                error = failed
                continue
            except BaseException:
                sock.close()
                raise
            return self._tls_from_the_first_byte(sock, host) if self.implicit_tls else sock
        raise error

    def _tls_from_the_first_byte(self, sock, host):
        try:
            sock.settimeout(self.seconds_left())
            sock = self.context.wrap_socket(sock, server_hostname=host)
        except BaseException:
            sock.close()
            raise
        self._watch(sock)
        return sock

    def send(self, s):
        if self.sock is not None:
            self.sock.settimeout(self.seconds_left())
        super().send(s)

    def starttls(self):
        self.ehlo_or_helo_if_needed()
        self.sock.settimeout(self.seconds_left())
        answer = super().starttls(context=self.context)
        self._watch(self.sock)
        return answer

    def getreply(self):
        if self.file is None:
            self.file = io.BufferedReader(_ReplyReader(self), MOST_REPLY_LINE)
        lines, size = [], 0
        while True:
            try:
                line = self.file.readline(MOST_REPLY_LINE + 1)
            except OSError as error:
                self.close()
                raise smtplib.SMTPServerDisconnected(f"Connection unexpectedly closed: {error}")
            if not line:
                self.close()
                raise smtplib.SMTPServerDisconnected("Connection unexpectedly closed")
            size += len(line)
            lines.append(line[4:].strip(b" \t\r\n"))
            if (
                len(line) > MOST_REPLY_LINE
                or size > MOST_REPLY_BYTES
                or len(lines) > MOST_REPLY_LINES
            ):
                self.close()
                raise _TooLong(
                    f"the server's reply was longer than the host reads: lines of at most "
                    f"{MOST_REPLY_LINE} bytes, {MOST_REPLY_LINES} lines, "
                    f"{MOST_REPLY_BYTES // 1024} KiB in all"
                )
            try:
                code = int(line[:3])
            except ValueError:
                return -1, b"\n".join(lines)
            if line[3:4] != b"-":
                return code, b"\n".join(lines)

    def close(self):
        for sock in self._watched:
            self.stop.forget(sock)
        self._watched = []
        super().close()


def _one_line(text):
    """`text` on one line of printable characters: what a server says goes
    to the console and the page, where a control character could do more
    than show."""
    return "".join(c if c.isprintable() else " " for c in text).strip()


def _answer_text(code, text):
    text = text.decode(errors="replace") if isinstance(text, bytes) else str(text)
    return " ".join(_one_line(f"{code} {text}").split())


def _smtp_error_text(error):
    """What went wrong with the server, in one line."""
    if isinstance(error, ssl.SSLCertVerificationError):
        return f"{UNVERIFIED}: {_one_line(error.verify_message or str(error))}"
    if isinstance(error, (_TooLong, _NoTLS)):
        return str(error)
    if isinstance(error, smtplib.SMTPRecipientsRefused):
        refused = "; ".join(
            f"{address}: {_answer_text(*answer)}" for address, answer in error.recipients.items()
        )
        return f"the server refused {refused}"
    if isinstance(error, smtplib.SMTPResponseException):
        return f"the server answered {_answer_text(error.smtp_code, error.smtp_error)}"
    return f"{type(error).__name__}: {' '.join(_one_line(str(error)).split())}"


def _setting(name, kind, default, sound):
    """The environment's `name` as `kind` (`default` when unset); a value
    that is not `sound` is a report that cannot go, said so."""
    text = os.environ.get(name) or ""
    try:
        value = kind(text) if text else default
    except ValueError:
        value = None
    if value is None or not sound(value):
        raise NotSent(f"the report could not be sent: {name} is {text!r}, which does not serve")
    return value


def implicit_tls():
    """Whether the mail server takes TLS from the first byte (port 465)."""
    return os.environ.get("TANDEM_SMTP_TLS") == "1"


def tls_context():
    """What a TLS connection to the mail server checks: its certificate,
    against the system's trust store (or `SSL_CERT_FILE`), made out to the
    name it was reached by."""
    return ssl.create_default_context()


def _secure(smtp):
    """TLS before anything that matters: STARTTLS when asked for; and the
    password only ever over TLS, so a server that offers STARTTLS is asked
    for it before the login even when the setting did not ask."""
    user = os.environ.get("TANDEM_SMTP_USER")
    asked = os.environ.get("TANDEM_SMTP_STARTTLS") == "1"
    if not smtp.implicit_tls and (asked or user):
        smtp.ehlo_or_helo_if_needed()
        if not smtp.has_extn("starttls"):
            raise _NoTLS(
                "the server offers no STARTTLS"
                if asked
                else "the server offers no TLS, and the password is not sent in the clear"
            )
        smtp.starttls()
    if user:
        smtp.login(user, os.environ.get("TANDEM_SMTP_PASSWORD", ""))


def _send(host, port, message, stop):
    """Sends `message` over SMTP, all of it within `TANDEM_SMTP_SECONDS`
    (`SMTP_SECONDS`): a server that hangs, answers a byte at a time or
    floods its replies is left then, or sooner; `stop` ends it at once."""
    seconds = _setting("TANDEM_SMTP_SECONDS", float, SMTP_SECONDS, lambda value: 0 < value <= 3600)
    if stop.stopped:
        raise NotSent(STOPPED)
    smtp = _SMTP(seconds, stop, tls_context())
    smtp.implicit_tls = implicit_tls()
    # Every step waits only what is left; the watchdog also cuts what the
    # steps do not see (a TLS handshake's several reads).
    watchdog = threading.Timer(seconds, stop.cut)
    watchdog.daemon = True
    watchdog.start()
    try:
        code, greeting = smtp.connect(host, port)
        if code != 220:
            raise smtplib.SMTPConnectError(code, greeting)
        _secure(smtp)
        smtp.send_message(message)
    except (OSError, ValueError, smtplib.SMTPException) as error:
        if stop.stopped:
            raise NotSent(STOPPED) from None
        if isinstance(error, _LookupTooSlow):
            why = str(error)
        elif time.monotonic() >= smtp.deadline:
            why = f"the server took more than {seconds:g} s"
        else:
            why = _smtp_error_text(error)
        raise NotSent(f"the report could not be sent to smtp://{host}:{port} ({why})") from None
    else:
        # The server has taken the message: how it says goodbye changes nothing.
        try:
            smtp.quit()
        except (OSError, smtplib.SMTPException):
            pass
    finally:
        watchdog.cancel()
        smtp.close()


def smtp_host():
    """The mail server a report is sent by, or None: it is then kept as a file."""
    return os.environ.get("TANDEM_SMTP_HOST") or None


def deliver(message, stop=None):
    """Sends or files `message`; returns where it went (an smtp:// address or
    a path). Raises `NotSent` when it could not, or when `stop` (a
    `DeliveryStop`) ended it."""
    host = smtp_host()
    if host:
        default_port = 465 if implicit_tls() else 25
        port = _setting("TANDEM_SMTP_PORT", int, default_port, lambda value: 0 < value < 65536)
        _send(host, port, message, stop or DeliveryStop())
        return f"smtp://{host}:{port}"
    folder = user_data.outbox_folder()
    stamp = datetime.now().strftime("%Y%m%d-%H%M%S-%f")
    path = os.path.join(folder, f"report-{stamp}.eml")
    try:
        os.makedirs(folder, exist_ok=True)
        with open(path, "xb") as file:
            try:
                file.write(message.as_bytes())
            except BaseException:
                file.close()
                os.remove(path)  # no half a report left in the outbox
                raise
    except OSError as error:
        raise NotSent(
            f"the report could not be filed in the outbox ({error.strerror or error})"
        ) from None
    return path
