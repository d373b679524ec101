"""The host's session records: an SQLite database in the user data folder."""
import json
import os
import sqlite3
import threading
from datetime import datetime

DATABASE_NAME = "session_records.sqlite3"

_SCHEMA = """
CREATE TABLE IF NOT EXISTS balance_lists (
    id INTEGER PRIMARY KEY,
    saved_at TEXT NOT NULL,
    list_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY,
    saved_at TEXT NOT NULL,
    date TEXT, casino TEXT, strategy TEXT, base_unit TEXT, initial_balance TEXT,
    goal TEXT, balance TEXT, result TEXT, total_time TEXT
);
"""
_SESSION_COLUMNS = ("date", "casino", "strategy", "base_unit", "initial_balance", "goal",
                    "balance", "result", "total_time")
_lock = threading.Lock()
_folder = None


def set_user_data_folder(path):
    """Puts the records, the outbox and the plot into `path` (None: the default)."""
    global _folder
    _folder = None if path is None else os.fspath(path)


def user_data_folder():
    """The user data folder: `Orvane_Roulette` under APPDATA, built as the
    strategy builds it, unless a folder was set. The one place that knows it."""
    if _folder is not None:
        return _folder
    appdata = os.getenv("APPDATA")
    if not appdata:
        raise RuntimeError("APPDATA is not set: it names the folder of the user data folder")
    return os.path.join(appdata, "Orvane_Roulette")


def database_path():
    return os.environ.get("TANDEM_RECORDS_DB") or os.path.join(user_data_folder(), DATABASE_NAME)


def _connect():
    path = database_path()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    connection = sqlite3.connect(path)
    connection.executescript(_SCHEMA)
    return connection


def _text(value):
    # Amounts keep their exact decimal text, whatever their type.
    return None if value is None else str(value)


def _now():
    return datetime.now().isoformat(timespec="seconds")


def save_list(values):
    """Stores one list (spin counts or balances); returns its row id."""
    with _lock:
        connection = _connect()
        try:
            with connection:
                row = connection.execute(
                    "INSERT INTO balance_lists (saved_at, list_json) VALUES (?, ?)",
                    (_now(), json.dumps(list(values), default=str)))
            return row.lastrowid
        finally:
            connection.close()


def save_session(record):
    """Stores the nine-item session record; returns its row id."""
    record = list(record)
    if len(record) != len(_SESSION_COLUMNS):
        raise ValueError(f"a session record has {len(_SESSION_COLUMNS)} items, not {len(record)}")
    with _lock:
        connection = _connect()
        try:
            with connection:
                row = connection.execute(
                    f"INSERT INTO sessions (saved_at, {', '.join(_SESSION_COLUMNS)}) "
                    f"VALUES (?{', ?' * len(_SESSION_COLUMNS)})",
                    [_now()] + [_text(value) for value in record])
            return row.lastrowid
        finally:
            connection.close()


def read_lists(path=None):
    connection = sqlite3.connect(path or database_path())
    try:
        return [json.loads(text) for (text,) in
                connection.execute("SELECT list_json FROM balance_lists ORDER BY id")]
    finally:
        connection.close()


def read_sessions(path=None):
    connection = sqlite3.connect(path or database_path())
    try:
        rows = connection.execute(
            f"SELECT {', '.join(_SESSION_COLUMNS)} FROM sessions ORDER BY id").fetchall()
        return [dict(zip(_SESSION_COLUMNS, row)) for row in rows]
    finally:
        connection.close()
