"""The seat a session plays at: the one the host's services serve.

The services serve one seat (`Seat`) at one simulated casino table
(`casino_table.CasinoTable`): the current seat. The one who starts a session
puts its own seat in place for the session's length (`seated`), which says
where the strategy's records go and what the report tells; `use_table` puts
a plain seat at a given table; otherwise the first service call opens one at
a table configured from the environment (`TANDEM_TABLE_*`) on a virtual
clock.
"""

import contextlib
import threading

from web_host import session_report
from web_host.records import session_records
from web_host.table import casino_table
from web_host.table.config import TableConfig

_lock = threading.Lock()


class Seat:
    """One player's seat at `table`: the strategy's hand-over is stored as a
    session of its own in the user data folder's records, and kept in
    `record` and `report` for the one who started the session. A host
    overrides `save_list`, `save_record` and `report_details` to tie them to
    the session it opened."""

    def __init__(self, table):
        self.table = table
        self.record = None  # the nine-item record the strategy handed over
        self.report = None  # where the report went; None: no recipient, or not sent
        self.report_error = None  # why the report asked for could not be sent
        # The host's stop (a Stop, Ctrl-C, SIGTERM) ends the report's delivery too.
        self.report_stop = session_report.DeliveryStop()

    def save_list(self, values):
        session_records.records().save_list(values)

    def save_record(self, record):
        session_records.records().save_record(record)

    def report_details(self):
        """What the report tells beyond the strategy's arguments (split,
        loss limit, rounds, why it ended, the plot to attach)."""
        return {}


_seat = None


def use_table(table):
    """Puts a plain seat at `table` in place (None: open a new table when
    next needed)."""
    global _seat
    with _lock:
        _seat = None if table is None else Seat(table)
    return table


@contextlib.contextmanager
def seated(seat):
    """Makes `seat` the current seat until the block ends."""
    global _seat
    with _lock:
        before, _seat = _seat, seat
    try:
        yield seat
    finally:
        with _lock:
            _seat = before


def current_seat():
    global _seat
    with _lock:
        if _seat is None:
            _seat = Seat(casino_table.CasinoTable(TableConfig.from_environment()))
        return _seat


def current_table():
    return current_seat().table


# What `get_base_units` answers on a thread whose host bounds a search there
# (`offering_base_units`); every other thread is answered the table's chips.
_offers = threading.local()


@contextlib.contextmanager
def offering_base_units(units):
    """Makes `get_base_units` answer `units` on this thread until the block
    ends: the host lets a search estimate only the base units it can bound."""
    before = getattr(_offers, "units", None)
    _offers.units = list(units)
    try:
        yield
    finally:
        _offers.units = before


def offered_base_units():
    """The base units offered on this thread (`offering_base_units`), or None."""
    return getattr(_offers, "units", None)
