"""The installer's insertion and removal functions on files of their own."""

import contextlib
import inspect
import io
import os
import sys

import pytest

from argument_errors import calls_with_wrong_arguments
from conftest import APP_DIR, MODULE_DIR, STAND_INS_DIR, assert_no_leak

INSERTIONS = ["add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"]
REMOVALS = ["delete_blocks_from_html_file", "delete_blocks_from_js_file"]


@pytest.fixture(scope="module")
def installer(tmp_path_factory):
    """The module, imported in this process with a frozen host's folder that
    holds no page, so the installation touches nothing."""
    if "Add_strategy_Tandem_Chip" not in sys.modules:
        sys._MEIPASS = str(tmp_path_factory.mktemp("no_host"))
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                import Add_strategy_Tandem_Chip  # noqa: F401
        finally:
            del sys._MEIPASS
    return sys.modules["Add_strategy_Tandem_Chip"]


@pytest.fixture
def page(tmp_path):
    """A file written byte for byte; returns its path as text."""
    path = tmp_path / "page.txt"

    def write(data):
        path.write_bytes(data.encode() if isinstance(data, str) else data)
        return str(path)

    return write


def read(path):
    with open(path, newline="") as file:
        return file.read()


def leftovers(path):
    """Files in the folder of `path` other than itself (a temporary file left behind)."""
    folder = os.path.dirname(path)
    return sorted(set(os.listdir(folder)) - {os.path.basename(path)})


# --- insertion -------------------------------------------------------------

SIX = "A\nT\nB\nC\nD\nE\n"


@pytest.mark.parametrize(
    "name,text,expected",
    [
        # The three forms on A, T, B, C, D, E with the anchor in T.
        ("add_code_after_line", SIX, "A\nTX\nB\nC\nD\nE\n"),
        ("add_code_after_two_lines", SIX, "A\nT\nB\nX\nB\nC\nD\nE\n"),
        ("add_code_after_three_lines", SIX, "A\nT\nB\nC\nD\nX\nB\nC\nD\nE\n"),
        # One or two lines after the anchor line: the three-line form copies those that exist.
        ("add_code_after_three_lines", "A\nT\nB\n", "A\nT\nB\nX\nB\n"),
        ("add_code_after_three_lines", "A\nT\nB\nC", "A\nT\nB\nCX\nB\nC"),
        # The anchor on the last line, with and without a final line feed.
        ("add_code_after_line", "A\nT", "A\nTX\n"),
        ("add_code_after_line", "A\nT\n", "A\nTX\n"),
        ("add_code_after_two_lines", "A\nT", "A\nTX\n"),
        ("add_code_after_two_lines", "A\nT\n", "A\nT\nX\n"),
        ("add_code_after_three_lines", "A\nT", "A\nTX\n"),
        ("add_code_after_three_lines", "A\nT\n", "A\nT\nX\n"),
        # Only the first of several matching lines receives the block.
        ("add_code_after_line", "T1\nT2\nT3\n", "T1X\nT2\nT3\n"),
        ("add_code_after_two_lines", "T1\nT2\nT3\n", "T1\nT2\nX\nT2\nT3\n"),
        # CRLF and lone CR arrive as line feeds and leave as the platform's separator.
        ("add_code_after_two_lines", "A\r\nT\r\nB\r\n", "A\nT\nB\nX\nB\n"),
        ("add_code_after_line", "A\rT\rB", "A\nTX\nB"),
        # The anchor may stand anywhere inside a longer line.
        ("add_code_after_line", "A\n  <T>  \nB\n", "A\n  <T>  X\nB\n"),
    ],
)
def test_insertion_forms(installer, page, capsys, name, text, expected):
    path = page(text)
    assert getattr(installer, name)(path, "X\n", "T") is None
    assert read(path) == expected.replace("\n", os.linesep)
    assert capsys.readouterr().out == ""
    assert leftovers(path) == []


def test_block_is_inserted_unchanged_and_an_empty_anchor_takes_the_first_line(installer, page):
    path = page("first\nsecond\n")
    installer.add_code_after_line(path, "\n  one\n\n  two", "")
    assert read(path) == "first\n  one\n\n  twosecond\n"


def test_second_insertion_puts_the_newer_block_first(installer, page):
    path = page("A\nT\nB\n")
    installer.add_code_after_two_lines(path, "old\n", "T")
    installer.add_code_after_two_lines(path, "new\n", "T")
    assert read(path) == "A\nT\nB\nnew\nB\nold\nB\n"


