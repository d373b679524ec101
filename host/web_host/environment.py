"""Every `TANDEM_*` setting the host reads from its environment, in one table:
its name, what it must be (the words of its refusal), how its text is read
and its default.

The commands check them all once, as they start (`check`), and refuse a
setting they cannot use in one line that names it and says what to type,
before anything is made or served; what reads a setting later (`value`)
reads it by the same rule, so that it finds it as the start checked it.
An empty setting is an unset one.
"""

from __future__ import annotations

import dataclasses
import math
import os
from decimal import Decimal, InvalidOperation

LARGEST_TABLE_AMOUNT = Decimal(10_000_000)  # chips, limits and the account
LONGEST_SECONDS = 24 * 3600.0
MODULE_STATE_CAP = 10_000_000  # the odds module's own (its functions' default `max_states`)


class BadSetting(ValueError):
    """A setting the host cannot use; its text is the one line that says so."""


def _seconds(low, *, above=True, high=LONGEST_SECONDS):
    def read(text):
        value = float(text)
        if not math.isfinite(value) or (value <= low if above else value < low) or value > high:
            raise ValueError(text)
        return value

    return read


def _whole(low, high):
    def read(text):
        value = int(text.strip())
        if not low <= value <= high:
            raise ValueError(text)
        return value

    return read


def _seed(text):
    return int(text.strip())


def _table_amount(text):
    """A sum of the table's in whole cents, above 0: an int when whole, else a float."""
    try:
        exact = Decimal(text.strip())
    except InvalidOperation:
        raise ValueError(text) from None
    if not exact.is_finite() or exact <= 0 or exact > LARGEST_TABLE_AMOUNT:
        raise ValueError(text)
    if exact != exact.quantize(Decimal("0.01")):
        raise ValueError(text)
    return int(exact) if exact == exact.to_integral_value() else float(exact)


def _chips(text):
    chips = tuple(_table_amount(part) for part in text.replace(";", ",").split(",") if part.strip())
    if not chips:
        raise ValueError(text)
    return chips


def _switch(text):
    if text.strip() not in ("0", "1"):
        raise ValueError(text)
    return text.strip() == "1"


def _number(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(text)
    return value


def _text(text):
    return text


def _folder_exists(text):
    """A file whose folder exists (the host makes the file, not the folder)."""
    folder = os.path.dirname(os.path.abspath(text))
    if not os.path.isdir(folder):
        raise ValueError(text)
    return text


@dataclasses.dataclass(frozen=True)
class Setting:
    name: str
    must_be: str  # the refusal's words: "TANDEM_X must be <must_be>, not '...'"
    read: object  # text -> value; ValueError when the text will not serve
    default: object = None


SECONDS_ABOVE_0 = "a number of seconds above 0 (at most 86400)"
SECONDS_FROM_0 = "a number of seconds from 0 (at most 86400)"
SETTINGS = {
    setting.name: setting
    for setting in (
        # The server.
        Setting("TANDEM_REQUEST_SECONDS", SECONDS_ABOVE_0, _seconds(0), 10.0),
        Setting("TANDEM_MAX_CONNECTIONS", "a whole number from 1 to 4096", _whole(1, 4096), 64),
        # The exact odds: a cap on a solve's states below the module's own.
        Setting(
            "TANDEM_MAX_STATES",
            "a whole number of states from 1 to 10000000",
            _whole(1, MODULE_STATE_CAP),
            MODULE_STATE_CAP,
        ),
        # The table.
        Setting("TANDEM_TABLE_SEED", "a whole number", _seed),
        Setting(
            "TANDEM_TABLE_CHIPS",
            "chip values above 0 in whole cents, separated by commas (0.5,1,2)",
            _chips,
        ),
        Setting("TANDEM_TABLE_MIN_SPLIT", "an amount above 0 in whole cents", _table_amount),
        Setting("TANDEM_TABLE_SPLIT_LIMIT", "an amount above 0 in whole cents", _table_amount),
        Setting("TANDEM_TABLE_BALANCE", "an amount above 0 in whole cents", _table_amount),
        Setting(
            "TANDEM_TABLE_LIGHT_SECONDS",
            SECONDS_FROM_0,
            _seconds(0, above=False),
        ),
        Setting("TANDEM_TABLE_WINDOW_SECONDS", SECONDS_ABOVE_0, _seconds(0)),
        Setting("TANDEM_TABLE_SPIN_SECONDS", SECONDS_ABOVE_0, _seconds(0)),
        # The wheel of the calculations.
        Setting("TANDEM_WHEEL_SEED", "a whole number", _seed),
        # Where things go.
        Setting("TANDEM_RECORDS_DB", "a file in a folder that exists", _folder_exists),
        Setting("TANDEM_OUTBOX", "a folder", _text),
        # The report's mail server.
        Setting("TANDEM_SMTP_HOST", "a server's name", _text),
        # (The report's own defaults: port 25, or 465 with TLS from the
        # first byte; 20 s in all.)
        Setting("TANDEM_SMTP_PORT", "a port from 1 to 65535", _whole(1, 65535)),
        Setting("TANDEM_SMTP_TLS", "0 or 1", _switch, False),
        Setting("TANDEM_SMTP_STARTTLS", "0 or 1", _switch, False),
        Setting("TANDEM_SMTP_USER", "a user name", _text),
        Setting("TANDEM_SMTP_PASSWORD", "a password", _text),
        Setting(
            "TANDEM_SMTP_SECONDS",
            "a number of seconds above 0 (at most 3600)",
            _seconds(0, high=3600),
        ),
        # The trend plot.
        Setting("TANDEM_PLOT_FILE", "a file", _text),
        Setting("TANDEM_PLOT_LIVE", "0 or 1", _switch),
        Setting("TANDEM_PLOT_GOAL", "a number", _number),
        Setting("TANDEM_PLOT_MAX_LOSS", "a number", _number),
        Setting("TANDEM_PLOT_CURRENCY", "a currency's code", _text),
        Setting(
            "TANDEM_PLOT_MIN_INTERVAL",
            SECONDS_FROM_0,
            _seconds(0, above=False),
        ),
    )
}


def _shown(text):
    return repr(text if len(text) <= 300 else text[:300] + "...")


def value(name, environ=None):
    """The setting `name` as the host uses it: its default when unset;
    `BadSetting` when its text will not serve."""
    setting = SETTINGS[name]
    text = (os.environ if environ is None else environ).get(name, "")
    if text == "":
        return setting.default
    try:
        return setting.read(text)
    except (ValueError, OverflowError):
        raise BadSetting(f"{name} must be {setting.must_be}, not {_shown(text)}") from None


def check(environ=None, names=None):
    """Raises `BadSetting` for the first setting of `names` (all of them when
    None) that will not serve."""
    for name in SETTINGS if names is None else names:
        value(name, environ)
