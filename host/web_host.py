"""The reference host's web front: the host page, served on this machine, that
plays sessions of the strategy on the simulated casino table.

It runs the strategy the way the host application does. At start-up it copies
the host's page into a run folder and imports the installer module from
there, which installs "Rudovo Zeri" into that copy. It then serves the copy on
127.0.0.1. Start on the page saves the form into `form_data.txt` in the user
data folder and plays `Tandem_Chip_Strategy` with `number` 0 on a worker
thread; the page follows the session's balance and trend plot, then shows the
outcome with links to the stored record and the e-mail report. The page can
also ask for the module's goal probability and optimal base unit.

    python host/web_host.py [--port 8765] [--real-time]
    python host/web_host.py --play --split 7 10 --base-unit 1 --balance 100 \\
        --goal 20 --max-loss 20          # one session, no browser

`APPDATA` names the folder that holds the user data folder `Orvane_Roulette`;
when it is unset, the run folder's own `appdata` is used.
"""
from __future__ import annotations

import argparse
import contextlib
import dataclasses
import http.server
import io
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import traceback
import urllib.parse
from decimal import Decimal, InvalidOperation
from pathlib import Path

HOST_DIR = Path(__file__).resolve().parent
ROOT = HOST_DIR.parent
if str(HOST_DIR) not in sys.path:
    sys.path.insert(0, str(HOST_DIR))

import casino_table  # noqa: E402
import Odds_Bench  # noqa: E402
import play_session  # noqa: E402
import session_records  # noqa: E402

PAGE_FILES = ("index.html", "scripts.js", "styles.css")
INSTALLER = "Add_strategy_Tandem_Chip"
STRATEGY = "Rudovo Zeri"
RANDOM_SPLIT = "Rudovo Zeri Random"
CUSTOM_SPLIT = "Rudovo Zeri Custom"
SPLITS = frozenset(casino_table.layout_splits())
LARGEST_AMOUNT = Decimal(1_000_000)
MAX_BODY = 64 * 1024
CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8", ".png": "image/png",
                 ".ico": "image/x-icon"}


def module_dir():
    return Path(os.environ.get("TANDEM_MODULE_DIR") or ROOT / "build" / "modules").resolve()


def strategy_module():
    return play_session._strategy_module()


def user_data_folder():
    """The user data folder, built as the strategy builds it."""
    appdata = os.getenv("APPDATA")
    if not appdata:
        raise RuntimeError("APPDATA is not set: it names the folder of the user data folder")
    return os.path.join(appdata, "Orvane_Roulette")


def saved_form_path():
    return os.path.join(user_data_folder(), "form_data.txt")


def save_form(fields):
    """Saves the page's form as the host does: one JSON object of its named
    fields in `form_data.txt`."""
    folder = user_data_folder()
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "form_data.txt"), "w") as file:
        json.dump(fields, file)


# --- the page and its installation ------------------------------------------------

def install_page(page_dir):
    """Copies the host's page into `page_dir` and installs the strategy into the
    copy by importing the installer module from beside it, as the host
    imports it beside its own page. Returns `page_dir`."""
    page_dir = Path(page_dir)
    page_dir.mkdir(parents=True, exist_ok=True)
    for name in PAGE_FILES:
        shutil.copyfile(HOST_DIR / name, page_dir / name)
    installers = sorted(module_dir().glob(f"{INSTALLER}.*"))
    if not installers:
        raise RuntimeError(f"no {INSTALLER} module in {module_dir()}: run scripts/setup-env")
    for module in installers:
        shutil.copyfile(module, page_dir / module.name)
    if INSTALLER in sys.modules:
        # One installation per process: a further page copy gets its own
        # process, as a host started again would.
        proc = subprocess.run([sys.executable, "-c", f"import {INSTALLER}"], cwd=page_dir,
                              env=dict(os.environ, PYTHONPATH=str(page_dir)),
                              capture_output=True, text=True)
        printed = proc.stdout + (proc.stderr if proc.returncode else "")
    else:
        captured = io.StringIO()
        sys.path.insert(0, str(page_dir))
        try:
            with contextlib.redirect_stdout(captured):
                __import__(INSTALLER)
        finally:
            sys.path.remove(str(page_dir))
        printed = captured.getvalue()
    page = (page_dir / "index.html").read_text()
    if printed.strip() or f'<option value="{STRATEGY}">' not in page:
        raise RuntimeError(f"the installation into {page_dir} failed:\n{printed}")
    return page_dir


# --- the module's announcements, per thread -----------------------------------------

