"""The host's session records: one SQLite database in the user data folder,
kept by one `Records` object per file, which writes them here and reads them
back with `readers.Readers`; their layout and its versions are `schema`'s.

Every connection checks the schema version when it opens, and every write
transaction checks it again, so that records another host has changed
meanwhile are never written in the old layout.

A `Records` object owns one write connection, which every write goes
through, one transaction at a time, and opens one read-only connection per
thread that reads. Rows come back as `sqlite3.Row`; foreign keys are
enforced. The database is in WAL mode, so a round is kept once its insert
has returned, whatever happens to the process afterwards.
"""

import contextlib
import dataclasses
import errno
import functools
import json
import os
import pathlib
import sqlite3
import threading
import time
from datetime import datetime
from decimal import Decimal

from web_host import user_data
from web_host.records.readers import Readers
from web_host.records.schema import (
    BUSY_TIMEOUT,
    INTERRUPTED_REASON,
    MIGRATIONS,
    RECORD_COLUMNS,
    SCHEMA_0,
    SCHEMA_VERSION,
    SESSION_DETAILS,
    ChangedDatabase,
    DamagedDatabase,
    MissingDatabase,
    NewerDatabase,
    OutOfService,
    UnwritableDatabase,
    column_value,
    file_version,
    stored_text,
    timestamp,
)

# Beside the records: the close-outs they did not take by the host's end,
# and the space kept for them.
UNSTORED_SUFFIX = ".unstored.json"
RESERVE_SUFFIX = ".reserve"
RESERVE_BYTES = 256 * 1024  # a close-out takes about 200 bytes a round

# SQLite's errors that put the records out of service, and what they say of them.
_OUT_OF_SERVICE = {
    "SQLITE_CORRUPT": "damaged",
    "SQLITE_NOTADB": "damaged",
    "SQLITE_CANTOPEN": "unreachable",
}


class _Damaged(sqlite3.DatabaseError):
    """A damage that SQLite's check found, as the error a read would meet."""

    sqlite_errorname = "SQLITE_CORRUPT"


@dataclasses.dataclass(frozen=True)
class _KeptRound:
    """A settled round as a put-aside close-out holds it."""

    round: int
    number: int
    split: list
    stake: str
    credit: str
    balance: str

    @property
    def won(self):
        return Decimal(self.credit) != 0


def _amount_text(value):
    """An amount of a close-out with two decimals ("-" for none)."""
    try:
        return f"{Decimal(str(value)):.2f}"
    except (ArithmeticError, ValueError):
        return "-"


def _round_fields(settled):
    return {
        "round": settled.round,
        "number": settled.number,
        "split": list(settled.split),
        "stake": stored_text(settled.stake),
        "credit": stored_text(settled.credit),
        "balance": stored_text(settled.balance),
    }


