"""The user data folder: one host at a time, start-up refusals in one line
that leave the folder as it was, entries that must be what the host
expects, Ctrl-C and SIGTERM on every command, and errors shown without
paths of this machine."""

import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
from decimal import Decimal

import pytest

import Trend_Plot
from conftest import OPENED_SESSION, ROOT, command_environment
from test_session_history import QUICK_TABLE, call, custom_form, obeying_permissions, page_token
from web_host import user_data
from web_host.app import HostApp
from web_host.cli import play_session as session_command
from web_host.cli import run_host as cli
from web_host.records import schema as records_schema
from web_host.records import session_records
from web_host.shown_errors import error_text

PLAY = [sys.executable, "-m", "web_host", "--play", "--split", "7", "10", "--seed", "3"]
PLAY_SESSION = [str(ROOT / "scripts" / "play-session"), "--split", "7", "10", "--seed", "3"]


def environment(appdata, **more):
    return command_environment(
        appdata, TANDEM_TABLE_CHIPS="0.5,1,2", TANDEM_SMTP_HOST="", **QUICK_TABLE, **more
    )


def snapshot(folder):
    """Every entry under `folder`: its kind and, for a file, its bytes."""
    found = {}
    for path in sorted(folder.rglob("*")):
        if path.name == user_data.LOCK_NAME:
            continue  # the host's own lock, which names who held it last
        if path.is_symlink():
            found[str(path)] = ("link", os.readlink(path))
        elif path.is_fifo():
            found[str(path)] = ("fifo",)
        elif path.is_file():
            found[str(path)] = ("file", path.read_bytes())
        else:
            found[str(path)] = ("folder",)
    return found


def records_with_a_session(folder):
    records = session_records.Records(folder / user_data.DATABASE_NAME)
    records.begin_session(**OPENED_SESSION)
    records.close()
    # The write-ahead log folded into the file, as a host that ended leaves it.
    with sqlite3.connect(folder / user_data.DATABASE_NAME) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def a_left_session_with_a_plot(tmp_path, monkeypatch):
    """The user data folder under `tmp_path` (APPDATA), holding a session
    its host left running and that session's plot file. Returns the folder."""
    monkeypatch.setenv("APPDATA", str(tmp_path))
    folder = tmp_path / user_data.FOLDER_NAME
    folder.mkdir()
    records_with_a_session(folder)
    (folder / "plots").mkdir()
    (folder / "plots" / "session-1.png").write_bytes(b"")
    return folder


def newer_records(folder):
    records_with_a_session(folder)
    with sqlite3.connect(folder / user_data.DATABASE_NAME) as db:
        db.execute(f"PRAGMA user_version = {session_records.SCHEMA_VERSION + 1}")
    db.close()


def damaged_page(folder):
    records_with_a_session(folder)
    path = folder / user_data.DATABASE_NAME
    data = bytearray(path.read_bytes())
    page = 4096  # the second page: the first table's
    data[page : page + 64] = b"\xff" * 64
    path.write_bytes(bytes(data))


def folder_of_its_own(folder):
    (folder.parent / "elsewhere").mkdir()
    (folder.parent / "elsewhere" / "kept.txt").write_text("not the host's")


REFUSALS = {
    "records of a newer host": (newer_records, "was written by a newer host"),
    "random bytes": (
        lambda f: (f / user_data.DATABASE_NAME).write_bytes(os.urandom(5000)),
        "is not a sound database",
    ),
    "one damaged page": (damaged_page, "is not a sound database"),
    "records that are a folder": (
        lambda f: (f / user_data.DATABASE_NAME).mkdir(),
        "session_records.sqlite3 is a folder, not a file",
    ),
    "saved form as a link": (
        lambda f: (
            folder_of_its_own(f),
            (f / "form_data.txt").symlink_to(f.parent / "elsewhere" / "kept.txt"),
        ),
        "form_data.txt is a link, not a file",
    ),
    "saved form as a FIFO": (
        lambda f: os.mkfifo(f / "form_data.txt"),
        "form_data.txt is a FIFO, not a file",
    ),
    "saved form as a folder": (
        lambda f: (f / "form_data.txt").mkdir(),
        "form_data.txt is a folder, not a file",
    ),
    "plots as a link": (
        lambda f: (folder_of_its_own(f), (f / "plots").symlink_to(f.parent / "elsewhere")),
        "plots is a link, not a folder",
    ),
    "plots as a file": (lambda f: (f / "plots").write_text(""), "plots is a file, not a folder"),
    "close-outs put aside, unreadable": (
        lambda f: (
            records_with_a_session(f),
            (f / (user_data.DATABASE_NAME + ".unstored.json")).write_text('{"1": {"columns": 5}}'),
        ),
        "session_records.sqlite3.unstored.json cannot be read (TypeError): move it away",
    ),
    "close-outs put aside, unknown columns": (
        lambda f: (
            records_with_a_session(f),
            (f / (user_data.DATABASE_NAME + ".unstored.json")).write_text(
                '{"1": {"columns": {"state = 1, balance": 0}, "rounds": []}}'
            ),
        ),
        "session_records.sqlite3.unstored.json cannot be read (ValueError)",
    ),
    "close-outs put aside as a link": (
        lambda f: (
            folder_of_its_own(f),
            (f / (user_data.DATABASE_NAME + ".unstored.json")).symlink_to(
                f.parent / "elsewhere" / "kept.txt"
            ),
        ),
        "session_records.sqlite3.unstored.json is a link, not a file",
    ),
}