@pytest.mark.parametrize("name", INSERTIONS)
@pytest.mark.parametrize(
    "text,anchor",
    [
        ("", "T"),  # an empty file has no lines
        ("A\n\tT\nB\n", "    T"),  # other indentation does not match
        ("A\n   T\n", "    T"),
        ("<option>x</option>\n", "</option> "),  # the trailing space counts
        ("a t\n", "T"),  # case counts
    ],
)
def test_missing_anchor_is_reported_and_the_file_left_alone(
    installer, page, capsys, name, text, anchor
):
    path = page(text)
    before = os.stat(path)
    assert getattr(installer, name)(path, "X\n", anchor) is None
    assert capsys.readouterr().out == f"Target line '{anchor}' not found in file. Code not added.\n"
    assert read(path) == text
    assert os.stat(path).st_mtime_ns == before.st_mtime_ns


def _error_text(action):
    try:
        action()
    except Exception as error:
        return str(error)
    raise AssertionError("no error")


@pytest.mark.parametrize("name", INSERTIONS)
def test_errors_are_printed_and_the_call_returns(installer, tmp_path, capsys, name):
    function = getattr(installer, name)
    missing = str(tmp_path / "missing.html")
    undecodable = tmp_path / "latin.html"
    undecodable.write_bytes(b"T \xff\n")
    cases = [
        ((missing, "X", "T"), f"[Errno 2] No such file or directory: '{missing}'"),
        ((str(tmp_path), "X", "T"), f"[Errno 21] Is a directory: '{tmp_path}'"),
        ((str(undecodable), "X", "T"), _error_text(lambda: b"T \xff\n".decode())),
        (
            (str(undecodable.with_name("x")), "X", "T"),
            f"[Errno 2] No such file or directory: '{undecodable.with_name('x')}'",
        ),
    ]
    for args, text in cases:
        assert function(*args) is None
        assert capsys.readouterr().out == f"An error occurred: {text}\n"
    assert undecodable.read_bytes() == b"T \xff\n"
    assert sorted(os.listdir(tmp_path)) == ["latin.html"]


@pytest.mark.parametrize("name", INSERTIONS)
def test_arguments_that_are_not_text_are_reported_and_leave_the_file(installer, page, capsys, name):
    path = page("A\nT\nB\n")
    getattr(installer, name)(path, "X", 5)
    assert capsys.readouterr().out == (
        "An error occurred: 'in <string>' requires string as left operand, not int\n"
    )
    # A block that cannot be written fails in the middle of the rewrite.
    getattr(installer, name)(path, 5, "T")
    assert capsys.readouterr().out == "An error occurred: write() argument must be str, not int\n"
    assert read(path) == "A\nT\nB\n"
    assert leftovers(path) == []


class FailingWrite:
    """A text file that writes the first line it is given, then fails."""

    def __init__(self, file):
        self.file = file

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.file.__exit__(*exc)

    def writelines(self, lines):
        lines = list(lines)
        self.file.write(lines[0])
        self.file.flush()
        raise OSError(28, "No space left on device")

    def __getattr__(self, name):
        return getattr(self.file, name)


def failing_open(file, mode="r", *args, **kwargs):
    real = open(file, mode, *args, **kwargs)
    return FailingWrite(real) if mode == "w" else real


def failing(error):
    def fail(*args, **kwargs):
        raise error

    return fail


# A rewrite forced to fail at each of its steps: while writing, at the flush
# to disk, and at the final rename.
FAILURES = [
    ("open", failing_open, "[Errno 28] No space left on device"),
    ("os.fsync", failing(OSError(5, "Input/output error")), "[Errno 5] Input/output error"),
    (
        "os.replace",
        failing(PermissionError(13, "Permission denied")),
        "[Errno 13] Permission denied",
    ),
]


def _patch(monkeypatch, installer, target, replacement):
    if target == "open":
        monkeypatch.setattr(installer, "open", replacement, raising=False)
    else:
        monkeypatch.setattr(os, target.split(".")[1], replacement)


