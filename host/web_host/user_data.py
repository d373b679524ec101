"""The user data folder `Orvane_Roulette`: where it is, and what goes into it.

The strategy module builds the folder from `APPDATA`; the host sets `APPDATA`
when it is unset (`settle_appdata`), so that both use one folder. This module
is the one place that knows where the folder and its entries are: the saved
form, the records, the plots and the outbox.

One host at a time uses a folder: it holds `FolderLock` for its whole life,
an exclusive lock on `host.lock` that the system drops when the process
ends, however it ends. The folder's entries must be what the host expects
(`check_entries`): files that are regular files, folders that are folders,
none of them a link, so that nothing is written through a link and no open
can block on a FIFO.
"""

import contextlib
import datetime
import json
import os
import stat
import sys
import time

FOLDER_NAME = "Orvane_Roulette"
FORM_NAME = "form_data.txt"
DATABASE_NAME = "session_records.sqlite3"
LOCK_NAME = "host.lock"
FILES = (
    FORM_NAME,
    DATABASE_NAME,
    DATABASE_NAME + "-wal",
    DATABASE_NAME + "-shm",
    DATABASE_NAME + ".unstored.json",  # close-outs put aside at a host's end
    DATABASE_NAME + ".reserve",  # the space kept for them
    LOCK_NAME,
)
FOLDERS = ("plots", "outbox")

_folder = None


def set_folder(path):
    """Puts everything into `path` instead of the user data folder (None:
    the user data folder again)."""
    global _folder
    _folder = None if path is None else os.fspath(path)


def platform_data_home(environ=None, platform=None):
    """The folder that holds the user data folder: `APPDATA` when it is set
    (on Windows it always is); else the platform's per-user data folder,
    `$XDG_DATA_HOME` or `~/.local/share` on Linux, `~/Library/Application
    Support` on macOS."""
    environ = os.environ if environ is None else environ
    platform = sys.platform if platform is None else platform
    if environ.get("APPDATA"):
        return environ["APPDATA"]
    home = environ.get("HOME") or os.path.expanduser("~")
    if platform == "darwin":
        return os.path.join(home, "Library", "Application Support")
    if platform == "win32":
        return os.path.join(home, "AppData", "Roaming")
    return environ.get("XDG_DATA_HOME") or os.path.join(home, ".local", "share")


def settle_appdata():
    """Sets `APPDATA` to `platform_data_home()` when it is unset, since the
    strategy builds the user data folder from it. Returns the folder."""
    if not os.environ.get("APPDATA"):
        os.environ["APPDATA"] = platform_data_home()
    return folder()


def folder():
    """The user data folder: `Orvane_Roulette` under APPDATA, built as the
    strategy builds it, unless another folder was set."""
    if _folder is not None:
        return _folder
    appdata = os.getenv("APPDATA")
    if not appdata:
        raise RuntimeError("APPDATA is not set: it names the folder of the user data folder")
    return os.path.join(appdata, FOLDER_NAME)


def form_path():
    return os.path.join(folder(), FORM_NAME)


def database_path():
    return os.environ.get("TANDEM_RECORDS_DB") or os.path.join(folder(), DATABASE_NAME)


def plot_path(session_id):
    """Where the trend plot of session `session_id` is drawn."""
    return os.path.join(folder(), "plots", f"session-{int(session_id)}.png")


def outbox_folder():
    return os.environ.get("TANDEM_OUTBOX") or os.path.join(folder(), "outbox")


def write_atomically(path, text):
    """Replaces the file `path` with `text` in one step: written beside it,
    flushed to the disk and renamed over it, so that a reader finds the old
    text or the new one, never a part. On failure the old file stays."""
    directory = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(directory, f".{os.path.basename(path)}.{os.getpid()}.tmp")
    # One left by a killed process whose pid this one has now (only the
    # folder's holder writes here).
    with contextlib.suppress(FileNotFoundError):
        os.remove(temporary)
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise


def save_form(fields, lock):
    """Saves the page's form as the host does: one JSON object of its named
    fields in `form_data.txt`, which the strategy reads and empties when the
    session starts. Only the holder of the folder's `lock` writes it."""
    if not lock.held:
        raise RuntimeError("the saved form is written only under the folder's lock")
    lock.check_in_place()
    check_entries((FORM_NAME,), ())
    write_atomically(form_path(), json.dumps(fields))


