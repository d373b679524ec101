"""A web host served on a free port for tests, on a plain copy of the page and
with a fake session, and the requests tests send it."""

import http.client
import json
import shutil
import socket
import threading
import time
import types

import pytest

from conftest import STAND_INS_DIR
from web_host import jobs, workers
from web_host.app import HostApp
from web_host.http import server as http_server
from web_host.locations import PAGE_FILES
from web_host.sessions.settings import SessionResult
from web_host.table import casino_table

CHIPS = "0.5,1,2"


GOOD_FORM = {
    "casino": "Lucky Harbor",
    "table": "Auto Roulette",
    "currency": "EUR",
    "base_unit": "1",
    "initial_balance": "100",
    "goal": "20",
    "max_loss": "20",
    "option_menu_strategy": "Rudovo Zeri",
    "option_menu_quadrants": "",
    "trackYourCharmNumber_center": "",
    "option_menu_tandem_chip": "Rudovo Zeri Custom",
    "option_menu_tandem_chip_first_number": "7",
    "option_menu_tandem_chip_second_number": "10",
    "to_addr": "",
    "liveStats": True,
    "real_time": False,
}


class FakeSession:
    """Stands in for table_session.play_session: records its calls and runs
    until released."""

    def __init__(self):
        self.calls = []
        self.release = threading.Event()

    def __call__(self, settings, observer=None, records=None):
        self.calls.append(settings)
        if observer is not None:
            observer.plotted([0, 1], [100, 99], 1)
            observer.settled(casino_table.Settled(1, 5, (7, 10), 1, 0, 99))
        assert self.release.wait(10)
        return SessionResult(
            outcome="Won",
            balance=120,
            ledger_balance=120.0,
            placements=3,
            results=3,
            duration="0:01:00",
            plot_path=None,
            records_path="-",
            report="-",
            record=["01/01/2026", "Lucky Harbor", "Rudovo Zeri", 1, 100, 20, 120, "Won", "0:01:00"],
        )


def page_copy(tmp_path, monkeypatch):
    """A plain copy of the page, with the user data folder and the table's
    chips set for the test."""
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    monkeypatch.setenv("TANDEM_TABLE_CHIPS", CHIPS)
    page = tmp_path / "page"
    page.mkdir()
    for name in PAGE_FILES:
        shutil.copy(STAND_INS_DIR / name, page / name)
    return page


def serving(host):
    """`host` served on a free port: the server, and what a request needs."""
    server = http_server.serve(host, 0)
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    return server, types.SimpleNamespace(
        host=host,
        port=server.server_port,
        token=server.token,
        origin=f"http://127.0.0.1:{server.server_port}",
        server=server,
    )


@pytest.fixture
def served(tmp_path, monkeypatch):
    """A web host on a plain copy of the page, with a fake session, on a free
    port; its calculations run on the request's own thread, where a test's
    stand-ins reach them."""
    page = page_copy(tmp_path, monkeypatch)
    (page / "Add_strategy_Tandem_Chip.so").write_bytes(b"module")
    (tmp_path / "secret.txt").write_text("not for the page")
    fake = FakeSession()
    host = HostApp(page, play=fake, pool=workers.IN_PROCESS)
    server, served = serving(host)
    served.fake = fake
    served.form = tmp_path / "appdata" / "Orvane_Roulette" / "form_data.txt"
    yield served
    fake.release.set()
    host.jobs.join(10)
    server.shutdown()
    server.server_close()
    host.close()


def page_headers(served):
    """What the page's own script sends with a POST."""
    return {
        "Content-Type": "application/json",
        "Origin": served.origin,
        "X-Tandem-Token": served.token,
    }


def request(served, method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", served.port, timeout=10)
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    connection.request(
        method, path, body=data, headers=page_headers(served) if headers is None else headers
    )
    response = connection.getresponse()
    payload = response.read()
    connection.close()
    kind = response.getheader("Content-Type", "")
    return response.status, json.loads(payload) if kind == "application/json" else payload


def raw_request(served, data):
    """Sends `data` as it is and reads the answer to its end."""
    with socket.create_connection(("127.0.0.1", served.port), timeout=10) as connection:
        connection.sendall(data)
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, json.loads(body)


def fake_calls(served, count):
    """The fake session's calls, once the started jobs have made `count`."""
    for _ in range(1000):
        if len(served.fake.calls) >= count:
            break
        time.sleep(0.01)
    return served.fake.calls


def assert_nothing_started(served):
    assert served.fake.calls == []
    assert not served.form.exists()
    assert served.host.jobs.latest(jobs.SESSION_LANE) is None
    assert served.host.jobs.latest(jobs.CALCULATION_LANE) is None


# The form as the host saves it: only the fields it reads, as it understood them.
SAVED_FORM = {
    **{
        key: value
        for key, value in GOOD_FORM.items()
        if key not in ("option_menu_quadrants", "trackYourCharmNumber_center", "real_time")
    },
    "table_speed": "virtual",
}
