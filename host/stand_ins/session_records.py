"""The host's session records: one SQLite database in the user data folder.

The database carries its schema version in `PRAGMA user_version`; opening it
brings an older one up to `SCHEMA_VERSION`, one step at a time, each step in
one transaction (version 0 is the first layout: the strategy's nine-item
records and its lists, with nothing tying a list to its session).

Version 1 keeps those columns and adds what the host knows of a session: its
state ("running" until it is closed), the table, the split, every amount, the
rounds as they were settled, and why the session ended. A session that was
still "running" when the host last stopped is closed as "Interrupted" by
`close_unfinished()` with what its settled rounds hold.

The database is in WAL mode, so a round is kept once its insert has
returned, whatever happens to the process afterwards.
"""
import contextlib
import json
import os
import sqlite3
import sys
import threading
from datetime import datetime

DATABASE_NAME = "session_records.sqlite3"
FOLDER_NAME = "Orvane_Roulette"
SCHEMA_VERSION = 1

# Version 0, as the first hosts created it.
_SCHEMA_0 = """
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
# The strategy's nine-item session record, in its order.
RECORD_COLUMNS = ("date", "casino", "strategy", "base_unit", "initial_balance", "goal",
                    "balance", "result", "total_time")
# What version 1 adds to a session, beside the record's nine items.
SESSION_DETAILS = ("state", "started_at", "ended_at", "table_name", "currency", "split_mode",
                   "splits", "max_loss", "speed", "to_addr", "ledger_balance", "rounds",
                   "reason", "report", "plot_path", "error", "host_pid")
_lock = threading.Lock()
_setting_up = threading.Lock()
_folder = None


# --- where -----------------------------------------------------------------------

def set_user_data_folder(path):
    """Puts the records, the outbox and the plot into `path` (None: the default)."""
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
    strategy builds the user data folder from it: the host and the strategy
    then agree on one folder. Returns the user data folder."""
    if not os.environ.get("APPDATA"):
        os.environ["APPDATA"] = platform_data_home()
    return user_data_folder()


def user_data_folder():
    """The user data folder: `Orvane_Roulette` under APPDATA, built as the
    strategy builds it, unless a folder was set. The one place that knows it."""
    if _folder is not None:
        return _folder
    appdata = os.getenv("APPDATA")
    if not appdata:
        raise RuntimeError("APPDATA is not set: it names the folder of the user data folder")
    return os.path.join(appdata, FOLDER_NAME)


def database_path():
    return os.environ.get("TANDEM_RECORDS_DB") or os.path.join(user_data_folder(), DATABASE_NAME)


def plot_path(session_id):
    """Where the trend plot of session `session_id` is drawn."""
    return os.path.join(user_data_folder(), "plots", f"session-{int(session_id)}.png")


# --- schema ------------------------------------------------------------------------

def _to_version_1(connection):
    for column in SESSION_DETAILS:
        kind = "INTEGER" if column in ("rounds", "host_pid") else "TEXT"
        connection.execute(f"ALTER TABLE sessions ADD COLUMN {column} {kind}")
    connection.execute("UPDATE sessions SET state = 'finished', started_at = saved_at, "
                       "ended_at = saved_at")
    connection.execute("ALTER TABLE balance_lists ADD COLUMN session_id INTEGER "
                       "REFERENCES sessions(id)")
    connection.execute("""
        CREATE TABLE rounds (
            session_id INTEGER NOT NULL REFERENCES sessions(id),
            round INTEGER NOT NULL,
            number INTEGER NOT NULL,
            split TEXT NOT NULL,
            stake TEXT NOT NULL,
            won INTEGER NOT NULL,
            credit TEXT NOT NULL,
            balance TEXT NOT NULL,
            settled_at TEXT NOT NULL,
            PRIMARY KEY (session_id, round)
        )""")
    connection.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
    # The first layout stored two lists (spin counts, balances) and then the
    # record, session after session: when the counts say so, pair them up.
    sessions = [row[0] for row in connection.execute("SELECT id FROM sessions ORDER BY id")]
    lists = connection.execute("SELECT id, list_json FROM balance_lists ORDER BY id").fetchall()
    if sessions and len(lists) == 2 * len(sessions):
        for index, session_id in enumerate(sessions):
            spins, balances = lists[2 * index], lists[2 * index + 1]
            connection.executemany("UPDATE balance_lists SET session_id = ? WHERE id = ?",
                                   [(session_id, spins[0]), (session_id, balances[0])])
            try:
                counted = json.loads(spins[1])[-1]
            except (ValueError, IndexError, TypeError):
                counted = None
            if isinstance(counted, int):
                connection.execute("UPDATE sessions SET rounds = ? WHERE id = ?",
                                   (counted, session_id))


