"""What tests read straight from the host's records and its table, beside
what the host itself reads: the strategy's own hand-over, as it stored it,
and the stake lying on the table's layout."""

import json

from web_host.records.schema import RECORD_COLUMNS


def read_lists(records):
    """The lists the strategy handed over, oldest first, as it gave them."""
    return [
        json.loads(row["list_json"])
        for row in records._read("SELECT list_json FROM balance_lists ORDER BY id")
    ]


def read_sessions(records):
    """The sessions' nine-item records, oldest first."""
    return [
        dict(row)
        for row in records._read(f"SELECT {', '.join(RECORD_COLUMNS)} FROM sessions ORDER BY id")
    ]


def stake_on_layout(table):
    """The stake lying on the table's layout now."""
    with table._lock:
        return table._money(sum(table._layout.values()))
