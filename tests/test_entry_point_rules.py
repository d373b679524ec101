"""One set of input rules for the web host's three entry points: the page's
roads, `scripts/run-host --play` and `scripts/play-session` refuse and read
the same input alike."""

import json
import tracemalloc

import pytest

from served_host import (  # noqa: F401 (the fixture)
    GOOD_FORM,
    FakeSession,
    assert_nothing_started,
    fake_calls,
    page_copy,
    request,
    served,
)
from web_host import input_rules
from web_host.app import HostApp
from web_host.cli import play_session as session_command
from web_host.cli import run_host as cli
from web_host.cli.common import REFUSED, session_fields
from web_host.sessions import play as table_session

SETTINGS = {"base_unit": "1", "balance": "100", "goal": "20", "max_loss": "20"}


BAD_SETTINGS = [
    ({"max_loss": "200"}, "The loss limit must not be above the balance."),
    ({"max_loss": "0.5"}, "The loss limit must not be below the base unit."),
    ({"max_loss": "-20"}, "The loss limit must be above 0."),
    ({"goal": "-20"}, "The goal must be above 0."),
    ({"goal": "0"}, "The goal must be above 0."),
    ({"base_unit": "0"}, "The base unit must be above 0."),
    ({"base_unit": "nan"}, "The base unit must be a number, not 'nan'."),
    ({"goal": "nan"}, "The goal must be a number, not 'nan'."),
    ({"goal": "inf"}, "The goal must be a number, not 'inf'."),
    ({"base_unit": "abc"}, "The base unit must be a number, not 'abc'."),
    ({"balance": "\u0661\u0660\u0660"}, "The balance must be a number, not '\u0661\u0660\u0660'."),
    ({"balance": "1_000"}, "Type the balance without digit grouping: 1000."),
    ({"balance": "1,000.50"}, "Type the balance without digit grouping: 1000.50."),
    ({"balance": "1.000,50"}, "Type the balance without digit grouping: 1000.50."),
    ({"balance": "1\u00a0000"}, "Type the balance without digit grouping: 1000."),
    ({"goal": "1,234"}, "Type the goal without digit grouping: 1234."),
    ({"goal": "1,500"}, "The goal 1,500 could mean 1500 or 1.50: type 1500 or 1.50."),
    ({"goal": "1.500"}, "The goal 1.500 could mean 1500 or 1.50: type 1500 or 1.50."),
    ({"base_unit": "1,"}, "The base unit must be a number, not '1,'."),
    ({"base_unit": "0,001"}, "The base unit is a sum of money: at most two decimals."),
    ({"max_loss": ""}, "The loss limit is missing."),
    ({"base_unit": "0.001"}, "The base unit is a sum of money: at most two decimals."),
    ({"max_loss": "100.001"}, "The loss limit is a sum of money: at most two decimals."),
    ({"goal": "-1.234"}, "The goal must be above 0."),
    ({"balance": "1e400"}, "The balance must not be above 1000000."),
    ({"goal": "200000"}, "The goal must not be above 100000 base units."),
    ({"base_unit": "0.3"}, "The table's chips (0.5, 1, 2) cannot make a base unit of 0.3."),
    (
        {"base_unit": "999999.99", "balance": "1000000", "max_loss": "1000000"},
        "The table's chips (0.5, 1, 2) cannot make a base unit of 999999.99.",
    ),
    ({"split": ("1", "36")}, "1 and 36 do not form a split."),
    ({"split": ("7", "7")}, "7 and 7 do not form a split."),
    ({"split": ("7", "x")}, "Custom Split's second number must be a number from 0 to 36."),
    ({"split": ("\u00b2", "3")}, "Custom Split's first number must be a number from 0 to 36."),
    ({"split": ("37", "34")}, "Custom Split's first number must be a number from 0 to 36."),
]


def _settings(changes):
    settings = {**SETTINGS, "split": ("7", "10"), **changes}
    return settings


def _arguments(settings):
    split = settings["split"]
    return [
        "--split",
        *split,
        "--base-unit",
        settings["base_unit"],
        "--balance",
        settings["balance"],
        "--goal",
        settings["goal"],
        "--max-loss",
        settings["max_loss"],
    ]


def _form(settings):
    return session_fields(
        split=settings["split"],
        base_unit=settings["base_unit"],
        balance=settings["balance"],
        goal=settings["goal"],
        max_loss=settings["max_loss"],
        to_addr="",
        live_stats=True,
        real_time=False,
    )


# What the page asks with its form: a start, its reading of the form as it
# is typed, the exact odds, the two estimates. Each is refused as a start is.
PAGE_ROADS = [
    "/api/form",
    "/api/form/check",
    "/api/odds",
    "/api/probability",
    "/api/optimal_base_unit",
]


