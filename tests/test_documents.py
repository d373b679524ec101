"""Every command in the documents works as written, and the README's table
of functions is the modules' own surface. A command in a code block is run
where a test can run it (one session on the simulated table, the server,
the set-up, a configure), and parsed where it cannot (the whole test run,
the benchmarks, Windows): its program exists and takes the options given.
A command no checker knows fails, so a new one comes with its check."""

import contextlib
import importlib
import inspect
import io
import os
import re
import shlex
import signal
import subprocess
import sys

import pytest

import Tandem_Chip
import Tandem_Chip_Odds
from conftest import ROOT, build_independent

DOCUMENTS = sorted(
    [
        ROOT / "README.md",
        ROOT / "CHANGELOG.md",
        ROOT / "bench" / "README.md",
        ROOT / "host" / "stand_ins" / "README.md",
        *(ROOT / "docs").glob("*.md"),
    ]
)


def code_blocks(text):
    """The code blocks of a Markdown text: fenced (unless marked as another
    language's source), or indented by four spaces after a blank line (list
    items' continuation lines are not code)."""
    blocks, lines = [], text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            end = next(j for j in range(i + 1, len(lines)) if lines[j].startswith("```"))
            # A block marked as another language's source (```cpp) is no command.
            if lines[i][3:].strip() in ("", "sh", "bash", "console"):
                blocks.append(lines[i + 1 : end])
            i = end + 1
        elif lines[i].startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            block = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                block.append(lines[i][4:])
                i += 1
            blocks.append([line for line in block if line.strip()])
        else:
            i += 1
    return blocks


def joined_lines(block):
    """The block's lines, each continued line (ending in " \\" in a shell,
    " ^" in Windows' command prompt) joined with the lines that follow it."""
    joined, pending = [], ""
    for line in block:
        if line.endswith((" \\", " ^")):
            pending += line[:-1]
        else:
            joined.append(pending + line)
            pending = ""
    return joined + ([pending] if pending else [])


def commands():
    """(document, command words) for every shell command of every document;
    `a && b` is two commands, a trailing `# ...` a comment."""
    found = []
    for document in DOCUMENTS:
        for block in code_blocks(document.read_text()):
            if block and block[0].startswith("import "):
                continue  # a Python listing, checked by test_the_python_listings_name_real_calls
            for line in joined_lines(block):
                for command in re.sub(r"\s+#\s.*$", "", line).split("&&"):
                    words = shlex.split(command.replace("\\", "\\\\"))
                    if words:
                        found.append((document.relative_to(ROOT).as_posix(), words))
    return found


def clean_env(tmp_path):
    env = dict(os.environ, APPDATA=str(tmp_path / "appdata"), TANDEM_SMTP_HOST="")
    for variable in ("LD_PRELOAD", "PYTHONMALLOC", "TANDEM_MODULE_DIR", "PYTHONPATH"):
        env.pop(variable, None)
    return env


def options_of(program):
    """The long options a program takes: those its own source (or that of
    the Python program it runs) names."""
    text = (ROOT / program).read_text()
    for runs in re.findall(r"bench/\w+\.py", text):
        text += (ROOT / runs).read_text()
    return set(re.findall(r"--[a-z][a-z-]*", text))


def check_script(words, tmp_path):
    program = ROOT / words[0]
    assert program.is_file() and os.access(program, os.X_OK), words[0]
    if words[:2] == ["scripts/run-host", "--play"] or words[0] == "scripts/play-session":
        # One session on the table's virtual clock: seconds.
        extra = ["--data-dir", str(tmp_path / "data")] if words[0] == "scripts/play-session" else []
        proc = subprocess.run(
            [str(program), *words[1:], *extra],
            capture_output=True,
            text=True,
            env=clean_env(tmp_path),
            cwd=ROOT,
            timeout=300,
        )
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert "outcome" in proc.stdout
    elif words == ["scripts/run-host"]:
        check_server(program, tmp_path)
    elif words == ["scripts/setup-env"]:
        proc = subprocess.run(
            [str(program)],
            capture_output=True,
            text=True,
            env=clean_env(tmp_path),
            cwd=ROOT,
            timeout=600,
        )
        assert proc.returncode == 0, proc.stderr
    else:
        # The whole test run, the benchmarks, the formatter: too long, or
        # this very run; their options must be ones they take.
        wanted = {word.split("=")[0] for word in words[1:] if word.startswith("--")}
        if words[0] == "scripts/test.sh":
            wanted = set()  # its arguments go to pytest
        assert wanted <= options_of(words[0]), (words, wanted - options_of(words[0]))


