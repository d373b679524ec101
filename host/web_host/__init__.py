"""The reference host's own application: the host page served on this machine,
which plays sessions of the strategy on the simulated casino table.

    page_install   copies the host page and installs the strategy into the copy
    input_rules    what the page, `--play` and the session command accept
    table_session  plays one live session on the simulated table
    service        sessions and calculations as jobs on worker threads
    exact_odds     the exact odds of a session, for the page and the commands
    thread_output  what one thread prints, for the job that runs on it
    http_server    the HTTP layer: gates, routes, answers
    record_page    a stored session as a page to read
    cli            the commands (`scripts/run-host`, `scripts/play-session`)
    locations      the folders: stand-ins, built modules, run folders

The host's stand-ins (`Spin_Pilot`, `Trend_Plot`, `Odds_Bench`, the page
files) and their back ends live in `host/stand_ins/`, which importing this
package puts on `sys.path`, since the strategy module imports them by name.
"""
import sys
from pathlib import Path

STAND_INS_DIR = Path(__file__).resolve().parent.parent / "stand_ins"
if str(STAND_INS_DIR) not in sys.path:
    sys.path.insert(0, str(STAND_INS_DIR))