MIGRATIONS = {1: _to_version_1}
_current = set()


class NewerDatabase(RuntimeError):
    """The records were written by a newer host."""


def _migrate(connection, path):
    version = connection.execute("PRAGMA user_version").fetchone()[0]
    if version > SCHEMA_VERSION:
        raise NewerDatabase(f"{path} has schema version {version}; this host knows up to "
                            f"{SCHEMA_VERSION}")
    if version == 0:
        connection.executescript(_SCHEMA_0)
    while version < SCHEMA_VERSION:
        connection.execute("BEGIN IMMEDIATE")
        try:
            # Another process may have migrated it meanwhile.
            version = connection.execute("PRAGMA user_version").fetchone()[0]
            if version < SCHEMA_VERSION:
                MIGRATIONS[version + 1](connection)
                version += 1
                connection.execute(f"PRAGMA user_version = {version}")
            connection.execute("COMMIT")
        except BaseException:
            connection.execute("ROLLBACK")
            raise


def connect(path=None):
    """A connection to the records, brought up to the current schema. Autocommit:
    each statement is its own transaction unless `BEGIN` is said."""
    path = os.fspath(path or database_path())
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    connection = sqlite3.connect(path, isolation_level=None, check_same_thread=False,
                                 timeout=10)
    try:
        connection.execute("PRAGMA synchronous = NORMAL")
        if path not in _current:
            # Once per file and process, one thread at a time: the journal
            # mode is kept in the file, and asking for it while another
            # connection creates or closes the file answers "database is
            # locked" at once, without the timeout.
            with _setting_up:
                if path not in _current:
                    connection.execute("PRAGMA journal_mode = WAL")
                    _migrate(connection, path)
                    _current.add(path)
    except BaseException:
        connection.close()
        raise
    return connection


def _opened(path):
    """A connection (`connect`) that a `with` closes."""
    return contextlib.closing(connect(path))


def _text(value):
    # Amounts keep their exact decimal text, whatever their type.
    return None if value is None else str(value)


def timestamp():
    """Now, as the records store a moment."""
    return datetime.now().isoformat(timespec="seconds")


# --- what the strategy hands over -----------------------------------------------------

def save_list(values, session_id=None):
    """Stores one list (spin counts or balances); returns its row id."""
    with _lock, _opened(None) as connection:
        row = connection.execute(
            "INSERT INTO balance_lists (saved_at, list_json, session_id) VALUES (?, ?, ?)",
            (timestamp(), json.dumps(list(values), default=str), session_id))
        return row.lastrowid


def save_session(record, session_id=None):
    """Stores the nine-item session record: into the session `session_id`
    that the host opened, or as a session of its own. Returns its row id."""
    record = list(record)
    if len(record) != len(RECORD_COLUMNS):
        raise ValueError(f"a session record has {len(RECORD_COLUMNS)} items, not {len(record)}")
    values = [_text(value) for value in record]
    with _lock, _opened(None) as connection:
        if session_id is not None:
            connection.execute(
                f"UPDATE sessions SET saved_at = ?, "
                f"{', '.join(c + ' = ?' for c in RECORD_COLUMNS)} WHERE id = ?",
                [timestamp()] + values + [session_id])
            return session_id
        row = connection.execute(
            f"INSERT INTO sessions (saved_at, state, started_at, ended_at, "
            f"{', '.join(RECORD_COLUMNS)}) VALUES (?, 'finished', ?, ?"
            f"{', ?' * len(RECORD_COLUMNS)})",
            [timestamp()] * 3 + values)
        return row.lastrowid


