"""The frozen host's start: the script a bundle of `scripts/freeze-host` runs.

The boot loader has unpacked the bundle's files into `sys._MEIPASS`: the
interpreter's, the three modules, the host's stand-ins and the page files.
The host then starts as the one its players get: it imports the installer,
which installs the strategy into `index.html` and `scripts.js` in that folder,
imports the strategy and odds modules, and serves that page (or, with --play,
plays one session) with `web_host.cli`, keeping its records in the user data
folder.

The installation runs under the folder's lock (`bundle_folder`), on the two
files put back as they were built (`page_as_shipped/`), so that every start
installs into fresh files and no two starts write them at once; the page is
then read once and served from memory. A one-file program unpacks into a new
folder at every start, and holds that folder's lock as long as it runs; it
first removes the folders that its earlier processes, killed, left behind.

Every `TANDEM_*` setting is checked before any of this: a setting that does
not serve is refused in one line, and the start touches no file.
"""

import contextlib
import io
import os
import sys
from pathlib import Path

import bundle_folder

CANNOT_START = 3
INTERRUPTED = 128 + 2  # Ctrl-C before the host's own handlers are set
_HELD = []  # a one-file program's lock on its folder, held to its end


def program_name():
    return os.path.basename(sys.argv[0]) or "tandem-host"


def install(folder, one_file):
    """Puts the page back, installs into it and reads it, under the folder's
    lock, which a one-file program keeps; returns the `InstalledPage`."""
    lock = bundle_folder.FolderLock(folder).acquire()
    try:
        if one_file:
            bundle_folder.clear_gone(folder)
            bundle_folder.plot_settings_inside(folder)
        bundle_folder.put_back_page(folder)
        # The host's own imports: the installer first, since importing it is
        # the installation (it prints a line for each insertion that fails).
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            import Add_strategy_Tandem_Chip  # noqa: F401
        from web_host import page_install

        page = page_install.installed_page(folder, printed.getvalue())
    except BaseException:
        lock.release()
        raise
    if one_file:
        _HELD.append(lock)
    else:
        lock.release()
    return page


def _unwritable_line(error):
    return (
        f"the frozen host cannot start: this user may not write its folder "
        f"{Path(sys.executable).resolve().parent} ({error.strerror}), where every start "
        "installs the strategy into its page: move the folder to one you may write "
        "(not under Program Files), or start the one-file program, which runs from any folder"
    )


def main(argv=None):
    folder = Path(sys._MEIPASS)
    one_file = bundle_folder.is_one_file(folder)
    try:
        # The settings first: a start they refuse leaves every file as it was.
        from web_host.cli import common

        refused = common.refused_environment()
        if refused is not None:
            return common.refused_status(refused)
        page = install(folder, one_file)
        import Tandem_Chip  # noqa: F401
        import Tandem_Chip_Odds  # noqa: F401
        from web_host.cli import run_host as cli
    except (ImportError, OSError, RuntimeError) as error:
        # A module the bundle lacks, or a page the host cannot install into:
        # told at the start, not at the first session.
        if isinstance(error, bundle_folder.Unwritable) and not one_file:
            print(_unwritable_line(error), file=sys.stderr)
        else:
            print(f"the frozen host cannot start: {error}", file=sys.stderr)
        return CANNOT_START
    except KeyboardInterrupt:
        return INTERRUPTED
    return cli.main(argv, page=page, prog=program_name())


if __name__ == "__main__":
    # A worker process of the host's pool starts here too: it runs its work
    # and exits before the host's own start.
    import multiprocessing

    multiprocessing.freeze_support()
    sys.exit(main())
