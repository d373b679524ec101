"""The web host under load and faults: each case starts a host of its own
(`python -m web_host`), measures its resident memory (VmRSS) before the
case, its peak while the case runs (read every 5 ms) and after it (once the
host has had a moment to let go), and what the case itself shows (answers,
seconds). A case is a row of `CASES`: its name, what it adds to the host's
environment, and what it does to the host.

    bench/run_host_load                  # every case
    bench/run_host_load --case headers   # one case (repeatable)
    bench/run_host_load --readme         # the table into bench/README.md too
"""

from __future__ import annotations

import argparse
import dataclasses
import http.client
import json
import multiprocessing
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
QUICK_TABLE = {
    "TANDEM_TABLE_LIGHT_SECONDS": "0",
    "TANDEM_TABLE_WINDOW_SECONDS": "20",
    "TANDEM_TABLE_SPIN_SECONDS": "1",
    "TANDEM_TABLE_CHIPS": "0.5,1,2",
}
README_START = "<!-- host_load: start -->"
README_END = "<!-- host_load: end -->"


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


class Host:
    """A web host in a process of its own, on a free port."""

    def __init__(self, folder, env):
        self.folder = folder
        environment = {
            **os.environ,
            "APPDATA": str(folder / "appdata"),
            "TANDEM_MODULE_DIR": str(ROOT / "build" / "modules"),
            "PYTHONPATH": str(ROOT / "host"),
            "TANDEM_SMTP_HOST": "",
            **QUICK_TABLE,
            **env,
        }
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "web_host", "--port", "0", "--run-dir", str(folder / "runs")],
            env=environment,
            text=True,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        self.printed = []
        for line in self.proc.stdout:
            self.printed.append(line)
            found = re.search(r"Serving the host page at http://127\.0\.0\.1:([0-9]+)/", line)
            if found:
                self.port = int(found.group(1))
                break
        else:
            raise RuntimeError("the host did not start:\n" + "".join(self.printed))
        page = self.call("GET", "/")
        self.token = re.search(r'name="tandem-host-token" content="([^"]+)"', page).group(1)

    def call(self, method, path, body=None, timeout=30):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"X-Tandem-Token": getattr(self, "token", "")}
        if body is not None:
            headers.update(
                {"Content-Type": "application/json", "Origin": f"http://127.0.0.1:{self.port}"}
            )
        connection.request(method, path, None if body is None else json.dumps(body), headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        if path == "/":
            return data.decode()
        return response.status, json.loads(data)

    def session(self, **fields):
        """Starts a session of the page's form with `fields`."""
        form = {
            "option_menu_strategy": "Rudovo Zeri",
            "option_menu_tandem_chip": "Rudovo Zeri Custom",
            "option_menu_tandem_chip_first_number": "7",
            "option_menu_tandem_chip_second_number": "10",
            "base_unit": "1",
            "initial_balance": "100",
            "goal": "5",
            "max_loss": "5",
            "liveStats": False,
            **fields,
        }
        status, answer = self.call("POST", "/api/form", form)
        if status >= 300:
            raise RuntimeError(f"the session did not start: {answer}")

    def ended_session(self, seconds=300):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            state = self.call("GET", "/api/session")[1]
            if state["state"] != "running":
                return state
            time.sleep(0.02)
        raise RuntimeError("the session did not end")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def workers_mb(pid):
    """The resident memory of the host's worker processes, in all."""
    total = 0.0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            if parent == pid:
                total += resident_mb(int(entry))
        except (OSError, RuntimeError, ValueError, IndexError):
            continue
    return total


class Peak:
    """The highest VmRSS of `pid` while the block runs."""

    def __init__(self, pid):
        self.pid = pid
        self.mb = 0.0
        self._ending = threading.Event()

    def _sample(self):
        while not self._ending.is_set():
            try:
                self.mb = max(self.mb, resident_mb(self.pid))
            except (OSError, RuntimeError):
                return
            self._ending.wait(0.005)

    def __enter__(self):
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._ending.set()
        self._thread.join()


# --- the mail servers the mail cases send to --------------------------------------------------


class MailServer:
    """A loopback SMTP server that plays `behaviour(server, connection)` for
    each client; `came` is when the last client connected (monotonic)."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.came = None
        self.ending = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.came = time.monotonic()
            threading.Thread(target=self._play, args=(connection,), daemon=True).start()

    def _play(self, connection):
        with connection:
            try:
                self.behaviour(self, connection)
            except OSError:
                pass

    def close(self):
        self.ending.set()
        self.listener.close()


def flooding_ehlo(server, connection):
    connection.sendall(b"220 ready\r\n")
    connection.recv(4096)  # EHLO
    lines = (b"250-" + b"X" * 200 + b"\r\n") * 256
    while not server.ending.is_set():
        connection.sendall(lines)


def trickling_greeting(server, connection):
    while not server.ending.wait(0.5):
        connection.sendall(b"2")


def silent(server, connection):
    while not server.ending.is_set() and connection.recv(4096):
        pass


# --- the cases ---------------------------------------------------------------------------------


@dataclasses.dataclass
class Case:
    name: str
    what: str
    run: object  # run(host, mail) -> what it showed; `mail` is the case's MailServer or None
    mail: object = None  # the behaviour of the case's mail server
    env: dict = dataclasses.field(default_factory=dict)
    idle: float | None = None  # seconds the host is left after the case (--settle when None)


def huge_headers(host, mail, connections=60, lines=97, size=65_000):
    """`connections` clients at once, each sending `lines` header lines of
    `size` bytes to a guarded path without the token."""
    statuses = []
    line = b"X-Pad: " + b"a" * (size - 9) + b"\r\n"
    head = f"GET /api/history HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\n".encode()

    def client():
        try:
            with socket.create_connection(("127.0.0.1", host.port), timeout=30) as connection:
                connection.sendall(head + line * lines + b"\r\n")
                answer = b""
                while chunk := connection.recv(65536):
                    answer += chunk
                statuses.append(int(answer.split(b" ", 2)[1]) if answer else "closed")
        except OSError:
            statuses.append("reset")

    threads = [threading.Thread(target=client) for _ in range(connections)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    counts = {s: statuses.count(s) for s in sorted(set(statuses), key=str)}
    return ", ".join(f"{count} × {status}" for status, count in counts.items())


def report_to(host, mail):
    """One session whose report goes to the case's mail server: how long the
    delivery took, from the server's connection to the session's end."""
    host.session(to_addr="player@example.org")
    state = host.ended_session()
    took = time.monotonic() - mail.came
    return f"{took:.1f} s, {state.get('report_error') or 'sent'}"


def page_beside_a_trickler(host, mail, connections=400, polls=17, every=0.2):
    """A client holding `connections` open, each trickling its request's
    head and opening another when one is closed, while the page asks for the
    session's state `polls` times, `every` seconds apart."""
    ending = threading.Event()
    opened = []

    def hold():
        request = b"GET /api/session HTTP/1.1\r\nX-Slow: " + b"a" * 100_000
        while not ending.is_set():
            try:
                with socket.create_connection(("127.0.0.1", host.port), timeout=5) as connection:
                    opened.append(1)
                    for byte in request:
                        if ending.wait(0.05):
                            return
                        connection.send(bytes([byte]))
            except OSError:
                continue

    threads = [threading.Thread(target=hold, daemon=True) for _ in range(connections)]
    for thread in threads:
        thread.start()
    while len(opened) < connections:
        time.sleep(0.01)
    answered = 0
    for _ in range(polls):
        try:
            answered += host.call("GET", "/api/session", timeout=10)[0] == 200
        except OSError:
            pass
        time.sleep(every)
    ending.set()
    for thread in threads:
        thread.join()
    return f"page answered {answered} of {polls}; the client opened {len(opened)} connections"


def sigterm_while_mailing(host, mail):
    """SIGTERM while a report waits on a silent server: how long the host
    takes to exit, and what it said."""
    host.session(to_addr="player@example.org")
    while mail.came is None:
        time.sleep(0.01)
    signalled = time.monotonic()
    host.proc.send_signal(signal.SIGTERM)
    host.proc.wait(200)
    took = time.monotonic() - signalled
    said = [line.strip() for line in host.proc.stdout if line.startswith("interrupted")]
    return f"exit after {took:.1f} s: {said[0] if said else 'nothing said'}"


# --- heavy work: the exact odds, the plans and a search beside live sessions --------------------

FORM = {
    "option_menu_strategy": "Rudovo Zeri",
    "option_menu_tandem_chip": "Rudovo Zeri Random",
}
LARGE_PLAN = {
    **FORM,
    "base_unit": "0.1",
    "initial_balance": "1000000",
    "goal": "10000",
    "max_loss": "10000",
    "plan_percent": "70",
}
ODDS_FORM = {
    **FORM,
    "base_unit": "0.5",
    "initial_balance": "1000",
    "goal": "200",
    "max_loss": "500",
}
DEFAULT_CHIPS = "0.1,0.2,0.5,1,2,5,10,25"  # the table's own, which QUICK_TABLE narrows
# The table's own rounds (15 s of betting, 10 s of spin), without its start-up light.
SESSION_TABLE = {
    "TANDEM_TABLE_LIGHT_SECONDS": "0",
    "TANDEM_TABLE_SPIN_SECONDS": "10",
    "TANDEM_TABLE_WINDOW_SECONDS": "15",
    "TANDEM_TABLE_CHIPS": DEFAULT_CHIPS,
}
SEARCH = {**FORM, "base_unit": "1", "initial_balance": "10000", "goal": "3000", "max_loss": "10000"}


def at_once(host, path, body, count):
    """`count` requests of `path` at once: their statuses and the slowest's seconds."""
    statuses, seconds = [], []

    def one():
        started = time.monotonic()
        try:
            statuses.append(host.call("POST", path, body, timeout=120)[0])
        except OSError:
            statuses.append("reset")
        seconds.append(time.monotonic() - started)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return statuses, max(seconds)


def concurrent_waves(path, body, waves, count):
    def run(host, mail):
        answered, slowest = [], 0.0
        for _ in range(waves):
            statuses, seconds = at_once(host, path, body, count)
            answered += statuses
            slowest = max(slowest, seconds)
        counts = {s: answered.count(s) for s in sorted(set(answered), key=str)}
        return (
            f"{', '.join(f'{n} × {status}' for status, n in counts.items())}, the slowest "
            f"in {slowest:.2f} s; the workers {workers_mb(host.proc.pid):.0f} MB"
        )

    return run


def _busy(ending):
    while not ending.is_set():
        pass


def _job_state(host, job_id):
    return host.call("GET", f"/api/jobs/{job_id}")[1]["state"]


def sessions_beside_a_search(sessions=3, busy=False):
    """`sessions` sessions at ten times real time, one after the other, while
    a base-unit search runs (and with `busy`, a loop on every core): their
    outcomes and the wall seconds from `can_I_bet` to the stake."""

    def run(host, mail):
        ending = multiprocessing.Event()
        loops = [
            multiprocessing.Process(target=_busy, args=(ending,), daemon=True)
            for _ in range(os.cpu_count() if busy else 0)
        ]
        for loop in loops:
            loop.start()
        try:
            search, beside = None, 0
            outcomes, medians, longest, stakes = [], [], 0.0, 0
            for _ in range(sessions):
                # A search runs all along: a new one once the last has answered.
                if search is None or _job_state(host, search) != "running":
                    status, answer = host.call("POST", "/api/optimal_base_unit", SEARCH)
                    if status != 202:
                        raise RuntimeError(f"the search did not start: {answer}")
                    search = answer["job"]["id"]
                host.session(
                    goal="5", max_loss="5", liveStats=True, table_speed="10", base_unit="1"
                )
                state = host.ended_session()
                beside += _job_state(host, search) == "running"
                outcomes.append(state.get("outcome") or state["state"])
                timing = state.get("stake_seconds") or {}
                if timing:
                    medians.append(timing["median"])
                    longest = max(longest, timing["max"])
                    stakes += timing["stakes"]
            host.call("POST", f"/api/jobs/{search}/cancel", {})
        finally:
            ending.set()
            for loop in loops:
                loop.join()
        median = sorted(medians)[len(medians) // 2] if medians else float("nan")
        return (
            f"{', '.join(outcomes)} ({beside} of {sessions} with the search still running "
            "as they ended); "
            f"can_I_bet to the stake {median:.2f} s (median), {longest:.2f} s at most, "
            f"{stakes} stakes; window 3.0 s"
        )

    return run


HEAVY_CASES = [
    Case(
        "plans",
        "4 waves of 30 /api/plan at once (base unit 0.1, balance 1,000,000, goal and loss "
        "limit 10,000), then 30 s idle",
        concurrent_waves("/api/plan", LARGE_PLAN, 4, 30),
        env={"TANDEM_TABLE_CHIPS": DEFAULT_CHIPS},
        idle=30,
    ),
    Case(
        "odds",
        "60 /api/odds at once (0.5 / 1000 / 200 / 500), then 30 s idle",
        concurrent_waves("/api/odds", ODDS_FORM, 1, 60),
        env={"TANDEM_TABLE_CHIPS": DEFAULT_CHIPS},
        idle=30,
    ),
    Case(
        "sessions beside a search",
        "3 sessions at 10× (1 / 100 / 5 / 5, plot on) while the optimal base unit "
        "(1 / 10000 / 3000 / 10000) runs",
        sessions_beside_a_search(),
        env=SESSION_TABLE,
    ),
    Case(
        "sessions beside a search, every core busy",
        "the same with a busy loop on every core",
        sessions_beside_a_search(busy=True),
        env=SESSION_TABLE,
    ),
]


CASES = [
    Case(
        "headers",
        "60 clients, each 97 header lines of 65,000 bytes",
        huge_headers,
    ),
    Case(
        "mail flood",
        "a report to a server that floods its EHLO reply",
        report_to,
        mail=flooding_ehlo,
    ),
    Case(
        "mail trickle",
        "a report to a server that sends a byte every 0.5 s (limit 5 s)",
        report_to,
        mail=trickling_greeting,
        env={"TANDEM_SMTP_SECONDS": "5"},
    ),
    Case(
        "trickling client",
        "the page polling beside a client that holds 400 connections",
        page_beside_a_trickler,
    ),
    Case(
        "SIGTERM while mailing",
        "SIGTERM as a report waits on a silent server (limit 120 s)",
        sigterm_while_mailing,
        mail=silent,
        env={"TANDEM_SMTP_SECONDS": "120"},
    ),
    *HEAVY_CASES,
]


def run_case(case, settle):
    mail = MailServer(case.mail) if case.mail else None
    env = dict(case.env)
    if mail:
        env.update(TANDEM_SMTP_HOST="127.0.0.1", TANDEM_SMTP_PORT=str(mail.port))
    with tempfile.TemporaryDirectory(prefix="host-load-") as folder:
        host = Host(Path(folder), env)
        try:
            time.sleep(settle)
            before = resident_mb(host.proc.pid)
            with Peak(host.proc.pid) as peak:
                shown = case.run(host, mail)
            if host.proc.poll() is None:
                time.sleep(settle if case.idle is None else case.idle)
                after = resident_mb(host.proc.pid)
            else:
                after = None
        finally:
            host.stop()
            if mail:
                mail.close()
    return before, peak.mb, after, shown


def table(rows):
    lines = [
        "| case | what | RSS before | peak | after | what it showed |",
        "|---|---|---:|---:|---:|---|",
    ]
    for case, (before, peak, after, shown) in rows:
        shown = re.sub(r"smtp://127\.0\.0\.1:[0-9]+", "smtp://127.0.0.1:PORT", shown)
        shown_after = "exited" if after is None else f"{after:.0f} MB"
        lines.append(
            f"| {case.name} | {case.what} | {before:.0f} MB | {peak:.0f} MB | {shown_after} | "
            f"{shown} |"
        )
    return "\n".join(lines)


def write_readme(text):
    """The table into bench/README.md: the rows of the cases run replace
    their earlier rows, the others' stay."""
    readme = ROOT / "bench" / "README.md"
    content = readme.read_text()
    start, end = content.index(README_START), content.index(README_END)
    rows = {}
    for line in content[start + len(README_START) : end].splitlines() + text.splitlines():
        if line.startswith("| ") and not line.startswith(("| case ", "|---")):
            rows[line.split(" | ")[0]] = line
    order = [f"| {case.name}" for case in CASES]
    kept = sorted(
        rows.values(),
        key=lambda line: (
            order.index(line.split(" | ")[0]) if line.split(" | ")[0] in order else len(order)
        ),
    )
    table_text = "\n".join(text.splitlines()[:2] + kept)
    readme.write_text(
        content[: start + len(README_START)] + "\n" + table_text + "\n" + content[end:]
    )


def main(argv=None):
    parser = argparse.ArgumentParser(prog="bench/run_host_load", description=__doc__.split("\n")[0])
    parser.add_argument("--case", action="append", help="run only this case (repeatable)")
    parser.add_argument(
        "--readme", action="store_true", help="write the table into bench/README.md"
    )
    parser.add_argument(
        "--settle", type=float, default=2.0, help="seconds the host is left before and after (2)"
    )
    args = parser.parse_args(argv)
    chosen = [c for c in CASES if not args.case or c.name in args.case]
    if not chosen:
        parser.error(f"no such case; the cases: {', '.join(c.name for c in CASES)}")
    rows = []
    for case in chosen:
        rows.append((case, run_case(case, args.settle)))
        print(f"{case.name}: done", file=sys.stderr, flush=True)
    text = table(rows)
    print(text)
    if args.readme:
        write_readme(text)


if __name__ == "__main__":
    main()
