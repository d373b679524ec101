"""The form as a whole: the settings a session is played with, read from it
with every field checked; the form as the host saves it and restores it;
and, for the page, each field as the host understood it or its refusal.
"""

import dataclasses

from web_host.input_rules.amounts import (
    AMOUNTS,
    Amounts,
    amount,
    amounts,
    amounts_together,
    chips_make_base_unit,
)
from web_host.input_rules.refusal import BadInput
from web_host.input_rules.splits import (
    CUSTOM_SPLIT,
    FIRST_NUMBER,
    RANDOM_SPLIT,
    SECOND_NUMBER,
    STRATEGY,
    split_choice,
    split_numbers,
)
from web_host.input_rules.texts import TABLE_TEXTS, name_field, recipient, text_field

# Table speeds the page offers: the field's value -> the clock's speed
# (None: the virtual clock, as fast as the program runs; 1: real time).
SPEEDS = {"virtual": None, "10": 10, "1": 1}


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
        **{key: text_field(fields, key, label, "") for key, label, _ in TABLE_TEXTS},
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
        _about(key, name_field, fields, key, label, default) for key, label, default in TABLE_TEXTS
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
        note(_about, key, name_field, fields, key, label, default)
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