class Records(Readers):
    """The records in the SQLite file `path` (the user data folder's when
    None), brought up to the current schema when opened."""

    def __init__(self, path=None, *, busy_timeout=BUSY_TIMEOUT):
        self.path = os.path.abspath(os.fspath(path or user_data.database_path()))
        self.busy_timeout = busy_timeout
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self._write_lock = threading.RLock()
        self._local = threading.local()
        # Close-outs the file did not take yet: session id -> (columns, rounds).
        self._pending = {}
        self._pending_error = None  # why the file did not take the last one tried
        self.restored = []  # sessions closed from what an earlier host put aside
        # Why this host reads and writes the records no more (None: it does).
        self.out_of_service = None
        # Raises `user_data.Unusable` once the user data folder is no longer
        # this host's (`FolderLock.check_in_place`); asked before every read
        # and write.
        self.guard = None
        self._writer = None
        try:
            self._writer = self._connect()
            self._check_sound()
            self._set_journal_mode()
            self._migrate()
            self._opened = user_data.file_identity(self.path)
            self._take_back_put_aside()
            self._keep_reserve()
        except BaseException as error:
            if self._writer is not None:
                self._writer.close()
            if isinstance(error, sqlite3.DatabaseError):
                raise self._unusable(error) from None
            raise

    def _unusable(self, error):
        """What keeps the records from being opened, in one line."""
        if isinstance(error, sqlite3.OperationalError) and "locked" in str(error):
            return UnwritableDatabase(
                f"{self.path} is held by another program ({error}): "
                "end that program, then start again"
            )
        if isinstance(error, sqlite3.OperationalError) and any(
            words in str(error) for words in ("readonly", "unable to open")
        ):
            return UnwritableDatabase(
                f"{self.path} cannot be written ({error}): let this "
                "user write it, or set APPDATA to another folder"
            )
        return DamagedDatabase(
            f"{self.path} is not a sound database ({error}): move it "
            "away to start new records (it is left as it is)"
        )

    # -- connections
    def _connect(self, read_only=False):
        if read_only:
            target, uri = pathlib.Path(self.path).as_uri() + "?mode=ro", True
        else:
            target, uri = self.path, False
        connection = sqlite3.connect(
            target,
            uri=uri,
            isolation_level=None,
            check_same_thread=False,
            timeout=self.busy_timeout,
        )
        connection.row_factory = sqlite3.Row
        connection.execute("PRAGMA foreign_keys = ON")
        if not read_only:
            connection.execute("PRAGMA synchronous = NORMAL")
        return connection

    def _check_sound(self):
        """Refuses, before anything is written, records of a newer host and
        a file that is not a sound database."""
        keep = "move it away to start new records (it is left as it is)"
        version = file_version(self._writer)
        if version > SCHEMA_VERSION:
            raise NewerDatabase(
                f"{self.path} was written by a newer host (schema version {version}; "
                f"this host knows up to {SCHEMA_VERSION}): use that host, or {keep}"
            )
        problems = [row[0] for row in self._writer.execute("PRAGMA quick_check")]
        if problems != ["ok"]:
            raise DamagedDatabase(f"{self.path} is damaged ({problems[0]}): {keep}")

    def _set_journal_mode(self):
        # Asking for the journal mode while another connection opens or
        # closes the file answers "database is locked" at once, without the
        # busy timeout: asked again until the timeout has passed.
        deadline = time.monotonic() + self.busy_timeout
        while True:
            try:
                self._writer.execute("PRAGMA journal_mode = WAL")
                return
            except sqlite3.OperationalError as error:
                if "locked" not in str(error) or time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def _check_file(self):
        """Refuses to write once the file at the path is not the one opened
        (removed, or moved away and another put in its place): SQLite would
        go on writing into the one it has open, and every write would be
        lost with it."""
        if user_data.file_identity(self.path) != self._opened:
            raise MissingDatabase(
                f"{os.path.basename(self.path)} was removed or replaced while this "
                "host had it open: nothing more can be stored in it"
            )

    # -- in service, or not
    def _check_in_service(self):
        """Raises `OutOfService` once the records are out of service, or the
        folder no longer this host's (which puts them out of service)."""
        if self.out_of_service is None and self.guard is not None:
            try:
                self.guard()
            except user_data.Unusable as error:
                self.out_of_service = str(error)
        if self.out_of_service is not None:
            raise OutOfService(self.out_of_service)

    def _failed(self, error):
        """What a read or a write that met the SQLite error `error` raises:
        `OutOfService` when the file turned out damaged or unreachable (the
        records are then out of service from here on), else `error`."""
        if getattr(error, "sqlite_errorname", "") not in _OUT_OF_SERVICE:
            return error
        self.out_of_service = (
            f"the records are {_OUT_OF_SERVICE[error.sqlite_errorname]} ({error}): "
            "nothing more is read or stored; stop the host, move "
            f"{os.path.basename(self.path)} away (its sessions stay in it) and start again"
        )
        return OutOfService(self.out_of_service)

    def check_sound(self):
        """Raises `OutOfService` unless the records are in service and their
        file sound: asked before a session starts, so that none starts on
        records it cannot be stored in."""
        self._check_in_service()
        # A connection of its own, which reads the file as it is now, not
        # the pages another one holds from before.
        try:
            connection = self._connect(read_only=True)
            try:
                problems = [row[0] for row in connection.execute("PRAGMA quick_check")]
            finally:
                connection.close()
        except sqlite3.DatabaseError as error:
            raise self._failed(error) from None
        if problems != ["ok"]:
            raise self._failed(_Damaged(problems[0]))

    def _reader(self):
        """This thread's read-only connection, its schema version checked
        when it is opened."""
        self._check_in_service()
        connection = getattr(self._local, "connection", None)
        if connection is None:
            connection = self._connect(read_only=True)
            try:
                self._check_version(connection)
            except BaseException:
                connection.close()
                raise
            self._local.connection = connection
        return connection

    def _check_version(self, connection):
        version = file_version(connection)
        if version > SCHEMA_VERSION:
            raise NewerDatabase(
                f"the records have schema version {version}; this host knows up to {SCHEMA_VERSION}"
            )
        if version != SCHEMA_VERSION:
            raise ChangedDatabase(
                f"the records have schema version {version}, not {SCHEMA_VERSION}"
            )

    def close(self):
        with self._write_lock:
            self.flush()
            self._writer.close()
        connection = getattr(self._local, "connection", None)
        if connection is not None:
            connection.close()
            self._local.connection = None

    # -- writing
    @contextlib.contextmanager
    def _transaction(self, *, checked=True, flushing=True):
        """One write transaction on the write connection, after the kept
        close-outs. It is rolled back when anything fails, unless SQLite has
        rolled it back itself already (a full disk, an I/O error), so that
        the real error reaches the caller."""
        with self._write_lock:
            if flushing and self._pending:
                self.flush()
            if checked:
                self._check_in_service()
                self._check_file()
            connection = self._writer
            try:
                connection.execute("BEGIN IMMEDIATE")
                try:
                    if checked:
                        self._check_version(connection)
                    yield connection
                    connection.execute("COMMIT")
                except BaseException:
                    if connection.in_transaction:
                        connection.execute("ROLLBACK")
                    raise
            except sqlite3.DatabaseError as error:
                if not checked:
                    raise
                raise self._failed(error) from None

    def _migrate(self):
        with self._transaction(checked=False) as connection:
            version = file_version(connection)
            if version > SCHEMA_VERSION:
                raise NewerDatabase(
                    f"the records have schema version {version}; this host "
                    f"knows up to {SCHEMA_VERSION}"
                )
            if version == 0:
                for statement in SCHEMA_0:
                    connection.execute(statement)
        while version < SCHEMA_VERSION:
            with self._transaction(checked=False) as connection:
                # Another process may have migrated it meanwhile.
                version = file_version(connection)
                if version < SCHEMA_VERSION:
                    MIGRATIONS[version + 1](connection)
                    version += 1
                    connection.execute(f"PRAGMA user_version = {version}")

    # -- what the strategy hands over
    def save_list(self, values, session_id=None):
        """Stores one list (spin counts or balances); returns its row id."""
        with self._transaction() as connection:
            return connection.execute(
                "INSERT INTO balance_lists (saved_at, list_json, session_id) VALUES (?, ?, ?)",
                (timestamp(), json.dumps(list(values), default=str), session_id),
            ).lastrowid

    def save_record(self, record, session_id=None):
        """Stores the nine-item session record: into the session `session_id`
        that the host opened, or as a session of its own. Returns its id."""
        record = list(record)
        if len(record) != len(RECORD_COLUMNS):
            raise ValueError(f"a session record has {len(RECORD_COLUMNS)} items, not {len(record)}")
        values = [stored_text(value) for value in record]
        with self._transaction() as connection:
            if session_id is not None:
                connection.execute(
                    f"UPDATE sessions SET saved_at = ?, "
                    f"{', '.join(c + ' = ?' for c in RECORD_COLUMNS)} WHERE id = ?",
                    [timestamp()] + values + [session_id],
                )
                return session_id
            return connection.execute(
                f"INSERT INTO sessions (saved_at, state, started_at, ended_at, "
                f"{', '.join(RECORD_COLUMNS)}) VALUES (?, 'finished', ?, ?"
                f"{', ?' * len(RECORD_COLUMNS)})",
                [timestamp()] * 3 + values,
            ).lastrowid

    # -- what the host knows of a session
    def begin_session(
        self,
        *,
        casino,
        table,
        currency,
        strategy,
        base_unit,
        initial_balance,
        goal,
        max_loss,
        split_mode,
        splits=(),
        speed=None,
        to_addr=None,
    ):
        """Opens a session as "running"; returns its id."""
        now = timestamp()
        with self._transaction() as connection:
            return connection.execute(
                "INSERT INTO sessions (saved_at, started_at, state, date, casino, table_name, "
                "currency, strategy, base_unit, initial_balance, goal, max_loss, balance, "
                "split_mode, splits, speed, to_addr, rounds, host_pid, host_started) "
                "VALUES (?, ?, 'running', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
                (
                    now,
                    now,
                    datetime.now().strftime("%d/%m/%Y"),
                    casino,
                    table,
                    currency,
                    strategy,
                    stored_text(base_unit),
                    stored_text(initial_balance),
                    stored_text(goal),
                    stored_text(max_loss),
                    stored_text(initial_balance),
                    split_mode,
                    json.dumps([list(s) for s in splits]),
                    stored_text(speed),
                    to_addr or None,
                    os.getpid(),
                    _this_host_started(),
                ),
            ).lastrowid

    def store_round(self, session_id, settled):
        """Stores one settled round (a `casino_table.Settled`) of a running
        session, in one transaction: kept once this returns."""
        with self._transaction() as connection:
            self._insert_round(connection, session_id, settled)
            connection.execute(
                "UPDATE sessions SET rounds = ?, ledger_balance = ? WHERE id = ?",
                (settled.round, stored_text(settled.balance), session_id),
            )

    @staticmethod
    def _insert_round(connection, session_id, settled, verb="INSERT"):
        connection.execute(
            f"{verb} INTO rounds (session_id, round, number, split, stake, won, credit, "
            "balance, settled_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (
                session_id,
                settled.round,
                settled.number,
                json.dumps(list(settled.split)),
                stored_text(settled.stake),
                int(settled.won),
                stored_text(settled.credit),
                stored_text(settled.balance),
                timestamp(),
            ),
        )

    def note_split(self, session_id, split):
        """Adds a split drawn for the session to its list of splits."""
        with self._transaction() as connection:
            (text,) = connection.execute(
                "SELECT splits FROM sessions WHERE id = ?", (session_id,)
            ).fetchone()
            splits = json.loads(text or "[]") + [list(split)]
            connection.execute(
                "UPDATE sessions SET splits = ? WHERE id = ?", (json.dumps(splits), session_id)
            )

    def update_session(self, session_id, **columns):
        """Sets columns of a session (names of the record or of `SESSION_DETAILS`)."""
        with self._transaction() as connection:
            self._set_columns(connection, session_id, columns)

    @staticmethod
    def _set_columns(connection, session_id, columns):
        unknown = set(columns) - set(RECORD_COLUMNS) - set(SESSION_DETAILS)
        if unknown:
            raise ValueError(f"no session columns {sorted(unknown)}")
        names = list(columns)
        connection.execute(
            f"UPDATE sessions SET {', '.join(n + ' = ?' for n in names)} WHERE id = ?",
            [column_value(columns[n]) for n in names] + [session_id],
        )

    def close_unfinished(self):
        """Closes as "Interrupted", with the balance of its last settled
        round, every session still marked "running" whose host has ended:
        called by the holder of the user data folder's lock before it plays.
        A session whose recorded host still runs is left to it (its folder's
        lock file was taken from it: it stops at its next round); a process
        that has the pid of an ended host now is not that host. Returns the
        ids closed."""
        with self._transaction() as connection:
            open_ones = [
                row
                for row in connection.execute(
                    "SELECT id, initial_balance, started_at, host_pid, host_started "
                    "FROM sessions WHERE state = 'running'"
                ).fetchall()
                if not _host_runs(row["host_pid"], row["host_started"])
            ]
            for row in open_ones:
                last = connection.execute(
                    "SELECT round, balance, settled_at FROM rounds WHERE session_id = ? "
                    "ORDER BY round DESC LIMIT 1",
                    (row["id"],),
                ).fetchone()
                rounds, balance, ended_at = (
                    tuple(last) if last else (0, row["initial_balance"], row["started_at"])
                )
                connection.execute(
                    "UPDATE sessions SET state = 'interrupted', result = 'Interrupted', "
                    "balance = ?, ledger_balance = ?, rounds = ?, ended_at = ?, reason = ? "
                    "WHERE id = ?",
                    (balance, balance, rounds, ended_at, INTERRUPTED_REASON, row["id"]),
                )
            return [row["id"] for row in open_ones]

    def close_session(self, session_id, columns, late_rounds=()):
        """Closes a session in one transaction: stores the settled rounds it
        could not store as they came (`late_rounds`, a `casino_table.Settled`
        each) and sets `columns`. When the file does not take it (locked, full,
        read-only), the close-out is kept and tried again before every later
        write and at `close`, and every read shows it meanwhile. Returns
        whether it is in the file."""
        with self._write_lock:
            self._pending[session_id] = (dict(columns), list(late_rounds))
            return self._flush_one(session_id)

    def _flush_one(self, session_id):
        columns, rounds = self._pending[session_id]
        try:
            with self._transaction(flushing=False) as connection:
                for settled in rounds:
                    # A round whose commit failed late may be in the file already.
                    self._insert_round(connection, session_id, settled, "INSERT OR IGNORE")
                if rounds:
                    connection.execute(
                        "UPDATE sessions SET ledger_balance = ? WHERE id = ?",
                        (stored_text(rounds[-1].balance), session_id),
                    )
                self._set_columns(connection, session_id, columns)
        except (sqlite3.Error, OutOfService) as error:
            self._pending_error = error
            return False
        del self._pending[session_id]
        return True

    def flush(self):
        """Tries the kept close-outs again; returns whether none is left."""
        with self._write_lock:
            for session_id in list(self._pending):
                self._flush_one(session_id)
            return not self._pending

    @property
    def unstored_path(self):
        return self.path + UNSTORED_SUFFIX

    def put_aside(self):
        """At the host's end, the close-outs the file still does not take are
        written beside it (`unstored_path`), for the next host that opens the
        records to store. Returns one line about them, or None when every
        close-out is in the file."""
        with self._write_lock:
            if self.flush():
                return None
            ids = ", ".join(str(session_id) for session_id in self._pending)
            why = f"{type(self._pending_error).__name__}: {self._pending_error}"
            held = "; ".join(
                self._ledger_text(columns, rounds) for columns, rounds in self._pending.values()
            )
            if self.out_of_service is not None:
                # Put beside records that are damaged, or another host's
                # now, it would be stored where it does not belong.
                return (
                    f"the close-out of session {ids} is not stored ({held}): {self.out_of_service}"
                )
            if isinstance(self._pending_error, MissingDatabase):
                # Put beside a file that may be another one now, it would
                # be stored into sessions it is not about.
                return (
                    f"the records' file was removed or replaced under this host: the "
                    f"close-out of session {ids} is lost with it ({held})"
                )
            kept = {
                str(session_id): {
                    "columns": {name: column_value(value) for name, value in columns.items()},
                    "rounds": [_round_fields(settled) for settled in rounds],
                }
                for session_id, (columns, rounds) in self._pending.items()
            }
            try:
                self._write_put_aside(json.dumps(kept))
            except OSError as error:
                return (
                    f"the records did not take the close-out of session {ids} ({why}; {held}), "
                    f"and it could not be put aside either ({error.strerror}): the next "
                    "start closes it as Interrupted with its stored rounds"
                )
            return (
                f"the records did not take the close-out of session {ids} ({why}; {held}): "
                f"it is kept in {os.path.basename(self.unstored_path)} beside them, "
                "and the next start stores it"
            )

    @staticmethod
    def _ledger_text(columns, rounds):
        """What a kept close-out says of the money: the table's ledger after
        the session's rounds, and how many of them the file does not hold."""
        ledger = columns.get("ledger_balance", rounds[-1].balance if rounds else None)
        settled = columns.get("rounds", rounds[-1].round if rounds else 0)
        return (
            f"the table's ledger holds {_amount_text(ledger)} after "
            f"{settled} round{'' if settled == 1 else 's'}, {len(rounds)} of them not stored"
        )

    @property
    def reserve_path(self):
        return self.path + RESERVE_SUFFIX

    def _keep_reserve(self):
        """Space beside the records for a put-aside close-out, taken while
        there is some: a disk that fills up leaves it, and `put_aside` gives
        it back to write what the records did not take."""
        if os.path.exists(self.reserve_path):
            return
        with contextlib.suppress(OSError):
            user_data.write_atomically(self.reserve_path, " " * RESERVE_BYTES)

    def _write_put_aside(self, text):
        try:
            user_data.write_atomically(self.unstored_path, text)
        except OSError as error:
            if error.errno != errno.ENOSPC or not os.path.exists(self.reserve_path):
                raise
            os.remove(self.reserve_path)
            user_data.write_atomically(self.unstored_path, text)

    def _take_back_put_aside(self):
        """Stores the close-outs an earlier host put aside (`put_aside`)."""
        try:
            with open(self.unstored_path, encoding="utf-8") as file:
                kept = {
                    int(session_id): (
                        dict(closing["columns"]),
                        [_KeptRound(**fields) for fields in closing["rounds"]],
                    )
                    for session_id, closing in json.load(file).items()
                }
            for columns, _ in kept.values():
                unknown = set(columns) - set(RECORD_COLUMNS) - set(SESSION_DETAILS)
                if unknown:
                    raise ValueError(f"no session columns {sorted(unknown)}")
        except FileNotFoundError:
            return
        except (ValueError, KeyError, TypeError, AttributeError) as error:
            raise DamagedDatabase(
                f"{self.unstored_path} cannot be read ({type(error).__name__}): move it "
                "away to start without it (its sessions are closed as Interrupted)"
            ) from None
        with self._write_lock:
            self._pending.update(kept)
            if not self.flush():
                raise self._pending_error
            self.restored = sorted(kept)
        os.remove(self.unstored_path)

    def save_setting(self, key, value):
        with self._transaction() as connection:
            connection.execute(
                "INSERT INTO settings (key, value) VALUES (?, ?) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                (key, json.dumps(value)),
            )


def _host_runs(pid, started):
    """Whether the host that opened a session (`pid`, None when unknown,
    that started at `started`) still runs; this process has no session of
    an earlier run."""
    return pid != os.getpid() and user_data.process_is(pid, started)


def _this_host_started():
    return _started(os.getpid())


@functools.cache
def _started(own_pid):
    # Read once per process: a host's start does not change.
    return user_data.process_started(own_pid)


_opened = {}
_opening = threading.Lock()


def records(path=None):
    """The process's `Records` of the file `path` (the user data folder's
    when None), opened on first use."""
    path = os.path.abspath(os.fspath(path or user_data.database_path()))
    with _opening:
        found = _opened.get(path)
        if found is None:
            found = _opened[path] = Records(path)
        return found


def forget(path=None):
    """Closes the process's `Records` of `path`, if open."""
    path = os.path.abspath(os.fspath(path or user_data.database_path()))
    with _opening:
        found = _opened.pop(path, None)
    if found is not None:
        found.close()
