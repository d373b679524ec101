"""The reference host's own application: the host page served on this machine,
which plays sessions of the strategy on the simulated casino table.

    app             the application object every view is handed: records, jobs, lanes
    table/          the simulated casino table the host's services operate, and its seats
    records/        the records in SQLite: schema and migrations, the writer, the readers
    session_report  the e-mail report of a session
    user_data       the user data folder and its entries
    sessions/       a session's settings and result, the seat it plays at, its play, live
                    sessions for the page, the plots redrawn at start-up
    calculations/   the strategy module's estimates and the exact odds of a session
    http/           the HTTP layer: server, gate, routes, request and response, views/
    cli/            the commands (`scripts/run-host`, `scripts/play-session`)
    input_rules     what the page, `--play` and the session command accept
    jobs            the job board: one worker thread per job, one job per lane
    lending         the names the host lends to the strategy module for one job
    page_install    copies the host page and installs the strategy into the copy
    shown_errors    an error in one line, without paths of this machine
    thread_output   what one thread prints, for the job that runs on it
    locations       the folders: stand-ins, built modules, run folders; the services

The host's services (`Spin_Pilot`, `Trend_Plot`, `Odds_Bench`) and the page's
files are in `host/stand_ins/`. Importing this package changes no `sys.path`:
the services' folder goes on it where the strategy module is loaded to play
or estimate (`locations.services`).
"""
