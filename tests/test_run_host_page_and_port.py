"""`scripts/run-host` as a player starts it: the page's bytes as the installer
wrote them, whatever the locale, and the port it listens on: the one asked
for or a one-line refusal, a free one only in place of the default."""

import errno
import http.client
import re
import signal
import socket
import subprocess
import sys

import pytest

from conftest import command_environment
from web_host.cli import common
from web_host.cli import run_host as cli

LATIN1 = "en_US.ISO-8859-1"
SERVING = re.compile(r"Serving the host page at http://127\.0\.0\.1:([0-9]+)/")
TOKEN_LINE = re.compile(rb'<meta name="tandem-host-token" content="[^"]+">\n')
MIDDLE_DOT = "·".encode()  # in the shipped index.html


def _locale_exists(name):
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    wanted = name.lower().replace("-", "")
    return any(entry.lower().replace("-", "") == wanted for entry in listed)


class RunHost:
    """`python -m web_host ARGS` in a process of its own, until it serves or ends."""

    def __init__(self, tmp_path, *args, **env):
        self.run_dir = tmp_path / "runs"
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "web_host", *args, "--run-dir", str(self.run_dir)],
            env=command_environment(tmp_path / "appdata", **env),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.port = None
        for line in self.proc.stdout:
            found = SERVING.search(line.decode("ascii", "replace"))
            if found:
                self.port = int(found.group(1))
                break

    def get(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        connection.close()
        assert response.status == 200, (path, response.status, body)
        return response.getheader("Content-Type"), body

    def page_folder(self):
        (run,) = self.run_dir.iterdir()
        return run / "page"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            out, err = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, err.decode("ascii", "replace")


@pytest.mark.skipif(
    not _locale_exists(LATIN1),
    reason=f"no {LATIN1} locale on this machine: scripts/setup-env makes it when run as root "
    f"(localedef -i en_US -f ISO-8859-1 {LATIN1})",
)
def test_the_page_is_served_as_the_installer_wrote_it_under_a_latin1_locale(tmp_path):
    host = RunHost(tmp_path, "--port", "0", LC_ALL=LATIN1, LANG=LATIN1, PYTHONUTF8="0")
    try:
        assert host.port is not None, host.stop()
        folder = host.page_folder()
        content_type, page = host.get("/")
        assert content_type == "text/html; charset=utf-8"
        assert TOKEN_LINE.sub(b"", page, count=1) == (folder / "index.html").read_bytes()
        assert page.count(MIDDLE_DOT) == 1 and "Â".encode() not in page
        assert b'<option value="Rudovo Zeri">' in page
        # The installed script and the untouched ones (with their own
        # non-ASCII text) alike.
        for name in ("scripts.js", "odds_panel.js", "session_controls.js"):
            assert host.get(f"/{name}")[1] == (folder / name).read_bytes(), name
    finally:
        status, err = host.stop()
    assert status == 128 + signal.SIGINT and "Traceback" not in err, err


def _taken_port():
    """A socket listening on a port of its own, which the host then cannot have."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    return holder


def test_a_port_asked_for_that_is_taken_is_refused_in_one_line_and_nothing_is_made(tmp_path):
    with _taken_port() as holder:
        port = holder.getsockname()[1]
        host = RunHost(tmp_path, "--port", str(port))
        status, err = host.stop()
    assert host.port is None
    assert (status, err) == (
        common.REFUSED,
        f"refused: port {port} cannot be used (Address already in use): "
        "choose another with --port, or --port 0 for any free one\n",
    )
    assert not host.run_dir.exists()


def test_the_default_port_taken_gives_way_to_a_free_one(tmp_path):
    holder = socket.socket()
    try:
        holder.bind(("127.0.0.1", cli.DEFAULT_PORT))
        holder.listen()
    except OSError as error:  # another program of this machine has it: taken all the same
        assert error.errno == errno.EADDRINUSE, error
    try:
        host = RunHost(tmp_path)
        try:
            assert host.port not in (None, cli.DEFAULT_PORT)
            assert b"Rudovo Zeri" in host.get("/")[1]
        finally:
            status, err = host.stop()
    finally:
        holder.close()
    assert status == 128 + signal.SIGINT, err


def test_run_host_s_help_names_it_and_its_run_folders(capsys):
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    shown = capsys.readouterr().out
    assert shown.startswith("usage: scripts/run-host ") and "--run-dir" in shown
