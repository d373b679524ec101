"""The web host: what it refuses, the one-session rule, the files it serves, the
calculations' announcements, and the headless command's whole road."""
import http.client
import json
import os
import shutil
import subprocess
import sys
import threading
import types

import pytest

from conftest import HOST_DIR, MODULE_DIR, ROOT

import play_session
import session_records
import web_host

GOOD_FORM = {
    "casino": "Lucky Harbor", "table": "Auto Roulette", "currency": "EUR",
    "base_unit": "1", "initial_balance": "100", "goal": "20", "max_loss": "20",
    "option_menu_strategy": "Rudovo Zeri", "option_menu_quadrants": "",
    "trackYourCharmNumber_center": "",
    "option_menu_tandem_chip": "Rudovo Zeri Custom",
    "option_menu_tandem_chip_first_number": "7", "option_menu_tandem_chip_second_number": "10",
    "to_addr": "", "liveStats": True, "real_time": False,
}


class FakeSession:
    """Stands in for play_session: records its calls and runs until released."""

    def __init__(self):
        self.calls = []
        self.release = threading.Event()

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        kwargs["on_update"]([0, 1], [100, 99], 1)
        assert self.release.wait(10)
        return play_session.SessionResult(
            outcome="Won", balance=120, ledger_balance=120.0, placements=3, results=3,
            duration="0:01:00", plot_path=None, records_path="-", report="-",
            record=["01/01/2026", "Lucky Harbor", "Rudovo Zeri", 1, 100, 20, 120, "Won", "0:01:00"])


@pytest.fixture
def served(tmp_path, monkeypatch):
    """A web host on a plain copy of the page, with a fake session, on a free port."""
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    monkeypatch.setenv("TANDEM_TABLE_CHIPS", "0.5,1,2")
    page = tmp_path / "page"
    page.mkdir()
    for name in web_host.PAGE_FILES:
        shutil.copy(HOST_DIR / name, page / name)
    (page / "Add_strategy_Tandem_Chip.so").write_bytes(b"module")
    (tmp_path / "secret.txt").write_text("not for the page")
    fake = FakeSession()
    host = web_host.WebHost(page, play=fake)
    server = host.serve(0)
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    served = types.SimpleNamespace(host=host, fake=fake, port=server.server_port,
                                   form=tmp_path / "appdata" / "Orvane_Roulette" / "form_data.txt")
    yield served
    fake.release.set()
    for worker in host.threads:
        worker.join(10)
    server.shutdown()
    server.server_close()


