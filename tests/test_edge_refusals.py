"""Input and settings the host refuses at its edge, in one line: amounts no
sum of money can be, and `TANDEM_*` settings it cannot use, for the server
and for a session without a browser alike."""

import subprocess
import sys

import pytest

from served_host import GOOD_FORM, assert_nothing_started, request, served  # noqa: F401 (the fixture)
from test_session_history import command_environment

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
