"""The reference host's own application: the host page served on this machine,
which plays sessions of the strategy on the simulated casino table.

    app            the application object every view is handed: records, jobs, lanes
    http_server    the HTTP layer: one road for every request (gate, route, body, view)
    gate           the one gate every request passes, and the headers of every answer
    routes         every request the host answers: (method, pattern, view)
    views/         one module per kind of request (page, sessions, estimates, odds, history)
    http_messages  the request a view gets and the response it gives
    jobs           the job board: one worker thread per job, one job per lane
    sessions       live sessions for the page, as jobs of the session lane
    calculations   the strategy module's estimates, as jobs of the calculation lane
    table_session  plays one live session on the simulated table
    lending        the names the host lends to the strategy module for one job
    shown_errors   an error in one line, without paths of this machine
    input_rules    what the page, `--play` and the session command accept
    exact_odds     the exact odds of a session, for the page and the commands
    page_install   copies the host page and installs the strategy into the copy
    record_page    a stored session as a page to read
    thread_output  what one thread prints, for the job that runs on it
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