# --- what the host knows of a session --------------------------------------------------

def begin_session(*, casino, table, currency, strategy, base_unit, initial_balance, goal,
                  max_loss, split_mode, splits=(), speed=None, to_addr=None):
    """Opens a session as "running"; returns its id."""
    now = timestamp()
    with _lock, _opened(None) as connection:
        row = connection.execute(
            "INSERT INTO sessions (saved_at, started_at, state, date, casino, table_name, "
            "currency, strategy, base_unit, initial_balance, goal, max_loss, balance, "
            "split_mode, splits, speed, to_addr, rounds, host_pid) "
            "VALUES (?, ?, 'running', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
            (now, now, datetime.now().strftime("%d/%m/%Y"), casino, table, currency, strategy,
             _text(base_unit), _text(initial_balance), _text(goal), _text(max_loss),
             _text(initial_balance), split_mode, json.dumps([list(s) for s in splits]),
             _text(speed), to_addr or None, os.getpid()))
        return row.lastrowid


class RoundWriter:
    """Stores the settled rounds of one running session over a connection of
    its own, each round in its own transaction (kept once `write` returns)."""

    def __init__(self, session_id, path=None):
        self.session_id = session_id
        self._connection = connect(path)
        self._lock = threading.Lock()

    def write(self, settled):
        """Stores one settled round (a `casino_table.Settled`)."""
        with self._lock:
            connection = self._connection
            connection.execute("BEGIN")
            try:
                connection.execute(
                    "INSERT INTO rounds (session_id, round, number, split, stake, won, credit, "
                    "balance, settled_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    (self.session_id, settled.round, settled.number,
                     json.dumps(list(settled.split)), _text(settled.stake), int(settled.won),
                     _text(settled.credit), _text(settled.balance), timestamp()))
                connection.execute(
                    "UPDATE sessions SET rounds = ?, ledger_balance = ? WHERE id = ?",
                    (settled.round, _text(settled.balance), self.session_id))
                connection.execute("COMMIT")
            except BaseException:
                connection.execute("ROLLBACK")
                raise

    def close(self):
        with self._lock:
            self._connection.close()


def note_split(session_id, split):
    """Adds a split drawn for the session to its list of splits."""
    with _lock, _opened(None) as connection:
        (text,) = connection.execute("SELECT splits FROM sessions WHERE id = ?",
                                     (session_id,)).fetchone()
        splits = json.loads(text or "[]") + [list(split)]
        connection.execute("UPDATE sessions SET splits = ? WHERE id = ?",
                           (json.dumps(splits), session_id))


def update_session(session_id, **columns):
    """Sets columns of a session (names of the record or of `SESSION_DETAILS`)."""
    unknown = set(columns) - set(RECORD_COLUMNS) - set(SESSION_DETAILS)
    if unknown:
        raise ValueError(f"no session columns {sorted(unknown)}")
    names = list(columns)
    with _lock, _opened(None) as connection:
        connection.execute(
            f"UPDATE sessions SET {', '.join(n + ' = ?' for n in names)} WHERE id = ?",
            [columns[n] if isinstance(columns[n], (int, type(None))) else str(columns[n])
             for n in names] + [session_id])


INTERRUPTED_REASON = "the host stopped while the session was running"