def check_server(program, tmp_path):
    """Serves the page and answers on the address it prints; Ctrl-C ends it."""
    server = subprocess.Popen(
        [str(program), "--port", "0", "--run-dir", str(tmp_path / "runs")],
        stdout=subprocess.PIPE,
        text=True,
        env=clean_env(tmp_path),
        cwd=ROOT,
    )
    try:
        for line in server.stdout:
            if "Serving the host page at" in line:
                break
        else:
            raise AssertionError("the server exited before serving")
        import urllib.request

        address = line.split(" at ")[1].split()[0]
        with urllib.request.urlopen(address, timeout=30) as page:
            assert b"Rudovo Zeri" in page.read()
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(60)
        server.stdout.close()


CMAKE_VARIABLES = {
    "Python_EXECUTABLE",
    "CMAKE_BUILD_TYPE",
    "CMAKE_CXX_COMPILER",
    "CMAKE_TOOLCHAIN_FILE",
    "CMAKE_CXX_FLAGS",
}


def check_cmake(words, tmp_path):
    defined = {word[2:].split("=")[0] for word in words if word.startswith("-D")}
    ours = set(re.findall(r"option\((\w+)", (ROOT / "CMakeLists.txt").read_text()))
    assert defined <= ours | CMAKE_VARIABLES, defined - ours - CMAKE_VARIABLES
    if "--build" in words:
        assert words[words.index("--build") + 1] == "build"
        return
    assert words[1:5] == ["-S", ".", "-B", "build"], words
    if "-G" in words or "-A" in words:
        return  # Visual Studio: parsed only
    proc = subprocess.run(
        ["cmake", *words[1:4], str(tmp_path / "build"), *words[5:]],
        capture_output=True,
        text=True,
        cwd=ROOT,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def check_pip(words, tmp_path):
    # The wheel it builds is test_packaging's.
    assert words[-2:] == ["install", "."] and (ROOT / "pyproject.toml").is_file(), words


MODULES = {"Tandem_Chip", "Add_strategy_Tandem_Chip", "Tandem_Chip_Odds"}
STAND_IN_MODULES = {"Spin_Pilot", "Trend_Plot", "Odds_Bench"}


def check_pyinstaller(words, tmp_path):
    def values(option):
        return [words[i + 1] for i, word in enumerate(words) if word == option]

    def in_tree(windows_path):
        return ROOT / windows_path.replace("\\", "/")

    hidden, binaries = values("--hidden-import"), values("--add-binary")
    assert hidden or binaries, words
    for name in hidden:
        assert (
            name in MODULES
            or name in STAND_IN_MODULES
            or name in sys.stdlib_module_names
            or name.startswith("matplotlib.")
        ), name
    for folder in values("--paths"):
        assert folder == "build\\modules" or in_tree(folder).is_dir(), folder
    for data in values("--add-data"):
        assert in_tree(data.split(";")[0]).is_file(), data
    if words[-1].endswith(".py"):
        assert in_tree(words[-1]).is_file(), words[-1]
    for binary in binaries:
        source, destination = binary.split(";")
        folder, _, file = source.rpartition("\\")
        assert folder == "build\\modules" and destination == ".", binary
        assert file.split(".")[0] in MODULES and file.endswith(".cp312-win_amd64.pyd"), binary


CHECKERS = {
    "cmake": check_cmake,
    "pip": check_pip,
    "py": check_pip,
    "pyinstaller": check_pyinstaller,
}


@build_independent
@pytest.mark.parametrize(
    "document, words", commands(), ids=[f"{d}: {' '.join(w)[:60]}" for d, w in commands()]
)
def test_every_command_in_the_documents_works_as_written(document, words, tmp_path):
    if re.match(r"(scripts|bench)/|\.ci/", words[0]):
        check_script(words, tmp_path)
    else:
        assert words[0] in CHECKERS, f"{document}: no check for {' '.join(words)}"
        CHECKERS[words[0]](words, tmp_path)


def accepts_keywords(function, names):
    """Whether the function takes exactly these parameters: as its signature
    reads where it has one (`*` and defaults included), otherwise binding
    them as keywords, an unlisted keyword after them being the first one
    refused."""
    try:
        signature = inspect.signature(function)
    except ValueError:
        signature = None  # a function without a text signature
    if signature is not None:
        return str(signature) == f"({', '.join(names)})"
    try:
        function(**dict.fromkeys(names), zz_unlisted=None)
    except TypeError as error:
        return "'zz_unlisted'" in str(error)
    return False


def test_the_readme_lists_every_function_with_its_parameters():
    with contextlib.redirect_stdout(io.StringIO()):  # its install finds no page here
        installer = importlib.import_module("Add_strategy_Tandem_Chip")
    modules = {m.__name__: m for m in (Tandem_Chip, installer, Tandem_Chip_Odds)}
    listed, module = {}, None
    for row in re.findall(r"^\| (.+?) \|", (ROOT / "README.md").read_text(), re.M):
        if header := re.fullmatch(r"\*\*`(\w+)`\*\*", row):
            module = modules[header[1]]
            listed[module] = set()
        elif module and (call := re.fullmatch(r"`(\w+)\((.*)\)`", row)):
            name, parameters = call[1], [p for p in call[2].split(", ") if p]
            assert accepts_keywords(getattr(module, name), parameters), (module, name)
            listed[module].add(name)
        elif module:
            listed[module].update(re.findall(r"`(\w+)`", row))
    assert set(listed) == set(modules.values())
    for module, names in listed.items():
        public = {
            name
            for name, value in vars(module).items()
            if not name.startswith("_")
            and callable(value)
            and not isinstance(value, type)
            and getattr(value, "__module__", None) == module.__name__
        }
        public |= {
            name
            for name, value in vars(module).items()
            if isinstance(value, type) and value.__module__.startswith(module.__name__)
        }
        assert public <= names, (module.__name__, public - names)
    assert "__version__" in listed[Tandem_Chip_Odds]


def test_the_python_listings_name_real_calls():
    for document in DOCUMENTS:
        for block in code_blocks(document.read_text()):
            if not (block and block[0].startswith("import ")):
                continue
            alias = re.fullmatch(r"import (\w+)(?: as (\w+))?", block[0])
            module = sys.modules[alias[1]]
            calls = re.findall(rf"{alias[2] or alias[1]}\.(\w+)\(([^)]*)\)", "\n".join(block[1:]))
            assert calls, document
            for name, parameters in calls:
                assert accepts_keywords(getattr(module, name), parameters.split(", ")), name


def anchors(document):
    """The anchors of a document's headings, as a Markdown renderer makes them."""
    headings = re.findall(r"^#+ (.+)$", document.read_text(), re.M)
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in headings}


def test_every_link_between_the_documents_leads_somewhere():
    for document in DOCUMENTS:
        for target in re.findall(r"\]\(([^)\s]+)\)", document.read_text()):
            if re.match(r"\w+:", target):
                continue  # an address on the web
            path, _, anchor = target.partition("#")
            linked = (document.parent / path).resolve() if path else document
            assert linked.exists(), f"{document.name}: {target}"
            if anchor:
                assert anchor in anchors(linked), f"{document.name}: {target}"
