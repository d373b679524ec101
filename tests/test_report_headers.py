"""No header line can be added to a session's report: the input rules refuse
names and addresses that the mail layer would read otherwise, and the report
builder refuses, on its own, any header that would not read back as given.
Each delivered message is read as the loopback SMTP server received it."""

import email
import email.policy
import functools

import pytest

from web_host import input_rules, session_report

FORM = {
    "casino": "Lucky Harbor",
    "table": "Auto Roulette",
    "currency": "EUR",
    "base_unit": "1",
    "initial_balance": "100",
    "goal": "20",
    "max_loss": "20",
    "option_menu_strategy": "Rudovo Zeri",
    "option_menu_tandem_chip": "Rudovo Zeri Random",
    "to_addr": "player@example.org",
}
INJECTED_NAME = "Auto Roulette=?utf-8?q?=0D=0ABcc:_spy@evil.example?="
HEADERS = [
    "From",
    "To",
    "Subject",
    "Date",
    "Message-ID",
    "Content-Type",
    "Content-Transfer-Encoding",
    "MIME-Version",
]


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("table", INJECTED_NAME, 'The table must not hold "=?".'),
        ("casino", "=?utf-8?b?DQpSZXBseS1UbzogeEB5?=", 'The casino must not hold "=?".'),
        ("currency", "EUR=?", 'The currency must not hold "=?".'),
        ("to_addr", "a(b@c", "The e-mail address is not an address."),  # To would read "a"
        ("to_addr", "=?utf-8?q?x=40evil=2C?=@b", "The e-mail address is not an address."),
        ("to_addr", "a@b (Bcc)", "The e-mail address is not an address."),
        ("to_addr", "x@example.org,spy@evil.example", "The e-mail address is not an address."),
        ("to_addr", "Player <player@example.org>", "The e-mail address is not an address."),
        ("to_addr", "group: a@b;", "The e-mail address is not an address."),
        ("to_addr", "a..b@example.org", "The e-mail address is not an address."),
        ("to_addr", "a@", "The e-mail address is not an address."),  # the parser itself trips
        ("to_addr", "jörg@example.org", "The e-mail address is not an address."),
        ("to_addr", "nobody", "The e-mail address is not an address."),
        ("table", "Table = 7?", None),
        ("to_addr", "o'brien+roulette@mail.example.ie", None),
        ("to_addr", '"first last"@example.org', None),
    ],
)
def test_the_input_rules_refuse_what_the_mail_layer_reads_otherwise(field, value, message):
    form = {**FORM, field: value}
    if message is None:
        settings = input_rules.session_settings(form, (0.5, 1, 2))
        assert value in (settings.table, settings.to_addr)
    else:
        with pytest.raises(input_rules.BadInput) as refusal:
            input_rules.session_settings(form, (0.5, 1, 2))
        assert str(refusal.value) == message


# Values as a host without our input rules might hand them to the report.
REFUSED = [
    ("Lucky Harbor", INJECTED_NAME, "player@example.org", "noreply@localhost"),
    ("=?utf-8?b?DQpSZXBseS1UbzogeEB5?=", "Table 1", "player@example.org", "noreply@localhost"),
    ("Lucky Harbor", "Table\r\nBcc: spy@evil.example", "player@example.org", "noreply@localhost"),
    ("Lucky Harbor", "Table\u2028Bcc: spy@evil.example", "player@example.org", "noreply@localhost"),
    ("Lucky Harbor", "Table 1", "a(b@c", "noreply@localhost"),
    ("Lucky Harbor", "Table 1", "=?utf-8?q?x=40evil=2C?=@b", "noreply@localhost"),
    ("Lucky Harbor", "Table 1", "=?utf-8?q?x=0D=0ABcc:_s@e?=@b", "noreply@localhost"),
    ("Lucky Harbor", "Table 1", "a@", "noreply@localhost"),
    ("Lucky Harbor", "Table 1", "player@example.org", "x@y\nBcc: spy@evil.example"),
    ("Lucky Harbor", "Table 1", "player@example.org", "=?utf-8?q?R=0D=0A?= <r@x>"),
]
DELIVERED = [
    (
        "Zürich — Salon Privé",
        "Tisch " + "sieben " * 12,
        '"first last"@example.org',
        "Reports <reports@example.org>",
    ),
    ("Lucky Harbor", "Table = 7?", "o'brien@mail.example.ie", "noreply@localhost"),
]


