"""The user data folder `Orvane_Roulette`: where it is, and what goes into it.

The strategy module builds the folder from `APPDATA`; the host sets `APPDATA`
when it is unset (`settle_appdata`), so that both use one folder. This module
is the one place that knows where the folder and its entries are: the saved
form, the records, the plots and the outbox.
"""
import json
import os
import sys

FOLDER_NAME = "Orvane_Roulette"
FORM_NAME = "form_data.txt"
DATABASE_NAME = "session_records.sqlite3"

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


def save_form(fields):
    """Saves the page's form as the host does: one JSON object of its named
    fields in `form_data.txt`, which the strategy reads and empties when the
    session starts."""
    os.makedirs(folder(), exist_ok=True)
    write_atomically(form_path(), json.dumps(fields))
