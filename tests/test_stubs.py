"""The stubs (`stubs/*.pyi`) are the modules' own signatures: mypy's
stubtest imports each module and holds every function's text signature, its
parameters' names, kinds and defaults, and every name of the namespace
against the stub."""

import subprocess
import sys
import tempfile

import Tandem_Chip_Odds
from conftest import MODULE_DIR, ROOT, STAND_INS_DIR, build_independent

MODULES = ["Tandem_Chip", "Add_strategy_Tandem_Chip", "Tandem_Chip_Odds"]
# Stubbed functions that may come after their stub, in a build without them.
COMING = ["Tandem_Chip_Odds.live_length"]

# stubtest, with the installer's import pointed at a folder without a page.
STUBTEST = """
import sys, tempfile
sys._MEIPASS = tempfile.mkdtemp()
from mypy.stubtest import main
sys.exit(main())
"""


@build_independent
def test_the_stubs_are_the_modules_signatures(tmp_path):
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text(
        "".join(f"{name}\n" for name in COMING if not hasattr(Tandem_Chip_Odds, name.split(".")[1]))
    )
    proc = subprocess.run(
        [
            sys.executable,
            "-c",
            STUBTEST,
            "--allowlist",
            allowlist,
            *MODULES,
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={
            "PATH": "/usr/bin:/bin",
            "MYPYPATH": str(ROOT / "stubs"),
            "PYTHONPATH": f"{MODULE_DIR}:{STAND_INS_DIR}:{STAND_INS_DIR.parent}",
            "TMPDIR": tempfile.gettempdir(),
        },
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
