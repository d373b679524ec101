"""Where things are: the stand-ins, the built modules, the run folders. The
user data folder is `user_data`'s."""

import itertools
import os
import sys
import time
import types
from pathlib import Path

STAND_INS_DIR = Path(__file__).resolve().parent.parent / "stand_ins"
ROOT = STAND_INS_DIR.parent.parent
PAGE_FILES = (
    "index.html",
    "scripts.js",
    "styles.css",
    "session_controls.js",
    "history.js",
    "odds_panel.js",
    "plan_panel.js",
    "form_check.js",
)


def module_dir():
    """The built modules: `TANDEM_MODULE_DIR`, else build/modules."""
    return Path(os.environ.get("TANDEM_MODULE_DIR") or ROOT / "build" / "modules").resolve()


def _on_path(folder):
    if getattr(sys, "frozen", False):
        return  # a frozen host holds the modules and the services in its bundle
    folder = str(folder)
    if folder not in sys.path:
        sys.path.insert(0, folder)


def services():
    """The host's services as the strategy module imports them by name:
    `Spin_Pilot`, `Trend_Plot` and `Odds_Bench`. Their folder goes on
    `sys.path` here, where the strategy is loaded to play or estimate."""
    _on_path(STAND_INS_DIR)
    import Odds_Bench
    import Spin_Pilot
    import Trend_Plot

    return types.SimpleNamespace(
        Spin_Pilot=Spin_Pilot, Trend_Plot=Trend_Plot, Odds_Bench=Odds_Bench
    )


def strategy_module():
    """The strategy module, imported from the built modules, with the
    services it imports."""
    services()
    _on_path(module_dir())
    import Tandem_Chip

    return Tandem_Chip


def odds_module():
    """The exact odds module, imported from the built modules."""
    _on_path(module_dir())
    import Tandem_Chip_Odds

    return Tandem_Chip_Odds


def new_run_folder(base=None):
    """A new folder under `base` (build/run), named by the time."""
    base = Path(base) if base else ROOT / "build" / "run"
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for n in itertools.count():
        folder = base / (stamp if n == 0 else f"{stamp}-{n}")
        try:
            folder.mkdir(parents=True)
            return folder
        except FileExistsError:
            continue