class ThreadOutput(io.TextIOBase):
    """Standard output that also hands what one thread prints to that thread's
    listener: a calculation's announcement reaches the page while it runs."""

    def __init__(self, stream):
        self.stream = stream
        self._listeners = {}

    @contextlib.contextmanager
    def listen(self, listener):
        ident = threading.get_ident()
        self._listeners[ident] = listener
        try:
            yield
        finally:
            self._listeners.pop(ident, None)

    def write(self, text):
        listener = self._listeners.get(threading.get_ident())
        if listener is not None:
            listener(text)
        return self.stream.write(text)

    def flush(self):
        self.stream.flush()

    def writable(self):
        return True


def thread_output():
    if not isinstance(sys.stdout, ThreadOutput):
        sys.stdout = ThreadOutput(sys.stdout)
    return sys.stdout


# --- what the page sends -------------------------------------------------------------

class BadInput(ValueError):
    """A setting the host refuses; its text is shown on the page."""


class Busy(RuntimeError):
    """A session or a calculation is running already."""


AMOUNTS = (("base_unit", "The base unit"), ("initial_balance", "The balance"),
           ("goal", "The goal"), ("max_loss", "The loss limit"))
_TEXT_FIELDS = (("casino", "The casino", "Simulated Casino"), ("table", "The table", "Table 1"),
                ("currency", "The currency", "EUR"))
_EMAIL = re.compile(r"[^@\s<>,;\"]+@[^@\s<>,;\"]+")


def _amount(fields, key, label):
    text = fields.get(key)
    if not isinstance(text, str) or not text.strip():
        raise BadInput(f"{label} is missing.")
    try:
        exact = Decimal(text.strip())
    except InvalidOperation:
        raise BadInput(f"{label} must be a number, not {text.strip()[:40]!r}.") from None
    if not exact.is_finite():
        raise BadInput(f"{label} must be a number, not {text.strip()[:40]!r}.")
    if abs(exact) > LARGEST_AMOUNT:
        raise BadInput(f"{label} is larger than this host plays ({LARGEST_AMOUNT}).")
    if exact != exact.quantize(Decimal("0.01")):
        raise BadInput(f"{label} is a sum of money: at most two decimals.")
    # As the host passes amounts: whole numbers as int, others as float.
    return int(exact) if exact == exact.to_integral_value() else float(exact)


def amounts(fields):
    """The four amounts of the form, checked: numbers, in whole cents, a
    positive base unit, and a loss limit that covers it within the balance."""
    base_unit, balance, goal, max_loss = (_amount(fields, key, label) for key, label in AMOUNTS)
    if base_unit <= 0:
        raise BadInput("The base unit must be above 0.")
    if balance <= 0:
        raise BadInput("The balance must be above 0.")
    if goal <= 0:
        raise BadInput("The goal must be above 0.")
    if max_loss < base_unit:
        raise BadInput("The loss limit must not be below the base unit.")
    if max_loss > balance:
        raise BadInput("The loss limit must not be above the balance.")
    return base_unit, balance, goal, max_loss


def _text(fields, key, label, default):
    value = fields.get(key, "")
    if not isinstance(value, str):
        raise BadInput(f"{label} must be text.")
    value = value.strip()
    if len(value) > 60 or any(ord(c) < 32 or ord(c) == 127 for c in value):
        raise BadInput(f"{label} must be a short line of text.")
    return value or default


def table_fields(fields):
    return tuple(_text(fields, key, label, default) for key, label, default in _TEXT_FIELDS)


def _split_number(value, label):
    if isinstance(value, str) and value.strip().isdigit():
        return int(value)
    raise BadInput(f"Custom Split needs its {label} number.")


@dataclasses.dataclass
class SessionSettings:
    casino: str
    table: str
    currency: str
    base_unit: object
    initial_balance: object
    goal: object
    max_loss: object
    split: tuple | None     # None: a random split
    to_addr: str
    live_stats: bool
    real_time: bool


