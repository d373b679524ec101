"""The host's worker processes: a call's answer, its error and its progress
come back; Cancel and a worker's death end the process and the next call
gets a new one; no worker outlives its host; the estimates and the exact
odds answer in a worker exactly what they answer in the host's process."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import APP_DIR
from served_host import GOOD_FORM
from web_host import workers
from web_host.app import HostApp


def counting(to, update):
    """Counts to `to`, telling each step."""
    for n in range(1, to + 1):
        update(count=n)
    return os.getpid()


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    # A zombie is an ended process its parent has not reaped.
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def ended_within(pids, seconds):
    deadline = time.monotonic() + seconds
    while any(alive(pid) for pid in pids):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture
def pool():
    pool = workers.WorkerPool(size=2)
    yield pool
    pids = pool.pids()
    pool.close()
    assert ended_within(pids, 5), "a worker outlived its pool"


def test_a_call_answers_raises_and_reports_as_it_goes(pool):
    assert pool.call(divmod, 17, 5) == (3, 2)
    with pytest.raises(ValueError, match="invalid literal"):
        pool.call(int, "seven")
    seen = []
    pid = pool.call(counting, 3, on_update=lambda **details: seen.append(details))
    assert seen == [{"count": 1}, {"count": 2}, {"count": 3}]
    assert pid != os.getpid() and pid in pool.pids()


@pytest.mark.parametrize("end", ["cancel", "killed", "exits"])
def test_a_cancelled_or_dead_worker_is_ended_and_replaced(pool, end):
    cancel = threading.Event()
    first = pool.call(os.getpid)
    if end == "cancel":
        threading.Timer(0.2, cancel.set).start()
        started = time.monotonic()
        with pytest.raises(workers.Cancelled):
            pool.call(time.sleep, 30, cancel=cancel)
        assert time.monotonic() - started < 0.2 + 0.5
    elif end == "killed":
        threading.Timer(0.2, os.kill, (first, signal.SIGKILL)).start()
        with pytest.raises(workers.WorkerLost, match=r"ended by signal 9\); a new one .*try again"):
            pool.call(time.sleep, 30)
    else:
        with pytest.raises(workers.WorkerLost, match=r"exit code 3"):
            pool.call(os._exit, 3)
    assert ended_within([first], 1)
    assert pool.call(os.getpid) not in (first, os.getpid())


def test_no_worker_outlives_its_host(tmp_path):
    # The host ends as abruptly as it can: its workers end all the same.
    program = (
        "import os, sys, time\n"
        f"sys.path.insert(0, {str(APP_DIR)!r})\n"
        "from web_host import workers\n"
        "if __name__ == '__main__':\n"
        "    pool = workers.WorkerPool(size=2)\n"
        "    pool.warm(2)\n"
        "    print(*[pool.call(os.getpid) for _ in range(2)], *pool.pids(), flush=True)\n"
        "    os._exit(0)\n"
    )
    script = tmp_path / "host.py"
    script.write_text(program)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    pids = {int(pid) for pid in out.stdout.split()}
    assert pids and ended_within(pids, 5)


FORM = GOOD_FORM  # 1 / 100 / 20 / 20


def _finished(host, kind, form):
    job = host.calculations.start(kind, form)
    assert host.jobs.join(120)
    return host.jobs.get(job["id"])


def test_the_answers_in_a_worker_are_those_of_the_hosts_own_process(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    monkeypatch.setenv("TANDEM_WHEEL_SEED", "11")
    monkeypatch.setenv("TANDEM_TABLE_CHIPS", "1,2,5")
    answers = {}
    for where in ("worker", "here"):
        host = HostApp(None, pool=None if where == "worker" else workers.IN_PROCESS)
        try:
            answers[where] = (
                {
                    kind: {
                        key: value
                        for key, value in _finished(host, kind, FORM).items()
                        if key != "remaining_seconds"
                    }
                    for kind in ("probability", "optimal_base_unit")
                },
                host.exact_odds(FORM),
                host.plan({**FORM, "plan_percent": "60"}),
            )
            pids = host.workers.pids()
            assert (where == "worker") == bool(pids)
        finally:
            host.close()
        assert ended_within(pids, 5)
    assert answers["worker"] == answers["here"]
    probability = answers["worker"][0]["probability"]
    assert probability["state"] == "finished" and probability["announcement"] == (
        "Please wait while calculating the probability ..."
    )


@pytest.mark.parametrize("end", ["cancel", "killed"])
def test_a_search_whose_worker_is_cancelled_or_killed_ends_at_once(tmp_path, monkeypatch, end):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    host = HostApp(None)
    try:
        job = host.calculations.start(
            "optimal_base_unit",
            {
                **FORM,
                "base_unit": "0.5",
                "initial_balance": "10000",
                "goal": "5000",
                "max_loss": "5000",
            },
        )
        deadline = time.monotonic() + 60
        while not host.jobs.get(job["id"])["sessions_done"]:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        (pid,) = host.workers.pids()
        started = time.monotonic()
        if end == "cancel":
            assert host.calculations.cancel(job["id"])
        else:
            os.kill(pid, signal.SIGKILL)
        assert host.jobs.join(0.5)
        assert ended_within([pid], 0.5 - (time.monotonic() - started) + 0.05)
        ended = host.jobs.get(job["id"])
        if end == "cancel":
            assert ended["state"] == "cancelled"
        else:
            assert ended["state"] == "failed" and ended["error"].startswith(
                "the process working this out ended before its answer (ended by signal 9)"
            )
        # The next one runs in a new worker, to its end.
        assert _finished(host, "probability", FORM)["state"] == "finished"
    finally:
        host.close()
