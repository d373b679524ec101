"""What the host accepts for a session or a calculation: the one set of rules
that the page's server, `scripts/run-host --play` and `scripts/play-session`
apply, with the same messages.

Input is the page's form: a JSON object of its named fields, the amounts as
text. Every check here is cheap and bounded by the length of the text, so it
runs before anything whose cost grows with an amount.

Bounds: every amount is a finite number of at most two decimals, above 0 and
at most `LARGEST_AMOUNT`; the goal and the loss limit are at most
`LARGEST_IN_BASE_UNITS` base units (a session's rounds, and a calculation's,
grow with that ratio); the loss limit is not below the base unit and not
above the balance; the table's chips can make the base unit. A custom split
is two numbers that lie next to each other on the layout, in either order.
"""
import dataclasses
import email.errors
import email.policy
import email.utils
import re
from decimal import Decimal

import casino_table

STRATEGY = "Rudovo Zeri"
RANDOM_SPLIT = "Rudovo Zeri Random"
CUSTOM_SPLIT = "Rudovo Zeri Custom"
LARGEST_AMOUNT = Decimal(1_000_000)
LARGEST_IN_BASE_UNITS = 100_000
LONGEST_TEXT = 60
AMOUNTS = (("base_unit", "The base unit"), ("initial_balance", "The balance"),
           ("goal", "The goal"), ("max_loss", "The loss limit"))
TABLE_TEXTS = (("casino", "The casino", "Simulated Casino"), ("table", "The table", "Table 1"),
               ("currency", "The currency", "EUR"))
# Table speeds the page offers: the field's value -> the clock's speed
# (None: the virtual clock, as fast as the program runs; 1: real time).
SPEEDS = {"virtual": None, "10": 10, "1": 1}
_SPLITS = frozenset(casino_table.layout_splits())
_CENT = Decimal("0.01")
_NUMBER_TEXT = re.compile(r"[0-9]{1,2}", re.ASCII)
# Decimal notation in ASCII digits: no nan or inf, no digits of other scripts.
_AMOUNT_TEXT = re.compile(r"[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?", re.ASCII)


class BadInput(ValueError):
    """Input the host refuses; its text is the one line the user sees."""


@dataclasses.dataclass(frozen=True)
class Amounts:
    """The form's four amounts, exact."""
    base_unit: Decimal
    initial_balance: Decimal
    goal: Decimal
    max_loss: Decimal

    def as_host_numbers(self):
        """As the host passes amounts: whole numbers as int, others as float."""
        return tuple(host_number(value) for value in dataclasses.astuple(self))


@dataclasses.dataclass(frozen=True)
class SessionSettings:
    casino: str
    table: str
    currency: str
    amounts: Amounts
    split: tuple | None     # (smaller, larger); None: a random split
    to_addr: str
    live_stats: bool
    speed: int | None       # None: the virtual clock


def host_number(exact):
    return int(exact) if exact == exact.to_integral_value() else float(exact)


def _shown(value):
    return repr(value if len(value) <= 20 else value[:20] + "...")


def amount(fields, key, label):
    """One amount of the form: text (or a JSON number) for a finite sum of
    money in cents, above 0 and within `LARGEST_AMOUNT`."""
    value = fields.get(key)
    if value is None or (isinstance(value, str) and not value.strip()):
        raise BadInput(f"{label} is missing.")
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        value = repr(value)
    if not isinstance(value, str):
        raise BadInput(f"{label} must be a number, not {type(value).__name__}.")
    text = value.strip()
    if len(text) > 40 or not _AMOUNT_TEXT.fullmatch(text):
        raise BadInput(f"{label} must be a number, not {_shown(text)}.")
    exact = Decimal(text)
    if exact > LARGEST_AMOUNT:
        raise BadInput(f"{label} must not be above {LARGEST_AMOUNT}.")
    if exact <= 0:
        raise BadInput(f"{label} must be above 0.")
    if exact != exact.quantize(_CENT):
        raise BadInput(f"{label} is a sum of money: at most two decimals.")
    # One form for one sum, however it was written ("1e2", "100.00": 100).
    return Decimal(int(exact)) if exact == exact.to_integral_value() else exact.normalize()


def amounts(fields):
    """The four amounts, each checked, then checked against each other."""
    found = Amounts(*(amount(fields, key, label) for key, label in AMOUNTS))
    if found.max_loss < found.base_unit:
        raise BadInput("The loss limit must not be below the base unit.")
    if found.max_loss > found.initial_balance:
        raise BadInput("The loss limit must not be above the balance.")
    for value, label in ((found.goal, "The goal"), (found.max_loss, "The loss limit")):
        if value > found.base_unit * LARGEST_IN_BASE_UNITS:
            raise BadInput(f"{label} must not be above {LARGEST_IN_BASE_UNITS} base units.")
    return found


def chips_make_base_unit(base_unit, chips):
    """The table's chips can make `base_unit`, found by arithmetic on the
    chips' values, whatever the amount."""
    cents = int(base_unit * 100)
    if not casino_table.chips_can_make(cents, [int(Decimal(str(chip)) * 100) for chip in chips]):
        raise BadInput(f"The table's chips ({', '.join(map(str, chips))}) cannot make a "
                       f"base unit of {base_unit}.")