@pytest.mark.parametrize("entry", [*PAGE_ROADS, "run-host --play", "play-session"])
@pytest.mark.parametrize("changes, message", BAD_SETTINGS)
def test_every_entry_point_refuses_the_same_input_with_the_same_line(
    entry, changes, message, served, tmp_path, capsys, monkeypatch
):
    settings = _settings(changes)
    if entry == "/api/form/check":
        status, reading = request(served, "POST", entry, _form(settings))
        assert status == 200 and reading["refusal"]["error"] == message
        # One line per field: the start's, beside the field it is about.
        assert reading["messages"] == {reading["refusal"]["field"]: message}
        assert reading["refusal"]["field"] in _form(settings)
    elif entry.startswith("/"):
        status, answer = request(served, "POST", entry, _form(settings))
        assert (status, answer["error"]) == (400, message)
        assert answer["field"] in _form(settings)
    else:
        monkeypatch.setenv("APPDATA", str(tmp_path / "command_appdata"))
        runs = tmp_path / "runs"
        if entry == "run-host --play":
            code = cli.main(["--play", *_arguments(settings), "--run-dir", str(runs)])
        else:
            code = session_command.play_main(_arguments(settings))
        assert code == REFUSED
        assert capsys.readouterr().err == f"refused: {message}\n"
        assert not runs.exists()
    assert_nothing_started(served)
    assert not (tmp_path / "command_appdata").exists()


def test_the_page_is_told_each_amount_as_understood_and_each_field_s_own_line():
    reading = input_rules.form_reading(
        {
            **GOOD_FORM,
            "base_unit": "1,5",
            "initial_balance": "100,5",
            "goal": "1.000,50",
            "table": "Auto\u2028Roulette",
            "option_menu_tandem_chip_second_number": "",
        },
        (0.5, 1, 2),
    )
    assert reading["amounts"] == {
        "base_unit": "1.50",
        "initial_balance": "100.50",
        "max_loss": "20.00",
    }
    assert reading["messages"] == {
        "option_menu_tandem_chip_second_number": "Custom Split needs its second number.",
        "goal": "Type the goal without digit grouping: 1000.50.",
        "table": "The table must be a short line of text.",
    }
    assert reading["refusal"] == {
        "error": "Custom Split needs its second number.",
        "field": "option_menu_tandem_chip_second_number",
    }
    assert input_rules.form_reading(GOOD_FORM, (0.5, 1, 2))["refusal"] is None


# Amounts as typed, and as the host reads them; the table's chips make each base unit.
READINGS = [
    ({"base_unit": "1,5", "balance": "100,50", "goal": "2,5"}, [1.5, 100.5, 2.5, 20]),
    ({"base_unit": " 0,50 ", "balance": "1e2", "max_loss": "20.00"}, [0.5, 100, 20, 20]),
    ({"goal": "0,500", "max_loss": ",5", "base_unit": "0.5"}, [0.5, 100, 0.5, 0.5]),
]


@pytest.mark.parametrize("entry", ["server", "run-host --play", "play-session"])
@pytest.mark.parametrize("changes, expected", READINGS)
def test_every_entry_point_reads_a_decimal_comma_as_the_one_sum_it_can_be(
    entry, changes, expected, served, tmp_path, monkeypatch
):
    settings = _settings(changes)
    if entry == "server":
        assert request(served, "POST", "/api/form", _form(settings))[0] == 202
        (call,) = fake_calls(served, 1)
        assert [json.loads(served.form.read_text())[key] for key, _ in input_rules.AMOUNTS] == [
            str(value) for value in expected
        ]
    else:
        # A command holds its user data folder, which the server has.
        monkeypatch.setenv("APPDATA", str(tmp_path / "command_appdata"))
        played = FakeSession()
        played.release.set()
        monkeypatch.setattr(table_session, "play_session", played)
        if entry == "run-host --play":
            cli.main(["--play", *_arguments(settings), "--run-dir", str(tmp_path / "runs")])
        else:
            session_command.play_main(_arguments(settings))
        (call,) = played.calls
    assert [getattr(call, key) for key, _ in input_rules.AMOUNTS] == expected


@pytest.mark.parametrize("entry", ["run-host --play", "play-session"])
def test_the_commands_leave_the_page_s_form_as_the_page_saved_it(
    entry, served, tmp_path, monkeypatch
):
    assert request(served, "POST", "/api/form", GOOD_FORM)[0] == 202
    served.fake.release.set()
    served.host.jobs.join(10)
    page_form = request(served, "GET", "/api/form")[1]
    played = FakeSession()
    played.release.set()
    monkeypatch.setattr(table_session, "play_session", played)
    arguments = _arguments(_settings({}))
    # The command takes the user data folder as the page's host lets it go.
    served.host.lock.release()
    if entry == "run-host --play":
        cli.main(["--play", *arguments, "--run-dir", str(tmp_path / "runs")])
    else:
        session_command.play_main(arguments)
    assert played.calls[0].casino == "Simulated Casino"
    assert request(served, "GET", "/api/form")[1] == page_form


