"""What the records read back: sessions, rounds, lists and settings, as dicts
that name what a row edited by hand leaves unreadable. `Readers` reads
through the read-only connection of the thread that asks (`_reader`), with
the close-outs the writer keeps aside (`_pending`) on top."""

import json
import sqlite3

from web_host.records.schema import column_value, stored_text


def _json(text, default):
    """The value of the JSON `text` (`default` for none); _UNREADABLE when
    the text is no JSON, as a row edited by hand may hold."""
    if text is None:
        return default
    try:
        return json.loads(text)
    except (TypeError, ValueError):
        return _UNREADABLE


_UNREADABLE = object()


# The columns that name files of this machine, which only the host writes.
_PATH_COLUMNS = ("report", "plot_path")


def _is_split(value):
    return (
        isinstance(value, list)
        and len(value) == 2
        and all(isinstance(n, int) and not isinstance(n, bool) and 0 <= n <= 36 for n in value)
    )


def _readable(view, typed=()):
    """`view` with the values no reader can use (bytes where text belongs,
    a path that is no text) set to None, their names in `unreadable`."""
    unreadable = []
    for name, value in view.items():
        if isinstance(value, bytes) or (name in typed and not isinstance(value, (str, type(None)))):
            view[name] = None
            unreadable.append(name)
    return unreadable


def _session_view(row):
    """A session row as a dict: its splits as lists, its table as `table`.
    What cannot be read (a row edited by hand, a file damaged in part) is
    None, or no split, and named in `unreadable` (shown so, never taken for
    what was stored)."""
    view = dict(row)
    unreadable = _readable(view, _PATH_COLUMNS)
    splits = _json(view.get("splits"), [])
    if splits is _UNREADABLE or not (isinstance(splits, list) and all(map(_is_split, splits))):
        splits = []
        unreadable.append("splits")
    view["splits"] = splits
    view["table"] = view.pop("table_name", None)
    view["unreadable"] = sorted("table" if name == "table_name" else name for name in unreadable)
    return view


class Readers:
    """The reading half of `Records`."""

    def _read(self, sql, arguments=()):
        try:
            return self._reader().execute(sql, arguments).fetchall()
        except sqlite3.DatabaseError as error:
            raise self._failed(error) from None

    def _shown(self, row):
        """A session row with its kept close-out, if any, on top."""
        view = dict(row)
        kept = self._pending.get(view["id"])
        if kept is not None:
            columns, rounds = kept
            view.update({name: column_value(value) for name, value in columns.items()})
            if rounds:
                view["ledger_balance"] = stored_text(rounds[-1].balance)
        return _session_view(view)

    def list_sessions(self, limit=100):
        """The latest sessions first, each as a dict of its columns."""
        return [
            self._shown(row)
            for row in self._read("SELECT * FROM sessions ORDER BY id DESC LIMIT ?", (limit,))
        ]

    def interrupted_without_plot(self):
        """The ids of the sessions closed as "Interrupted" that list no plot."""
        return [
            row["id"]
            for row in self._read(
                "SELECT id FROM sessions WHERE state = 'interrupted' AND plot_path IS NULL "
                "ORDER BY id"
            )
        ]

    def get_session(self, session_id):
        rows = self._read("SELECT * FROM sessions WHERE id = ?", (session_id,))
        return self._shown(rows[0]) if rows else None

    def session_rounds(self, session_id):
        rows = [
            dict(row)
            for row in self._read(
                "SELECT round, number, split, stake, won, credit, balance, settled_at "
                "FROM rounds WHERE session_id = ? ORDER BY round",
                (session_id,),
            )
        ]
        for row in rows:
            unreadable = _readable(row)
            split = _json(row["split"], None)
            if not _is_split(split):
                split = []
                unreadable.append("split")
            row["split"] = split
            for name in ("round", "number"):
                if not isinstance(row[name], (int, type(None))):
                    row[name] = None
                    unreadable.append(name)
            if not isinstance(row["won"], int):
                unreadable.append("won")
            row["won"] = row["won"] is not None and bool(row["won"])
            if unreadable:
                row["unreadable"] = sorted(set(unreadable))
        stored = {row["round"] for row in rows}
        for settled in self._pending.get(session_id, ((), ()))[1]:
            if settled.round not in stored:
                rows.append(
                    {
                        "round": settled.round,
                        "number": settled.number,
                        "split": list(settled.split),
                        "stake": stored_text(settled.stake),
                        "won": bool(settled.won),
                        "credit": stored_text(settled.credit),
                        "balance": stored_text(settled.balance),
                        "settled_at": None,
                    }
                )
        return rows

    def session_lists(self, session_id):
        """The session's two lists as the strategy handed them over, or None."""
        lists = [
            _json(row["list_json"], None)
            for row in self._read(
                "SELECT list_json FROM balance_lists WHERE session_id = ? ORDER BY id",
                (session_id,),
            )
        ]
        readable = len(lists) == 2 and all(isinstance(values, list) for values in lists)
        return lists if readable else None

    def setting(self, key):
        """The setting `key`; None when there is none, or none that reads."""
        rows = self._read("SELECT value FROM settings WHERE key = ?", (key,))
        value = _json(rows[0]["value"], None) if rows else None
        return None if value is _UNREADABLE else value
