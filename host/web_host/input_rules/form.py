"""What the host accepts for a session or a calculation: the one set of rules
that the page's server, `scripts/run-host --play` and `scripts/play-session`
apply, with the same messages.

Input is the page's form: a JSON object of its named fields, the amounts as
text. Every check here is cheap and bounded by the length of the text, so it
runs before anything whose cost grows with an amount. A refusal names the
field it is about (`BadInput.field`), so that the page shows it there.

An amount is read as the player wrote it, never changed in silence: a
decimal point, or a decimal comma where that is the only reading ("1,5",
"100,50"). Text that could mean two sums ("1,500", "1.500": 1500 in one
locale, 1.5 in another) and digit grouping ("1,000.50", "1 000") are
refused with a line that says what to type.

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
import unicodedata
from decimal import Decimal

from web_host.table import casino_table

STRATEGY = "Rudovo Zeri"
RANDOM_SPLIT = "Rudovo Zeri Random"
CUSTOM_SPLIT = "Rudovo Zeri Custom"
LARGEST_AMOUNT = Decimal(1_000_000)
LARGEST_IN_BASE_UNITS = 100_000
LONGEST_TEXT = 60
AMOUNTS = (
    ("base_unit", "The base unit"),
    ("initial_balance", "The balance"),
    ("goal", "The goal"),
    ("max_loss", "The loss limit"),
)
TABLE_TEXTS = (
    ("casino", "The casino", "Simulated Casino"),
    ("table", "The table", "Table 1"),
    ("currency", "The currency", "EUR"),
)
# Table speeds the page offers: the field's value -> the clock's speed
# (None: the virtual clock, as fast as the program runs; 1: real time).
SPEEDS = {"virtual": None, "10": 10, "1": 1}
_SPLITS = frozenset(casino_table.layout_splits())
_CENT = Decimal("0.01")
_NUMBER_TEXT = re.compile(r"[0-9]{1,2}", re.ASCII)
# Decimal notation in ASCII digits: no nan or inf, no digits of other scripts.
_AMOUNT_TEXT = re.compile(r"[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?", re.ASCII)
# A decimal comma in place of the point ("1,5"), without an exponent.
_COMMA_TEXT = re.compile(r"[+-]?[0-9]*,[0-9]+", re.ASCII)
# One separator and three digits after a first group of one to three: either
# a decimal separator or a thousands separator, depending on the writer.
_TWO_READINGS = re.compile(r"[+-]?[1-9][0-9]{0,2}[.,][0-9]{3}", re.ASCII)
# Groups of three digits after a first group of one to three, between
# separators of one kind, and perhaps decimals after the other separator.
_GROUPED = re.compile(
    r"[+-]?[1-9][0-9]{0,2}(?P<sep>[,. '_\u00a0\u202f])[0-9]{3}"
    r"(?:(?P=sep)[0-9]{3})*(?:[.,][0-9]+)?"
)
# Characters that no line of text on the page or in a report holds: controls
# (U+0085 among them), format characters, line and paragraph separators,
# surrogates, private use and unassigned code points.
_NOT_IN_A_LINE = frozenset(("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp"))


class BadInput(ValueError):
    """Input the host refuses; its text is the one line the user sees, and
    `field` the name of the form's field it is about (None: the whole form)."""

    def __init__(self, message, field=None):
        super().__init__(message)
        self.field = field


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
    split: tuple | None  # (smaller, larger); None: a random split
    to_addr: str
    live_stats: bool
    speed: int | None  # None: the virtual clock


def host_number(exact):
    return int(exact) if exact == exact.to_integral_value() else float(exact)


def _shown(value):
    return repr(value if len(value) <= 20 else value[:20] + "...")


def read_number_text(text, label, key=None):
    """`text` as the number it is written for (Decimal), by the rules of the
    amounts: a decimal comma read where it is the only reading, grouping and
    anything else refused with one line."""
    if not isinstance(text, str):
        raise BadInput(f"{label} must be a number, not {type(text).__name__}.", key)
    return _read_text(text.strip(), label, key)


