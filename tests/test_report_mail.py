"""The report's way to the mail server: TLS that checks the server's
certificate (STARTTLS and TLS from the first byte), the password only over
TLS, every reply read within bounds, one deadline for the whole delivery,
and a stop of the host that ends it at once while the session keeps its
outcome."""

import datetime
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import types
from email.message import EmailMessage

import pytest

from conftest import ROOT, command_environment
from test_live_session_table import OUTCOMES, REPORTED_SESSION, user_data  # noqa: F401
from test_session_history import call, custom_form, page_token, start_host
from web_host import session_report
from web_host.records import schema as records_schema
from web_host.records import session_records
from web_host.session_report import NotSent
from web_host.sessions.play import play_session
from web_host.sessions.settings import Observer, SessionSettings

USER, PASSWORD = "player", "s3cret"


def report():
    message = EmailMessage()
    message["From"] = "reports@example.org"
    message["To"] = "player@example.org"
    message["Subject"] = "Rudovo Zeri: Won"
    message.set_content("Outcome: Won\n")
    return message


# --- certificates made for the test --------------------------------------------------------


def _certificate(name, key, issuer=None, issuer_key=None, *, authority=False, hosts=()):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.x509.oid import NameOID

    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer.subject if issuer else subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=authority, path_length=None), critical=True)
    )
    if hosts:
        import ipaddress

        names = [
            x509.IPAddress(ipaddress.ip_address(h)) if h[0].isdigit() else x509.DNSName(h)
            for h in hosts
        ]
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    return builder.sign(issuer_key or key, hashes.SHA256())


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """A certificate authority of the test's own, a server certificate it
    signed for localhost and 127.0.0.1 and one for another name (the same
    key), and another authority that signed nothing of them: their PEM files."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    folder = tmp_path_factory.mktemp("certificates")

    def pem(certificate):
        return certificate.public_bytes(serialization.Encoding.PEM)

    authority_key = ec.generate_private_key(ec.SECP256R1())
    authority = _certificate("Test mail authority", authority_key, authority=True)
    server_key = ec.generate_private_key(ec.SECP256R1())
    server = _certificate(
        "localhost", server_key, authority, authority_key, hosts=("localhost", "127.0.0.1")
    )
    elsewhere = _certificate(
        "mail.example.org", server_key, authority, authority_key, hosts=("mail.example.org",)
    )
    other_key = ec.generate_private_key(ec.SECP256R1())
    other = _certificate("Another authority", other_key, authority=True)
    files = {
        "authority": folder / "authority.pem",
        "other": folder / "other.pem",
        "server": folder / "server.pem",
        "elsewhere": folder / "elsewhere.pem",
        "key": folder / "server.key",
    }
    files["authority"].write_bytes(pem(authority))
    files["other"].write_bytes(pem(other))
    files["server"].write_bytes(pem(server))
    files["elsewhere"].write_bytes(pem(elsewhere))
    files["key"].write_bytes(
        server_key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
    )
    return files


# --- a real SMTP server, STARTTLS and AUTH required -----------------------------------------


@pytest.fixture
def tls_mail_server(certificates, monkeypatch):
    """`start(implicit=False, certificate="server")`: an SMTP server that takes mail only over TLS
    and only after AUTH (STARTTLS, or TLS from the first byte), with the
    test's server certificate; what it received is in `start.inbox`, the
    logins in `start.logins`. The host is pointed at it by its name."""
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

    inbox, logins, controllers = [], [], []

    class Inbox:
        async def handle_DATA(self, server, session, envelope):
            inbox.append(envelope)
            return "250 OK"

    def authenticate(server, session, envelope, mechanism, auth_data):
        on_tls = server.transport.get_extra_info("ssl_object") is not None
        logins.append((auth_data.login.decode(), on_tls))
        return AuthResult(
            success=(auth_data.login, auth_data.password) == (USER.encode(), PASSWORD.encode())
        )

    def start(implicit=False, certificate="server"):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(certificates[certificate], certificates["key"])
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        tls = {"ssl_context": context} if implicit else {"tls_context": context}
        controller = Controller(
            Inbox(),
            hostname="127.0.0.1",
            port=port,
            server_hostname="localhost",
            require_starttls=not implicit,
            auth_required=True,
            # A connection that is TLS from its first byte is not asked for STARTTLS.
            auth_require_tls=not implicit,
            authenticator=authenticate,
            **tls,
        )
        controller.start()
        controllers.append(controller)
        monkeypatch.setenv("TANDEM_SMTP_HOST", "localhost")
        monkeypatch.setenv("TANDEM_SMTP_PORT", str(port))
        monkeypatch.setenv("TANDEM_SMTP_USER", USER)
        monkeypatch.setenv("TANDEM_SMTP_PASSWORD", PASSWORD)
        monkeypatch.setenv("TANDEM_SMTP_TLS" if implicit else "TANDEM_SMTP_STARTTLS", "1")
        return port

    start.inbox, start.logins = inbox, logins
    yield start
    for controller in controllers:
        controller.stop()


@pytest.mark.filterwarnings("ignore:Requiring AUTH while not requiring TLS")
@pytest.mark.parametrize("implicit", [False, True], ids=["starttls", "implicit tls"])
@pytest.mark.parametrize("trusted", [True, False], ids=["trusted", "not trusted"])
def test_tls_checks_the_server_s_certificate_before_the_password_goes(
    tls_mail_server, certificates, monkeypatch, implicit, trusted
):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates["authority" if trusted else "other"]))
    port = tls_mail_server(implicit)
    if trusted:
        assert session_report.deliver(report()) == f"smtp://localhost:{port}"
        (envelope,) = tls_mail_server.inbox
        assert envelope.rcpt_tos == ["player@example.org"]
        assert tls_mail_server.logins == [(USER, True)]
        return
    with pytest.raises(NotSent) as refused:
        session_report.deliver(report())
    line = str(refused.value)
    assert line.startswith(
        f"the report could not be sent to smtp://localhost:{port} "
        "(the mail server's certificate could not be verified"
    )
    assert "\n" not in line
    assert tls_mail_server.inbox == [] and tls_mail_server.logins == []


def test_the_server_s_name_is_checked_against_its_certificate(
    tls_mail_server, certificates, monkeypatch
):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates["authority"]))
    # A certificate the host's trusted authority signed, for another server.
    tls_mail_server(certificate="elsewhere")
    with pytest.raises(NotSent, match="certificate could not be verified"):
        session_report.deliver(report())
    assert tls_mail_server.logins == []


# --- a scripted server that misbehaves -----------------------------------------------------


class Scripted:
    """A loopback SMTP server playing `behaviour`, one connection at a time;
    every line it received is in `lines`, `connected` is set once a client
    came."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.lines = []
        self.connected = threading.Event()
        self.done = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        self.connected.set()
        with connection:
            try:
                self.behaviour(self, connection)
            except OSError:
                pass
        self.done.set()

    def read_line(self, connection):
        line = b""
        while not line.endswith(b"\n"):
            byte = connection.recv(1)
            if not byte:
                raise ConnectionError("gone")
            line += byte
        self.lines.append(line)
        return line

    def close(self):
        self.listener.close()
        self.done.set()


