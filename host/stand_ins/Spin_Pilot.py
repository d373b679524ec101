"""The host's services: table automation, speech, records, e-mail.

The services operate one simulated casino table (`casino_table.CasinoTable`),
the current table. `use_table` puts one in place; otherwise the first service
call opens one configured from the environment (`TANDEM_TABLE_*`) on a virtual
clock. The casino and table arguments name the seat, as the host's own calls
give them; the simulated host has the one table.
"""
import threading

import casino_table
import session_records
import session_report

_lock = threading.Lock()
_table = None

# What the last session handed over, for the one who started it.
last_record = None
last_report = None

# The session the host has opened in its records (session_records.begin_session),
# whose lists and record the strategy's hand-over completes; None: each record
# is a session of its own. `report_details()`, when set, gives what the report
# tells beyond the strategy's arguments (split, loss limit, rounds, why it
# ended, the plot to attach).
current_session = None
report_details = None


def use_table(table):
    """Makes `table` the current table (None: open a new one when next needed)."""
    global _table
    with _lock:
        _table = table
    return table


def current_table():
    global _table
    with _lock:
        if _table is None:
            _table = casino_table.CasinoTable(casino_table.TableConfig.from_environment())
        return _table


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


def get_base_units(casino, table, currency):
    return list(current_table().config.chips)


# --- records, report ------------------------------------------------------------

def format_time(seconds):
    return session_report.duration_text(seconds)


def save_balance(values):
    session_records.save_list(values, current_session)


def save_data(record):
    global last_record
    session_records.save_session(record, current_session)
    last_record = list(record)


def send_email(casino, table, to_addr, result, currency, base_unit, initial_balance, balance,
               goal, total_time, strategy, from_addr=None):
    """Sends the report, or nothing when no recipient was given."""
    global last_report
    if not to_addr:
        last_report = None
        return
    details = report_details() if report_details is not None else {}
    message = session_report.compose(casino, table, to_addr, result, currency, base_unit,
                                     initial_balance, balance, goal, total_time, strategy,
                                     from_addr, **details)
    last_report = session_report.deliver(message)