@pytest.mark.parametrize("target,replacement,text", FAILURES)
@pytest.mark.parametrize("name", INSERTIONS)
def test_failed_rewrite_leaves_the_file_as_it_was(
    installer, page, capsys, monkeypatch, target, replacement, text, name
):
    original = "A\r\nT\r\nB\r\nC\r\nD\r\n"
    path = page(original)
    _patch(monkeypatch, installer, target, replacement)
    getattr(installer, name)(path, "X\n", "T")
    monkeypatch.undo()
    assert capsys.readouterr().out == f"An error occurred: {text}\n"
    assert read(path) == original
    assert leftovers(path) == []


@pytest.mark.parametrize("target,replacement,text", FAILURES)
@pytest.mark.parametrize("name", REMOVALS)
def test_failed_removal_raises_and_leaves_the_file(
    installer, page, monkeypatch, target, replacement, text, name
):
    original = "keep\n<div id='m'>{\n</div>}\nkeep\n"
    path = page(original)
    _patch(monkeypatch, installer, target, replacement)
    with pytest.raises(OSError) as error:
        getattr(installer, name)(path, ["id='m'"])
    monkeypatch.undo()
    assert str(error.value) == text
    assert read(path) == original
    assert leftovers(path) == []


def test_interrupt_is_not_caught(installer, page, monkeypatch):
    path = page("A\nT\n")
    monkeypatch.setattr(installer, "open", failing(KeyboardInterrupt()), raising=False)
    with pytest.raises(KeyboardInterrupt):
        installer.add_code_after_line(path, "X", "T")


def test_printing_goes_through_the_print_found_at_call_time(installer, page, monkeypatch):
    printed = []
    monkeypatch.setattr(installer, "print", printed.append, raising=False)
    installer.add_code_after_line(page(""), "X", "T")
    assert printed == ["Target line 'T' not found in file. Code not added."]


@pytest.mark.parametrize("name", INSERTIONS)
def test_lines_shortened_by_the_anchor_test_are_walked_as_enumerate_walks_them(
    installer, page, monkeypatch, name
):
    """A host's `open` whose readlines keeps its list, and a line whose
    `in` empties it: the walk and the copies stop at the list's new end."""
    import builtins

    kept = []

    class Emptying(str):
        def __contains__(self, text):
            kept.clear()
            return True

    class Lines:
        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            return False

        def readlines(self):
            kept[:] = ["A\n", Emptying("T\n"), "B\n", "C\n", "D\n"]
            return kept

    def host_open(file, mode="r", *args, **kwargs):
        return Lines() if mode == "r" else builtins.open(file, mode, *args, **kwargs)

    path = page("")
    monkeypatch.setattr(installer, "open", host_open, raising=False)
    getattr(installer, name)(path, "X", "T")
    assert read(path) == ("A\nTX" if name == "add_code_after_line" else "A\nT\nX")


def test_rewrite_keeps_permission_bits_and_symbolic_links(installer, tmp_path):
    target = tmp_path / "real.html"
    target.write_text("A\nT\n")
    target.chmod(0o640)
    link = tmp_path / "index.html"
    link.symlink_to(target)
    installer.add_code_after_line(str(link), "X", "T")
    assert link.is_symlink() and target.read_text() == "A\nTX"
    assert target.stat().st_mode & 0o7777 == 0o640
    installer.delete_blocks_from_js_file(str(link), ["X"])
    assert link.is_symlink() and target.read_text() == "A\n"
    assert target.stat().st_mode & 0o7777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["index.html", "real.html"]


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0, reason="root may write any file")
def test_file_that_may_not_be_written_is_refused(installer, page, capsys):
    path = page("A\nT\n")
    os.chmod(path, 0o444)
    installer.add_code_after_line(path, "X", "T")
    assert capsys.readouterr().out == f"An error occurred: [Errno 13] Permission denied: '{path}'\n"
    assert read(path) == "A\nT\n"


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes")
def test_a_pipe_is_written_in_place_and_stays_a_pipe(installer, tmp_path):
    import stat
    import threading

    fifo = tmp_path / "page.fifo"
    os.mkfifo(fifo)
    got = []

    def other_end():  # the writer of the text the call reads, then the reader of what it writes
        with open(fifo, "w") as writer:
            writer.write("keep\n{ zz\n}\nkeep too\n")
        with open(fifo) as reader:
            got.append(reader.read())

    thread = threading.Thread(target=other_end, daemon=True)
    thread.start()
    installer.delete_blocks_from_js_file(str(fifo), ["zz"])
    thread.join(10)
    assert got == ["keep\nkeep too\n"]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert os.listdir(tmp_path) == ["page.fifo"]