def _text(fields, key, label, default):
    value = fields.get(key, "")
    if value is None:
        value = ""
    if not isinstance(value, str):
        raise BadInput(f"{label} must be text.")
    value = value.strip()
    if len(value) > LONGEST_TEXT or any(ord(c) < 32 or ord(c) == 127 for c in value):
        raise BadInput(f"{label} must be a short line of text.")
    return value or default


def _name(fields, key, label, default):
    # "=?" opens an encoded word, which a mail reader decodes into any text,
    # line breaks included, when the name goes into the report's subject.
    value = _text(fields, key, label, default)
    if "=?" in value:
        raise BadInput(f'{label} must not hold "=?".')
    return value


def table_texts(fields):
    """Casino, table and currency: short lines of text, or the defaults."""
    return tuple(_name(fields, key, label, default) for key, label, default in TABLE_TEXTS)


def plain_address(text):
    """Whether `text` is one bare address (local part @ domain, printable
    ASCII, no encoded word) that the mail layer reads as the very same text:
    in the report's To header as in the envelope's recipient."""
    if not text.isascii() or not text.isprintable() or "=?" in text:
        return False
    try:
        header = email.policy.default.header_factory("To", text)
    except (ValueError, LookupError, email.errors.MessageError):
        return False    # the parser's own errors, and its faults on some odd texts
    found = [(address.display_name, address.username, address.domain, address.addr_spec)
             for address in header.addresses]
    if header.defects or len(found) != 1:
        return False
    (display_name, username, domain, addr_spec), = found
    return (not display_name and bool(username) and bool(domain) and addr_spec == text
            and email.utils.getaddresses([text]) == [("", text)])


def recipient(fields):
    """The report's recipient, or "" for no report."""
    to_addr = _text(fields, "to_addr", "The e-mail address", "")
    if to_addr and not plain_address(to_addr):
        raise BadInput("The e-mail address is not an address.")
    return to_addr


def _split_number(value, label):
    if value is None or (isinstance(value, str) and not value.strip()):
        raise BadInput(f"Custom Split needs its {label} number.")
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= 36:
        return value
    if isinstance(value, str) and _NUMBER_TEXT.fullmatch(value.strip()) \
            and int(value) <= 36:
        return int(value)
    raise BadInput(f"Custom Split's {label} number must be a number from 0 to 36.")


def split_choice(fields):
    """The split the form chose, smaller number first, or None for a random
    split. The two numbers may come in either order."""
    if fields.get("option_menu_strategy") != STRATEGY:
        raise BadInput(f'Choose the strategy "{STRATEGY}".')
    option = fields.get("option_menu_tandem_chip")
    if option not in (RANDOM_SPLIT, CUSTOM_SPLIT):
        raise BadInput("Choose Random Split or Custom Split.")
    if option == RANDOM_SPLIT:
        return None
    first = _split_number(fields.get("option_menu_tandem_chip_first_number"), "first")
    second = _split_number(fields.get("option_menu_tandem_chip_second_number"), "second")
    split = (min(first, second), max(first, second))
    if split not in _SPLITS:
        raise BadInput(f"{first} and {second} do not form a split.")
    return split


def saved_form(fields, settings):
    """The form as the host saves it for the session: as sent, with a custom
    split's numbers in the layout's order, as the page's own controls give
    them."""
    if settings.split is None:
        return fields
    first, second = settings.split
    return {**fields, "option_menu_tandem_chip_first_number": str(first),
            "option_menu_tandem_chip_second_number": str(second)}


def form_object(fields):
    if not isinstance(fields, dict):
        raise BadInput("The form must be a JSON object of its fields.")
    return fields


def session_settings(fields, chips):
    """Checks the form of a session start; raises `BadInput` with the line
    for the user."""
    form_object(fields)
    split = split_choice(fields)
    found = amounts(fields)
    chips_make_base_unit(found.base_unit, chips)
    casino, table, currency = table_texts(fields)
    return SessionSettings(casino, table, currency, found, split, recipient(fields),
                           fields.get("liveStats") is True, table_speed(fields))


def table_speed(fields):
    """The clock's speed from `table_speed` ("virtual", "10", "1"); a ticked
    `real_time` stands for "1"."""
    value = fields.get("table_speed")
    if value in (None, ""):
        return 1 if fields.get("real_time") is True else None
    if not isinstance(value, str) or value not in SPEEDS:
        raise BadInput(f"The table speed is one of {', '.join(SPEEDS)}.")
    return SPEEDS[value]


def calculation_amounts(fields):
    """The amounts of a calculation, checked as a session's are, for the
    strategy "Rudovo Zeri" only."""
    form_object(fields)
    if fields.get("option_menu_strategy") != STRATEGY:
        raise BadInput(f'Choose the strategy "{STRATEGY}" for its estimates.')
    return amounts(fields)
