"""The exact odds the host shows of a session against sessions played: the
strategy module at the simulated table, on its virtual clock, as "Start
session" plays it. The seeded sample of 1200 to 5000 sessions a case shows
a share of a stop reason off by 6 to 8 percentage points (the tied share,
1.3 %, off by 0.8), and a stop the odds give no chance at once; the full
measurement, which shows one point, is bench/run_table_odds (docs/odds.md).
And the headline the page is answered is solved for the amounts and the
split limit of the very session a start of the same form plays."""

import sys

import pytest

from conftest import ROOT
from served_host import GOOD_FORM, fake_calls, request, served  # noqa: F401

sys.path.insert(0, str(ROOT / "bench"))
import odds_at_table  # noqa: E402

LEVEL = 1e-4  # a p-value below it fails

CASES = {  # base unit, balance, goal, loss limit, split limit, split (None: random); sessions
    "whole euros, every stop": ((1, 100, 20, 60, 4, (1, 4)), 1800),
    "cents, a random split, the limit bites": ((0.2, 50.3, 10, 40, 1.6, None), 1200),
    "tied": ((1, 100, 400, 3, 500, (8, 11)), 5000),
}


@pytest.fixture
def user_data(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path / "appdata"))
    for variable in ("TANDEM_RECORDS_DB", "TANDEM_OUTBOX", "TANDEM_SMTP_HOST"):
        monkeypatch.delenv(variable, raising=False)
    for variable in odds_at_table.TableConfig.ENVIRONMENT:
        monkeypatch.delenv(variable, raising=False)


@pytest.mark.parametrize("case, count", CASES.values(), ids=CASES)
def test_sessions_at_the_table_end_as_the_shown_odds_say(odds_module, user_data, case, count):
    from web_host.sessions import play as table_session
    from web_host.sessions.settings import SessionSettings

    # The sample's sessions are the host's own: a session the host plays
    # with the same seed (its records, its table's start-up light) ends alike.
    base_unit, balance, goal, max_loss, split_limit, split = case
    for seed in range(5):
        hosts = table_session.play_session(
            SessionSettings(
                base_unit=base_unit,
                initial_balance=balance,
                goal=goal,
                max_loss=max_loss,
                split=split,
                seed=seed,
                live_stats=False,
                table_settings={"split_limit": split_limit},
            )
        )
        _, word, rounds, _, change = odds_at_table.play_live(seed, *case)
        assert (hosts.outcome, hosts.balance - balance, hosts.results) == (word, change, rounds)

    # The same sample in every build, so that every build comes to one verdict.
    played = [odds_at_table.play_live(seed, *case) for seed in range(count)]
    shown = odds_module.live_odds(*case[:5])
    failing = [line for line in odds_at_table.compare(played, shown) if line[3] < LEVEL]
    assert not failing, failing
    # The simulator's odds of the same amounts, which the page shows beside
    # them, are told apart.
    simulated = odds_module.simulator_odds(*case[:4])
    words = ("yes", "no")
    rows = [(reason, "yes" if reason == "goal" else "no", *rest) for reason, _, *rest in played]
    assert any(p < LEVEL for *_, p in odds_at_table.compare(rows, simulated, words=words))


@pytest.fixture(scope="module")
def odds_module():
    import Tandem_Chip_Odds

    return Tandem_Chip_Odds


@pytest.mark.parametrize(
    "amounts, split_limit",
    [(("1", "100", "20", "60"), "4"), (("0,5", "80,50", "20", "60"), "1.5")],
    ids=str,
)
def test_the_headline_is_solved_for_the_session_a_start_plays(
    odds_module, served, monkeypatch, amounts, split_limit
):
    # The table's limit is the host's environment, read by the odds at the
    # request and by the table when the session opens.
    monkeypatch.setenv("TANDEM_TABLE_SPLIT_LIMIT", split_limit)
    form = {**GOOD_FORM, **dict(zip(("base_unit", "initial_balance", "goal", "max_loss"), amounts))}
    status, shown = request(served, "POST", "/api/odds", form)
    assert status == 200, shown
    assert request(served, "POST", "/api/form", form)[0] == 202
    (played,) = fake_calls(served, 1)
    table = odds_at_table.TableConfig.from_environment(**played.table_settings)
    found = odds_module.live_odds(
        played.base_unit, played.initial_balance, played.goal, played.max_loss, table.split_limit
    )
    assert shown["split_limit"] == str(table.split_limit)
    assert {name: shown["live"][name] for name in ("goal", "floor", "table_limit", "rounds")} == {
        name: getattr(found, name) for name in ("goal", "floor", "table_limit", "rounds")
    }
    assert shown["live"]["table_limit"] > 0


def test_a_decimal_session_is_told_its_own_odds():
    # With amounts as Decimal the session computes in exact cents; in floats
    # 39.09 - 34.4 + 0.1 is 4.7900000000000045, so a balance of 4.79 stops
    # one stake sooner and the goal is reached less often (51.90 %).
    from decimal import Decimal

    import odds_reference
    from web_host import input_rules
    from web_host.calculations import odds_lines
    from web_host.table.config import TableConfig

    amounts = input_rules.Amounts(*map(Decimal, ("0.1", "39.09", "22.8", "34.4")))
    played = odds_reference.live_odds(*vars(amounts).values(), 500, win=Decimal(2) / 37)
    config = TableConfig()
    exact, expected, _length, plan, _ = odds_lines.odds_lines(amounts, config=config, decimal=True)
    assert exact.startswith(f"exact odds: goal {100 * played['goal']:.2f} %, loss floor ")
    assert f"a loss of {-played['change']:.2f} EUR of {played['staked']:.2f} EUR" in expected
    assert exact != odds_lines.odds_lines(amounts, config=config)[0]
    # The plan's loss limit is the first cent at which the Decimal session
    # reaches the goal with 50 %.
    loss = Decimal(plan.split("at least ")[1].split()[0])
    chances = [
        odds_reference.live_odds(
            amounts.base_unit,
            amounts.initial_balance,
            amounts.goal,
            limit,
            500,
            win=Decimal(2) / 37,
        )["goal"]
        for limit in (loss - Decimal("0.01"), loss)
    ]
    assert chances[0] < Decimal("0.5") <= chances[1]
