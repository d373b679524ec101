"""The host's services: table automation, speech, records, e-mail."""


def max_bets(casino, table):
    return (0.1, 500)


def is_light(casino, table):
    return False


def mute(casino, table):
    pass


def speak_message():
    pass


def can_I_bet(casino, table):
    return False


def bet_time_closed(casino, table):
    return False


def click_at_repeat(casino, table, initial_balance, version):
    pass


def click_at_double(casino, table, initial_balance, version):
    pass


def find_best_combination(casino, table, currency, amount, version):
    return {amount: 1}


def click_at_base_unit(casino, table, currency, chip, balance, initial_balance, version):
    pass


def click_on_cheval(casino, table, first, second):
    pass


def result_check(casino, table, mode):
    return 0


def format_time(seconds):
    hours, rest = divmod(int(seconds), 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{seconds:02d}"


def save_balance(values):
    pass


def save_data(record):
    pass


def send_email(casino, table, to_addr, result, currency, base_unit, initial_balance, balance,
               goal, total_time, strategy, from_addr=None):
    pass


def get_base_units(casino, table, currency):
    return [0.1, 0.2, 0.5, 1, 2, 5, 10, 25]