def request(served, method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", served.port, timeout=10)
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    connection.request(method, path, body=data, headers={"Content-Type": "application/json"})
    response = connection.getresponse()
    payload = response.read()
    connection.close()
    kind = response.getheader("Content-Type", "")
    return response.status, json.loads(payload) if kind == "application/json" else payload


def changed(**fields):
    return {**GOOD_FORM, **fields}


@pytest.mark.parametrize("body, message", [
    (changed(base_unit="abc"), "The base unit must be a number, not 'abc'."),
    (changed(goal="nan"), "The goal must be a number"),
    (changed(initial_balance="1e400"), "The balance is larger than this host plays"),
    (changed(max_loss=""), "The loss limit is missing."),
    (changed(base_unit="0.001"), "at most two decimals"),
    (changed(base_unit="0"), "The base unit must be above 0."),
    (changed(max_loss="0.5"), "The loss limit must not be below the base unit."),
    (changed(max_loss="150"), "The loss limit must not be above the balance."),
    (changed(base_unit="0.3", max_loss="20"), "cannot make a base unit of 0.3"),
    (changed(option_menu_tandem_chip_first_number=""), "Custom Split needs its first number."),
    (changed(option_menu_tandem_chip_second_number=""), "Custom Split needs its second number."),
    (changed(option_menu_tandem_chip_second_number="9"), "7 and 9 do not form a split."),
    (changed(option_menu_tandem_chip=""), "Choose Random Split or Custom Split."),
    (changed(option_menu_strategy="Quadrants"), 'Choose the strategy "Rudovo Zeri".'),
    (changed(table="Table\r\nBcc: x@y"), "The table must be a short line of text."),
    (changed(to_addr="me@x\nBcc: y@z"), "The e-mail address must be a short line of text."),
    (changed(to_addr="nobody"), "The e-mail address is not an address."),
    (["a", "list"], "The form must be a JSON object"),
    (b"{not json", "The request's body is not JSON."),
])
def test_bad_input_is_refused_and_changes_nothing(served, body, message):
    status, answer = request(served, "POST", "/api/form", body)
    assert status == 400
    assert message in answer["error"]
    assert not served.form.exists()
    assert served.fake.calls == []
    assert request(served, "GET", "/api/session") == (200, {"state": "idle"})


def test_start_saves_the_form_plays_from_it_and_refuses_a_second_start(served):
    status, answer = request(served, "POST", "/api/form", GOOD_FORM)
    assert status == 202 and answer["session"]["state"] == "running"
    assert json.loads(served.form.read_text()) == GOOD_FORM
    saved = served.form.read_bytes()

    status, answer = request(served, "POST", "/api/form", changed(goal="30"))
    assert (status, answer) == (409, {"error": "A session is already running: wait for its outcome."})
    assert served.form.read_bytes() == saved

    (call,) = served.fake.calls
    assert call["from_saved_form"] is True and "split" not in call
    amounts = [call[k] for k in ("base_unit", "initial_balance", "goal", "max_loss")]
    assert amounts == [1, 100, 20, 20] and all(type(a) is int for a in amounts)
    assert (call["casino"], call["table"], call["to_addr"]) == (
        "Lucky Harbor", "Auto Roulette", "player@localhost")
    state = request(served, "GET", "/api/session")[1]
    assert (state["spins"], state["balance"], state["stake"], state["goal"]) == (1, "99", "1", "20")

    served.fake.release.set()
    served.host.threads[-1].join(10)
    state = request(served, "GET", "/api/session")[1]
    assert (state["state"], state["outcome"], state["balance"]) == ("finished", "Won", "120")
    # Once it has ended, a new session may start.
    assert request(served, "POST", "/api/form", changed(base_unit="0.5"))[0] == 202
    assert served.fake.calls[-1]["base_unit"] == 0.5


@pytest.mark.parametrize("path", [
    "/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "//etc/passwd",
    "/Add_strategy_Tandem_Chip.so", "/session/../secret.txt", "/api/jobs/../../secret.txt",
    "/session/report", "/session/record", "/api/jobs/7",
])
def test_serves_nothing_but_its_own_files(served, path):
    status, answer = request(served, "GET", path)
    assert status == 404 and "error" in answer


def test_serves_the_page_on_the_loopback_only(served):
    status, page = request(served, "GET", "/?from=anywhere")
    assert status == 200 and b"session_form" in page
    assert request(served, "GET", "/scripts.js")[0] == 200
    assert served.host.serve(0).server_address[0] == "127.0.0.1"


def test_a_calculation_shows_the_module_announcement_while_it_runs(served, monkeypatch):
    go_on = threading.Event()

    def percentage(base_unit, initial_balance, goal, max_loss, already_checked):
        print("Please wait while calculating the probability ...")
        assert go_on.wait(10)
        return 52.34

    monkeypatch.setattr(web_host, "strategy_module",
                        lambda: types.SimpleNamespace(Tandem_Chip_Percentage=percentage))
    status, answer = request(served, "POST", "/api/probability", GOOD_FORM)
    assert status == 202
    job_path = f"/api/jobs/{answer['job']['id']}"
    for _ in range(200):
        job = request(served, "GET", job_path)[1]
        if job["announcement"]:
            break
        threading.Event().wait(0.01)
    assert (job["state"], job["announcement"]) == (
        "running", "Please wait while calculating the probability ...")
    assert request(served, "POST", "/api/optimal_base_unit", GOOD_FORM) == (
        409, {"error": "A calculation is already running: wait for its answer."})
    go_on.set()
    served.host.threads[-1].join(10)
    job = request(served, "GET", job_path)[1]
    assert (job["state"], job["result"]) == ("finished", {"percentage": 52.34, "text": "52.34"})
    assert request(served, "POST", "/api/probability", changed(max_loss="x"))[0] == 400


def test_only_the_listening_thread_hears_its_output():
    heard = []
    out = web_host.ThreadOutput(open(os.devnull, "w"))
    with out.listen(heard.append):
        out.write("mine\n")
        other = threading.Thread(target=out.write, args=("someone else's\n",))
        other.start()
        other.join()
    out.write("after\n")
    assert heard == ["mine\n"]


def test_headless_command_plays_one_session_through_the_page_road(tmp_path):
    env = dict(os.environ, APPDATA=str(tmp_path / "appdata"), TANDEM_MODULE_DIR=str(MODULE_DIR),
               TANDEM_SMTP_HOST="")
    proc = subprocess.run(
        [sys.executable, str(HOST_DIR / "web_host.py"), "--play", "--split", "7", "10",
         "--seed", "3", "--run-dir", str(tmp_path / "runs")],
        capture_output=True, text=True, env=env, cwd=ROOT, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    printed = dict(line.split(":", 1) for line in proc.stdout.splitlines())
    printed = {key.strip(): value.strip() for key, value in printed.items()}
    folder = tmp_path / "appdata" / "Orvane_Roulette"
    assert printed["user data"] == str(folder)
    (run,) = (tmp_path / "runs").iterdir()
    assert (run / "page" / "index.html").read_text().count('<option value="Rudovo Zeri">') == 1
    assert (HOST_DIR / "index.html").read_text().count("Rudovo Zeri") == 0
    assert (folder / "form_data.txt").read_text() == ""
    (session,) = session_records.read_sessions(printed["record"])
    assert session["result"] == printed["outcome"]
    assert printed["balance"].startswith(session["balance"] + " ")
    assert os.path.isfile(printed["plot"])
    with open(printed["report"]) as report:
        assert f"Final balance: {session['balance']} EUR" in report.read()
