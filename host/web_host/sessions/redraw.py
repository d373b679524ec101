"""The plots of sessions the host left running, drawn again at start-up."""

from __future__ import annotations

import os
import sys

from web_host import session_report, user_data
from web_host.locations import services
from web_host.shown_errors import error_text

PLOT_TITLE = "Live Stats"  # the title the strategy gives its trend plot


def redraw_interrupted_plots(records, session_ids):
    """The stored plots of sessions closed after their host went away
    (`Records.close_unfinished`): every settled round, and how they ended in
    the title, listed with the session. A session played without a plot
    keeps none. A session closed so whose plot is still unlisted (its
    drawing was cut short by a signal) is drawn again with them."""
    trend_plot = services().Trend_Plot
    for session_id in sorted(set(session_ids) | set(records.interrupted_without_plot())):
        path = user_data.plot_path(session_id)
        if not os.path.isfile(path):
            continue
        row = records.get_session(session_id)
        balances = [row["initial_balance"]] + [
            r["balance"] for r in records.session_rounds(session_id)
        ]
        try:
            trend_plot.configure(
                goal=row["goal"],
                max_loss=row["max_loss"],
                image_path=path,
                live=False,
                currency=row["currency"],
            )
            trend_plot.TrendPlot(PLOT_TITLE, row["strategy"], None, row["initial_balance"]).finish(
                balances, f"interrupted after {session_report.rounds_text(len(balances) - 1)}"
            )
        except (OSError, ValueError, TypeError, ArithmeticError) as error:
            # The host starts all the same (a full disk; amounts a hand
            # edited that do not read); the image drawn as it played stays.
            print(
                f"the plot of session {session_id} could not be drawn again "
                f"({error_text(error)}): it shows the rounds up to its last update",
                file=sys.stderr,
                flush=True,
            )
        finally:
            trend_plot.reset()
        records.update_session(session_id, plot_path=path)
