"""`pip install .` gives the modules as top-level extension modules."""
import os
import subprocess
import sys
import zipfile

import pytest

from conftest import ROOT, SANITIZED


@pytest.mark.skipif(SANITIZED, reason="packaging does not depend on the build flavour")
def test_wheel_holds_the_modules_at_top_level(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--quiet", "-w", str(tmp_path),
         str(ROOT)],
        capture_output=True, text=True,
        env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"),
    )
    assert proc.returncode == 0, proc.stderr
    (wheel,) = tmp_path.glob("*.whl")
    names = zipfile.ZipFile(wheel).namelist()
    modules = [n for n in names if "/" not in n and n.endswith((".so", ".pyd"))]
    for module in ("Tandem_Chip", "Add_strategy_Tandem_Chip", "Tandem_Chip_Odds"):
        assert any(n.startswith(module + ".") for n in modules), (module, names)
