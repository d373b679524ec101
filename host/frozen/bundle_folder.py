"""The frozen host's unpacked folder (`sys._MEIPASS`): its lock, the page put
back as built before the installer runs, and the unpacked folders that
one-file programs killed earlier left in the temporary folder.

The lock is on the built copy of `index.html` (`page_as_shipped/`), a file
every bundle unpacks and nothing writes, so it can be taken in a folder the
player may not write. A one-folder bundle holds it while it puts its page
back and installs into it, so that two starts never write the page at once;
a one-file program holds it on its own folder as long as it runs, which tells
a later start that the folder is in use.
"""

import contextlib
import errno
import os
import shutil
import tempfile
import time
from pathlib import Path

from web_host.user_data import try_lock

SHIPPED = "page_as_shipped"
INSTALLED_FILES = ("index.html", "scripts.js")  # what the installer edits
LOCK_FILE = (SHIPPED, "index.html")
UNPACKED_PREFIX = "_MEI"  # the boot loader's name for a one-file program's folder
INSTALLED_MARK = b'<option value="Rudovo Zeri">'
WAIT_SECONDS = 60  # for another start's installation, at most


class Unwritable(OSError):
    """The unpacked folder refuses the page's files."""


class StillInstalling(RuntimeError):
    """Another start held the lock for longer than `WAIT_SECONDS`."""


def _open_lock_file(folder):
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
    return os.open(Path(folder).joinpath(*LOCK_FILE), flags)


class FolderLock:
    """The exclusive lock on the unpacked folder `folder`, from `acquire` to
    `release` (or to the process's end: the system drops it then)."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self._fd = None

    def acquire(self):
        """Waits for another start that holds it, letting signals in, for at
        most `WAIT_SECONDS`."""
        fd = _open_lock_file(self.folder)
        deadline = time.monotonic() + WAIT_SECONDS
        try:
            while not try_lock(fd):
                if time.monotonic() > deadline:
                    raise StillInstalling(
                        f"another start of this program has been installing its page in "
                        f"{self.folder} for {WAIT_SECONDS} s: end it, then start again"
                    )
                time.sleep(0.05)
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        return self

    def release(self):
        if self._fd is not None:
            os.close(self._fd)  # which drops the lock
            self._fd = None


def put_back_page(folder):
    """Puts `index.html` and `scripts.js` back as built, each in one step: the
    built bytes go to a temporary file beside it, which is renamed over it,
    so that a reader sees the old file or the new one, never a part. Named as
    the installer names its own temporary files, one that a start killed
    midway leaves is removed by the installer's next rewrite of that file.
    `Unwritable` when the folder refuses the file."""
    folder = Path(folder)
    for name in INSTALLED_FILES:
        target = folder / name
        built = folder / SHIPPED / name
        try:
            fd, temp = tempfile.mkstemp(suffix=".tmp", prefix=f".{name}.", dir=folder)
        except OSError as error:
            if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
                raise Unwritable(error.errno, error.strerror, str(folder)) from None
            raise
        try:
            with os.fdopen(fd, "wb") as file:
                file.write(built.read_bytes())
                file.flush()
                os.fsync(file.fileno())
            os.chmod(temp, built.stat().st_mode & 0o777)
            _replace(temp, target)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temp)
            raise


def _replace(temp, target):
    """os.replace, tried again for about a second while Windows says another
    process (a virus scanner, an indexer) holds the file."""
    for retry in range(20):
        try:
            os.replace(temp, target)
            return
        except PermissionError:
            if os.name != "nt" or retry == 19:
                raise
            time.sleep(0.05)


def is_one_file(folder):
    """Whether `folder` is a one-file program's: the boot loader unpacks one
    into a new folder named `_MEI…` (a one-folder bundle's is `_internal`,
    beside the program)."""
    return Path(folder).name.startswith(UNPACKED_PREFIX)


def clear_gone(own_folder):
    """Removes the unpacked folders, beside `own_folder` in the temporary
    folder, of one-file programs of this host whose processes are gone (a
    program killed leaves its folder, since its boot loader cannot remove
    it). A folder counts as one of these when its page is installed (so its
    host had taken the lock, which it takes before the installer runs) and
    its lock is free. One still being unpacked, or whose host has not yet
    installed, is left alone. Returns the folders removed."""
    own_folder = Path(own_folder).resolve()
    removed = []
    try:
        candidates = sorted(own_folder.parent.glob(UNPACKED_PREFIX + "*"))
    except OSError:
        return removed
    for folder in candidates:
        if folder == own_folder or folder.is_symlink() or not folder.is_dir():
            continue
        with contextlib.suppress(OSError):
            if _clear_if_gone(folder):
                removed.append(folder)
    return removed


def _clear_if_gone(folder):
    if not _installed(folder):
        return False
    fd = _open_lock_file(folder)
    try:
        if not try_lock(fd):
            return False  # its program runs
    finally:
        # Closed before the removal, which Windows refuses for an open file;
        # no start takes the folder again (each unpacks into a new one).
        os.close(fd)
    shutil.rmtree(folder, ignore_errors=True)
    return not folder.exists()


def _installed(folder):
    """Whether the installer has written the page in `folder`: it offers the
    strategy, which the page as built, whole or in part, never does."""
    page = folder / INSTALLED_FILES[0]
    try:
        return INSTALLED_MARK in page.read_bytes()
    except OSError:
        return False


def plot_settings_inside(folder):
    """Points matplotlib's settings folder into `folder`, a one-file
    program's own, which goes with it. The freezer's run-time hook made an
    empty one in the temporary folder for this run, removed at a clean exit
    only, so that a program killed would leave it there; it is removed now,
    before matplotlib is imported."""
    made = os.environ.get("MPLCONFIGDIR")
    inside = Path(folder) / "matplotlib"
    inside.mkdir(exist_ok=True)
    os.environ["MPLCONFIGDIR"] = str(inside)
    if made and Path(made) != inside:
        with contextlib.suppress(OSError):
            os.rmdir(made)  # only while it is empty