@pytest.mark.parametrize(
    "body, message",
    [
        ({**GOOD_FORM, "table": "Table\r\nBcc: x@y"}, "The table must be a short line of text."),
        *(
            (
                {**GOOD_FORM, "casino": f"Lucky{odd}Harbor"},
                "The casino must be a short line of text.",
            )
            for odd in ("\u2028", "\u2029", "\u0085", "\ud800", "\u202e", "\x7f")
        ),
        (
            {**GOOD_FORM, "table": "T" * 61},
            "The table must be a short line of text: at most 60 characters, not 61.",
        ),
        *(
            (
                {
                    **GOOD_FORM,
                    "option_menu_tandem_chip": "Rudovo Zeri Random",
                    "option_menu_tandem_chip_first_number": odd,
                },
                "Random Split's first number must be a number from 0 to 36.",
            )
            for odd in ("abc", "1.5", [1], {}, 1.5, True, "37")
        ),
        ({**GOOD_FORM, "liveStats": "yes"}, "The live trend plot is on or off (true or false)."),
        (
            {**GOOD_FORM, "table_speed": "", "real_time": 1},
            "Real time is on or off (true or false).",
        ),
        (
            {**GOOD_FORM, "to_addr": "me@x\nBcc: y@z"},
            "The e-mail address must be a short line of text.",
        ),
        ({**GOOD_FORM, "to_addr": "nobody"}, "The e-mail address is not an address."),
        (
            {**GOOD_FORM, "option_menu_tandem_chip_first_number": ""},
            "Custom Split needs its first number.",
        ),
        ({**GOOD_FORM, "option_menu_tandem_chip": ""}, "Choose Random Split or Custom Split."),
        ({**GOOD_FORM, "option_menu_strategy": "Quadrants"}, 'Choose the strategy "Rudovo Zeri".'),
        ({**GOOD_FORM, "goal": True}, "The goal must be a number, not bool."),
        ({**GOOD_FORM, "goal": [20]}, "The goal must be a number, not list."),
        (["a", "list"], "The form must be a JSON object of its fields."),
        (b'{"note": 1e999}', "The request's JSON holds a number beyond any amount: 1e999."),
    ],
)
@pytest.mark.parametrize("road", [road for road in PAGE_ROADS if road != "/api/form/check"])
def test_the_page_only_form_fields_are_refused_too(served, road, body, message):
    status, answer = request(served, "POST", road, body)
    assert (status, answer["error"]) == (400, message)
    assert answer.get("field") in (None, *body)
    assert_nothing_started(served)


# Forms at the edges of what the rules take: whatever a start accepts plays
# to an outcome, never to "Failed" for what a check could have seen.
EDGE_FORMS = [
    {
        "casino": "Ærø Casino 🎰",
        "table": "T" * 60,
        "currency": "zł",
        "option_menu_tandem_chip": "Rudovo Zeri Random",
        "option_menu_tandem_chip_first_number": "0",
        "option_menu_tandem_chip_second_number": "36",
        "to_addr": "me@example.org",
    },
    {
        "table": "שולחן 1 Cafe\u0301",
        "base_unit": "0,5",
        "initial_balance": "1000000",
        "goal": "0.5",
        "max_loss": "0,5",
        "option_menu_tandem_chip_first_number": 36,
        "option_menu_tandem_chip_second_number": "33",
        "table_speed": "virtual",
    },
    {"casino": "", "table": " ", "base_unit": "1e0", "liveStats": False, "to_addr": ""},
]


@pytest.mark.parametrize("changes", EDGE_FORMS)
def test_whatever_a_start_takes_plays_to_an_outcome(changes, tmp_path, monkeypatch):
    page_copy(tmp_path, monkeypatch)
    monkeypatch.setenv("TANDEM_SMTP_HOST", "")
    host = HostApp(None)
    form = {**GOOD_FORM, **changes}
    host.sessions.start(form)
    host.jobs.join(60)
    state = host.sessions.state()
    assert state["state"] == "finished", state.get("error")
    (entry,) = host.records.list_sessions(10)
    assert entry["state"] == "finished" and entry["result"] == state["outcome"] != "Failed"
    assert host.sessions.saved_form() == input_rules.saved_form(
        form, input_rules.session_settings(form, host.sessions.chips())
    )


@pytest.mark.parametrize(
    "base_unit, balance, chips",
    [
        ("999999.99", "1000000", (0.5, 1, 2)),
        ("999999.9", "1000000", (0.1, 0.2, 0.5, 1, 2, 5, 10, 25)),
        ("0.01", "1000000", (0.01, 999.99)),
    ],
)
def test_the_checks_cost_the_same_for_any_amount(base_unit, balance, chips):
    form = {
        **GOOD_FORM,
        "base_unit": base_unit,
        "initial_balance": balance,
        "max_loss": balance,
        "goal": "1000",
    }
    tracemalloc.start()
    try:
        try:
            input_rules.session_settings(form, chips)
        except input_rules.BadInput:
            pass
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 200_000, f"{peak} bytes to check {base_unit}"
