"""Reading the saved form and picking out the split settings."""

import io
import json
import os

import pytest

from conftest import assert_no_leak


@pytest.fixture
def form(tmp_path):
    path = tmp_path / "form_data.txt"

    def write(text):
        path.write_text(text)
        return str(path)

    return write


@pytest.mark.parametrize(
    "text,expected",
    [
        ("", None),
        ("null", None),
        ("{}", {}),
        ('{"a": [1, 2]}', {"a": [1, 2]}),
        ("[1, 2]", [1, 2]),
        ('"text"', "text"),
        ("5", 5),
        ("true", True),
    ],
)
def test_read_data_from_file_returns_the_json_value(tc, form, text, expected):
    assert tc.read_data_from_file(form(text)) == expected


@pytest.mark.parametrize("text", ["\n", "  ", "{not json"])
def test_read_data_from_file_rejects_text_that_is_not_json(tc, form, text):
    with pytest.raises(json.JSONDecodeError):
        tc.read_data_from_file(form(text))


def test_missing_form_raises_and_creates_nothing(tc, tmp_path):
    path = tmp_path / "absent" / "form_data.txt"
    with pytest.raises(FileNotFoundError):
        tc.read_data_from_file(str(path))
    assert not path.parent.exists()


def test_empty_form_costs_one_stat_and_no_open(tc, form, monkeypatch):
    path = form("")
    calls = []
    real_stat = os.stat
    monkeypatch.setattr(tc.os, "stat", lambda p: calls.append(("stat", p)) or real_stat(p))
    monkeypatch.setattr("builtins.open", lambda *a: calls.append(("open",) + a))
    assert tc.read_data_from_file(path) is None
    assert calls == [("stat", path)]


def test_file_is_opened_for_reading_and_closed_when_parsing_fails(tc, form, monkeypatch):
    path = form("{broken")
    opened = []
    real_open = open

    def spy(*args):
        opened.append(real_open(*args))
        return opened[-1]

    monkeypatch.setattr("builtins.open", spy)
    with pytest.raises(json.JSONDecodeError):
        tc.read_data_from_file(path)
    assert opened[0].mode == "r" and opened[0].closed


def test_undecodable_bytes_raise_unicode_error(tc, tmp_path):
    path = tmp_path / "form_data.txt"
    path.write_bytes(b'{"a": "\xff\xfe"}')
    import locale

    if locale.getpreferredencoding(False).lower().replace("-", "") != "utf8":
        pytest.skip("default encoding decodes every byte")
    with pytest.raises(UnicodeDecodeError):
        tc.read_data_from_file(str(path))


@pytest.mark.parametrize(
    "data,expected",
    [
        ({}, (None, None, None)),
        (
            {
                "option_menu_tandem_chip": "Rudovo Zeri Custom",
                "option_menu_tandem_chip_first_number": "7",
                "option_menu_tandem_chip_second_number": "10",
            },
            ("Rudovo Zeri Custom", "7", "10"),
        ),
        (
            {"option_menu_tandem_chip_first_number": 5, "other": 1, "option_menu_strategy": "x"},
            (None, 5, None),
        ),
    ],
)
def test_process_data_picks_the_three_settings(tc, data, expected):
    result = tc.process_data(data)
    assert result == expected and type(result) is tuple
    assert [type(v) for v in result] == [type(v) for v in expected]


def test_process_data_fetches_get_anew_for_each_key(tc):
    seen = []

    class Form:
        def __getattr__(self, name):
            seen.append(name)
            return lambda key: key.rsplit("_", 1)[-1]

    assert tc.process_data(Form()) == ("chip", "number", "number")
    assert seen == ["get", "get", "get"]


@pytest.mark.parametrize("data", [None, [1], "text", 3, True])
def test_process_data_without_get_raises_attribute_error(tc, data):
    with pytest.raises(AttributeError):
        tc.process_data(data)


def test_reading_the_form_leaks_nothing(tc, form):
    full, empty = form('{"option_menu_tandem_chip": "Rudovo Zeri Random"}'), None
    assert_no_leak(lambda: tc.process_data(tc.read_data_from_file(full)))
    empty = form("")
    assert_no_leak(lambda: tc.read_data_from_file(empty))

    def failing():
        try:
            tc.read_data_from_file(empty + ".missing")
        except FileNotFoundError:
            pass

    assert_no_leak(failing)


class Manager:
    """What a replaced `open` hands out: a file over `text` whose __exit__ may
    fail or swallow the error of the with block."""

    def __init__(self, text, exit_error=None, swallow=False):
        self.text, self.exit_error, self.swallow, self.exit_calls = text, exit_error, swallow, []

    def __enter__(self):
        return io.StringIO(self.text)

    def __exit__(self, kind, value, traceback):
        self.exit_calls.append(kind)
        if self.exit_error is not None:
            raise self.exit_error("exit failed")
        return self.swallow


def read_as_python_does(file_path):
    if os.stat(file_path).st_size == 0:
        return None
    with open(file_path, "r") as file:
        data = json.load(file)
    return data


def outcome(read, path):
    try:
        return "returned", read(path)
    except Exception as error:
        context = error.__context__
        return type(error), str(error), type(context) if context is not None else None


@pytest.mark.parametrize("text", ['{"a": 1}', "not json"])
@pytest.mark.parametrize(
    "exit_error, swallow", [(RuntimeError, False), (None, True), (None, 1), (None, [])]
)
def test_a_manager_whose_exit_fails_or_swallows(tc, form, monkeypatch, text, exit_error, swallow):
    path = form("x")  # the size is not 0; the text comes from the manager
    outcomes, exits = [], []
    for read in (tc.read_data_from_file, read_as_python_does):
        manager = Manager(text, exit_error, swallow)
        with monkeypatch.context() as patch:
            patch.setattr(tc, "open", lambda *args: manager, raising=False)
            patch.setattr("builtins.open", lambda *args: manager)
            outcomes.append(outcome(read, path))
        exits.append(manager.exit_calls)
    assert outcomes[0] == outcomes[1]
    assert exits[0] == exits[1] and len(exits[0]) == 1
