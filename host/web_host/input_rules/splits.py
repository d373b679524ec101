"""The split a session bets on: random, or two numbers that lie next to each
other on the layout, in either order."""

import re

from web_host.input_rules.refusal import BadInput
from web_host.table import casino_table

STRATEGY = "Rudovo Zeri"


RANDOM_SPLIT = "Rudovo Zeri Random"


CUSTOM_SPLIT = "Rudovo Zeri Custom"


_SPLITS = frozenset(casino_table.layout_splits())


_NUMBER_TEXT = re.compile(r"[0-9]{1,2}", re.ASCII)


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