def flooding_ehlo(server, connection):
    connection.sendall(b"220 ready\r\n")
    server.read_line(connection)
    line = b"250-" + b"X" * 200 + b"\r\n"
    while not server.done.is_set():
        connection.sendall(line * 64)


def one_endless_line(server, connection):
    connection.sendall(b"220 ready\r\n")
    server.read_line(connection)
    while not server.done.is_set():
        connection.sendall(b"250-" + b"Y" * 65536)


def silent(server, connection):
    while not server.done.is_set() and connection.recv(4096):
        pass


def trickling(server, connection):
    for byte in b"220 a greeting that never ends":
        if server.done.wait(0.1):
            return
        connection.sendall(bytes([byte]))


def auth_without_tls(server, connection):
    connection.sendall(b"220 ready\r\n")
    while line := server.read_line(connection):
        if line[:4].upper() == b"EHLO":
            connection.sendall(b"250-fine\r\n250 AUTH PLAIN LOGIN\r\n")
        elif line[:4].upper() == b"QUIT":
            connection.sendall(b"221 bye\r\n")
            return
        else:
            connection.sendall(b"250 fine\r\n")


@pytest.fixture
def scripted(monkeypatch):
    servers = []

    def start(behaviour):
        server = Scripted(behaviour)
        servers.append(server)
        monkeypatch.setenv("TANDEM_SMTP_HOST", "127.0.0.1")
        monkeypatch.setenv("TANDEM_SMTP_PORT", str(server.port))
        return server

    yield start
    for server in servers:
        server.close()


