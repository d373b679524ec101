"""The checks scripts/test.sh runs beside the suites catch what they say:
the portability check (scripts/portability.py) code for some compilers or
platforms only, the JavaScript linter a page script's call of a function
that exists nowhere, the version check a change to the modules since a
release without a raise of the version."""

import importlib.util
import shutil
import subprocess

import pytest

from conftest import ROOT, build_independent

spec = importlib.util.spec_from_file_location("portability", ROOT / "scripts" / "portability.py")
portability = importlib.util.module_from_spec(spec)
spec.loader.exec_module(portability)

COMPILER_OR_PLATFORM = [
    "[[gnu::always_inline]] inline int f() { return 1; }",
    "[[ __gnu__::hot ]] void f();",
    "[[using clang: noinline]] void f();",
    "[[nodiscard, gnu::pure]] int f();",
    "[[msvc::forceinline]] void f();",
    "[[hot]] void f();",
    "__attribute__((always_inline)) inline void f();",
    "__declspec(noinline) void f();",
    "unsigned __int128 wide = 0;",
    "_Float16 half;",
    "__m256d lanes;",
    "int x = __builtin_expect(y, 1);",
    "_mm_prefetch(p, 3);",
    "__forceinline void f();",
    "void f(int* __restrict p);",
    '_Pragma("GCC diagnostic ignored")',
    "#pragma GCC optimize(3)",
    '#pragma push_macro("X")',
    "#if defined(_WIN32)\n#endif",
    "#ifdef __linux__\n#endif",
    "#if WIN32\n#endif",
    "#elif defined(__APPLE__) || defined(unix)",
    "#if _MSC_VER >= 1930\n#endif",
    "#if defined(_DEBUG) && !defined(Py_DEBUG)\n#endif",
    "#include <windows.h>",
    "#include <sys/mman.h>",
    "#include <Python.h>",
    'asm("nop");',
]
STANDARD = [
    "[[nodiscard]] int f();",
    "[[noreturn]] void f();",
    "[[maybe_unused]] int x = 0;",
    "if (x) [[likely]] { return; }",
    '[[deprecated("use g")]] void f();',
    "int a = b[c[0]];",
    "#ifdef NDEBUG\n#endif",
    "#if defined(TANDEM_PORTABLE_FALLBACK) || PY_VERSION_HEX >= 0x030C0000\n#endif",
    "#if __cplusplus >= 202002L && __has_include(<version>)\n#endif",
    "#pragma once",
    "#include <vector>",
    "#include <string_view>",
    '#include "../portable/python.hpp"',
    "PyThreadState* t = _PyThreadState_UncheckedGet();",
    'const char* name = "__name__"; const char* m = "_MEIPASS"; char c = \'_\';',
    "// __attribute__((hot)) and _WIN32 in a comment",
    "/* [[gnu::hot]]\n   unsigned __int128 */ int x;",
    'auto text = R"(__declspec(x) #if _WIN32)";',
    "PyMODINIT_FUNC PyInit__pyglue_probe(void);",
    "const char* where = __func__;",
]


@build_independent
@pytest.mark.parametrize("source", COMPILER_OR_PLATFORM)
def test_portability_finds_what_a_compiler_or_platform_alone_takes(source):
    assert portability.findings(source), source


@build_independent
@pytest.mark.parametrize("source", STANDARD)
def test_portability_leaves_the_standard_and_the_interpreter_alone(source):
    assert portability.findings(source) == []


@build_independent
def test_portability_names_the_line():
    source = "int a;\n// x\n#if defined(_WIN32)\n#endif\nunsigned __int128 b;\n"
    assert portability.findings(source) == [
        (3, "the implementation's name _WIN32"),
        (5, "the implementation's name __int128"),
    ]


def eslint(path, text):
    binary = ROOT / "node_modules" / ".bin" / "eslint"
    if not binary.exists():
        pytest.skip("eslint is installed with TANDEM_WITH_LINT=1 scripts/setup-env")
    return subprocess.run(
        [binary, "--max-warnings", "0", "--stdin", "--stdin-filename", path],
        input=text,
        cwd=ROOT,
        capture_output=True,
        text=True,
    )


