"""A live session whose host services answer from C alone, running no Python
code: every pass of its waiting loops still lets the interpreter work, so
that Ctrl-C ends the session and other threads get their turn. Each case runs
in a child process, which a session that never lets go would hang."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import APP_DIR, MODULE_DIR, STAND_INS_DIR

# The child: services that are C callables (an lru_cache answering from its
# cache, operator.is_, abs for sleep, dict.get reading a form that never
# comes), a ticker thread, and a session that ends only by KeyboardInterrupt.
CHILD = textwrap.dedent(
    """
    import _thread, functools, operator, sys, threading, time, traceback, types
    import Tandem_Chip

    loop, ending = sys.argv[1], sys.argv[2]
    light = functools.lru_cache(maxsize=None)(lambda casino, table: loop == "start-up wait")
    bets = functools.lru_cache(maxsize=None)(lambda casino, table: (0.1, 500))
    light("Casino", "T1"), bets("Casino", "T1")  # answered from the caches, in C, from now on
    Tandem_Chip.Spin_Pilot = types.SimpleNamespace(
        max_bets=bets,
        is_light=light,
        mute=max,
        speak_message=dict,
        can_I_bet=operator.is_,
        bet_time_closed=operator.is_,
    )
    Tandem_Chip.time = types.SimpleNamespace(time=time.time, sleep=abs)
    Tandem_Chip.read_data_from_file = {}.get  # the host never writes a form
    number = 0 if loop == "saved-form wait" else ["Rudovo Zeri Custom", 7, 10]

    ticks = 0

    def ticker():
        global ticks
        while True:
            time.sleep(0.01)
            ticks += 1
            if ending == "ticker" and ticks == 10:
                _thread.interrupt_main()

    threading.Thread(target=ticker, daemon=True).start()
    print("playing", flush=True)
    try:
        Tandem_Chip.Tandem_Chip_Strategy(
            "Casino", "T1", "EUR", 1, 100, 20, 50, number, "a@b.c", "v", False
        )
    except KeyboardInterrupt as interrupt:
        frames = traceback.extract_tb(interrupt.__traceback__)
        print("interrupted after", ticks, "ticks in", [frame.name for frame in frames], flush=True)
    """
)


@pytest.mark.parametrize("loop", ["saved-form wait", "start-up wait", "betting loop"])
@pytest.mark.parametrize("ending", ["SIGINT", "ticker"])
def test_a_session_over_c_services_lets_the_interpreter_work(loop, ending, tmp_path):
    # SIGINT: Ctrl-C from outside ends the session. ticker: a thread that
    # sleeps 10 ms between ticks gets its ten turns and then interrupts the
    # main thread, which ends the session the same way.
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, loop, ending],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(
            os.environ,
            PYTHONPATH=os.pathsep.join([str(MODULE_DIR), str(STAND_INS_DIR), str(APP_DIR)]),
            APPDATA=str(tmp_path),
        ),
    )
    try:
        assert child.stdout.readline() == "playing\n"
        if ending == "SIGINT":
            time.sleep(0.2)  # well inside the loop, where no Python code runs
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"the {loop} kept the interpreter: no KeyboardInterrupt, no ticks")
    assert child.returncode == 0, err
    # Raised in the session's call, as by the loop's own code.
    assert out.startswith("interrupted after") and out.endswith("ticks in ['<module>']\n"), (
        out,
        err,
    )
    if ending == "ticker":
        assert out.startswith("interrupted after 10 ticks")