@pytest.mark.parametrize(
    "casino, table, to_addr, sender, delivered",
    [(*case, False) for case in REFUSED] + [(*case, True) for case in DELIVERED],
)
def test_the_report_goes_out_with_exactly_its_headers_or_not_at_all(
    smtp_inbox, casino, table, to_addr, sender, delivered
):
    compose = functools.partial(
        session_report.compose,
        casino,
        table,
        to_addr,
        "Won",
        "EUR",
        1,
        100,
        120,
        20,
        "0:01:00",
        "Rudovo Zeri",
        sender,
    )
    if not delivered:
        with pytest.raises(session_report.UnsafeHeader, match=r"^[^\n]+$"):
            compose()
        return
    session_report.deliver(compose())
    (envelope,) = smtp_inbox
    assert envelope.rcpt_tos == [email.utils.parseaddr(to_addr)[1]]
    received = email.message_from_bytes(envelope.content, policy=email.policy.default)
    assert [
        name for name in received.keys() if name not in ("X-Peer", "X-MailFrom", "X-RcptTo")
    ] == HEADERS
    assert (received["From"], received["To"]) == (sender, to_addr)
    assert received["Subject"] == f"Rudovo Zeri at {casino}, {table}: Won"


@pytest.mark.parametrize(
    "casino, table, subject",
    [
        # Folded, the space between two encoded words is lost: a matter of looks.
        (
            "Y 文文́cXc符 3符中cc 0符c b符2  中",
            "b=",
            "Rudovo Zeri at Y 文文́cXc符 3符中cc 0符cb符2  中, b=: Won",
        ),
        # Folded, an encoded word is cut in two and reads as other text.
        (
            "Z?1[]a(\\.(\\= '30(cY]2([0-1a(;)\\Z] <>_X\\'  ]\"  ﬁY[ b:@",
            "1_ةb?ا>=Xb>ث[,2)3)b,ب Y-1ا",
            "Rudovo Zeri: Won",
        ),
    ],
)
def test_names_the_mail_layer_folds_badly_still_go_out_in_full_in_the_text(
    smtp_inbox, casino, table, subject
):
    settings = input_rules.session_settings({**FORM, "casino": casino, "table": table}, (1,))
    message = session_report.compose(
        settings.casino,
        settings.table,
        settings.to_addr,
        "Won",
        "EUR",
        1,
        100,
        120,
        20,
        "1 min 0 s",
        "Rudovo Zeri",
        "noreply@localhost",
    )
    session_report.deliver(message)
    (envelope,) = smtp_inbox
    received = email.message_from_bytes(envelope.content, policy=email.policy.default)
    assert [name for name in received.keys() if not name.startswith("X-")] == HEADERS
    assert received["Subject"] == subject
    body = received.get_body(("plain",)).get_content().splitlines()
    assert f"Casino: {casino}" in body and f"Table: {table}" in body


@pytest.mark.parametrize(
    "value, shown",
    [
        ("1234.5", "1234.50 EUR"),
        ("-0.001", "0.00 EUR"),
        (None, "-"),
        ("twelve", "-"),
        ("NaN", "-"),
        ("-Infinity", "-"),
        ("sNaN", "-"),
        ("1e999999999", "-"),  # a record edited by hand: no billion digits
    ],
)
def test_an_amount_is_shown_with_two_decimals_or_as_none(value, shown):
    assert session_report.money(value, "EUR") == shown
