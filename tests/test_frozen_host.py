"""The frozen host as its players get it, one-folder bundle and one-file
program alike (`scripts/smoke-frozen` builds them with `scripts/freeze-host`
and runs this file).

Each bundle is copied into a folder of its own outside the source tree and
started from there with a clean environment (no PYTHONPATH, no
TANDEM_MODULE_DIR) and a fresh user data folder. It must serve the page with
the strategy installed at every start into fresh files, answer the exact
odds and both estimates with the modules' own figures, play a session to its
record, keep the records on Ctrl-C and SIGTERM, write nothing into its own
folder but the installer's edits, and leave no unpacked folder behind. A
bundle that lacks a module must stop with the import that failed. Beside:
the page's bytes under a Latin-1 locale, other starts beside a running
one-folder bundle, the folders of killed one-file programs, a folder the
player may not write, and `--help`.
"""

import http.client
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import APP_DIR, MODULE_DIR, ROOT, run_python

MANIFEST = os.environ.get("TANDEM_FROZEN_BUNDLES")
if not MANIFEST:
    pytest.skip("the frozen bundles are tested by scripts/smoke-frozen", allow_module_level=True)
BUNDLES = json.loads(Path(MANIFEST).read_text())["bundles"]

SEED = "11"
AMOUNTS = {"base_unit": "1", "initial_balance": "20", "goal": "2", "max_loss": "5"}
FORM = {
    "casino": "Simulated Casino",
    "table": "Table 1",
    "currency": "EUR",
    **AMOUNTS,
    "option_menu_strategy": "Rudovo Zeri",
    "option_menu_tandem_chip": "Rudovo Zeri Custom",
    "option_menu_tandem_chip_first_number": "7",
    "option_menu_tandem_chip_second_number": "10",
    "to_addr": "",
    "liveStats": True,
    "table_speed": "10",
}
# A quick table for the session that Ctrl-C interrupts: rounds of 2.1 s at
# 10x, with a betting window (2 s) that a busy machine still meets.
QUICK_TABLE = {
    "TANDEM_TABLE_LIGHT_SECONDS": "1",
    "TANDEM_TABLE_WINDOW_SECONDS": "20",
    "TANDEM_TABLE_SPIN_SECONDS": "1",
}
PLAY = [
    "--play",
    "--split",
    "7",
    "10",
    "--base-unit",
    "1",
    "--balance",
    "100",
    "--goal",
    "20",
    "--max-loss",
    "20",
    "--seed",
    "3",
]
PATH_LINES = ("user data:", "plot:", "record:")  # lines that name this run's folders
CANNOT_START = 3
MODULES = ("Tandem_Chip", "Add_strategy_Tandem_Chip", "Tandem_Chip_Odds")
STATE_FOLDER = ("home", ".local", "share", "Orvane_Roulette")


class Placed:
    """A bundle copied into `place`, run with a clean environment whose home
    (and so the user data folder) and temporary folder are fresh per run."""

    def __init__(self, kind, program, place):
        self.kind = kind
        if kind == "onefile":
            place.mkdir()
            self.program = Path(shutil.copy2(program, place))
            self.folder = place
        else:
            self.folder = Path(shutil.copytree(Path(program).parent, place, symlinks=True))
            self.program = self.folder / Path(program).name
        # The bundle's files that a start may change: the installer's two.
        self.installed = (
            {"_internal/index.html", "_internal/scripts.js"} if kind == "onedir" else set()
        )

    def environment(self, run, **more):
        for name in ("home", "tmp"):
            (run / name).mkdir(parents=True, exist_ok=True)
        return {
            "PATH": "/usr/bin:/bin",
            "HOME": str(run / "home"),
            "TMPDIR": str(run / "tmp"),
            "LANG": "C.UTF-8",
            "TANDEM_WHEEL_SEED": SEED,
            **more,
        }

    def files(self):
        return {
            str(p.relative_to(self.folder)): (p.stat().st_size, p.stat().st_mtime_ns)
            for p in self.folder.rglob("*")
            if p.is_file()
        }

    def run(self, run, *args, **more):
        return subprocess.run(
            [str(self.program), *args],
            cwd=run,
            env=self.environment(run, **more),
            capture_output=True,
            text=True,
            timeout=120,
        )

    def start(self, run, **more):
        return Served(self, run, self.environment(run, **more))

    def assert_left_alone(self, before, run):
        """Nothing written into the bundle but the installer's edits, and no
        unpacked folder left in the temporary folder."""
        after = self.files()
        changed = {
            name for name in before.keys() | after.keys() if before.get(name) != after.get(name)
        }
        assert changed <= self.installed, sorted(changed)
        assert not list((run / "tmp").iterdir()), "left in the temporary folder"


