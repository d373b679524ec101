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

    refusal   `BadInput`, the one line of a refusal and its field
    amounts   the amounts as written, and their bounds
    texts     the names and the report's recipient
    splits    the strategy and its split
    form      the form as a whole: its settings, as saved and restored, as the page is told
"""

from web_host.input_rules.amounts import (
    AMOUNTS,
    LARGEST_AMOUNT,
    LARGEST_IN_BASE_UNITS,
    Amounts,
    amount,
    amounts,
    amounts_together,
    chips_make_base_unit,
    host_number,
    read_number_text,
    search_chips,
    within_bounds,
)
from web_host.input_rules.form import (
    SPEEDS,
    SessionSettings,
    form_object,
    form_reading,
    restorable_form,
    saved_form,
    session_settings,
    table_speed,
)
from web_host.input_rules.refusal import BadInput
from web_host.input_rules.splits import (
    CUSTOM_SPLIT,
    FIRST_NUMBER,
    NUMBERS,
    RANDOM_SPLIT,
    SECOND_NUMBER,
    STRATEGY,
    split_choice,
    split_numbers,
)
from web_host.input_rules.texts import (
    LONGEST_TEXT,
    TABLE_TEXTS,
    name_field,
    plain_address,
    plain_line,
    recipient,
    text_field,
)

__all__ = [
    "AMOUNTS",
    "Amounts",
    "BadInput",
    "CUSTOM_SPLIT",
    "FIRST_NUMBER",
    "LARGEST_AMOUNT",
    "LARGEST_IN_BASE_UNITS",
    "LONGEST_TEXT",
    "NUMBERS",
    "RANDOM_SPLIT",
    "SECOND_NUMBER",
    "SPEEDS",
    "STRATEGY",
    "SessionSettings",
    "TABLE_TEXTS",
    "amount",
    "amounts",
    "amounts_together",
    "chips_make_base_unit",
    "form_object",
    "form_reading",
    "host_number",
    "name_field",
    "plain_address",
    "plain_line",
    "read_number_text",
    "recipient",
    "restorable_form",
    "saved_form",
    "search_chips",
    "session_settings",
    "split_choice",
    "split_numbers",
    "table_speed",
    "text_field",
    "within_bounds",
]