@pytest.mark.parametrize(
    "behaviour, seconds, why",
    [
        (flooding_ehlo, "20", "the server's reply was longer than the host reads: lines of"),
        (one_endless_line, "20", "the server's reply was longer than the host reads: lines of"),
        (silent, "1", "the server took more than 1 s"),
        (trickling, "1", "the server took more than 1 s"),
    ],
    ids=["ehlo flood", "endless line", "silent", "trickle"],
)
def test_a_server_that_floods_or_stalls_is_left_with_one_line(
    scripted, monkeypatch, behaviour, seconds, why
):
    server = scripted(behaviour)
    monkeypatch.setenv("TANDEM_SMTP_SECONDS", seconds)
    with pytest.raises(NotSent) as refused:
        session_report.deliver(report())
    line = str(refused.value)
    assert line.startswith(f"the report could not be sent to smtp://127.0.0.1:{server.port} ({why}")
    assert line.endswith(")") and "\n" not in line


@pytest.mark.parametrize(
    "starttls, why",
    [
        ("", "the server offers no TLS, and the password is not sent in the clear"),
        ("1", "the server offers no STARTTLS"),
    ],
)
def test_the_password_is_not_sent_to_a_server_that_offers_no_tls(
    scripted, monkeypatch, starttls, why
):
    server = scripted(auth_without_tls)
    monkeypatch.setenv("TANDEM_SMTP_USER", USER)
    monkeypatch.setenv("TANDEM_SMTP_PASSWORD", PASSWORD)
    monkeypatch.setenv("TANDEM_SMTP_STARTTLS", starttls)
    with pytest.raises(NotSent) as refused:
        session_report.deliver(report())
    assert (
        str(refused.value)
        == f"the report could not be sent to smtp://127.0.0.1:{server.port} ({why})"
    )
    assert not any(line.upper().startswith(b"AUTH") for line in server.lines)
    assert not any(PASSWORD.encode() in line for line in server.lines)


def test_a_stop_ends_the_delivery_at_once(scripted, monkeypatch):
    server = scripted(silent)
    monkeypatch.setenv("TANDEM_SMTP_SECONDS", "120")
    stop = session_report.DeliveryStop()
    threading.Thread(target=lambda: server.connected.wait(10) and stop.stop()).start()
    with pytest.raises(NotSent) as refused:
        session_report.deliver(report(), stop)
    assert str(refused.value) == "report not sent: the host was stopped"
    # A delivery after the stop does not begin.
    with pytest.raises(NotSent, match="the host was stopped"):
        session_report.deliver(report(), stop)


@pytest.fixture
def slow_resolver(monkeypatch):
    """The system's lookup of a name replaced by one that answers only after
    `seconds` (None: never, until the test is over), with the address of
    the name 127.0.0.1; `asked` is set once a lookup began."""
    released = threading.Event()
    resolver = types.SimpleNamespace(seconds=None, asked=threading.Event())
    looked_up = socket.getaddrinfo

    def getaddrinfo(host, port, *arguments):
        resolver.asked.set()
        released.wait(resolver.seconds)
        return looked_up("127.0.0.1", port, *arguments)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    yield resolver
    released.set()


def test_the_lookup_of_the_server_s_name_keeps_within_the_delivery_s_deadline(
    scripted, slow_resolver, monkeypatch
):
    server = scripted(silent)
    monkeypatch.setenv("TANDEM_SMTP_HOST", "mail.example")
    where = f"smtp://mail.example:{server.port}"
    # A lookup that never answers.
    monkeypatch.setenv("TANDEM_SMTP_SECONDS", "1")
    began = time.monotonic()
    with pytest.raises(NotSent) as refused:
        session_report.deliver(report())
    assert str(refused.value) == (
        f"the report could not be sent to {where} (the lookup of mail.example took more than 1 s)"
    )
    assert time.monotonic() - began < 10, "only a guard against a hang"
    assert not server.connected.is_set()
    # A lookup that answers after 2 s of 3: the server then has what is left.
    slow_resolver.seconds = 2
    monkeypatch.setenv("TANDEM_SMTP_SECONDS", "3")
    began = time.monotonic()
    with pytest.raises(NotSent, match=re.escape("(the server took more than 3 s)")):
        session_report.deliver(report())
    assert server.connected.is_set() and time.monotonic() - began < 4.5


def test_a_stop_ends_a_delivery_whose_lookup_hangs_at_once(slow_resolver, monkeypatch):
    monkeypatch.setenv("TANDEM_SMTP_HOST", "mail.example")
    monkeypatch.setenv("TANDEM_SMTP_SECONDS", "120")
    stop = session_report.DeliveryStop()
    threading.Thread(target=lambda: slow_resolver.asked.wait(10) and stop.stop()).start()
    with pytest.raises(NotSent) as refused:
        session_report.deliver(report(), stop)
    assert str(refused.value) == "report not sent: the host was stopped"


# --- a stop of the host while the report waits ---------------------------------------------


