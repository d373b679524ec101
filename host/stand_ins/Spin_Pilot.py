"""The host's services: table automation, speech, records, e-mail.

Each service serves the current seat (`web_host.table.seats`) at the
simulated casino table and does its work there. The casino and table
arguments name the seat, as the host's own calls give them; the simulated
host has the one table.
"""

from web_host import session_report
from web_host.table.seats import current_seat, current_table, offered_base_units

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
    offered = offered_base_units()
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