def _read_text(text, label, key):
    """The number that `text` is written for, as Decimal: decimal notation,
    or a decimal comma where no other reading exists."""
    if len(text) > 40:
        raise BadInput(f"{label} must be a number, not {_shown(text)}.", key)
    if _TWO_READINGS.fullmatch(text):
        whole, decimals = re.split("[.,]", text.lstrip("+"))
        if decimals.endswith("0"):  # a sum of money either way
            raise BadInput(
                f"{label} {text} could mean {whole}{decimals} or "
                f"{whole}.{decimals[:2]}: type {whole}{decimals} or "
                f"{whole}.{decimals[:2]}.",
                key,
            )
        raise BadInput(f"Type {label.lower()} without digit grouping: {whole}{decimals}.", key)
    if _AMOUNT_TEXT.fullmatch(text):
        return Decimal(text)
    if _COMMA_TEXT.fullmatch(text):
        return Decimal(text.replace(",", "."))
    grouped = _GROUPED.fullmatch(text)
    if grouped:
        digits = text.replace(grouped.group("sep"), "").replace(",", ".")
        raise BadInput(f"Type {label.lower()} without digit grouping: {digits}.", key)
    raise BadInput(f"{label} must be a number, not {_shown(text)}.", key)


def amount(fields, key, label):
    """One amount of the form: text (or a JSON number) for a finite sum of
    money in cents, above 0 and within `LARGEST_AMOUNT`."""
    value = fields.get(key)
    if value is None or (isinstance(value, str) and not value.strip()):
        raise BadInput(f"{label} is missing.", key)
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        # A number is no text to read: its own digits, whatever they look like.
        text = repr(value)
        if not _AMOUNT_TEXT.fullmatch(text):
            raise BadInput(f"{label} must be a number, not {_shown(text)}.", key)
        exact = Decimal(text)
    elif isinstance(value, str):
        exact = _read_text(value.strip(), label, key)
    else:
        raise BadInput(f"{label} must be a number, not {type(value).__name__}.", key)
    if exact > LARGEST_AMOUNT:
        raise BadInput(f"{label} must not be above {LARGEST_AMOUNT}.", key)
    if exact <= 0:
        raise BadInput(f"{label} must be above 0.", key)
    if exact != exact.quantize(_CENT):
        raise BadInput(f"{label} is a sum of money: at most two decimals.", key)
    # One form for one sum, however it was written ("1e2", "100.00": 100).
    return Decimal(int(exact)) if exact == exact.to_integral_value() else exact.normalize()


def amounts(fields):
    """The four amounts, each checked, then checked against each other."""
    return amounts_together(*(amount(fields, key, label) for key, label in AMOUNTS))


def amounts_together(*found):
    """`Amounts` of the four, once they hold together."""
    found = Amounts(*found)
    if found.max_loss < found.base_unit:
        raise BadInput("The loss limit must not be below the base unit.", "max_loss")
    if found.max_loss > found.initial_balance:
        raise BadInput("The loss limit must not be above the balance.", "max_loss")
    for value, label, key in (
        (found.goal, "The goal", "goal"),
        (found.max_loss, "The loss limit", "max_loss"),
    ):
        if value > found.base_unit * LARGEST_IN_BASE_UNITS:
            raise BadInput(f"{label} must not be above {LARGEST_IN_BASE_UNITS} base units.", key)
    return found


def within_bounds(unit, found):
    """Why a session of base unit `unit` and the limits of `found` is beyond
    the bounds that hold for the form's own base unit, or None when it is
    within them."""
    for value, what in ((found.goal, "goal"), (found.max_loss, "loss limit")):
        if value > unit * LARGEST_IN_BASE_UNITS:
            return f"the {what} is more than {LARGEST_IN_BASE_UNITS} times this base unit"
    return None


def search_chips(chips, found):
    """(offered, left out): the chips a search of the base unit may estimate,
    those for which the bounds of the form's own base unit hold, and
    (chip, why) for the others."""
    offered, left_out = [], []
    for chip in chips:
        why = within_bounds(Decimal(str(chip)), found)
        if why is None:
            offered.append(chip)
        else:
            left_out.append((chip, why))
    return offered, left_out


def chips_make_base_unit(base_unit, chips):
    """The table's chips can make `base_unit`, found by arithmetic on the
    chips' values, whatever the amount."""
    cents = int(base_unit * 100)
    if not casino_table.chips_can_make(cents, [int(Decimal(str(chip)) * 100) for chip in chips]):
        raise BadInput(
            f"The table's chips ({', '.join(map(str, chips))}) cannot make a "
            f"base unit of {base_unit}.",
            "base_unit",
        )


def plain_line(value):
    """Whether `value` is one line of text that every page and report can
    hold: no control or format characters, separators or surrogates."""
    return not any(unicodedata.category(c) in _NOT_IN_A_LINE for c in value)