def session_settings(fields, chips):
    """Checks the form of a session start; raises `BadInput` with the text
    for the page."""
    if not isinstance(fields, dict):
        raise BadInput("The form must be a JSON object of its fields.")
    if fields.get("option_menu_strategy") != STRATEGY:
        raise BadInput(f'Choose the strategy "{STRATEGY}".')
    option = fields.get("option_menu_tandem_chip")
    if option not in (RANDOM_SPLIT, CUSTOM_SPLIT):
        raise BadInput("Choose Random Split or Custom Split.")
    split = None
    if option == CUSTOM_SPLIT:
        first = _split_number(fields.get("option_menu_tandem_chip_first_number"), "first")
        second = _split_number(fields.get("option_menu_tandem_chip_second_number"), "second")
        if (min(first, second), max(first, second)) not in SPLITS:
            raise BadInput(f"{first} and {second} do not form a split.")
        split = (first, second)
    base_unit, balance, goal, max_loss = amounts(fields)
    try:
        casino_table.CasinoTable(casino_table.TableConfig(chips=chips)).find_best_combination(
            base_unit)
    except ValueError:
        raise BadInput(f"The table's chips ({', '.join(map(str, chips))}) cannot make a "
                       f"base unit of {base_unit}.") from None
    casino, table, currency = table_fields(fields)
    to_addr = _text(fields, "to_addr", "The e-mail address", "player@localhost")
    if not _EMAIL.fullmatch(to_addr):
        raise BadInput("The e-mail address is not an address.")
    return SessionSettings(casino, table, currency, base_unit, balance, goal, max_loss, split,
                           to_addr, fields.get("liveStats") is True,
                           fields.get("real_time") is True)


# --- the host: sessions and calculations ---------------------------------------------

def _shown(value):
    return None if value is None else str(value)


class WebHost:
    """What the page asks of the host: one session at a time on a worker
    thread, and one calculation at a time on another."""

    def __init__(self, page_dir, *, real_time=False, seed=None, play=None):
        self.page_dir = Path(page_dir).resolve()
        self.real_time = real_time
        self.seed = seed
        self.play = play or play_session.play_session
        self._lock = threading.Lock()
        self._session = {"state": "idle"}
        self._session_ids = itertools.count(1)
        self._result = None
        self._jobs = {}
        self._job_ids = itertools.count(1)
        self._calculating = False
        self.threads = []

    def chips(self):
        return casino_table.TableConfig.from_environment().chips

    # -- sessions
    def start_session(self, fields):
        settings = session_settings(fields, self.chips())
        with self._lock:
            if self._session["state"] == "running":
                raise Busy("A session is already running: wait for its outcome.")
            save_form(fields)
            self._result = None
            self._session = {
                "state": "running", "id": next(self._session_ids),
                "split": list(settings.split) if settings.split else "random",
                "initial_balance": _shown(settings.initial_balance),
                "goal": _shown(settings.goal), "max_loss": _shown(settings.max_loss),
                "real_time": settings.real_time or self.real_time,
                "spins": 0, "balance": _shown(settings.initial_balance), "stake": None,
                "plot_updates": 0, "live_stats": settings.live_stats,
            }
            state = dict(self._session)
        worker = threading.Thread(target=self._play, args=(settings, state["id"]),
                                  name=f"session-{state['id']}", daemon=True)
        self.threads.append(worker)
        worker.start()
        return state

    def _follow(self, session_id, spins, balances, stake):
        with self._lock:
            if self._session.get("id") == session_id:
                self._session.update(spins=spins[-1], balance=_shown(balances[-1]),
                                     stake=_shown(stake),
                                     plot_updates=self._session["plot_updates"] + 1)

    def _play(self, settings, session_id):
        try:
            result = self.play(
                from_saved_form=True, base_unit=settings.base_unit,
                initial_balance=settings.initial_balance, goal=settings.goal,
                max_loss=settings.max_loss, seed=self.seed,
                real_time=settings.real_time or self.real_time,
                live_stats=settings.live_stats, plot_live=False, to_addr=settings.to_addr,
                casino=settings.casino, table=settings.table, currency=settings.currency,
                on_update=lambda *point: self._follow(session_id, *point))
        except Exception as error:  # the session's failure is shown on the page
            traceback.print_exc()
            with self._lock:
                self._session.update(state="failed", error=f"{type(error).__name__}: {error}")
            return
        with self._lock:
            self._result = result
            self._session.update(
                state="finished", outcome=result.outcome, balance=_shown(result.balance),
                ledger_balance=_shown(result.ledger_balance),
                agrees_with_ledger=result.agrees_with_ledger, placements=result.placements,
                results=result.results, duration=result.duration, stake=None,
                record=[_shown(item) for item in result.record],
                records_path=result.records_path, plot_path=result.plot_path,
                report=result.report,
                report_file=os.path.isfile(result.report or ""))

    def session_state(self):
        with self._lock:
            return dict(self._session)

    def last_result(self):
        with self._lock:
            return self._result

    def stored_record(self):
        """This host's last session as the records hold it: its row and its two lists."""
        result = self.last_result()
        if result is None:
            return None
        sessions = session_records.read_sessions(result.records_path)
        lists = session_records.read_lists(result.records_path)
        return {"database": result.records_path, "session": sessions[-1] if sessions else None,
                "spins": lists[-2] if len(lists) >= 2 else None,
                "balances": lists[-1] if lists else None}

    # -- calculations
    def start_calculation(self, kind, fields):
        if not isinstance(fields, dict):
            raise BadInput("The form must be a JSON object of its fields.")
        base_unit, balance, goal, max_loss = amounts(fields)
        tc = strategy_module()
        if kind == "probability":
            def call():
                return tc.Tandem_Chip_Percentage(base_unit, balance, goal, max_loss, False)
        elif kind == "optimal_base_unit":
            casino, table, currency = table_fields(fields)

            def call():
                return tc.Tandem_Chip_Optimal_Base_Unit(casino, table, currency, balance, goal,
                                                        max_loss)
        else:
            raise BadInput(f"No calculation {kind!r}.")
        with self._lock:
            if self._calculating:
                raise Busy("A calculation is already running: wait for its answer.")
            self._calculating = True
            job = {"id": next(self._job_ids), "kind": kind, "state": "running",
                   "announcement": None, "arguments": [_shown(a) for a in
                                                       (base_unit, balance, goal, max_loss)]}
            self._jobs[job["id"]] = job
            answer = dict(job)
        worker = threading.Thread(target=self._calculate, args=(job, call),
                                  name=f"calculation-{job['id']}", daemon=True)
        self.threads.append(worker)
        worker.start()
        return answer

    def _calculate(self, job, call):
        printed = []

        def listen(text):
            printed.append(text)
            lines = "".join(printed).splitlines()
            with self._lock:
                job["announcement"] = lines[-1] if lines else None

        try:
            # A seeded wheel starts every calculation from its seed.
            Odds_Bench.reseed()
            with thread_output().listen(listen):
                value = call()
            if job["kind"] == "probability":
                outcome = {"percentage": value, "text": str(value)}
            else:
                best, percentage = value
                outcome = {"base_unit": _shown(best), "percentage": percentage,
                           "text": f"{best} ({percentage} %)"}
            with self._lock:
                job.update(state="finished", result=outcome)
        except Exception as error:  # shown on the page
            with self._lock:
                job.update(state="failed", error=f"{type(error).__name__}: {error}")
        finally:
            with self._lock:
                self._calculating = False

    def job(self, job_id):
        with self._lock:
            job = self._jobs.get(job_id)
            return None if job is None else dict(job)

    def serve(self, port=0):
        return ThreadingServer(("127.0.0.1", port), make_handler(self))


class ThreadingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


# --- the HTTP side ----------------------------------------------------------------------

def make_handler(host):
    page_files = {f"/{name}": host.page_dir / name for name in PAGE_FILES}
    page_files["/"] = host.page_dir / "index.html"

    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "OrvaneHost"

        def log_message(self, format, *args):
            pass

        def _json(self, status, value):
            body = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def _file(self, path, content_type=None):
            # Only files this host named itself, inside its own folders.
            try:
                data = Path(path).read_bytes()
            except OSError:
                self._json(404, {"error": "Not found."})
                return
            self.send_response(200)
            self.send_header("Content-Type",
                             content_type or CONTENT_TYPES.get(Path(path).suffix,
                                                               "application/octet-stream"))
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(data)

        def _body(self):
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                length = -1
            if not 0 < length <= MAX_BODY:
                raise BadInput("The request needs a JSON body of at most 64 KiB.")
            try:
                return json.loads(self.rfile.read(length))
            except (UnicodeDecodeError, json.JSONDecodeError):
                raise BadInput("The request's body is not JSON.") from None

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            if path in page_files:
                self._file(page_files[path])
            elif path == "/api/session":
                self._json(200, host.session_state())
            elif path.startswith("/api/jobs/") and path[len("/api/jobs/"):].isdigit():
                job = host.job(int(path[len("/api/jobs/"):]))
                self._json(200, job) if job else self._json(404, {"error": "No such job."})
            elif path == "/session/trend_plot.png":
                result = host.last_result()
                plot = result.plot_path if result else os.path.join(user_data_folder(),
                                                                    "trend_plot.png")
                self._file(plot or "", "image/png")
            elif path == "/session/record":
                record = host.stored_record()
                self._json(200, record) if record else self._json(404, {"error": "No record yet."})
            elif path == "/session/report":
                result = host.last_result()
                report = result.report if result else None
                if report and os.path.isfile(report):
                    self._file(report, "text/plain; charset=utf-8")
                else:
                    self._json(404, {"error": "No report file."})
            else:
                self._json(404, {"error": "Not found."})

        def do_POST(self):
            path = urllib.parse.urlsplit(self.path).path
            try:
                if path == "/api/form":
                    self._json(202, {"session": host.start_session(self._body())})
                elif path in ("/api/probability", "/api/optimal_base_unit"):
                    self._json(202, {"job": host.start_calculation(path[5:], self._body())})
                else:
                    self._json(404, {"error": "Not found."})
            except BadInput as error:
                self._json(400, {"error": str(error)})
            except Busy as error:
                self._json(409, {"error": str(error)})
            except Exception as error:  # the page gets an answer whatever failed
                traceback.print_exc()
                self._json(500, {"error": f"The host failed: {type(error).__name__}: {error}"})

    return Handler