def refusing_mkstemp(*args, **kwargs):
    raise PermissionError(13, "Permission denied")


def test_a_folder_that_refuses_the_temporary_file_gets_the_file_written_in_place(
    installer, page, monkeypatch
):
    import tempfile

    path = page("A\nT\n")
    inode = os.stat(path).st_ino
    monkeypatch.setattr(tempfile, "mkstemp", refusing_mkstemp)
    installer.add_code_after_line(path, "X", "T")
    assert read(path) == "A\nTX" and os.stat(path).st_ino == inode
    installer.delete_blocks_from_js_file(path, ["X"])
    assert read(path) == "A\n" and leftovers(path) == []


def test_what_mkstemp_gives_is_unpacked_as_a_pair_of_any_kind(installer, page, monkeypatch):
    """`fd, temp = mkstemp(...)` takes a list as well as a tuple, and a
    result that is no pair is the statement's error, reported."""
    import tempfile

    real_mkstemp = tempfile.mkstemp
    path = page("A\nT\n")
    monkeypatch.setattr(tempfile, "mkstemp", lambda *args: list(real_mkstemp(*args)))
    installer.add_code_after_line(path, "X", "T")
    assert read(path) == "A\nTX" and leftovers(path) == []
    monkeypatch.setattr(tempfile, "mkstemp", lambda *args: 7)
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        installer.delete_blocks_from_js_file(path, ["X"])
    assert read(path) == "A\nTX"


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0, reason="root may write any folder")
def test_a_writable_file_in_a_read_only_folder_is_rewritten(installer, tmp_path):
    folder = tmp_path / "read-only"
    folder.mkdir()
    path = folder / "page.txt"
    path.write_text("A\nT\n")
    folder.chmod(0o555)
    try:
        installer.add_code_after_line(str(path), "X", "T")
    finally:
        folder.chmod(0o755)
    assert read(path) == "A\nTX" and os.listdir(folder) == ["page.txt"]


@pytest.mark.skipif(os.name != "posix", reason="POSIX file locks")
def test_leftovers_of_killed_rewrites_are_removed_and_nothing_else(
    installer, tmp_path, monkeypatch
):
    import fcntl

    path = tmp_path / "page.txt"
    path.write_text("A\nT\n")
    # A rewrite that dies after writing its temporary file, before the rename.
    with monkeypatch.context() as patch:
        patch.setattr(os, "replace", failing(SystemExit()))
        patch.setattr(os, "unlink", lambda *args: None)
        with pytest.raises(SystemExit):
            installer.delete_blocks_from_js_file(str(path), ["T"])
    assert len(leftovers(str(path))) == 1
    for name in [".page.txt.abcd_123.tmp", ".page.txt.zzzzzzzz.tmp"]:  # killed rewrites
        (tmp_path / name).write_text("half")
    kept = [
        ".page.txt.abc.tmp",
        ".page.txt.ABCDEFGH.tmp",
        ".page.txt.abcdefgh.tmpx",
        "page.txt.abcdefgh.tmp",
        ".other.txt.abcdefgh.tmp",
        ".page.txt.abcdefgh.bak",
    ]
    for name in kept:
        (tmp_path / name).write_text("not ours")
    (tmp_path / ".page.txt.folder00.tmp").mkdir()
    (tmp_path / ".page.txt.link0000.tmp").symlink_to(tmp_path / kept[0])
    kept += [".page.txt.folder00.tmp", ".page.txt.link0000.tmp"]
    # A rewrite that is still running holds its temporary file locked.
    running = tmp_path / ".page.txt.running0.tmp"
    running.write_text("")
    kept.append(running.name)
    with open(running) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        installer.add_code_after_line(str(path), "X", "T")
    assert read(str(path)) == "A\nTX"
    assert sorted(os.listdir(tmp_path)) == sorted(kept + ["page.txt"])