# --- the folder's entries ----------------------------------------------------------


class Unusable(RuntimeError):
    """The user data folder cannot be used as it is: the one line says why
    and what to do."""


_KINDS = (
    (stat.S_ISLNK, "a link"),
    (stat.S_ISREG, "a file"),
    (stat.S_ISDIR, "a folder"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a device"),
    (stat.S_ISBLK, "a device"),
)


def _kind(mode):
    return next((name for test, name in _KINDS if test(mode)), "not a regular file")


def check_entries(files=FILES, folders=FOLDERS):
    """Raises `Unusable` when one of `files` in the folder is anything but a
    regular file, or one of `folders` anything but a folder (a link to one
    included). Missing entries are fine: the host makes them."""
    base = folder()
    for name, wanted in [(name, stat.S_ISREG) for name in files] + [
        (name, stat.S_ISDIR) for name in folders
    ]:
        path = os.path.join(base, name)
        try:
            mode = os.lstat(path).st_mode
        except FileNotFoundError:
            continue
        if not wanted(mode) or stat.S_ISLNK(mode):
            expected = "file" if wanted is stat.S_ISREG else "folder"
            raise Unusable(
                f"{path} is {_kind(mode)}, not a {expected}: move it away "
                "(the host makes a new one)"
            )


class FolderInUse(Unusable):
    """Another host holds the folder's lock."""


class FolderLock:
    """The exclusive lock of one host on the user data folder, held from
    `acquire` to `release` (or to the process's end: the system drops it
    then). The lock file names its holder for the one refused."""

    def __init__(self, command="the host"):
        self.command = command
        self.path = None
        self._fd = None
        self._identity = None

    @property
    def held(self):
        return self._fd is not None

    def acquire(self):
        base = folder()
        try:
            os.makedirs(base, exist_ok=True)
        except OSError as error:
            raise Unusable(
                f"the user data folder {base} cannot be made ({error.strerror}): "
                "set APPDATA to a folder this user may write"
            ) from None
        check_entries((LOCK_NAME,), ())
        self.path = os.path.join(base, LOCK_NAME)
        flags = (
            os.O_RDWR
            | os.O_CREAT
            | getattr(os, "O_NOFOLLOW", 0)
            | getattr(os, "O_NONBLOCK", 0)
            | getattr(os, "O_BINARY", 0)
        )
        try:
            fd = os.open(self.path, flags, 0o644)
        except OSError as error:
            raise Unusable(
                f"the user data folder {base} cannot be written ({error.strerror}): "
                "let this user write it, or set APPDATA to another folder"
            ) from None
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise Unusable(f"{self.path} is not a regular file: move it away")
            if not try_lock(fd):
                raise FolderInUse(
                    f"the user data folder {base} is in use by another host "
                    f"({_holder(fd)}): stop that one first, or set APPDATA to "
                    "another folder"
                )
            os.ftruncate(fd, 0)
            os.write(
                fd,
                json.dumps(
                    {
                        "pid": os.getpid(),
                        "command": self.command,
                        "since": datetime.datetime.now().isoformat(timespec="seconds"),
                    }
                ).encode(),
            )
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        # Read as `check_in_place` reads it (the system's file id, as one
        # call of one kind tells it on every platform).
        self._identity = file_identity(self.path)
        return self

    def check_in_place(self):
        """Raises `Unusable` once the lock file at the folder's path is not
        the one this lock holds (the folder removed, or made anew): another
        host may hold that folder now, and nothing may be written there."""
        if file_identity(self.path) != self._identity:
            raise Unusable(
                "the user data folder was removed or replaced while this host held "
                f"it (or its lock file {LOCK_NAME}), so another host may use it now: "
                "nothing more is read or written there; stop the other host, if "
                "one runs, and start this one again"
            )

    def release(self):
        if self._fd is not None:
            _unlock(self._fd)
            os.close(self._fd)
            self._fd = None

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


def file_identity(path):
    """The file at `path` (not followed if a link) as the system tells one
    from another: (device, file id), or None when there is none."""
    try:
        found = os.lstat(path)
    except OSError:
        return None
    return found.st_dev, found.st_ino


def _holder(fd):
    """Who holds the lock, as its file says; a holder that has only just
    taken it is given a moment to write its name."""
    for _ in range(50):
        try:
            os.lseek(fd, 0, os.SEEK_SET)
            held = json.loads(os.read(fd, 4096).decode())
            return f"{held['command']}, pid {int(held['pid'])}, since {held['since']}"
        except (OSError, ValueError, KeyError, TypeError):
            time.sleep(0.02)
    return "a host that has not said which"


# process_alive(pid): whether a process `pid` runs (one that may not be
# signalled or opened by this user included).
if os.name == "nt":
    import ctypes

    _STILL_ACTIVE = 259

    def process_alive(pid):
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        handle = kernel32.OpenProcess(0x1000, False, int(pid))  # QUERY_LIMITED_INFORMATION
        if not handle:
            return ctypes.get_last_error() == 5  # access denied: it runs
        try:
            code = ctypes.c_ulong()
            if not kernel32.GetExitCodeProcess(handle, ctypes.byref(code)):
                return True
            return code.value == _STILL_ACTIVE
        finally:
            kernel32.CloseHandle(handle)
else:

    def process_alive(pid):
        if int(pid) <= 0:
            return False
        try:
            os.kill(int(pid), 0)
        except ProcessLookupError:
            return False
        except PermissionError:
            return True
        return True


# process_started(pid): when the process `pid` started, as text that no
# other process with the same pid gives (one started after it ended, the
# pid reused), or None when the system does not tell (the process has
# ended, may not be opened by this user, or the platform keeps no such
# record where the host reads it).
if os.name == "nt":

    def process_started(pid):
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        handle = kernel32.OpenProcess(0x1000, False, int(pid))  # QUERY_LIMITED_INFORMATION
        if not handle:
            return None
        try:
            times = [ctypes.c_ulonglong() for _ in range(4)]  # FILETIMEs, 100 ns each
            if not kernel32.GetProcessTimes(handle, *(ctypes.byref(t) for t in times)):
                return None
            return f"created {times[0].value}"
        finally:
            kernel32.CloseHandle(handle)
else:

    def process_started(pid):
        # Linux: the start in clock ticks since the boot (the 22nd field of
        # its stat, after the name in parentheses, which may hold anything),
        # with the boot's own id, since the ticks start again at every boot.
        try:
            with open(f"/proc/{int(pid)}/stat", "rb") as file:
                fields = file.read().rsplit(b")", 1)[1].split()
            with open("/proc/sys/kernel/random/boot_id", "rb") as file:
                boot = file.read().strip().decode("ascii")
            return f"boot {boot} tick {int(fields[19])}"
        except (OSError, ValueError, IndexError):
            return None


def process_is(pid, started):
    """Whether the process `pid` runs and is the one that started at
    `started` (`process_started`'s text; None: not known, the pid alone
    tells): a process that took the pid of one that ended is not it."""
    if pid is None or not process_alive(pid):
        return False
    if started is None:
        return True
    now = process_started(pid)
    return now is None or now == started


# try_lock(fd): an exclusive lock on the open file `fd` at once, or False
# while another process holds it; the system drops it when `fd` is closed.
if os.name == "nt":
    import msvcrt

    # The lock is one byte far beyond what the file holds, so that the
    # holder's name stays readable.
    _LOCKED_BYTE = 1 << 30

    def try_lock(fd):
        os.lseek(fd, _LOCKED_BYTE, os.SEEK_SET)
        try:
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
        except OSError:
            return False
        finally:
            os.lseek(fd, 0, os.SEEK_SET)
        return True

    def _unlock(fd):
        os.lseek(fd, _LOCKED_BYTE, os.SEEK_SET)
        msvcrt.locking(fd, msvcrt.LK_UNLCK, 1)
        os.lseek(fd, 0, os.SEEK_SET)
else:
    import fcntl

    def try_lock(fd):
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True

    def _unlock(fd):
        fcntl.flock(fd, fcntl.LOCK_UN)