def _host_alive(pid):
    """Whether the host process `pid`, another than this one, still runs
    (asked on POSIX only; elsewhere a process is taken for ended)."""
    if not pid or pid == os.getpid() or os.name != "posix":
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def close_unfinished(path=None):
    """Closes every session still marked "running" whose host has ended
    without closing it as "Interrupted", with the balance of its last settled
    round; a session another live host is playing is left alone. Returns the
    ids closed (none when there are no records yet)."""
    if not os.path.exists(path or database_path()):
        return []
    with _lock, _opened(path) as connection:
        connection.execute("BEGIN IMMEDIATE")
        open_ones = [row for row in connection.execute(
            "SELECT id, initial_balance, started_at, host_pid FROM sessions "
            "WHERE state = 'running'").fetchall() if not _host_alive(row[3])]
        for session_id, initial_balance, started_at, _ in open_ones:
            last = connection.execute(
                "SELECT round, balance, settled_at FROM rounds WHERE session_id = ? "
                "ORDER BY round DESC LIMIT 1", (session_id,)).fetchone()
            rounds, balance, ended_at = last if last else (0, initial_balance, started_at)
            connection.execute(
                "UPDATE sessions SET state = 'interrupted', result = 'Interrupted', "
                "balance = ?, ledger_balance = ?, rounds = ?, ended_at = ?, reason = ? "
                "WHERE id = ?",
                (balance, balance, rounds, ended_at, INTERRUPTED_REASON, session_id))
        connection.execute("COMMIT")
        return [row[0] for row in open_ones]


# --- reading ------------------------------------------------------------------------------

def _rows(connection, sql, arguments=()):
    cursor = connection.execute(sql, arguments)
    names = [description[0] for description in cursor.description]
    return [dict(zip(names, row)) for row in cursor.fetchall()]


def _session_view(row):
    row = dict(row)
    row["splits"] = json.loads(row.get("splits") or "[]")
    row["table"] = row.pop("table_name", None)
    return row


def list_sessions(limit=100, path=None):
    """The latest sessions first, each as a dict of its columns."""
    with _opened(path) as connection:
        return [_session_view(row) for row in _rows(
            connection, "SELECT * FROM sessions ORDER BY id DESC LIMIT ?", (limit,))]


def get_session(session_id, path=None):
    with _opened(path) as connection:
        rows = _rows(connection, "SELECT * FROM sessions WHERE id = ?", (session_id,))
        return _session_view(rows[0]) if rows else None


def session_rounds(session_id, path=None):
    with _opened(path) as connection:
        rows = _rows(connection, "SELECT round, number, split, stake, won, credit, balance, "
                                 "settled_at FROM rounds WHERE session_id = ? ORDER BY round",
                     (session_id,))
    for row in rows:
        row["split"] = json.loads(row["split"])
        row["won"] = bool(row["won"])
    return rows


def session_lists(session_id, path=None):
    """The session's two lists as the strategy handed them over, or None."""
    with _opened(path) as connection:
        lists = [json.loads(text) for (text,) in connection.execute(
            "SELECT list_json FROM balance_lists WHERE session_id = ? ORDER BY id",
            (session_id,))]
    return lists if len(lists) == 2 else None


def save_setting(key, value):
    with _lock, _opened(None) as connection:
        connection.execute("INSERT INTO settings (key, value) VALUES (?, ?) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                           (key, json.dumps(value)))


def setting(key, path=None):
    with _opened(path) as connection:
        row = connection.execute("SELECT value FROM settings WHERE key = ?", (key,)).fetchone()
    return None if row is None else json.loads(row[0])


def read_lists(path=None):
    with _opened(path) as connection:
        return [json.loads(text) for (text,) in
                connection.execute("SELECT list_json FROM balance_lists ORDER BY id")]


def read_sessions(path=None):
    """The sessions' nine-item records, oldest first."""
    with _opened(path) as connection:
        rows = connection.execute(
            f"SELECT {', '.join(RECORD_COLUMNS)} FROM sessions ORDER BY id").fetchall()
        return [dict(zip(RECORD_COLUMNS, row)) for row in rows]
