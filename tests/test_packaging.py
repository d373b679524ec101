"""`pip install .` gives the modules as top-level extension modules, under the
one version that the odds module reports too, with their stubs where the type
checkers find them and the freezer's hooks that name what they import."""

import email.parser
import json
import os
import re
import subprocess
import sys
import tomllib
import zipfile
from pathlib import Path

import pytest

import Tandem_Chip_Odds
from conftest import ROOT, build_independent

MODULES = ("Tandem_Chip", "Add_strategy_Tandem_Chip", "Tandem_Chip_Odds")
QUIET_PIP = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wheel")
    proc = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--quiet", "-w", str(folder), ROOT],
        capture_output=True,
        text=True,
        env=QUIET_PIP,
    )
    assert proc.returncode == 0, proc.stderr
    (built,) = folder.glob("*.whl")
    return built


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    """A fresh virtual environment with the wheel installed: its Python and
    its site-packages."""
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True)
    python = venv / "bin" / "python"
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "--python",
            python,
            "install",
            "--quiet",
            "--no-deps",
            "--no-index",
            wheel,
        ],
        check=True,
        env=QUIET_PIP,
    )
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    return python, Path(site)


@build_independent
def test_wheel_holds_the_modules_their_stubs_and_hooks_under_the_version(wheel):
    assert wheel.name.startswith(f"tandem_chip-{Tandem_Chip_Odds.__version__}-"), wheel.name
    archive = zipfile.ZipFile(wheel)
    names = archive.namelist()
    modules = [n for n in names if "/" not in n and n.endswith((".so", ".pyd"))]
    for module in MODULES:
        assert any(n.startswith(module + ".") for n in modules), (module, names)
        # PEP 561 for a top-level module: a stub-only package beside it.
        assert f"{module}-stubs/__init__.pyi" in names
        assert f"{module}-stubs/py.typed" in names
        assert f"tandem_chip_pyinstaller/hook-{module}.py" in names
    (info,) = {n.split("/")[0] for n in names if ".dist-info/" in n}
    metadata = email.parser.Parser().parsestr(archive.read(f"{info}/METADATA").decode())
    assert metadata["License-Expression"] and metadata["License-File"] == "LICENSE"
    assert f"{info}/licenses/LICENSE" in names
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert metadata.get_payload() == (ROOT / "README.md").read_text()
    entry_points = archive.read(f"{info}/entry_points.txt").decode()
    assert "[pyinstaller40]\nhook-dirs = tandem_chip_pyinstaller:get_hook_dirs" in entry_points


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


# A caller with four faults, one a line, and lines without one.
CALLER = """\
import Add_strategy_Tandem_Chip
import Tandem_Chip
import Tandem_Chip_Odds

odds = Tandem_Chip_Odds.live_odds(1, 100, 20, 50, 10)
print(odds.no_such_field)
print(Tandem_Chip_Odds.live_odds(1, 100, 20, 50))
print(Tandem_Chip.Tandem_Chip_Simulator(1, 100, 20))
Add_strategy_Tandem_Chip.add_code_after_line("index.html", "<p>", 7)
chance: float = odds.goal + Tandem_Chip_Odds.simulator_odds(1, 100, 20, 50, max_states=10**6).floor
"""
FAULTY_LINES = {6, 7, 8, 9}


@build_independent
@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_type_checkers_find_the_installed_stubs(installed, tmp_path, checker):
    """Both type checkers find the stubs of the installed wheel and flag a call
    without a parameter, a field that the odds lack and an argument of the
    wrong type, and only those."""
    python, _ = installed
    (tmp_path / "caller.py").write_text(CALLER)
    if checker == "mypy":
        command = [
            sys.executable,
            "-m",
            "mypy",
            "--python-executable",
            python,
            "--cache-dir",
            tmp_path / "cache",
            "caller.py",
        ]
        line = re.compile(r"^caller\.py:(\d+): error:")
    else:
        pyright = ROOT / "node_modules" / ".bin" / "pyright"
        if not pyright.exists():
            pytest.skip("pyright is installed with TANDEM_WITH_LINT=1 scripts/setup-env")
        command = [pyright, "--pythonpath", python, "caller.py"]
        line = re.compile(r"^\s*\S*caller\.py:(\d+):\d+ - error:")
    proc = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True)
    flagged = {int(m[1]) for m in map(line.match, proc.stdout.splitlines()) if m}
    assert flagged == FAULTY_LINES, proc.stdout + proc.stderr
    assert "import" not in " ".join(
        text for text in proc.stdout.splitlines() if "error" in text or "warning" in text
    ), proc.stdout


