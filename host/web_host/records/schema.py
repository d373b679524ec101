"""The records' schema: its version, its tables as the first hosts made them,
the migrations that bring an older file up to `SCHEMA_VERSION`, the errors
that make a file unusable, and amounts and moments as the columns store them.

The database carries its schema version in `PRAGMA user_version`; opening it
brings an older one up to `SCHEMA_VERSION`, one step at a time, each step in
one transaction (version 0 is the first layout: the strategy's nine-item
records and its lists, with nothing tying a list to its session).

Version 1 keeps those columns and adds what the host knows of a session: its
state ("running" until it is closed), the table, the split, every amount, the
rounds as they were settled, and why the session ended.

Version 2 adds when the session's host process started (`host_started`,
`user_data.process_started`), beside its pid: a later process that took the
same pid is not that host. Sessions of version 1 have none, and their host is
told by its pid alone.
"""

import json
import sqlite3
from datetime import datetime

from web_host import user_data

DATABASE_NAME = user_data.DATABASE_NAME


SCHEMA_VERSION = 2


BUSY_TIMEOUT = 10  # seconds a statement waits for another connection's lock


# Version 0, as the first hosts created it.
SCHEMA_0 = (
    """CREATE TABLE IF NOT EXISTS balance_lists (
        id INTEGER PRIMARY KEY,
        saved_at TEXT NOT NULL,
        list_json TEXT NOT NULL
    )""",
    """CREATE TABLE IF NOT EXISTS sessions (
        id INTEGER PRIMARY KEY,
        saved_at TEXT NOT NULL,
        date TEXT, casino TEXT, strategy TEXT, base_unit TEXT, initial_balance TEXT,
        goal TEXT, balance TEXT, result TEXT, total_time TEXT
    )""",
)


# The strategy's nine-item session record, in its order.
RECORD_COLUMNS = (
    "date",
    "casino",
    "strategy",
    "base_unit",
    "initial_balance",
    "goal",
    "balance",
    "result",
    "total_time",
)


# What version 1 adds to a session, beside the record's nine items.
SESSION_DETAILS = (
    "state",
    "started_at",
    "ended_at",
    "table_name",
    "currency",
    "split_mode",
    "splits",
    "max_loss",
    "speed",
    "to_addr",
    "ledger_balance",
    "rounds",
    "reason",
    "report",
    "plot_path",
    "error",
    "host_pid",
)


INTERRUPTED_REASON = "the host stopped while the session was running"


class Unusable(RuntimeError):
    """The records cannot be opened as they are: the one line says why and
    what to do, and nothing was written."""


class NewerDatabase(Unusable):
    """The records were written by a newer host."""


class DamagedDatabase(Unusable):
    """The records' file is not a sound SQLite database."""


class UnwritableDatabase(Unusable):
    """The records' file or its folder cannot be written."""


class OutOfService(Unusable):
    """The records were found damaged or unreachable, or the user data folder
    is no longer this host's, while the host had them open: nothing more is
    read from them or written to them by this host."""


class ChangedDatabase(RuntimeError):
    """The records' schema version changed while this host had them open."""


class MissingDatabase(sqlite3.OperationalError):
    """The records' file was removed or replaced while this host had it open:
    what it would write now would go into a file no one can find again."""


def _to_version_1(connection):
    for column in SESSION_DETAILS:
        kind = "INTEGER" if column in ("rounds", "host_pid") else "TEXT"
        connection.execute(f"ALTER TABLE sessions ADD COLUMN {column} {kind}")
    connection.execute(
        "UPDATE sessions SET state = 'finished', started_at = saved_at, ended_at = saved_at"
    )
    connection.execute(
        "ALTER TABLE balance_lists ADD COLUMN session_id INTEGER REFERENCES sessions(id)"
    )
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
            connection.executemany(
                "UPDATE balance_lists SET session_id = ? WHERE id = ?",
                [(session_id, spins[0]), (session_id, balances[0])],
            )
            try:
                counted = json.loads(spins[1])[-1]
            except (ValueError, IndexError, TypeError):
                counted = None
            if isinstance(counted, int):
                connection.execute(
                    "UPDATE sessions SET rounds = ? WHERE id = ?", (counted, session_id)
                )


def _to_version_2(connection):
    connection.execute("ALTER TABLE sessions ADD COLUMN host_started TEXT")


MIGRATIONS = {1: _to_version_1, 2: _to_version_2}


def stored_text(value):
    # Amounts keep their exact decimal text, whatever their type.
    return None if value is None else str(value)


def timestamp():
    """Now, as the records store a moment."""
    return datetime.now().isoformat(timespec="seconds")


def column_value(value):
    return value if isinstance(value, (int, type(None))) else str(value)


def file_version(connection):
    return connection.execute("PRAGMA user_version").fetchone()[0]