@pytest.mark.skipif(os.name != "posix", reason="SIGKILL")
def test_rewrites_killed_midway_leave_nothing_after_the_next_one(installer, tmp_path):
    import signal
    import subprocess

    path = tmp_path / "page.txt"
    text = "A\nB\n" * 1000
    path.write_text(text)
    # Each child is killed in the middle of its rewrite: the temporary file
    # is written, and the flush to disk never returns.
    child = f"""
import contextlib, io, os, sys, time
sys._MEIPASS = {str(tmp_path / "no_host")!r}
with contextlib.redirect_stdout(io.StringIO()):
    import Add_strategy_Tandem_Chip as m
def fsync(fd):
    print("writing", flush=True)
    time.sleep(60)
os.fsync = fsync
m.delete_blocks_from_js_file({str(path)!r}, ["B"])
"""
    env = dict(
        os.environ, PYTHONPATH=os.pathsep.join([str(MODULE_DIR), str(STAND_INS_DIR), str(APP_DIR)])
    )
    for _ in range(5):
        process = subprocess.Popen(
            [sys.executable, "-c", child], stdout=subprocess.PIPE, env=env, text=True
        )
        assert process.stdout.readline() == "writing\n"
        process.send_signal(signal.SIGKILL)
        process.wait()
        process.stdout.close()
        assert len(leftovers(str(path))) == 1  # its own; those before it went
    installer.delete_blocks_from_js_file(str(path), ["zz"])
    assert leftovers(str(path)) == []
    assert read(str(path)) == text


class SharingViolation:
    """os.replace that fails as Windows does while another process holds the
    file, `times` times, then renames."""

    def __init__(self, times, winerror=32):
        self.times, self.winerror, self.calls = times, winerror, 0

    def __call__(self, *args):
        self.calls += 1
        if self.calls <= self.times:
            error = PermissionError(13, "The process cannot access the file")
            error.winerror = self.winerror
            raise error
        return real_replace(*args)


real_replace = os.replace


@pytest.mark.parametrize("winerror", [32, 5])
def test_a_sharing_violation_at_the_rename_is_waited_out(installer, page, monkeypatch, winerror):
    import time

    sleeps = []
    monkeypatch.setattr(time, "sleep", sleeps.append)
    replace = SharingViolation(2, winerror)
    monkeypatch.setattr(os, "replace", replace)
    path = page("A\nT\n")
    installer.delete_blocks_from_js_file(path, ["T"])
    assert read(path) == "A\n" and leftovers(path) == []
    assert replace.calls == 3 and len(sleeps) == 2


def test_a_sharing_violation_that_lasts_fails_after_about_a_second(installer, page, monkeypatch):
    import time

    sleeps = []
    monkeypatch.setattr(time, "sleep", sleeps.append)
    replace = SharingViolation(10**6)
    monkeypatch.setattr(os, "replace", replace)
    path = page("A\nT\n")
    with pytest.raises(PermissionError):
        installer.delete_blocks_from_js_file(path, ["T"])
    assert read(path) == "A\nT\n" and leftovers(path) == []
    assert replace.calls == len(sleeps) + 1
    assert 0.9 <= sum(sleeps) <= 1.1 and max(sleeps) <= 0.1


# --- removal ---------------------------------------------------------------


@pytest.mark.parametrize(
    "name,text,markers,expected",
    [
        # A block from its marker line to the line where its nesting closes.
        (
            "delete_blocks_from_html_file",
            "A\n<div id='m'>\n<div></div>\n</div>\nB\n",
            ["id='m'"],
            "A\nB\n",
        ),
        (
            "delete_blocks_from_js_file",
            "A\nfunction m() {\n  if (x) {\n  }\n}\nB\n",
            ["function m"],
            "A\nB\n",
        ),
        # No marker in the file, or no markers at all: every line stays.
        ("delete_blocks_from_html_file", "A\n<div>\n</div>\n", ["zz"], "A\n<div>\n</div>\n"),
        ("delete_blocks_from_js_file", "A\n{\n}\n", [], "A\n{\n}\n"),
        # A marker line without the opening token, or one that opens and closes, goes alone.
        ("delete_blocks_from_html_file", "A\nm\n<div>\n</div>\n", ["m"], "A\n<div>\n</div>\n"),
        ("delete_blocks_from_html_file", "A\n<div>m</div>\nB\n", ["m"], "A\nB\n"),
        # A block never closed runs to the end; more closings than openings end it early.
        ("delete_blocks_from_js_file", "A\nm {\n{\nB\n", ["m"], "A\n"),
        ("delete_blocks_from_js_file", "A\nm {\n}}\nB\n", ["m"], "A\nB\n"),
        # Plain substrings, case-sensitive: "<divider" counts, "<DIV" does not; braces in strings count.
        ("delete_blocks_from_html_file", "m <divider>\n</div>\nB\n", ["m"], "B\n"),
        ("delete_blocks_from_html_file", "m <DIV>\n</div>\nB\n", ["m"], "</div>\nB\n"),
        ("delete_blocks_from_js_file", "m {\n'}';\nB\n", ["m"], "B\n"),
        # A marker inside a block starts the count afresh from its line.
        ("delete_blocks_from_js_file", "m {{\nm {\n}\nB\n", ["m"], "B\n"),
        # Every marker of the list is tried; an empty one is in every line.
        ("delete_blocks_from_html_file", "A\nx\ny\nB\n", ["x", "y"], "A\nB\n"),
        ("delete_blocks_from_html_file", "A\n<div>\nB", ["zz", ""], ""),
        # CRLF and no final line feed.
        ("delete_blocks_from_js_file", "A\r\nm {\r\n}\r\nB", ("m",), "A\nB"),
    ],
)
def test_removal(installer, page, name, text, markers, expected):
    path = page(text)
    assert getattr(installer, name)(path, markers) is None
    assert read(path) == expected.replace("\n", os.linesep)
    assert leftovers(path) == []


