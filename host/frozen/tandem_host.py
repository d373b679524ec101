"""The frozen host's start: the script a bundle of `scripts/freeze-host` runs.

The boot loader has unpacked the bundle's files into `sys._MEIPASS`: the
interpreter's, the three modules, the host's stand-ins and the page files.
The host then starts as the one its players get: it imports the installer,
which installs the strategy into `index.html` and `scripts.js` in that folder,
imports the strategy and odds modules, and serves that folder's page (or, with
--play, plays one session) with `web_host.cli`, keeping its records in the
user data folder.

Before the import the two files the installer edits are put back as they were
built (`page_as_shipped/`), so that every start installs into fresh files. A
one-file program unpacks into a new folder at every start, so there they
already are; a one-folder bundle would otherwise gain the strategy once more
at every start.
"""

import contextlib
import io
import shutil
import sys
from pathlib import Path

SHIPPED = "page_as_shipped"
INSTALLED_FILES = ("index.html", "scripts.js")  # what the installer edits
CANNOT_START = 3


def fresh_page(folder):
    for name in INSTALLED_FILES:
        shutil.copyfile(folder / SHIPPED / name, folder / name)


def main(argv=None):
    folder = Path(sys._MEIPASS)
    printed = io.StringIO()
    try:
        fresh_page(folder)
        # The host's own imports: the installer first, since importing it is
        # the installation (it prints a line for each insertion that fails).
        with contextlib.redirect_stdout(printed):
            import Add_strategy_Tandem_Chip  # noqa: F401
        import Tandem_Chip  # noqa: F401
        import Tandem_Chip_Odds  # noqa: F401
        from web_host import page_install
        from web_host.cli import run_host as cli

        page_install.check_installed(folder, printed.getvalue())
    except (ImportError, OSError, RuntimeError) as error:
        # A module the bundle lacks, or a page the host cannot install into:
        # told at the start, not at the first session.
        print(f"the frozen host cannot start: {error}", file=sys.stderr)
        return CANNOT_START
    return cli.main(argv, page_dir=folder)


if __name__ == "__main__":
    sys.exit(main())
