"""A program that exits while a daemon thread is inside one of the modules
exits as the same program in pure Python does: with 0, and nothing on stderr.

At shutdown the interpreter ends each daemon thread that tries to take it
back by unwinding the thread's stack, through whatever frames of ours the
thread is in. Each program here keeps the interpreter's finalization going
for half a second (the last flush of a `sys.stdout` that sleeps) while its
daemon thread naps in a host service or a wheel, or polls in a solve, so
that the thread is ended in the middle of the function.
"""

import pytest

from conftest import ROOT, SANITIZED, run_python

PROGRAM = """
import sys, threading, time
sys.path.insert(0, {tests!r})

def nap_forever(*args):
    while True:
        time.sleep(0.001)

{setup}

class SlowlyFlushed:
    closed = False

    def write(self, text):
        return len(text)

    def flush(self, sleep=time.sleep):
        sleep(0.5)

inside = threading.Event()

def run():
    inside.set()
    {call}
    raise SystemExit("the call returned: it was not inside the module at exit")

threading.Thread(target=run, daemon=True).start()
inside.wait()
time.sleep(0.2)
sys.stdout = SlowlyFlushed()
"""

NAPPING_WHEEL = """
import Odds_Bench, Spin_Pilot, Tandem_Chip
Odds_Bench.spin_wheel = nap_forever
Spin_Pilot.get_base_units = lambda *args: [1, 2]
"""

WAITING_TABLE = """
import Tandem_Chip, types
from scripted_table import ScriptedHost, play
host = ScriptedHost(light=10**12)
host.clock.sleep = lambda seconds: time.sleep(0.001)
Tandem_Chip.Spin_Pilot, Tandem_Chip.Trend_Plot, Tandem_Chip.time = (
    host.pilot, host.plot_module, host.clock)
"""

# A host object that only the module holds when a host service raises, whose
# __del__ the thread is in when it is ended: it was dropped while the error
# went up through the module's frames.
SPIN_LEFT_IN_AN_ERROR = """
import Odds_Bench, Tandem_Chip

class Napping:
    def __del__(self):
        nap_forever()

spins = []

def wheel():
    spins.append(1)
    if len(spins) == 1:
        return Napping()
    raise LookupError("the wheel is gone")

Odds_Bench.spin_wheel = wheel
"""

PLOT_LEFT_IN_AN_ERROR = """
import Tandem_Chip, types
from scripted_table import ScriptedHost, play

class NappingPlot:
    def __init__(self, *args):
        pass

    def update_graph(self, *args):
        pass

    def keep_alive(self):
        pass

    def __del__(self):
        nap_forever()

def stopped(*args):
    raise LookupError("the host stopped the session")

host = ScriptedHost()
host.pilot.can_I_bet = stopped
Tandem_Chip.Spin_Pilot, Tandem_Chip.Trend_Plot, Tandem_Chip.time = (
    host.pilot, types.SimpleNamespace(TrendPlot=NappingPlot), host.clock)
"""

ODDS = "import Tandem_Chip_Odds as odds"
# Calls that take seconds: the general solve's refusal at the cap of a
# simulator's stake of no whole cents beyond 2**42, and the length of a large
# live session.
BEYOND = "0.0125, 10**13, 10**5, 5 * 10**5"

REWRITE = """
import contextlib, io, os, tempfile
sys._MEIPASS = tempfile.mkdtemp()   # a host folder with no page: the import installs nothing
with contextlib.redirect_stdout(io.StringIO()):
    import Add_strategy_Tandem_Chip as installer
page = os.path.join(sys._MEIPASS, "page.txt")
with open(page, "w") as file:
    file.write("A\\nT\\nB\\n")
os.fsync = nap_forever
"""


# A thread ended while it frees a host object in the middle of an error: the
# forced unwind starts inside a __del__ called from the handling of a C++
# exception, where AddressSanitizer's own sigaltstack interceptor, as the
# unwind ends the thread, may report the stack it lost track of and abort,
# calling it a possible false positive. These run in the other builds.
ASAN_LOSES_THE_STACK = pytest.mark.skipif(
    SANITIZED,
    reason="AddressSanitizer's sigaltstack interceptor may abort in this forced unwind "
    "(a possible false positive, it says)",
)


@pytest.mark.parametrize(
    "setup, call",
    [
        (NAPPING_WHEEL, "Tandem_Chip.Tandem_Chip_Simulator(1, 100, 20, 50)"),
        (NAPPING_WHEEL, "Tandem_Chip.Tandem_Chip_Percentage(1, 100, 20, 50, True)"),
        (NAPPING_WHEEL, 'Tandem_Chip.Tandem_Chip_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 50)'),
        (WAITING_TABLE, "play(Tandem_Chip)"),
        (ODDS, f"odds.simulator_odds({BEYOND})"),
        (ODDS, "odds.live_length([0.999], 0.1, 20000, 4000, 10000, 500)"),
        (ODDS, f"odds.base_unit_odds([0.0125], {BEYOND[8:]})"),
        (REWRITE, 'installer.add_code_after_line(page, "X", "T")'),
        pytest.param(
            SPIN_LEFT_IN_AN_ERROR,
            "Tandem_Chip.Tandem_Chip_Simulator(1, 100, 20, 50)",
            marks=ASAN_LOSES_THE_STACK,
        ),
        pytest.param(
            PLOT_LEFT_IN_AN_ERROR, "play(Tandem_Chip, live_stats=True)", marks=ASAN_LOSES_THE_STACK
        ),
    ],
    ids=[
        "simulator",
        "estimate",
        "search",
        "live-session",
        "simulator-odds",
        "live-length",
        "base-unit-odds",
        "rewrite",
        "simulator-dropping-a-spin-in-an-error",
        "live-session-dropping-its-plot-in-an-error",
    ],
)
def test_a_program_exits_cleanly_with_a_daemon_thread_inside(setup, call):
    program = PROGRAM.format(tests=str(ROOT / "tests"), setup=setup, call=call)
    proc = run_python(program, check=False)
    assert (proc.returncode, proc.stderr) == (0, "")
