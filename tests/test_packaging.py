"""`pip install .` gives the modules as top-level extension modules, under the
one version that the odds module reports too."""

import json
import os
import subprocess
import sys
import tomllib
import zipfile

import pytest

import Tandem_Chip_Odds
from conftest import ROOT, build_independent


@build_independent
def test_wheel_holds_the_modules_at_top_level_under_the_modules_version(tmp_path):
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "wheel",
            "--no-deps",
            "--quiet",
            "-w",
            str(tmp_path),
            str(ROOT),
        ],
        capture_output=True,
        text=True,
        env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"),
    )
    assert proc.returncode == 0, proc.stderr
    (wheel,) = tmp_path.glob("*.whl")
    assert wheel.name.startswith(f"tandem_chip-{Tandem_Chip_Odds.__version__}-"), wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    modules = [n for n in names if "/" not in n and n.endswith((".so", ".pyd"))]
    for module in ("Tandem_Chip", "Add_strategy_Tandem_Chip", "Tandem_Chip_Odds"):
        assert any(n.startswith(module + ".") for n in modules), (module, names)


@build_independent
@pytest.mark.parametrize("options, errors", [((), False), (("-DTANDEM_WERROR=ON",), True)])
def test_warnings_are_errors_only_where_asked(tmp_path, options, errors):
    """A plain configure, with what `pip install .` adds from pyproject.toml,
    warns without failing; our own builds turn the errors on."""
    defines = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]
    defines = [f"-D{key}={value}" for key, value in defines["cmake"]["define"].items()]
    subprocess.run(
        [
            "cmake",
            "-S",
            str(ROOT),
            "-B",
            str(tmp_path),
            "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
            *defines,
            *options,
        ],
        check=True,
        capture_output=True,
    )
    commands = json.loads((tmp_path / "compile_commands.json").read_text())
    assert commands and all("-Wall" in c["command"] for c in commands)
    assert {"-Werror" in c["command"] for c in commands} == {errors}
