"""Shared test set-up: the built modules, the host's stand-ins and our web
host application on sys.path."""

import gc
import os
import socket
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
MODULE_DIR = Path(os.environ.get("TANDEM_MODULE_DIR", ROOT / "build" / "modules")).resolve()
APP_DIR = ROOT / "host"  # holds the package web_host
STAND_INS_DIR = APP_DIR / "stand_ins"  # Spin_Pilot, Trend_Plot, Odds_Bench, the page
SANITIZED = os.environ.get("TANDEM_SANITIZED") == "1"
# scripts/test.sh runs the suites once per build; what does not depend on the
# build (packaging, the scripts, the documents) runs in its first pass only.
build_independent = pytest.mark.skipif(
    os.environ.get("TANDEM_REPEATED_PASS") == "1",
    reason="does not depend on the build: checked in the first pass",
)

for path in (str(APP_DIR), str(STAND_INS_DIR), str(MODULE_DIR)):
    if path not in sys.path:
        sys.path.insert(0, path)


@pytest.fixture(scope="session")
def tc():
    import Tandem_Chip

    return Tandem_Chip


# A session as a test opens it in the records (`Records.begin_session`).
OPENED_SESSION = dict(
    casino="c",
    table="t",
    currency="EUR",
    strategy="Rudovo Zeri",
    base_unit=1,
    initial_balance=100,
    goal=20,
    max_loss=20,
    split_mode="custom",
    splits=[(7, 10)],
)


def command_environment(appdata, **more):
    """The environment a test runs the host's commands in: this build's
    modules, the host's package and its own user data folder `appdata`."""
    return dict(
        os.environ,
        APPDATA=str(appdata),
        TANDEM_MODULE_DIR=str(MODULE_DIR),
        PYTHONPATH=str(APP_DIR),
        **more,
    )


def run_python(code, *, path=(), env=None, check=True):
    """Runs `code` in a fresh interpreter with the modules and the stand-ins on the path
    (extra folders in `path` come first). Returns the completed process."""
    search = [str(p) for p in path] + [str(MODULE_DIR), str(STAND_INS_DIR), str(APP_DIR)]
    full_env = dict(os.environ, PYTHONPATH=os.pathsep.join(search))
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


# Starts a child that ignores SIGINT and then runs what it is given, so that
# it inherits SIGINT as ignored, as a job started in the background does.
IGNORING_SIGINT = (
    "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
    "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])"
)


def interrupt_a_long_call(call, *, sigint_ignored=False, wait=0.3):
    """Runs the module call `call` (its source text) in a child process with
    Ctrl-C's usual handler, sends it SIGINT `wait` s after the call began and
    returns the line the child printed (`interrupted ...` when the call raised
    KeyboardInterrupt) and the seconds from the signal to that line (not to
    the process's end, which a sanitizer's exit checks may take long over)."""
    import signal
    import time

    code = f"""
import signal, Tandem_Chip_Odds
signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever it inherited
print("solving", flush=True)
try:
    {call}
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    start = [sys.executable] + (["-c", IGNORING_SIGINT] if sigint_ignored else [])
    child = subprocess.Popen([*start, "-c", code], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "solving"
        time.sleep(wait)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        return line, time.perf_counter() - sent
    finally:
        child.communicate(timeout=60)


def assert_no_leak(function, *, rounds=2000):
    """Calls `function` many times and checks that the interpreter's count of
    allocated blocks does not grow with the number of calls."""
    if SANITIZED:
        pytest.skip("block counts are not kept with PYTHONMALLOC=malloc")
    for _ in range(rounds // 10):
        function()

    def grown():
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(rounds):
            function()
        gc.collect()
        return sys.getallocatedblocks() - before

    # Caches settle at a few dozen blocks, now and then later than the first
    # calls (a buffer of captured output, a dict that resizes); a leak of one
    # block a call shows as thousands, and in every span of calls.
    spans = [grown()]
    if spans[0] >= rounds // 4:
        spans.append(grown())
    assert min(spans) < rounds // 4, f"{spans} blocks more after each {rounds} calls"


@pytest.fixture
def smtp_inbox(monkeypatch):
    """A loopback SMTP server that the report goes to (`TANDEM_SMTP_HOST` and
    `TANDEM_SMTP_PORT` set); the list of envelopes it received, and its port."""
    from aiosmtpd.controller import Controller

    class Inbox(list):
        port = None

        async def handle_DATA(self, server, session, envelope):
            self.append(envelope)
            return "250 OK"

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    received = Inbox()
    received.port = port
    controller = Controller(received, hostname="127.0.0.1", port=port)
    controller.start()
    monkeypatch.setenv("TANDEM_SMTP_HOST", "127.0.0.1")
    monkeypatch.setenv("TANDEM_SMTP_PORT", str(port))
    yield received
    controller.stop()


@pytest.fixture
def faulty_smtp(monkeypatch):
    """Starts, for `faulty_smtp(fault)`, a loopback SMTP server that fails
    one way: "greeting" (it answers 554 at once), "recipient" (550 for every
    recipient), "garbled" (the same, with control characters and a byte of
    no text in its words), "dropped" (it hangs up in the middle of the message) or
    "silent" (it never answers) or "tls" (it offers STARTTLS, keeps the
    client's TLS hello in `faulty_smtp.hellos` and hangs up); sets `TANDEM_SMTP_HOST` and `TANDEM_SMTP_PORT`
    to it, and returns its port."""
    import threading

    listeners, hellos = [], []

    def answer(connection, fault):
        with connection, connection.makefile("rwb", buffering=0) as stream:
            if fault == "silent":
                stream.read()  # until the client gives up
                return
            stream.write(b"554 not today\r\n" if fault == "greeting" else b"220 ready\r\n")
            in_data = False
            for line in stream:
                if in_data:
                    if fault == "dropped":
                        return
                    in_data = line != b".\r\n"
                    if not in_data:
                        stream.write(b"250 taken\r\n")
                    continue
                verb = line[:4].upper()
                if verb == b"EHLO" and fault == "tls":
                    stream.write(b"250-fine\r\n250 STARTTLS\r\n")
                    continue
                if line.upper().startswith(b"STARTTLS"):
                    stream.write(b"220 go ahead\r\n")
                    hellos.append(connection.recv(4096))
                    return
                if verb == b"QUIT":
                    stream.write(b"221 bye\r\n")
                    return
                if verb == b"RCPT" and fault == "recipient":
                    stream.write(b"550 no such mailbox\r\n")
                elif verb == b"RCPT" and fault == "garbled":
                    stream.write(b"550 \x1b[2J<b>gone</b>\xff\x07\r\n")
                elif verb == b"DATA":
                    stream.write(b"354 go on\r\n")
                    in_data = True
                else:
                    stream.write(b"250 fine\r\n")

    def start(fault):
        listener = socket.create_server(("127.0.0.1", 0))
        listeners.append(listener)

        def serve():
            while True:
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                threading.Thread(target=answer, args=(connection, fault), daemon=True).start()

        threading.Thread(target=serve, daemon=True).start()
        port = listener.getsockname()[1]
        monkeypatch.setenv("TANDEM_SMTP_HOST", "127.0.0.1")
        monkeypatch.setenv("TANDEM_SMTP_PORT", str(port))
        return port

    start.hellos = hellos
    yield start
    for listener in listeners:
        listener.close()
