"""The host's trend plot of a session's balance, drawn with matplotlib.

A live window where a display exists; otherwise (or with `live=False`) an
image file that `update_graph` refreshes and `run` writes a last time. The
goal and loss-floor lines, the currency, the image's path and the mode come
from `configure(...)` or the environment (`TANDEM_PLOT_FILE`,
`TANDEM_PLOT_LIVE=0/1`, `TANDEM_PLOT_GOAL`, `TANDEM_PLOT_MAX_LOSS`,
`TANDEM_PLOT_CURRENCY`, `TANDEM_PLOT_MIN_INTERVAL`). The title says what the
table holds: the stake in play, or how the session ended.
"""

import contextlib
import os
import sys
import threading
import time

from web_host.session_report import money, rounds_text

_settings = {}

# On Windows a file that a reader (the page's browser reloading the image)
# has open cannot be replaced for a moment: the replacement is tried again
# for about a second in all, then fails as before.
REPLACE_PAUSES = (0.01, 0.02, 0.05, 0.1, 0.15, 0.2, 0.22, 0.25)
SHARING_VIOLATIONS = (5, 32)  # ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION


def replace_file(source, target):
    """`os.replace(source, target)`, tried again after a short pause while
    Windows reports the target in use; any other error at once."""
    for pause in REPLACE_PAUSES:
        try:
            os.replace(source, target)
            return
        except PermissionError as error:
            if getattr(error, "winerror", None) not in SHARING_VIOLATIONS:
                raise
        time.sleep(pause)
    os.replace(source, target)


def configure(
    *, goal=None, max_loss=None, image_path=None, live=None, min_interval=None, currency=None
):
    """Settings for the plots created from now on; None leaves a setting as it is."""
    for key, value in dict(
        goal=goal,
        max_loss=max_loss,
        image_path=image_path,
        live=live,
        min_interval=min_interval,
        currency=currency,
    ).items():
        if value is not None:
            _settings[key] = value


def reset():
    _settings.clear()


def _setting(key, variable, parse, default):
    if key in _settings:
        return _settings[key]
    text = os.environ.get(variable)
    return parse(text) if text not in (None, "") else default


def has_display():
    if sys.platform in ("win32", "darwin"):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def default_image_path():
    from web_host import user_data

    return os.path.join(user_data.folder(), "trend_plot.png")


class TrendPlot:
    def __init__(self, title, strategy, icon_path, initial_balance):
        self.title = title
        self.strategy = strategy
        self.icon_path = icon_path
        self.initial_balance = initial_balance
        self.goal = _setting("goal", "TANDEM_PLOT_GOAL", float, None)
        self.max_loss = _setting("max_loss", "TANDEM_PLOT_MAX_LOSS", float, None)
        self.currency = _setting("currency", "TANDEM_PLOT_CURRENCY", str, "")
        self.image_path = (
            _setting("image_path", "TANDEM_PLOT_FILE", str, None) or default_image_path()
        )
        live = _setting("live", "TANDEM_PLOT_LIVE", lambda t: t == "1", None)
        if live is None:
            live = has_display() and threading.current_thread() is threading.main_thread()
        self.live = live
        # Writing an image costs tens of milliseconds; refresh it at most this often.
        self.min_interval = _setting("min_interval", "TANDEM_PLOT_MIN_INTERVAL", float, 0.5)
        self.points = ([0], [initial_balance])
        self.stake = 0
        self.ended = None  # how the session ended, once the host says so
        self.updates = 0
        self._written_at = None
        self._figure = None

    # -- drawing
    def _draw(self):
        if self._figure is None:
            if self.live:
                import matplotlib.pyplot as plt

                plt.ion()
                self._figure = plt.figure(self.title, layout="constrained")
            else:
                # Off screen: a bare figure renders through Agg, with no GUI toolkit.
                from matplotlib.figure import Figure

                self._figure = Figure(figsize=(8, 4.5), layout="constrained")
            self._axes = self._figure.add_subplot()
        axes = self._axes
        axes.clear()
        spins, balances = self.points
        # Before the first settled round there is one point: shown as a dot on
        # an axis of whole rounds.
        alone = len(spins) < 2
        axes.plot(
            spins,
            [float(b) for b in balances],
            color="tab:blue",
            label="balance",
            marker="o" if alone else None,
        )
        if alone:
            axes.set_xlim(0, 1)
        start = float(self.initial_balance)
        if self.goal is not None:
            axes.axhline(start + float(self.goal), color="tab:green", linestyle="--", label="goal")
        if self.max_loss is not None:
            axes.axhline(
                start - float(self.max_loss), color="tab:red", linestyle="--", label="loss floor"
            )
        # Names and the currency are the player's text: shown as written, never
        # read as math between dollar signs (which may not even parse).
        axes.set_title(f"{self.strategy}: {self.title} ({self.state_text()})", parse_math=False)
        from matplotlib.ticker import MaxNLocator

        axes.xaxis.set_major_locator(MaxNLocator(integer=True))
        # Amounts as the page writes them: 1000000, never "1e6" over the axis.
        axes.ticklabel_format(axis="both", style="plain", useOffset=False)
        axes.set_xlabel("rounds settled")
        axes.set_ylabel(
            f"balance ({self.currency})" if self.currency else "balance", parse_math=False
        )
        # The legend goes below the axes, outside the lines: inside, it hid
        # the start of the balance and the goal line wherever it was put.
        for legend in list(self._figure.legends):
            legend.remove()
        self._figure.legend(loc="outside lower center", ncols=3)

    def _write(self):
        self._draw()
        folder = os.path.dirname(os.path.abspath(self.image_path))
        os.makedirs(folder, exist_ok=True)
        # Written beside the target and renamed over it, so a reader never
        # sees half an image.
        temporary = f"{self.image_path}.{os.getpid()}.tmp.png"
        self._figure.savefig(temporary, format="png")
        try:
            replace_file(temporary, self.image_path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.remove(temporary)
            raise
        self._written_at = time.monotonic()

    def state_text(self):
        """What the title says of the table: the stake in play, or how the
        session ended (its last update carries stake 0)."""
        if self.ended:
            return self.ended
        if self.stake:
            return f"stake {money(self.stake, self.currency)}"
        rounds = self.points[0][-1]
        if len(self.points[0]) < 2:
            return "no stake yet"
        return f"ended after {rounds_text(rounds)}"

    def finish(self, balances, ended):
        """The last image of a session the host ended: the balance before the
        first round and after every settled one, and `ended` in the title
        ("stopped after 12 rounds")."""
        self.points = (list(range(len(balances))), list(balances))
        self.stake = 0
        self.ended = ended
        return self.write_now()

    # -- the host's graph services
    def update_graph(self, strategy, spins, balances, bet_amount):
        self.points = (list(spins), list(balances))
        self.stake = bet_amount
        self.updates += 1
        if self.live:
            self._draw()
            self._figure.canvas.draw_idle()
        elif self._written_at is None or time.monotonic() - self._written_at >= self.min_interval:
            self._write()

    def write_now(self):
        """Writes the image with the latest update (a file plot only); returns its path."""
        if self.live:
            return None
        self._write()
        return self.image_path

    def keep_alive(self):
        if self.live and self._figure is not None:
            import matplotlib.pyplot as plt

            plt.pause(0.001)

    def run(self):
        """Shows the final plot until its window is closed, or writes it."""
        if self.live:
            import matplotlib.pyplot as plt

            self._draw()
            plt.ioff()
            plt.show()
        else:
            self._write()
        return self.image_path