def _text(fields, key, label, default):
    value = fields.get(key, "")
    if value is None:
        value = ""
    if not isinstance(value, str):
        raise BadInput(f"{label} must be text.", key)
    value = value.strip()
    if len(value) > LONGEST_TEXT:
        raise BadInput(
            f"{label} must be a short line of text: at most {LONGEST_TEXT} "
            f"characters, not {len(value)}.",
            key,
        )
    if not plain_line(value):
        raise BadInput(f"{label} must be a short line of text.", key)
    return value or default


def _name(fields, key, label, default):
    # "=?" opens an encoded word, which a mail reader decodes into any text,
    # line breaks included, when the name goes into the report's subject.
    value = _text(fields, key, label, default)
    if "=?" in value:
        raise BadInput(f'{label} must not hold "=?".', key)
    return value


def plain_address(text):
    """Whether `text` is one bare address (local part @ domain, printable
    ASCII, no encoded word) that the mail layer reads as the very same text:
    in the report's To header as in the envelope's recipient."""
    if not text.isascii() or not text.isprintable() or "=?" in text:
        return False
    try:
        header = email.policy.default.header_factory("To", text)
    except (ValueError, LookupError, email.errors.MessageError):
        return False  # the parser's own errors, and its faults on some odd texts
    found = [
        (address.display_name, address.username, address.domain, address.addr_spec)
        for address in header.addresses
    ]
    if header.defects or len(found) != 1:
        return False
    ((display_name, username, domain, addr_spec),) = found
    return (
        not display_name
        and bool(username)
        and bool(domain)
        and addr_spec == text
        and email.utils.getaddresses([text]) == [("", text)]
    )


def recipient(fields):
    """The report's recipient, or "" for no report."""
    to_addr = _text(fields, "to_addr", "The e-mail address", "")
    if to_addr and not plain_address(to_addr):
        raise BadInput("The e-mail address is not an address.")
    return to_addr


FIRST_NUMBER = "option_menu_tandem_chip_first_number"
SECOND_NUMBER = "option_menu_tandem_chip_second_number"
NUMBERS = ((FIRST_NUMBER, "first"), (SECOND_NUMBER, "second"))


def _blank(value):
    return value is None or (isinstance(value, str) and not value.strip())


def _split_number(value, label, key, kind="Custom Split"):
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= 36:
        return value
    if isinstance(value, str) and _NUMBER_TEXT.fullmatch(value.strip()) and int(value) <= 36:
        return int(value)
    raise BadInput(f"{kind}'s {label} number must be a number from 0 to 36.", key)


def split_numbers(fields):
    """The two number fields of the split controls, each None when blank.
    A random split does not bet on them, but they are saved for the
    strategy, which reads them too, so they hold what the controls can."""
    custom = fields.get("option_menu_tandem_chip") == CUSTOM_SPLIT
    found = []
    for key, label in NUMBERS:
        value = fields.get(key)
        if _blank(value):
            if custom:
                raise BadInput(f"Custom Split needs its {label} number.", key)
            found.append(None)
        else:
            found.append(
                _split_number(value, label, key, "Custom Split" if custom else "Random Split")
            )
    return tuple(found)


def split_choice(fields):
    """The split the form chose, smaller number first, or None for a random
    split. The two numbers may come in either order."""
    if fields.get("option_menu_strategy") != STRATEGY:
        raise BadInput(f'Choose the strategy "{STRATEGY}".', "option_menu_strategy")
    option = fields.get("option_menu_tandem_chip")
    if option not in (RANDOM_SPLIT, CUSTOM_SPLIT):
        raise BadInput("Choose Random Split or Custom Split.", "option_menu_tandem_chip")
    first, second = split_numbers(fields)
    if option == RANDOM_SPLIT:
        return None
    split = (min(first, second), max(first, second))
    if split not in _SPLITS:
        raise BadInput(f"{first} and {second} do not form a split.", SECOND_NUMBER)
    return split


def _switch(fields, key, label):
    """A checkbox of the form: true or false (absent: false)."""
    value = fields.get(key, False)
    if not isinstance(value, bool):
        raise BadInput(f"{label} is on or off (true or false).", key)
    return value


