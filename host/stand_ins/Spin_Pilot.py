"""The host's services: table automation, speech, records, e-mail.

The services serve one seat (`Seat`) at one simulated casino table
(`casino_table.CasinoTable`): the current seat. The one who starts a session
puts its own seat in place for the session's length (`seated`), which says
where the strategy's records go and what the report tells; `use_table` puts
a plain seat at a given table; otherwise the first service call opens one at
a table configured from the environment (`TANDEM_TABLE_*`) on a virtual
clock. The casino and table arguments name the seat, as the host's own calls
give them; the simulated host has the one table.
"""

import contextlib
import threading

import casino_table
import session_records
import session_report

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
            _seat = Seat(casino_table.CasinoTable(casino_table.TableConfig.from_environment()))
        return _seat


def current_table():
    return current_seat().table


# --- table automation ---------------------------------------------------------


def max_bets(casino, table):
    return current_table().max_bets()


def is_light(casino, table):
    return current_table().is_light()


def mute(casino, table):
    current_table().mute()


def speak_message():
    current_table().speak_message()


def can_I_bet(casino, table):
    return current_table().can_I_bet()


def bet_time_closed(casino, table):
    return current_table().bet_time_closed()


def click_at_repeat(casino, table, initial_balance, version):
    current_table().click_at_repeat()


def click_at_double(casino, table, initial_balance, version):
    current_table().click_at_double()


def find_best_combination(casino, table, currency, amount, version):
    return current_table().find_best_combination(amount)


def click_at_base_unit(casino, table, currency, chip, balance, initial_balance, version):
    current_table().click_at_base_unit(chip)


def click_on_cheval(casino, table, first, second):
    current_table().click_on_cheval(first, second)


def result_check(casino, table, mode):
    return current_table().result_check(mode)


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


def get_base_units(casino, table, currency):
    offered = getattr(_offers, "units", None)
    return list(current_table().config.chips if offered is None else offered)


# --- records, report ------------------------------------------------------------


def format_time(seconds):
    return session_report.duration_text(seconds)


def save_balance(values):
    current_seat().save_list(values)


def save_data(record):
    seat = current_seat()
    seat.save_record(record)
    seat.record = list(record)


def send_email(
    casino,
    table,
    to_addr,
    result,
    currency,
    base_unit,
    initial_balance,
    balance,
    goal,
    total_time,
    strategy,
    from_addr=None,
):
    """Sends the report, or nothing when no recipient was given. A report
    that cannot be delivered is no fault of the session, which has ended
    by then: why it was not sent is kept in the seat's `report_error`."""
    seat = current_seat()
    seat.report = seat.report_error = None
    if not to_addr:
        return
    try:
        message = session_report.compose(
            casino,
            table,
            to_addr,
            result,
            currency,
            base_unit,
            initial_balance,
            balance,
            goal,
            total_time,
            strategy,
            from_addr,
            **seat.report_details(),
        )
        seat.report = session_report.deliver(message, seat.report_stop)
    except session_report.UnsafeHeader as error:
        seat.report_error = f"the report could not be composed: {error}"
    except session_report.NotSent as error:
        seat.report_error = str(error)
