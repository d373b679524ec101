"""The records as a state of the host, not a crash: records damaged while it
serves, and a user data folder whose lock file another host has taken."""

import os
import signal
import sqlite3
import subprocess
import sys
import time
from decimal import Decimal

from conftest import OPENED_SESSION, command_environment
from served_host import GOOD_FORM, assert_nothing_started, request, served  # noqa: F401 (the fixture)
from test_session_history import QUICK_TABLE, call, custom_form, page_token, start_host
from web_host import user_data
from web_host.records import schema as records_schema
from web_host.records import session_records
from web_host.table import casino_table

DAMAGED = "the records are damaged (database disk image is malformed)"


def damage(path):
    """Pages of the file past its first overwritten, as a failing disk or
    another program may leave them."""
    size = os.path.getsize(path)
    with open(path, "r+b") as file:
        for page in range(1, size // 4096):
            file.seek(page * 4096)
            file.write(b"\xa5" * 4096)


def some_sessions(records, count=30):
    for _ in range(count):
        session_id = records.begin_session(**OPENED_SESSION)
        records.store_round(session_id, casino_table.Settled(1, 7, (7, 10), 1, 18, 117))
    records._writer.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def test_records_damaged_while_the_host_serves_answer_503_refuse_starts_and_keep_the_page(
    served, capsys
):
    records = served.host.records
    some_sessions(records)
    assert request(served, "GET", "/api/history")[0] == 200
    damage(records.path)
    for method, path, body in [
        ("GET", "/api/history", None),
        ("POST", "/api/form", GOOD_FORM),
        ("GET", "/history/1", None),
        ("GET", "/api/form", None),
    ]:
        status, answer = request(served, method, path, body)
        assert status == 503, (path, answer)
        assert (
            answer["error"].startswith(DAMAGED)
            and "move session_records.sqlite3 away" in (answer["error"])
        )
    assert request(served, "GET", "/", headers={})[0] == 200
    assert request(served, "GET", "/api/session")[1] == {"state": "idle"}
    assert_nothing_started(served)
    assert "Traceback" not in capsys.readouterr().err
    # The host that starts next on them refuses them in its own line.
    served.host.close()
    try:
        session_records.Records(records.path)
    except records_schema.DamagedDatabase as error:
        assert "move it away to start new records" in str(error)
    else:
        raise AssertionError("damaged records opened")


def stored_money(path, session_id):
    """A session's row and its stored rounds, read straight from the file:
    its balance is the initial one plus every stored round's credit less its
    stake, and its rounds count them."""
    with sqlite3.connect(path) as db:
        db.row_factory = sqlite3.Row
        row = db.execute("SELECT * FROM sessions WHERE id = ?", (session_id,)).fetchone()
        rounds = db.execute(
            "SELECT * FROM rounds WHERE session_id = ? ORDER BY round", (session_id,)
        ).fetchall()
    db.close()
    total = Decimal(row["initial_balance"]) + sum(
        Decimal(r["credit"]) - Decimal(r["stake"]) for r in rounds
    )
    assert [r["round"] for r in rounds] == list(range(1, row["rounds"] + 1))
    assert Decimal(row["balance"]) == total, (dict(row), total)
    return row


def test_a_host_whose_lock_file_was_taken_stops_and_a_second_host_leaves_its_session(tmp_path):
    appdata = tmp_path / "appdata"
    folder = appdata / user_data.FOLDER_NAME
    first, port, _ = start_host(appdata)
    try:
        token = page_token(port)
        form = custom_form(7, 10, goal="50", max_loss="50", table_speed="10")
        assert call(port, "POST", "/api/form", form, token)["session"]["state"] == "running"
        deadline = time.monotonic() + 60
        while call(port, "GET", "/api/session", token=token)["spins"] < 2:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        # A clean-up takes the lock file; a second host starts on the folder.
        os.remove(folder / user_data.LOCK_NAME)
        second = subprocess.run(
            [sys.executable, "-m", "web_host", "--play", "--split", "7", "10", "--seed", "3"],
            env=command_environment(appdata, TANDEM_TABLE_CHIPS="0.5,1,2", **QUICK_TABLE),
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert second.returncode == 0, second.stderr
        assert "closed as Interrupted" not in second.stdout
        # The first host stops its session at its next round, in one line.
        while (seen := call(port, "GET", "/api/session", token=token))["state"] == "running":
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert seen["state"] == "failed"
        assert "removed or replaced while this host held it" in seen["error"]
        assert seen["unstored_rounds"] == 1 and seen["ledger_balance"] == seen["balance"]
        history = call(port, "GET", "/api/history", token=token)
        assert history["error"].startswith("the user data folder was removed or replaced")
        first.send_signal(signal.SIGKILL)
        first.wait(30)
    finally:
        first.kill()
        first.wait(30)
    database = folder / records_schema.DATABASE_NAME
    # The second host's session is its own; the first's row has only what
    # it stored while the folder was its own, and is closed by the next start.
    records = session_records.Records(database)
    rows = records.list_sessions()
    assert sorted((r["id"], r["state"]) for r in rows) == [(1, "running"), (2, "finished")]
    assert records.close_unfinished() == [1]
    records.close()
    row = stored_money(database, 1)
    assert row["state"] == "interrupted" and row["rounds"] == seen["spins"] - 1
    stored_money(database, 2)
