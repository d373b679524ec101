"""The amounts of a session as the player wrote them: read, never changed in
silence, and kept within their bounds.

An amount is read with a decimal point, or a decimal comma where that is the
only reading ("1,5", "100,50"). Text that could mean two sums ("1,500",
"1.500": 1500 in one locale, 1.5 in another) and digit grouping
("1,000.50", "1 000") are refused with a line that says what to type.

Bounds: every amount is a finite number of at most two decimals, above 0 and
at most `LARGEST_AMOUNT`; the goal and the loss limit are at most
`LARGEST_IN_BASE_UNITS` base units (a session's rounds, and a calculation's,
grow with that ratio); the loss limit is not below the base unit and not
above the balance; the table's chips can make the base unit."""

import dataclasses
import re
from decimal import Decimal, InvalidOperation

from web_host.input_rules.refusal import BadInput
from web_host.table.chips import chips_can_make

LARGEST_AMOUNT = Decimal(1_000_000)


LARGEST_IN_BASE_UNITS = 100_000


AMOUNTS = (
    ("base_unit", "The base unit"),
    ("initial_balance", "The balance"),
    ("goal", "The goal"),
    ("max_loss", "The loss limit"),
)


_CENT = Decimal("0.01")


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
        if "." in text:
            # Decimal notation first: three decimals, refused as such below,
            # never a hint of a sum a thousand times the one typed.
            return Decimal(text)
        raise BadInput(f"Type {label.lower()} without digit grouping: {whole}{decimals}.", key)
    if _AMOUNT_TEXT.fullmatch(text):
        return _decimal(text, label, key)
    if _COMMA_TEXT.fullmatch(text):
        return _decimal(text.replace(",", "."), label, key)
    grouped = _GROUPED.fullmatch(text)
    if grouped:
        digits = text.replace(grouped.group("sep"), "").replace(",", ".")
        raise BadInput(f"Type {label.lower()} without digit grouping: {digits}.", key)
    raise BadInput(f"{label} must be a number, not {_shown(text)}.", key)


def _decimal(text, label, key):
    """Decimal notation as a Decimal; an exponent beyond what a Decimal holds
    (and far beyond any sum of money) is refused as the text it is."""
    try:
        return Decimal(text)
    except InvalidOperation:
        raise BadInput(
            f"{label} must be a sum of money such as 100 or 12.50, not {_shown(text)}.", key
        ) from None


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
        exact = _decimal(text, label, key)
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
    if not chips_can_make(cents, [int(Decimal(str(chip)) * 100) for chip in chips]):
        raise BadInput(
            f"The table's chips ({', '.join(map(str, chips))}) cannot make a "
            f"base unit of {base_unit}.",
            "base_unit",
        )