def test_a_stop_while_the_report_waits_keeps_the_session_s_outcome(
    tc, user_data, monkeypatch, scripted
):
    server = scripted(silent)
    monkeypatch.setenv("TANDEM_SMTP_SECONDS", "120")

    class StopWhenMailing(Observer):
        def started(self, session_id, table):
            def stop():
                if server.connected.wait(60):
                    table.stop("Interrupted")

            threading.Thread(target=stop, daemon=True).start()

    result = play_session(SessionSettings(**REPORTED_SESSION), StopWhenMailing())
    assert result.outcome in OUTCOMES
    assert (result.report, result.report_error) == (None, session_report.STOPPED)
    row = session_records.records().get_session(result.session_id)
    assert (row["state"], row["result"], row["error"]) == (
        "finished",
        result.outcome,
        "report not sent: the host was stopped",
    )


@pytest.mark.parametrize("how", ["SIGTERM", "Stop"])
def test_the_host_s_stop_ends_a_report_s_wait_and_the_session_keeps_its_outcome(
    tmp_path, scripted, how
):
    server = scripted(silent)
    appdata = tmp_path / "appdata"
    proc, port, printed = start_host(
        appdata,
        TANDEM_SMTP_HOST="127.0.0.1",
        TANDEM_SMTP_PORT=str(server.port),
        TANDEM_SMTP_SECONDS="120",
    )
    try:
        token = page_token(port)
        form = custom_form(7, 10, goal="5", max_loss="5", to_addr="player@example.org")
        assert call(port, "POST", "/api/form", form, token)["session"]["state"] == "running"
        assert server.connected.wait(60), "the report never went to the mail server"
        if how == "Stop":
            call(port, "POST", "/api/session/stop", {}, token)
            deadline = time.monotonic() + 60  # only a guard against a hang
            while (state := call(port, "GET", "/api/session", token=token))["state"] == "running":
                assert time.monotonic() < deadline
                time.sleep(0.05)
            assert state["report_error"] == session_report.STOPPED
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(20) == 128 + signal.SIGTERM, "only a guard against a hang"
        printed += proc.stdout.readlines()
    finally:
        proc.kill()
        proc.wait()
    records = session_records.Records(appdata / "Orvane_Roulette" / records_schema.DATABASE_NAME)
    (row,) = records.list_sessions()
    assert row["state"] == "finished" and row["result"] in OUTCOMES
    assert row["error"] == "report not sent: the host was stopped"
    tail = "".join(printed)
    assert "stopped waiting" not in tail and "Traceback" not in tail, tail
    if how == "SIGTERM":
        assert (
            f"interrupted: the session ended {row['result']} meanwhile; "
            "report not sent: the host was stopped"
        ) in tail


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGINT])
@pytest.mark.parametrize("command", ["play-session", "run-host --play"])
def test_a_command_stopped_while_the_report_waits_says_so_and_exits_at_once(
    tmp_path, scripted, command, how
):
    server = scripted(silent)
    program = (
        [str(ROOT / "scripts" / "play-session")]
        if command == "play-session"
        else [sys.executable, "-m", "web_host", "--play"]
    )
    proc = subprocess.Popen(
        [*program, "--split", "7", "10", "--seed", "3", "--to", "me@example.org"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=command_environment(
            tmp_path / "appdata",
            TANDEM_SMTP_HOST="127.0.0.1",
            TANDEM_SMTP_PORT=str(server.port),
            TANDEM_SMTP_SECONDS="120",
        ),
    )
    try:
        assert server.connected.wait(120), "the report never went to the mail server"
        proc.send_signal(how)
        _, errors = proc.communicate(timeout=30)  # only a guard against a hang
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 128 + how
    (line,) = [line for line in errors.splitlines() if line.startswith("interrupted:")]
    assert re.fullmatch(
        "interrupted: the session ended (Won|Lost|Table Limit|Tied) meanwhile; "
        "report not sent: the host was stopped",
        line,
    ), errors


def test_the_host_waits_for_its_jobs_once_and_says_so_once(tmp_path, monkeypatch, capsys):
    from web_host.app import HostApp

    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    app = HostApp(None)
    release = threading.Event()
    try:
        app.jobs.start("session", "session", {}, lambda job_id: release.wait(30))
        assert not app.wait_for_jobs(0.5)
        # A later wait (the host's close waits too) has only what is left of
        # the first one's time, not 30 s of its own.
        started = time.monotonic()
        assert not app.wait_for_jobs()
        assert time.monotonic() - started < 10, "only a guard"
    finally:
        release.set()
        app.close()
    assert capsys.readouterr().err.count("stopped waiting after 0.5 s for session 1 to end") == 1