@pytest.mark.parametrize("command", [PLAY, PLAY_SESSION], ids=["run-host --play", "play-session"])
@pytest.mark.parametrize("make, words", REFUSALS.values(), ids=REFUSALS.keys())
def test_a_folder_the_host_cannot_use_is_refused_in_one_line_and_left_as_it_was(
    tmp_path, command, make, words
):
    folder = tmp_path / "appdata" / user_data.FOLDER_NAME
    folder.mkdir(parents=True)
    make(folder)
    before = snapshot(tmp_path)
    proc = subprocess.run(
        command,
        capture_output=True,
        text=True,
        timeout=60,
        cwd=ROOT,
        env=environment(tmp_path / "appdata"),
    )
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert re.fullmatch(r"refused: [^\n]+\n", proc.stderr), proc.stderr
    assert words in proc.stderr and "move it away" in proc.stderr
    assert proc.stdout == ""
    assert snapshot(tmp_path) == before


def test_an_appdata_that_is_a_file_is_refused_in_one_line(tmp_path):
    (tmp_path / "appdata").write_text("")
    proc = subprocess.run(
        PLAY,
        capture_output=True,
        text=True,
        timeout=60,
        cwd=ROOT,
        env=environment(tmp_path / "appdata"),
    )
    assert proc.returncode == 2
    assert re.fullmatch(
        r"refused: the user data folder [^\n]+ cannot be made \([^)]+\): "
        r"set APPDATA to a folder this user may write\n",
        proc.stderr,
    )


@pytest.mark.skipif(obeying_permissions() is None, reason="no way to meet file permissions")
def test_a_read_only_folder_is_refused_in_one_line(tmp_path):
    folder = tmp_path / "appdata" / user_data.FOLDER_NAME
    folder.mkdir(parents=True)
    folder.chmod(0o555)
    try:
        proc = subprocess.run(
            [*obeying_permissions(), *PLAY],
            capture_output=True,
            text=True,
            timeout=60,
            cwd=ROOT,
            env=environment(tmp_path / "appdata"),
        )
    finally:
        folder.chmod(0o755)
    assert proc.returncode == 2 and os.listdir(folder) == []
    assert re.fullmatch(
        r"refused: the user data folder [^\n]+ cannot be written \([^)]+\): "
        r"let this user write it, or set APPDATA to another folder\n",
        proc.stderr,
    )