# A host's modules, as small as the modules' import and the simulator need.
HOST_MODULES = {
    "Spin_Pilot.py": "",
    "Trend_Plot.py": "",
    "Odds_Bench.py": "import random\n\ndef spin_wheel():\n    return random.randint(0, 36)\n",
}
PROGRAM = """\
import Add_strategy_Tandem_Chip, Tandem_Chip, Tandem_Chip_Odds
print(Tandem_Chip.Tandem_Chip_Simulator(1, 100, 20, 50) in ("yes", "no"))
print(Tandem_Chip_Odds.live_odds(1, 100, 20, 50, 10).states)
"""


@build_independent
def test_a_program_frozen_with_the_installed_modules_needs_no_list_of_imports(installed, tmp_path):
    """The wheel's hooks, found through its entry point, name what the modules
    import when they run: the program is frozen with no hidden import of its
    own and runs from an empty folder in a clean environment."""
    _, site = installed
    host = tmp_path / "host"
    host.mkdir()
    for name, text in HOST_MODULES.items():
        (host / name).write_text(text)
    (tmp_path / "program.py").write_text(PROGRAM)
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "PyInstaller",
            "--noconfirm",
            "--onedir",
            "--log-level",
            "WARN",
            "--paths",
            host,
            "--distpath",
            tmp_path / "dist",
            "--workpath",
            tmp_path / "work",
            "--specpath",
            tmp_path,
            "program.py",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONPATH=str(site)),
    )
    assert proc.returncode == 0, proc.stderr
    empty = tmp_path / "empty"
    empty.mkdir()
    clean = {"PATH": "/usr/bin:/bin", "HOME": str(empty), "TMPDIR": str(empty)}
    run = subprocess.run(
        [tmp_path / "dist" / "program" / "program"],
        cwd=empty,
        env=clean,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    # The installer finds no page in the bundle and says so; the rest runs.
    assert run.stdout.splitlines()[-2:] == [
        "True",
        str(Tandem_Chip_Odds.live_odds(1, 100, 20, 50, 10).states),
    ], run.stdout


# What a module's source imports: each call of an import function, with its
# module named by a literal or by a pyglue::Name declared with that text (or
# passed on by a helper of ours as its parameter `name`).
IMPORT_CALL = re.compile(r"\b(import_into|PyImport_Import\w*|module_named)\(")
DEFINITION = re.compile(r"\b(inline|void|Ref|PyObject\*)\s+$")
NAME_DECLARED = re.compile(r'\b(\w+)\{"([\w.]+)"\}')
MODULE_FOLDERS = {
    "strategy": "Tandem_Chip",
    "installer": "Add_strategy_Tandem_Chip",
    "odds": "Tandem_Chip_Odds",
}
SHARED_FOLDERS = ("pyglue", "session_arithmetic", "portable")


def call_arguments(text, start):
    """The arguments of the call whose "(" ends at `start`, split at its own commas."""
    arguments, depth, current = [], 0, ""
    for char in text[start:]:
        if char == ")" and depth == 0:
            return [*arguments, current.strip()]
        if char == "," and depth == 0:
            arguments.append(current.strip())
            current = ""
            continue
        depth += {"(": 1, ")": -1}.get(char, 0)
        current += char
    return arguments


def imports_in(folder):
    names, unread = set(), []
    for path in sorted((ROOT / folder).glob("*.[ch]pp")):
        text = path.read_text()
        declared = dict(NAME_DECLARED.findall(text))
        for call in IMPORT_CALL.finditer(text):
            line_start = text.rfind("\n", 0, call.start()) + 1
            if DEFINITION.search(text[line_start : call.start()]):
                continue
            arguments = call_arguments(text, call.end())
            argument = arguments[1 if call[1] == "import_into" else 0]
            if literal := re.fullmatch(r'"([\w.]+)"', argument):
                names.add(literal[1])
            elif (named := re.fullmatch(r"(\w+)\.text\(\)", argument)) and named[1] in declared:
                names.add(declared[named[1]])
            elif argument != "name":
                unread.append(f"{path.relative_to(ROOT)}: {call[1]}({', '.join(arguments)})")
    return names, unread


def hidden_imports(module, platform):
    namespace = {"__name__": "hook"}
    hook = ROOT / "tandem_chip_pyinstaller" / f"hook-{module}.py"
    exec(compile(hook.read_text().replace("os.name", repr(platform)), hook, "exec"), namespace)
    return namespace["hiddenimports"]


@build_independent
def test_each_hook_names_what_its_module_imports_when_it_runs():
    shared, unread = set(), []
    for folder in SHARED_FOLDERS:
        names, missed = imports_in(folder)
        shared |= names
        unread += missed
    for folder, module in MODULE_FOLDERS.items():
        names, missed = imports_in(folder)
        unread += missed
        assert sorted(hidden_imports(module, "posix")) == sorted(names | shared), module
    assert unread == [], "imports whose module the test cannot read"
    assert "fcntl" not in hidden_imports("Add_strategy_Tandem_Chip", "nt")
