"""What the browser tests compare the web host's page with, printed as one JSON
line: `estimates BASE BALANCE GOAL MAX_LOSS` asks the strategy module itself
(with the wheel and the table from the environment, each calculation from the
wheel's seed, as the web host makes it); `records FOLDER` reads the user data
folder: the SQLite records, the saved form and the e-mail reports."""

import contextlib
import email
import email.policy
import glob
import io
import json
import os
import sys
from decimal import Decimal
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MODULE_DIR = Path(os.environ.get("TANDEM_MODULE_DIR", ROOT / "build" / "modules")).resolve()
sys.path[:0] = [
    str(MODULE_DIR),
    str(ROOT / "host" / "stand_ins"),
    str(ROOT / "host"),
    str(ROOT / "tests"),
]


def amount(text):
    """An amount as the web host passes it to the module."""
    from web_host.input_rules import host_number

    return host_number(Decimal(text))


def estimates(base_unit, balance, goal, max_loss):
    import Odds_Bench
    import Tandem_Chip

    base_unit, balance, goal, max_loss = map(amount, (base_unit, balance, goal, max_loss))
    with contextlib.redirect_stdout(io.StringIO()):
        Odds_Bench.reseed()
        percentage = Tandem_Chip.Tandem_Chip_Percentage(base_unit, balance, goal, max_loss, True)
        Odds_Bench.reseed()
        best, best_percentage = Tandem_Chip.Tandem_Chip_Optimal_Base_Unit(
            "Simulated Casino", "Table 1", "EUR", balance, goal, max_loss
        )
    return {"percentage": str(percentage), "optimal": [str(best), str(best_percentage)]}


def records(folder):
    from record_readers import read_lists, read_sessions
    from web_host.records import schema as records_schema
    from web_host.records import session_records

    database = os.path.join(folder, records_schema.DATABASE_NAME)
    reports = []
    for path in sorted(glob.glob(os.path.join(folder, "outbox", "*.eml"))):
        with open(path, "rb") as file:
            message = email.message_from_binary_file(file, policy=email.policy.default)
        reports.append(
            {
                "path": path,
                "to": message["To"],
                "from": message["From"],
                "subject": message["Subject"],
                "body": message.get_body(("plain",)).get_content(),
                "attachments": [part.get_content_type() for part in message.iter_attachments()],
            }
        )
    form = os.path.join(folder, "form_data.txt")
    kept = session_records.Records(database) if os.path.exists(database) else None
    return {
        "sessions": read_sessions(kept) if kept else [],
        "lists": read_lists(kept) if kept else [],
        "form_data": Path(form).read_text() if os.path.exists(form) else None,
        "reports": reports,
    }


if __name__ == "__main__":
    command, *arguments = sys.argv[1:]
    print(json.dumps(estimates(*arguments) if command == "estimates" else records(*arguments)))