def saved_form(fields, settings):
    """The form as the host saves it, for the strategy and for the page to
    fill its form again: only the fields the host reads, each as it was
    understood (amounts in plain decimals, a custom split's numbers in the
    layout's order, as the page's own controls give them). Every other
    field is dropped, so nothing is kept that was not checked."""
    first, second = settings.split or split_numbers(fields)
    speeds = {speed: key for key, speed in SPEEDS.items()}
    return {
        **{key: _text(fields, key, label, "") for key, label, _ in TABLE_TEXTS},
        **{key: str(getattr(settings.amounts, key)) for key, _ in AMOUNTS},
        "option_menu_strategy": STRATEGY,
        "option_menu_tandem_chip": CUSTOM_SPLIT if settings.split else RANDOM_SPLIT,
        FIRST_NUMBER: "" if first is None else str(first),
        SECOND_NUMBER: "" if second is None else str(second),
        "to_addr": settings.to_addr,
        "liveStats": settings.live_stats,
        "table_speed": speeds[settings.speed],
    }


_SAVED_TEXTS = (
    *(key for key, _, _ in TABLE_TEXTS),
    *(key for key, _ in AMOUNTS),
    "option_menu_strategy",
    "option_menu_tandem_chip",
    FIRST_NUMBER,
    SECOND_NUMBER,
    "to_addr",
    "table_speed",
)


def restorable_form(saved):
    """Of a form as the records kept it (`saved_form`, or what another
    host's version, or a hand, left there), the fields the page can fill
    again: the texts as text, the switch as true or false; None when it is
    no form at all."""
    if not isinstance(saved, dict):
        return None
    form = {key: saved[key] for key in _SAVED_TEXTS if isinstance(saved.get(key), str)}
    if isinstance(saved.get("liveStats"), bool):
        form["liveStats"] = saved["liveStats"]
    return form


def form_object(fields):
    if not isinstance(fields, dict):
        raise BadInput("The form must be a JSON object of its fields.")
    return fields


def _about(field, check, *arguments):
    """`check(*arguments)`, its refusal named after `field` unless it names one."""
    try:
        return check(*arguments)
    except BadInput as error:
        if error.field is None:
            error.field = field
        raise


def session_settings(fields, chips):
    """Checks the form of a session start, or of a calculation, which is
    refused whenever a start would be; raises `BadInput` with the line for
    the user."""
    form_object(fields)
    split = split_choice(fields)
    found = amounts(fields)
    chips_make_base_unit(found.base_unit, chips)
    casino, table, currency = (
        _about(key, _name, fields, key, label, default) for key, label, default in TABLE_TEXTS
    )
    return SessionSettings(
        casino,
        table,
        currency,
        found,
        split,
        _about("to_addr", recipient, fields),
        _switch(fields, "liveStats", "The live trend plot"),
        table_speed(fields),
    )


def table_speed(fields):
    """The clock's speed from `table_speed` ("virtual", "10", "1"); a ticked
    `real_time` stands for "1"."""
    value = fields.get("table_speed")
    if value in (None, ""):
        return 1 if _switch(fields, "real_time", "Real time") else None
    if not isinstance(value, str) or value not in SPEEDS:
        raise BadInput(f"The table speed is one of {', '.join(SPEEDS)}.", "table_speed")
    return SPEEDS[value]


def form_reading(fields, chips):
    """What the page shows beside its fields before anything starts:
    `amounts`, each amount that reads, as it was understood (two decimals);
    `messages`, for each field that a start would refuse, the host's line
    about it; and `refusal`, the line a start would answer with, and its
    field (None when a start would be taken)."""
    form_object(fields)
    read, messages = {}, {}

    def note(check, *arguments):
        try:
            return check(*arguments)
        except BadInput as error:
            messages.setdefault(error.field, str(error))
            return None

    note(split_choice, fields)
    for key, label in AMOUNTS:
        read[key] = note(amount, fields, key, label)
    if None not in read.values():
        found = note(amounts_together, *read.values())
        if found is not None:
            note(chips_make_base_unit, found.base_unit, chips)
    for key, label, default in TABLE_TEXTS:
        note(_about, key, _name, fields, key, label, default)
    note(_about, "to_addr", recipient, fields)
    note(_switch, fields, "liveStats", "The live trend plot")
    note(table_speed, fields)
    try:
        session_settings(fields, chips)
        refusal = None
    except BadInput as error:
        refusal = {"error": str(error), "field": error.field}
        messages.setdefault(error.field, str(error))
    return {
        "amounts": {key: f"{value:.2f}" for key, value in read.items() if value is not None},
        "messages": messages,
        "refusal": refusal,
    }
