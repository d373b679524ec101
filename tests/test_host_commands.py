"""The host's commands: the headless command's road, and refusals in one line."""

import os
import subprocess
import sys

import pytest

from conftest import ROOT, command_environment
from record_readers import read_sessions
from web_host.cli import run_host as cli
from web_host.cli.common import REFUSED
from web_host.records import session_records


def test_headless_command_plays_one_session_through_the_page_road(tmp_path):
    env = command_environment(tmp_path / "appdata", TANDEM_SMTP_HOST="")
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "web_host",
            "--play",
            "--split",
            "10",
            "7",
            "--seed",
            "3",
            "--run-dir",
            str(tmp_path / "runs"),
            "--to",
            "me@example.org",
        ],
        capture_output=True,
        text=True,
        env=env,
        cwd=ROOT,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    printed = dict(line.split(":", 1) for line in proc.stdout.splitlines())
    printed = {key.strip(): value.strip() for key, value in printed.items()}
    folder = tmp_path / "appdata" / "Orvane_Roulette"
    assert printed["user data"] == str(folder)
    assert not (tmp_path / "runs").exists(), "no page is installed for one session"
    assert (folder / "form_data.txt").read_text() == ""
    assert printed["split"] == "7 and 10" and printed["why"]
    database = printed["record"].split(" (session ")[0]
    (session,) = read_sessions(session_records.Records(database))
    assert session["result"] == printed["outcome"]
    assert printed["balance"].startswith(f"{float(session['balance']):.2f} EUR ")
    assert os.path.isfile(printed["plot"])
    with open(printed["report"]) as report:
        assert f"Final balance: {float(session['balance']):.2f} EUR" in report.read()


@pytest.mark.parametrize(
    "command",
    [
        [str(ROOT / "scripts" / "play-session")],
        [sys.executable, "-m", "web_host", "--play", "--run-dir", "{tmp}"],
    ],
)
def test_the_commands_print_a_refusal_as_one_line_without_a_traceback(command, tmp_path):
    env = command_environment(tmp_path / "appdata")
    command = [part.format(tmp=tmp_path) for part in command]
    proc = subprocess.run(
        [*command, "--split", "10", "x"], capture_output=True, text=True, env=env, timeout=60
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        REFUSED,
        "",
        "refused: Custom Split's second number must be a number from 0 to 36.\n",
    )
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "command",
    [
        [str(ROOT / "scripts" / "play-session")],
        [sys.executable, "-m", "web_host", "--play"],
    ],
)
def test_the_commands_say_that_a_report_was_not_sent_and_fail(command, tmp_path, faulty_smtp):
    port = faulty_smtp("recipient")
    env = command_environment(tmp_path / "appdata")
    proc = subprocess.run(
        [*command, "--split", "7", "10", "--seed", "3", "--to", "me@example.org"],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    lines = dict(line.split(":", 1) for line in proc.stdout.splitlines() if ":" in line)
    assert proc.returncode == 1 and lines["outcome"].strip() in (
        "Won",
        "Lost",
        "Table Limit",
        "Tied",
    )
    assert lines["report"].strip() == (
        f"not sent: the report could not be sent to smtp://127.0.0.1:{port} "
        "(the server refused me@example.org: 550 no such mailbox)"
    )


def test_run_host_refuses_a_run_folder_it_cannot_make_in_one_line(tmp_path):
    taken = tmp_path / "a file"
    taken.write_text("")
    env = command_environment(tmp_path / "appdata")
    proc = subprocess.run(
        [sys.executable, "-m", "web_host", "--port", "0", "--run-dir", str(taken)],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert (proc.returncode, proc.stderr) == (
        REFUSED,
        f"refused: no run folder can be made under {taken} (Not a directory): "
        "name another with --run-dir\n",
    )


@pytest.mark.parametrize("port", ["65536", "-1", "http"])
def test_run_host_refuses_a_port_it_cannot_listen_on_before_it_makes_anything(
    port, tmp_path, monkeypatch, capsys
):
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    with pytest.raises(SystemExit) as exited:
        cli.main(["--port", port, "--run-dir", str(tmp_path / "run")])
    assert exited.value.code == REFUSED
    assert capsys.readouterr().err.splitlines()[-1] == (
        f"scripts/run-host: error: argument --port: '{port}' is not a port (a number from 0 to 65535)"
    )
    assert os.listdir(tmp_path) == []