@pytest.mark.parametrize("name", REMOVALS)
def test_removal_raises_what_goes_wrong(installer, tmp_path, page, name):
    function = getattr(installer, name)
    with pytest.raises(FileNotFoundError):
        function(str(tmp_path / "missing"), ["m"])
    path = page("A\n")
    with pytest.raises(TypeError, match="'in <string>' requires string as left operand, not int"):
        function(path, [1])
    with pytest.raises(TypeError, match="not iterable"):
        function(path, None)
    assert read(path) == "A\n"


def test_docstrings_are_the_functions_own_behind_their_signatures(installer):
    assert installer.delete_blocks_from_html_file.__doc__ == (
        "\n"
        "    Removes all blocks of code in an HTML file starting with any marker in start_markers\n"
        "    until the corresponding closing tag.\n"
        "    \n"
        "    :param file_path: Path to the HTML file.\n"
        "    :param start_markers: List of start markers that signify the beginning of a block to remove.\n"
        "    "
    )
    assert installer.delete_blocks_from_js_file.__doc__ == (
        "\n"
        "    Removes all blocks of code in a file starting with any marker in start_markers until the next closing brace.\n"
        "    \n"
        "    :param file_path: Path to the JavaScript file.\n"
        "    :param start_markers: List of start markers that signify the beginning of a block to remove.\n"
        "    "
    )
    for name in INSERTIONS:
        assert getattr(installer, name).__doc__ is None
    for name in INSERTIONS + REMOVALS:
        parameters = inspect.signature(getattr(installer, name)).parameters.values()
        assert [p.name for p in parameters] == PARAMETERS[name]
        assert {(p.kind, p.default) for p in parameters} == {
            (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)
        }


# --- arguments and references ----------------------------------------------

PARAMETERS = {name: ["file_path", "code_to_add", "target_line"] for name in INSERTIONS}
PARAMETERS.update({name: ["file_path", "start_markers"] for name in REMOVALS})


@pytest.mark.parametrize("name,args,kwargs,message", list(calls_with_wrong_arguments(PARAMETERS)))
def test_argument_errors_come_before_the_file_is_opened(
    installer, monkeypatch, name, args, kwargs, message
):
    monkeypatch.setattr(installer, "open", failing(AssertionError("opened")), raising=False)
    with pytest.raises(TypeError) as error:
        getattr(installer, name)(*args, **kwargs)
    assert str(error.value) == message


def test_arguments_by_keyword(installer, page):
    path = page("A\nT\nB\n")
    installer.add_code_after_two_lines(target_line="T", file_path=path, code_to_add="X\n")
    installer.delete_blocks_from_js_file(start_markers=["X"], file_path=path)
    assert read(path) == "A\nT\nB\nB\n"


@pytest.mark.parametrize("name", INSERTIONS + REMOVALS)
def test_no_reference_leaks(installer, page, capsys, name):
    path = page("A\nT\n<div>\n</div>\nB\nC\n")
    function = getattr(installer, name)
    if name in INSERTIONS:
        calls = [
            lambda: function(path, "", "T"),
            lambda: function(path, "X", "absent"),
            lambda: function(path + ".missing", "X", "T"),
            lambda: function(path, 5, "T"),
        ]
    else:
        calls = [lambda: function(path, ["zz"]), lambda: function(path, [1])]

    def run():
        for call in calls:
            try:
                call()
            except TypeError:
                pass

    assert_no_leak(run, rounds=200)
    capsys.readouterr()