# --- the command ---------------------------------------------------------------------------

def new_run_folder(base=None):
    base = Path(base) if base else ROOT / "build" / "run"
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for n in itertools.count():
        folder = base / (stamp if n == 0 else f"{stamp}-{n}")
        try:
            folder.mkdir(parents=True)
            return folder
        except FileExistsError:
            continue


def prepare(run_dir):
    """The run folder: the installed page copy, and APPDATA unless the user has one."""
    if not os.getenv("APPDATA"):
        os.environ["APPDATA"] = str(run_dir / "appdata")
    os.makedirs(user_data_folder(), exist_ok=True)
    return install_page(run_dir / "page")


def play_headless(host, fields):
    """One session from `fields` without a browser, by the page's road."""
    host.start_session(fields)
    for worker in host.threads:
        worker.join()
    return host.session_state()


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Serve the host page with Rudovo Zeri installed and play sessions on the "
                    "simulated casino table; with --play, one session without a browser.")
    parser.add_argument("--port", type=int, default=8765, help="0 picks a free port")
    parser.add_argument("--run-dir", help="parent folder of the run folders (build/run)")
    parser.add_argument("--real-time", action="store_true",
                        help="sessions on the wall clock (rounds of 25 s), not a virtual one")
    parser.add_argument("--seed", type=int, help="seed of the table's wheel")
    play = parser.add_argument_group("one session without a browser (--play)")
    play.add_argument("--play", action="store_true")
    play.add_argument("--split", nargs=2, metavar=("FIRST", "SECOND"),
                      help="a custom split; a random split when left out")
    play.add_argument("--base-unit", default="1")
    play.add_argument("--balance", default="100")
    play.add_argument("--goal", default="20")
    play.add_argument("--max-loss", default="20")
    play.add_argument("--to", default="player@localhost", help="the report's recipient")
    play.add_argument("--no-plot", action="store_true")
    args = parser.parse_args(argv)

    run_dir = new_run_folder(args.run_dir)
    page_dir = prepare(run_dir)
    host = WebHost(page_dir, real_time=args.real_time, seed=args.seed)
    print(f"run folder: {run_dir}")
    print(f"user data:  {user_data_folder()}", flush=True)

    if args.play:
        fields = {"casino": "Simulated Casino", "table": "Table 1", "currency": "EUR",
                  "base_unit": args.base_unit, "initial_balance": args.balance,
                  "goal": args.goal, "max_loss": args.max_loss,
                  "option_menu_strategy": STRATEGY,
                  "option_menu_tandem_chip": CUSTOM_SPLIT if args.split else RANDOM_SPLIT,
                  "option_menu_tandem_chip_first_number": args.split[0] if args.split else "",
                  "option_menu_tandem_chip_second_number": args.split[1] if args.split else "",
                  "to_addr": args.to, "liveStats": not args.no_plot,
                  "real_time": args.real_time}
        try:
            state = play_headless(host, fields)
        except BadInput as error:
            print(f"refused: {error}", file=sys.stderr)
            return 2
        if state["state"] != "finished":
            print(f"the session failed: {state.get('error')}", file=sys.stderr)
            return 1
        record = host.stored_record()
        print(f"outcome:    {state['outcome']}")
        print(f"balance:    {state['balance']} (table ledger {state['ledger_balance']})")
        print(f"rounds:     {state['placements']} staked, {state['results']} settled, "
              f"{state['duration']}")
        print(f"plot:       {state['plot_path'] or '-'}")
        print(f"record:     {record['database']}")
        print(f"report:     {state['report']}")
        return 0 if state["agrees_with_ledger"] else 1

    try:
        server = host.serve(args.port)
    except OSError:
        server = host.serve(0)  # the port is taken: any free one
    url = f"http://127.0.0.1:{server.server_port}/"
    print(f"Serving the host page at {url}  (Ctrl-C stops)", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
