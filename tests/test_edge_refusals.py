"""Input and settings the host refuses at its edge, in one line: amounts no
sum of money can be, and `TANDEM_*` settings it cannot use, for the server
and for a session without a browser alike."""

import subprocess
import sys

import pytest

from conftest import command_environment
from served_host import GOOD_FORM, assert_nothing_started, request, served  # noqa: F401 (the fixture)

FORM_ROUTES = (
    "/api/form",
    "/api/form/check",
    "/api/odds",
    "/api/plan",
    "/api/probability",
    "/api/optimal_base_unit",
)

# Exponents beyond what any number type of the host holds, and beyond any sum.
HUGE = ("1e99999999999999999999", "1E-99999999999999999999", "0e99999999999999999999")


@pytest.mark.parametrize("route", FORM_ROUTES)
@pytest.mark.parametrize("field", ["base_unit", "initial_balance", "goal", "max_loss"])
def test_an_amount_with_a_huge_exponent_is_bad_input_on_every_route(served, route, field):
    for text in HUGE:
        status, answer = request(served, "POST", route, {**GOOD_FORM, field: text})
        if route == "/api/form/check":  # the check answers what the page shows beside the field
            assert status == 200 and "such as 100" in answer["messages"][field], answer
            continue
        assert status == 400, (text, answer)
        assert "\n" not in answer["error"] and "such as 100 or 12.50" in answer["error"]
    assert_nothing_started(served)


def test_a_command_s_amount_with_a_huge_exponent_is_refused_in_one_line(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "web_host", "--play", "--balance", HUGE[0]],
        env=command_environment(tmp_path / "appdata"),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == (
        "refused: The balance must be a sum of money such as 100 or 12.50, "
        "not '1e999999999999999999...'.\n"
    )


BAD_SETTINGS = [
    ("TANDEM_REQUEST_SECONDS", "abc", "a number of seconds above 0 (at most 86400)"),
    ("TANDEM_REQUEST_SECONDS", "-1", "a number of seconds above 0 (at most 86400)"),
    ("TANDEM_REQUEST_SECONDS", "nan", "a number of seconds above 0 (at most 86400)"),
    ("TANDEM_MAX_CONNECTIONS", "abc", "a whole number from 1 to 4096"),
    ("TANDEM_MAX_STATES", "lots", "a whole number of states from 1 to 10000000"),
    ("TANDEM_MAX_STATES", "20000000", "a whole number of states from 1 to 10000000"),
    ("TANDEM_TABLE_CHIPS", "abc", "chip values above 0 in whole cents, separated by commas"),
    ("TANDEM_TABLE_CHIPS", "0.5,0.001", "chip values above 0 in whole cents, separated by commas"),
    ("TANDEM_TABLE_SEED", "x", "a whole number"),
    ("TANDEM_TABLE_WINDOW_SECONDS", "0", "a number of seconds above 0 (at most 86400)"),
    ("TANDEM_TABLE_SPLIT_LIMIT", "-5", "an amount above 0 in whole cents"),
    ("TANDEM_TABLE_SPIN_SECONDS", "nan", "a number of seconds above 0 (at most 86400)"),
    ("TANDEM_WHEEL_SEED", "zz", "a whole number"),
    ("TANDEM_SMTP_PORT", "70000", "a port from 1 to 65535"),
    ("TANDEM_PLOT_LIVE", "yes", "0 or 1"),
    ("TANDEM_SMTP_TLS", "on", "0 or 1"),
    ("TANDEM_SMTP_SECONDS", "0", "a number of seconds above 0 (at most 3600)"),
]


@pytest.mark.parametrize("command", [["-m", "web_host"], ["-m", "web_host", "--play"]])
@pytest.mark.parametrize("name, text, must_be", BAD_SETTINGS)
def test_a_setting_the_host_cannot_use_is_refused_in_one_line_at_start(
    tmp_path, command, name, text, must_be
):
    appdata = tmp_path / "appdata"
    done = subprocess.run(
        [sys.executable, *command, "--port", "0", "--run-dir", str(tmp_path / "runs")],
        env=command_environment(appdata, **{name: text}),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"refused: {name} must be {must_be}")
    assert done.stderr.endswith(f", not {text!r}\n") and done.stderr.count("\n") == 1
    assert not appdata.exists() and not (tmp_path / "runs").exists()


def test_records_in_a_missing_folder_are_refused_and_the_play_command_checks_too(tmp_path):
    missing = tmp_path / "missing" / "records.sqlite3"
    for command in (["-m", "web_host", "--play"], ["-m", "web_host.play_command"]):
        done = subprocess.run(
            [sys.executable, *command],
            env=command_environment(tmp_path / "appdata", TANDEM_RECORDS_DB=str(missing)),
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert (done.returncode, done.stderr) == (
            2,
            f"refused: TANDEM_RECORDS_DB must be a file in a folder that exists, not {str(missing)!r}\n",
        )