class Served:
    """The bundle's server, started with --port 0 in its own process group
    (the one a terminal's Ctrl-C reaches)."""

    def __init__(self, placed, run, env):
        self.run = run
        self.proc = subprocess.Popen(
            [str(placed.program), "--port", "0"],
            cwd=run,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            start_new_session=True,
        )
        self.printed = []
        for line in self.proc.stdout:
            self.printed.append(line)
            if line.startswith("page:"):
                self.page_folder = Path(line.split(":", 1)[1].strip())
            found = re.search(r"Serving the host page at http://127\.0\.0\.1:([0-9]+)/", line)
            if found:
                self.port = int(found.group(1))
                break
        else:
            self.proc.wait(30)
            raise AssertionError(
                f"the frozen host did not start ({self.proc.returncode}):\n" + "".join(self.printed)
            )
        self.page = self.get("/")
        self.token = re.search(r'name="tandem-host-token" content="([^"]+)"', self.page).group(1)

    def call(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        # Every request but the page's own files carries the page's token.
        headers = {"X-Tandem-Token": self.token} if path != "/" else {}
        if body is not None:
            headers.update(
                {"Content-Type": "application/json", "Origin": f"http://127.0.0.1:{self.port}"}
            )
        connection.request(method, path, None if body is None else json.dumps(body), headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        assert response.status < 300, (path, response.status, data)
        return data

    def get(self, path):
        return self.call("GET", path).decode()

    def post(self, path, body):
        return json.loads(self.call("POST", path, body))

    def estimate(self, path):
        job = self.post(path, FORM)["job"]
        deadline = time.monotonic() + 60
        while (job := json.loads(self.get(f"/api/jobs/{job['id']}")))["state"] == "running":
            assert time.monotonic() < deadline, job
            time.sleep(0.05)
        assert job["state"] == "finished", job
        return job["result"]

    def end(self, how):
        """Stops the server by Ctrl-C (SIGINT to its process group) or by
        SIGTERM to the program; it exits with the signal's usual status."""
        stop = signal.SIGINT if how == "Ctrl-C" else signal.SIGTERM
        if how == "Ctrl-C":
            os.killpg(self.proc.pid, stop)
        else:
            self.proc.send_signal(stop)
        rest = self.proc.communicate(timeout=30)[0]
        self.printed.append(rest)
        assert self.proc.returncode == 128 + stop, "".join(self.printed)

    def mapped_files(self):
        """The files mapped into the program's processes (the one-file
        program's boot loader and the host it started)."""
        pids = [self.proc.pid]
        pids += Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
        return {
            line.split(None, 5)[5]
            for pid in pids
            for line in Path(f"/proc/{pid}/maps").read_text().splitlines()
            if len(line.split(None, 5)) == 6
        }

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


@pytest.fixture(scope="module", params=["onedir", "onefile"])
def bundle(request, tmp_path_factory):
    place = tmp_path_factory.mktemp("player") / "tandem-host"
    return Placed(request.param, BUNDLES[request.param], place)


@pytest.fixture(scope="module")
def module_figures():
    """What the modules give for FORM's amounts with the wheel seeded as the
    frozen host's: the estimates, and the exact odds under the live rules."""
    unit, balance, goal, max_loss = (
        int(AMOUNTS[k]) for k in ("base_unit", "initial_balance", "goal", "max_loss")
    )
    proc = run_python(
        f"""
        import json, Odds_Bench, Tandem_Chip as tc, Tandem_Chip_Odds as odds
        Odds_Bench.reseed()
        percentage = tc.Tandem_Chip_Percentage({unit}, {balance}, {goal}, {max_loss}, False)
        Odds_Bench.reseed()
        best = tc.Tandem_Chip_Optimal_Base_Unit(
            {FORM["casino"]!r}, {FORM["table"]!r}, "EUR", {balance}, {goal}, {max_loss})
        live = odds.live_odds({unit}, {balance}, {goal}, {max_loss}, 500)
        print(json.dumps([percentage, best, live.goal, live.rounds]))
        """,
        env=_source_tree_env(),
    )
    return json.loads(proc.stdout.splitlines()[-1])


def _source_tree_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("TANDEM_")}
    return env | {"TANDEM_WHEEL_SEED": SEED}


def _user_data(run):
    return run.joinpath(*STATE_FOLDER)


def _sessions(run):
    with sqlite3.connect(_user_data(run) / "session_records.sqlite3") as connection:
        return connection.execute("SELECT state, result, rounds FROM sessions").fetchall()


def test_each_start_installs_serves_answers_and_keeps_the_records(bundle, tmp_path, module_figures):
    percentage, (best_unit, best_percentage), live_goal, live_rounds = module_figures
    before = bundle.files()
    folders = []
    for start, how in enumerate(["Ctrl-C", "SIGTERM"]):
        served = bundle.start(tmp_path, **QUICK_TABLE)
        try:
            folders.append(served.page_folder)
            if bundle.kind == "onedir":
                assert served.page_folder == bundle.folder / "_internal"
            # The strategy once in the menu, with its controls and script:
            # every start installs into fresh files.
            assert served.page.count('<option value="Rudovo Zeri">') == 1
            for name in (
                "option_menu_tandem_chip",
                "option_menu_tandem_chip_first_number",
                "option_menu_tandem_chip_second_number",
            ):
                assert f'name="{name}"' in served.page
            assert served.get("/scripts.js").count("function toggleRudovoZeriOptions") == 1
            if start == 0:
                # The modules are the bundle's own; nothing is the source tree's.
                mapped = served.mapped_files()
                modules = {
                    Path(f).name.split(".")[0]: Path(f)
                    for f in mapped
                    if Path(f).name.split(".")[0] in MODULES
                }
                assert sorted(modules) == sorted(MODULES)
                assert all(f.parent == served.page_folder for f in modules.values()), modules
                assert not [f for f in mapped if f.startswith(str(ROOT))]
                odds = served.post("/api/odds", FORM)["live"]
                assert (odds["goal"], odds["rounds"]) == (live_goal, live_rounds)
                assert served.estimate("/api/probability")["percentage"] == percentage
                found = served.estimate("/api/optimal_base_unit")
                assert (float(found["base_unit"]), found["percentage"]) == (
                    best_unit,
                    best_percentage,
                )
                # A session on the table when the player presses Ctrl-C.
                served.post("/api/form", {**FORM, "goal": "50", "max_loss": "20"})
                deadline = time.monotonic() + 60
                while json.loads(served.get("/api/session"))["spins"] < 2:
                    assert time.monotonic() < deadline
                    time.sleep(0.05)
            served.end(how)
        finally:
            served.kill()
        bundle.assert_left_alone(before, tmp_path)
    assert [(state, result) for state, result, _ in _sessions(tmp_path)] == [
        ("interrupted", "Interrupted")
    ]
    assert _sessions(tmp_path)[0][2] >= 2
    if bundle.kind == "onefile":
        assert folders[0] != folders[1] and not any(f.exists() for f in folders)


def _without_paths(text):
    return [line for line in text.splitlines() if not line.startswith(PATH_LINES)]


def test_play_plays_a_session_to_its_record_as_the_unfrozen_host_does(bundle, tmp_path):
    source = tmp_path / "source"
    (source / "home").mkdir(parents=True)
    unfrozen = subprocess.run(
        [sys.executable, "-m", "web_host", *PLAY],
        capture_output=True,
        text=True,
        env=_source_tree_env()
        | {
            "HOME": str(source / "home"),
            "PYTHONPATH": str(APP_DIR),
            "TANDEM_MODULE_DIR": str(MODULE_DIR),
        },
    )
    assert unfrozen.returncode == 0, unfrozen.stderr
    before = bundle.files()
    frozen = bundle.run(tmp_path, *PLAY)
    assert frozen.returncode == 0, frozen.stdout + frozen.stderr
    assert _without_paths(frozen.stdout) == _without_paths(unfrozen.stdout)
    outcome = re.search(r"^outcome: +(.+)$", frozen.stdout, re.M).group(1)
    rounds = int(re.search(r"^rounds: +([0-9]+) staked", frozen.stdout, re.M).group(1))
    assert _sessions(tmp_path) == [("finished", outcome, rounds)]
    (plot,) = (_user_data(tmp_path) / "plots").iterdir()
    assert plot.read_bytes().startswith(b"\x89PNG")
    bundle.assert_left_alone(before, tmp_path)


@pytest.mark.parametrize("module", [k.split(":", 1)[1] for k in BUNDLES if ":" in k])
def test_a_bundle_without_a_module_stops_with_the_import_that_failed(module, tmp_path):
    lacking = Placed("onedir", BUNDLES[f"without:{module}"], tmp_path / "tandem-host")
    failed = f"No module named '{module}'"
    with pytest.raises(AssertionError, match=re.escape(failed)):
        lacking.start(tmp_path / "serve").kill()
    played = lacking.run(tmp_path / "play", *PLAY)
    assert played.returncode == CANNOT_START
    assert played.stderr.strip() == f"the frozen host cannot start: {failed}"


@pytest.mark.parametrize(
    "setting, value, refusal",
    [
        ("TANDEM_REQUEST_SECONDS", "abc", "TANDEM_REQUEST_SECONDS must be a number of seconds"),
        ("TANDEM_TABLE_CHIPS", "0.001", "TANDEM_TABLE_CHIPS must be"),
    ],
)
def test_a_setting_refused_at_the_start_leaves_every_file_as_it_was(
    bundle, tmp_path, setting, value, refusal
):
    before = bundle.files()
    for args in (["--port", "0"], PLAY):
        refused = bundle.run(tmp_path, *args, **{setting: value})
        assert refused.returncode == 2, refused.stderr
        assert refused.stderr.startswith(f"refused: {refusal}") and refused.stderr.count("\n") == 1
        assert refused.stdout == ""
    assert bundle.files() == before
    assert not _user_data(tmp_path).exists()
    assert not list((tmp_path / "tmp").iterdir()), "left in the temporary folder"


def test_help_names_the_program_and_offers_only_what_it_honours(bundle, tmp_path):
    shown = bundle.run(tmp_path, "--help")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.startswith(f"usage: {bundle.program.name} [-h] [--port PORT]")
    assert "--run-dir" not in shown.stdout and "scripts/" not in shown.stdout


LATIN1 = "en_US.ISO-8859-1"
TOKEN_LINE = re.compile(rb'<meta name="tandem-host-token" content="[^"]+">\n')


@pytest.mark.skipif(
    LATIN1.lower().replace("-", "")
    not in {
        name.lower().replace("-", "")
        for name in subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    },
    reason=f"no {LATIN1} locale on this machine: scripts/setup-env makes it when run as root",
)
def test_the_page_is_served_as_installed_under_a_latin1_locale(bundle, tmp_path):
    # As a Windows player's interpreter reads files in its ANSI code page.
    served = bundle.start(tmp_path, LANG=LATIN1, LC_ALL=LATIN1, PYTHONUTF8="0")
    try:
        page = served.call("GET", "/")
        installed = served.page_folder / "index.html"
        assert TOKEN_LINE.sub(b"", page, count=1) == installed.read_bytes()
        assert page.count("·".encode()) == 1 and "Â".encode() not in page
        for name in ("scripts.js", "odds_panel.js"):
            assert served.call("GET", f"/{name}") == (served.page_folder / name).read_bytes()
        served.end("SIGTERM")
    finally:
        served.kill()


def _strategy_once(page, script):
    return (
        page.count('<option value="Rudovo Zeri">') == 1
        and script.count("function toggleRudovoZeriOptions") == 1
    )


def test_one_folder_serves_its_page_whole_while_other_starts_install_into_it(tmp_path):
    placed = Placed("onedir", BUNDLES["onedir"], tmp_path / "tandem-host")
    first = placed.start(tmp_path / "first")
    spoilt, fetched, stop = [], [0], threading.Event()

    def fetch():
        while not stop.is_set():
            page, script = first.get("/"), first.get("/scripts.js")
            fetched[0] += 1
            if not _strategy_once(page, script):
                spoilt.append((len(page), len(script)))

    fetcher = threading.Thread(target=fetch)
    fetcher.start()
    try:
        # Starts refused by the user data folder's lock, after they have
        # installed into the bundle's page.
        for _ in range(10):
            refused = placed.run(tmp_path / "first", "--port", "0")
            assert refused.returncode == 2 and "is in use by another host" in refused.stderr
        # Two players' starts at the same moment, each its own user data.
        for round_ in range(3):
            both = [placed.start(tmp_path / f"round{round_}-{n}") for n in (1, 2)]
            try:
                for served in both:
                    assert _strategy_once(served.page, served.get("/scripts.js"))
                    assert "Target line" not in "".join(served.printed)
                    served.end("SIGTERM")
            finally:
                for served in both:
                    served.kill()
    finally:
        stop.set()
        fetcher.join()
        first.kill()
    assert fetched[0] > 20 and not spoilt, spoilt
    # What the last start left on disk: the page put back and installed once.
    assert _strategy_once(
        (placed.folder / "_internal" / "index.html").read_text(encoding="utf-8"),
        (placed.folder / "_internal" / "scripts.js").read_text(encoding="utf-8"),
    )


def test_a_one_file_start_removes_the_folders_of_its_killed_programs_only(tmp_path):
    placed = Placed("onefile", BUNDLES["onefile"], tmp_path / "tandem-host")
    unpacked = tmp_path / "tmp"
    killed = placed.start(tmp_path)
    killed.kill()  # the boot loader too: nothing removes its folder
    assert [p.name for p in unpacked.iterdir()] == [killed.page_folder.name]
    served = placed.start(tmp_path)
    try:
        assert [p.name for p in unpacked.iterdir()] == [served.page_folder.name]
        # A second player's program, running meanwhile, takes nothing of the first's.
        other = placed.start(tmp_path, HOME=str(tmp_path / "other-home"))
        try:
            assert {p.name for p in unpacked.iterdir()} == {
                served.page_folder.name,
                other.page_folder.name,
            }
            assert _strategy_once(served.get("/"), served.get("/scripts.js"))
            other.end("SIGTERM")
        finally:
            other.kill()
        served.end("SIGTERM")
    finally:
        served.kill()
    assert not list(unpacked.iterdir()), "left in the temporary folder"


NOBODY = 65534


@pytest.fixture
def read_only_place():
    """A folder for bundles that the player who runs them may read but not
    write, with that player's own home and temporary folder, and the command
    that runs a program as that player: as root (who may write anything),
    the user nobody; otherwise this user, with write permission taken away
    from the bundles (`seal`)."""
    place = Path(tempfile.mkdtemp(prefix="tandem-player-"))
    place.chmod(0o755)
    player = place / "player"
    for name in ("home", "tmp"):
        (player / name).mkdir(parents=True)
    as_root = os.geteuid() == 0
    if as_root:
        for path in (player, player / "home", player / "tmp"):
            os.chown(path, NOBODY, NOBODY)
    prefix = (
        ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]
        if as_root
        else []
    )

    def seal(folder):
        if not as_root:
            for path in [folder, *folder.rglob("*")]:
                if path.is_dir() and not path.is_symlink():
                    path.chmod(0o555)

    def run(program, *args):
        return subprocess.run(
            [*prefix, str(program), *args],
            cwd=player,
            env={
                "PATH": "/usr/bin:/bin",
                "HOME": str(player / "home"),
                "TMPDIR": str(player / "tmp"),
                "LANG": "C.UTF-8",
                "TANDEM_WHEEL_SEED": SEED,
            },
            capture_output=True,
            text=True,
            timeout=120,
        )

    yield place, seal, run, player
    for path in place.rglob("*"):
        if path.is_dir() and not path.is_symlink():
            path.chmod(0o755)
    shutil.rmtree(place)


def test_a_folder_the_player_may_not_write_is_said_what_to_do_and_one_file_runs_there(
    read_only_place,
):
    place, seal, run, player = read_only_place
    onedir = Placed("onedir", BUNDLES["onedir"], place / "tandem-host")
    onefile = Placed("onefile", BUNDLES["onefile"], place / "tandem-host-onefile")
    seal(onedir.folder)
    seal(onefile.folder)
    refused = run(onedir.program, "--port", "0")
    assert refused.returncode == CANNOT_START
    assert refused.stderr == (
        f"the frozen host cannot start: this user may not write its folder {onedir.folder} "
        "(Permission denied), where every start installs the strategy into its page: move "
        "the folder to one you may write (not under Program Files), or start the one-file "
        "program, which runs from any folder\n"
    )
    played = run(onefile.program, *PLAY)
    assert played.returncode == 0, played.stdout + played.stderr
    assert re.search(r"^outcome: +", played.stdout, re.M)
    assert not list((player / "tmp").iterdir())