@build_independent
@pytest.mark.parametrize(
    "added, rule",
    [
        ("\nfunction probe() {\n    callsNothingThatExists();\n}\n", "no-undef"),
        ("\nfunction probe() {\n    const unused = 1;\n}\n", "no-unused-vars"),
        ("\ngetJson('/api/form');\n", None),  # another page script declares it
    ],
    ids=["undefined", "unused", "declared-elsewhere"],
)
def test_the_linter_reads_a_page_script_with_the_others(added, rule):
    page_script = ROOT / "host" / "stand_ins" / "history.js"
    proc = eslint(page_script.relative_to(ROOT), page_script.read_text() + added)
    if rule is None:
        assert proc.returncode == 0, proc.stdout + proc.stderr
    else:
        assert proc.returncode == 1 and rule in proc.stdout, proc.stdout + proc.stderr


def git(repo, *args):
    subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True)


@pytest.fixture
def released(tmp_path):
    """A repository whose version 1.0.0 was released, with the check."""
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "check-version", repo / "scripts")
    (repo / "odds").mkdir()
    (repo / "odds" / "solver.cpp").write_text("int solve();\n")
    (repo / "pyproject.toml").write_text('[project]\nversion = "1.0.0"\n')
    (repo / "CHANGELOG.md").write_text("# Changes\n\n## 1.0.0\n\nThe first.\n")
    git(repo, "init", "-q", "-b", "main")
    git(repo, "add", "-A")
    git(repo, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "1.0.0")
    return repo


UNRELEASED = "# Changes\n\n## Unreleased\n\n- Faster.\n\n## 1.0.0\n\nThe first.\n"


@build_independent
@pytest.mark.parametrize(
    "source, version, changelog, passes",
    [
        (None, "1.0.0", None, True),  # the release itself
        ("int solve(int);\n", "1.0.0", None, False),  # the modules changed, the version not
        ("int solve(int);\n", "1.0.0", UNRELEASED, False),  # notes are no raise
        ("int solve(int);\n", "1.1.0", UNRELEASED, True),  # raised, with its notes
        ("int solve(int);\n", "1.1.0", None, False),  # raised without notes
        (None, "0.9.0", UNRELEASED, False),  # below the release
        (None, "1.0.0", UNRELEASED, True),  # notes of the host alone need no raise
    ],
    ids=["release", "changed", "notes-only", "raised", "raised-without-notes", "below", "host"],
)
def test_the_version_check(released, source, version, changelog, passes):
    if source is not None:
        (released / "odds" / "solver.cpp").write_text(source)
    (released / "pyproject.toml").write_text(f'[project]\nversion = "{version}"\n')
    if changelog is not None:
        (released / "CHANGELOG.md").write_text(changelog)
    proc = subprocess.run(
        [released / "scripts" / "check-version"],
        capture_output=True,
        text=True,
    )
    assert (proc.returncode == 0) == passes, proc.stdout + proc.stderr


@build_independent
def test_the_version_check_passes_every_change_after_the_raise(released):
    """Branches merged after the one raise of a release need no raise of
    their own; the next release compares the modules anew."""
    commit = ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qam"]
    (released / "pyproject.toml").write_text('[project]\nversion = "1.1.0"\n')
    (released / "CHANGELOG.md").write_text(UNRELEASED)
    git(released, *commit, "raise")
    for n in range(2):
        (released / "odds" / "solver.cpp").write_text(f"int solve(int, int{n});\n")
        git(released, *commit, f"change {n}")
        assert subprocess.run([released / "scripts" / "check-version"]).returncode == 0
    (released / "CHANGELOG.md").write_text(UNRELEASED.replace("Unreleased", "1.1.0"))
    git(released, *commit, "1.1.0")
    assert subprocess.run([released / "scripts" / "check-version"]).returncode == 0
    (released / "odds" / "solver.cpp").write_text("int solve();\n")
    assert subprocess.run([released / "scripts" / "check-version"]).returncode == 1