def start(command, appdata):
    return subprocess.Popen(
        command,
        env=environment(appdata),
        text=True,
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


def served_port(proc):
    for line in proc.stdout:
        found = re.search(r"Serving the host page at http://127\.0\.0\.1:([0-9]+)/", line)
        if found:
            return int(found.group(1))
    return None


def test_two_hosts_started_at_once_on_one_folder_one_refuses_and_one_plays_its_split(tmp_path):
    appdata = tmp_path / "appdata"
    hosts = [
        start(
            [
                sys.executable,
                "-m",
                "web_host",
                "--port",
                "0",
                "--run-dir",
                str(tmp_path / f"runs{n}"),
            ],
            appdata,
        )
        for n in (1, 2)
    ]
    try:
        deadline = time.monotonic() + 60
        while all(h.poll() is None for h in hosts):
            assert time.monotonic() < deadline
            time.sleep(0.02)
        refused = next(h for h in hosts if h.poll() is not None)
        host = hosts[1 - hosts.index(refused)]
        assert refused.returncode == 2
        line = refused.stderr.read()
        folder = appdata / user_data.FOLDER_NAME
        assert re.fullmatch(
            rf"refused: the user data folder {re.escape(str(folder))} is in use "
            r"by another host \(scripts/run-host, pid [0-9]+, since [^)]+\): "
            r"stop that one first, or set APPDATA to another folder\n",
            line,
        )
        # A command on the same folder meanwhile is refused the same way.
        for command in (PLAY, PLAY_SESSION):
            proc = subprocess.run(
                command,
                capture_output=True,
                text=True,
                timeout=60,
                env=environment(appdata),
                cwd=ROOT,
            )
            assert proc.returncode == 2 and "is in use by another host" in proc.stderr
        port = served_port(host)
        form = custom_form(10, 13)
        token = page_token(port)
        assert call(port, "POST", "/api/form", form, token)["session"]["state"] == "running"
        deadline = time.monotonic() + 60
        while (state := call(port, "GET", "/api/session", token=token))["state"] == "running":
            assert time.monotonic() < deadline
            time.sleep(0.02)
        assert state["state"] == "finished" and state["split"] == [10, 13]
    finally:
        for proc in hosts:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
    records = session_records.Records(appdata / user_data.FOLDER_NAME / user_data.DATABASE_NAME)
    (row,) = records.list_sessions()
    assert row["splits"] == [[10, 13]]
    assert {tuple(r["split"]) for r in records.session_rounds(row["id"])} == {(10, 13)}


@pytest.mark.parametrize("how", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("command", [PLAY, PLAY_SESSION], ids=["run-host --play", "play-session"])
def test_ctrl_c_and_sigterm_close_a_commands_session_as_interrupted(tmp_path, command, how):
    appdata = tmp_path / "appdata"
    database = appdata / user_data.FOLDER_NAME / user_data.DATABASE_NAME
    proc = start([*command, "--real-time", "--no-plot"], appdata)
    try:
        deadline = time.monotonic() + 60
        while True:
            assert time.monotonic() < deadline and proc.poll() is None
            if database.exists():
                with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
                    try:
                        running = db.execute(
                            "SELECT count(*) FROM sessions WHERE state = 'running'"
                        ).fetchone()[0]
                    except sqlite3.OperationalError:
                        running = 0
                db.close()
                if running:
                    break
            time.sleep(0.02)
        time.sleep(0.2)
        proc.send_signal(how)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 128 + how, out + err
    assert re.fullmatch(
        r"interrupted: session 1 closed as Interrupted with the table ledger's "
        r"balance of [0-9]+\.[0-9]{2} EUR after (1 round|[0-9]+ rounds)\n",
        err,
    ), err
    records = session_records.Records(database)
    (row,) = records.list_sessions()
    assert (row["state"], row["result"]) == ("interrupted", "Interrupted")
    rounds = records.session_rounds(row["id"])
    assert (
        Decimal(row["balance"])
        == Decimal(row["ledger_balance"])
        == Decimal(100) + sum(Decimal(r["credit"]) - Decimal(r["stake"]) for r in rounds)
    )
    assert Decimal(re.search(r"balance of ([0-9.]+)", err).group(1)) == Decimal(
        row["ledger_balance"]
    )


@pytest.mark.parametrize(
    "error, shown",
    [
        (
            FileExistsError(17, "File exists", "/home/me/.local/share/Orvane_Roulette/plots"),
            "FileExistsError: File exists: plots",
        ),
        (
            PermissionError(13, "Permission denied", "C:\\Users\\me\\AppData\\Roaming\\x.db"),
            "PermissionError: Permission denied: x.db",
        ),
        (
            RuntimeError("cannot open '/srv/a/c.txt' or /tmp/x/y.json\nnow"),
            "RuntimeError: cannot open 'c.txt' or y.json now",
        ),
        (sqlite3.OperationalError("database is locked"), "OperationalError: database is locked"),
        (KeyboardInterrupt(), "KeyboardInterrupt"),
        (ValueError("on 25/12/2026, 1/2 of it"), "ValueError: on 25/12/2026, 1/2 of it"),
    ],
)
def test_an_error_is_shown_in_one_line_without_a_path_of_this_machine(error, shown):
    assert error_text(error) == shown


@pytest.mark.skipif(os.name != "posix", reason="the lock is taken by hand with flock")
def test_a_file_left_half_written_by_a_killed_process_of_this_pid_is_no_hindrance(tmp_path):
    target = tmp_path / user_data.FORM_NAME
    (tmp_path / f".{user_data.FORM_NAME}.{os.getpid()}.tmp").write_text('{"half')
    user_data.write_atomically(target, "{}")
    assert target.read_text() == "{}" and os.listdir(tmp_path) == [user_data.FORM_NAME]


def test_a_host_whose_folder_was_removed_writes_nothing_into_the_one_made_anew(
    tmp_path, monkeypatch
):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    host = HostApp(None)
    folder = tmp_path / user_data.FOLDER_NAME
    shutil.rmtree(folder)
    # Another host makes the folder anew and holds it.
    with user_data.FolderLock("scripts/run-host"):
        with pytest.raises(
            (user_data.Unusable, records_schema.Unusable),
            match="removed or replaced while this host held",
        ):
            host.sessions.start(custom_form(7, 10))
        assert os.listdir(folder) == [user_data.LOCK_NAME]
    host.close()


def test_a_plot_that_cannot_be_drawn_again_does_not_keep_the_host_from_starting(
    tmp_path, monkeypatch, capsys
):
    # The plots' folder has become read-only while the session was left.
    def refused(self, balances, ended):
        raise PermissionError(13, "Permission denied", "session-1.png.tmp.png")

    monkeypatch.setattr(Trend_Plot.TrendPlot, "finish", refused)
    a_left_session_with_a_plot(tmp_path, monkeypatch)
    host = HostApp(None)
    host.close()
    assert host.interrupted == [1]
    assert capsys.readouterr().err == (
        "the plot of session 1 could not be drawn again (PermissionError: Permission denied: "
        "session-1.png.tmp.png): it shows the rounds up to its last update\n"
    )
    row = host.records.get_session(1)
    assert (row["state"], row["plot_path"]) == ("interrupted", user_data.plot_path(1))


def test_a_left_plot_whose_redraw_a_signal_cut_short_is_drawn_at_the_next_start(
    tmp_path, monkeypatch
):
    folder = a_left_session_with_a_plot(tmp_path, monkeypatch)
    drawn = Trend_Plot.TrendPlot.finish

    def cut_short(self, balances, ended):
        raise KeyboardInterrupt

    monkeypatch.setattr(Trend_Plot.TrendPlot, "finish", cut_short)
    with pytest.raises(KeyboardInterrupt):
        HostApp(None)
    monkeypatch.setattr(Trend_Plot.TrendPlot, "finish", drawn)
    host = HostApp(None)
    host.close()
    assert host.interrupted == []  # closed by the first start already
    row = host.records.get_session(1)
    assert (row["state"], row["plot_path"]) == ("interrupted", user_data.plot_path(1))
    assert (folder / "plots" / "session-1.png").read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize("command", ["scripts/run-host --play", "scripts/play-session"])
def test_every_command_draws_again_the_plot_of_a_session_it_closes(command, tmp_path, monkeypatch):
    folder = a_left_session_with_a_plot(tmp_path, monkeypatch)
    arguments = ["--split", "7", "10", "--no-plot"]
    if command == "scripts/play-session":
        assert session_command.play_main(arguments) == 0
    else:
        assert cli.main(["--play", *arguments, "--run-dir", str(tmp_path / "runs")]) == 0
    left = session_records.Records(folder / user_data.DATABASE_NAME).get_session(1)
    assert (left["state"], left["plot_path"]) == ("interrupted", user_data.plot_path(1))
    assert (folder / "plots" / "session-1.png").read_bytes()[:4] == b"\x89PNG"


def test_a_holder_that_has_only_just_taken_the_lock_is_named(tmp_path, monkeypatch):
    import fcntl
    import json
    import threading

    monkeypatch.setenv("APPDATA", str(tmp_path))
    folder = tmp_path / user_data.FOLDER_NAME
    folder.mkdir()
    fd = os.open(folder / user_data.LOCK_NAME, os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)  # taken, its name not yet written
        named = threading.Timer(
            0.1,
            os.write,
            (
                fd,
                json.dumps(
                    {"pid": 4242, "command": "scripts/play-session", "since": "10:00"}
                ).encode(),
            ),
        )
        named.start()
        with pytest.raises(
            user_data.FolderInUse,
            match=r"in use by another host \(scripts/play-session, pid 4242, "
            r"since 10:00\)",
        ):
            user_data.FolderLock("a test").acquire()
        named.join()
    finally:
        os.close(fd)
    with user_data.FolderLock("a test") as lock:
        assert lock.held
