"""The form's texts: names of one plain line, and the report's recipient."""

import email.errors
import email.policy
import email.utils
import unicodedata

from web_host.input_rules.refusal import BadInput

LONGEST_TEXT = 60


TABLE_TEXTS = (
    ("casino", "The casino", "Simulated Casino"),
    ("table", "The table", "Table 1"),
    ("currency", "The currency", "EUR"),
)


# Characters that no line of text on the page or in a report holds: controls
# (U+0085 among them), format characters, line and paragraph separators,
# surrogates, private use and unassigned code points.
_NOT_IN_A_LINE = frozenset(("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp"))


def plain_line(value):
    """Whether `value` is one line of text that every page and report can
    hold: no control or format characters, separators or surrogates."""
    return not any(unicodedata.category(c) in _NOT_IN_A_LINE for c in value)


def text_field(fields, key, label, default):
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


def name_field(fields, key, label, default):
    # "=?" opens an encoded word, which a mail reader decodes into any text,
    # line breaks included, when the name goes into the report's subject.
    value = text_field(fields, key, label, default)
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
    to_addr = text_field(fields, "to_addr", "The e-mail address", "")
    if to_addr and not plain_address(to_addr):
        raise BadInput("The e-mail address is not an address.")
    return to_addr
