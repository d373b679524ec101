"""What scripts/check-portability reads a source for: code that only some
compilers or platforms take, which belongs in portable/. Each finding is a
line number and what it is; comments and the text of literals are left out.

- an attribute of a vendor, in either spelling: `__attribute__`,
  `__declspec`, or one of `[[ ]]` with a namespace (`[[gnu::hot]]`,
  `[[using clang: ...]]`) or a name the standard does not define;
- a name the standard leaves to the implementation (two underscores, or one
  and a capital: `__int128`, `__builtin_expect`, `_Float16`, `_MSC_VER`,
  `__linux__`, `_WIN32`, `_Pragma`) or one with one underscore and a small
  letter (`_mm_prefetch`), but for the standard's own (`__cplusplus`,
  `__func__`, ...) and the interpreter's (`_Py...`);
- a macro a preprocessor condition tests that is not ours (`TANDEM_`,
  `PYGLUE_`), the interpreter's (`Py_`, `PY_`) or the standard's (`NDEBUG`):
  a platform's macro without an underscore (`WIN32`, `linux`) too;
- a pragma other than `once`; `asm`; a header that is not the C++ standard
  library's (`<windows.h>`, `<sys/mman.h>`, `<Python.h>`).
"""

import re
import sys

STANDARD_ATTRIBUTES = {
    "noreturn",
    "carries_dependency",
    "deprecated",
    "fallthrough",
    "nodiscard",
    "maybe_unused",
    "likely",
    "unlikely",
    "no_unique_address",
    "assume",
}
STANDARD_RESERVED = {
    "__cplusplus",
    "__func__",
    "__FILE__",
    "__LINE__",
    "__DATE__",
    "__TIME__",
    "__VA_ARGS__",
    "__VA_OPT__",
    "__has_include",
    "__has_cpp_attribute",
    "__STDC_HOSTED__",
}
RESERVED = re.compile(r"(?<![\w$])(__\w+|_[A-Za-z]\w*)")
INTERPRETER_RESERVED = re.compile(r"_Py|_PY")
OUR_MACROS = re.compile(r"(TANDEM|PYGLUE|Py|PY)_\w+|NDEBUG|defined")
LITERAL_OR_COMMENT = re.compile(
    r"""//[^\n]*|/\*.*?\*/|R"(?P<delimiter>[^(\s]*)\(.*?\)(?P=delimiter)"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'""",
    re.DOTALL,
)


def blanked(text):
    """The text with comments and the insides of literals as spaces, lines kept."""

    def blank(match):
        kept = match[0][0] if match[0][0] in "\"'R" else ""
        return kept + re.sub(r"[^\n]", " ", match[0][len(kept) :])

    return LITERAL_OR_COMMENT.sub(blank, text)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def attribute_findings(code):
    for specifier in re.finditer(r"\[\[(.*?)\]\]", code, re.DOTALL):
        inside = re.sub(r"\([^()]*\)", "", specifier[1]).strip()
        for attribute in (a.strip() for a in inside.split(",")):
            if attribute.startswith("using ") or "::" in attribute:
                yield specifier.start(), f"a vendor's attribute [[{attribute}]]"
            elif attribute and attribute not in STANDARD_ATTRIBUTES:
                yield (
                    specifier.start(),
                    f"an attribute the standard does not define [[{attribute}]]",
                )


def directive_findings(code):
    for directive in re.finditer(r"^[ \t]*#[ \t]*(\w+)(.*)$", code, re.MULTILINE):
        name, rest = directive[1], directive[2]
        if name in ("if", "ifdef", "ifndef", "elif", "elifdef", "elifndef"):
            tested = re.sub(r"<[^>]*>", "", rest)
            # (a reserved name is found as such, below)
            for macro in re.findall(r"(?<![\w$])[A-Za-z]\w*", tested):
                if not OUR_MACROS.fullmatch(macro):
                    yield directive.start(), f"a test of the macro {macro}"
        elif name == "pragma" and rest.split()[:1] != ["once"]:
            yield directive.start(), f"#pragma{rest}"
        elif name == "include":
            header = re.match(r"\s*<([^>]*)>", rest)
            if header and not re.fullmatch(r"[a-z_]+", header[1]):
                yield directive.start(), f"the header <{header[1]}>"


def findings(text):
    """(line, what) for each piece of compiler- or platform-specific code."""
    code = blanked(text)
    found = []
    for name in ("__attribute__", "__declspec"):
        for match in re.finditer(rf"\b{name}\b", code):
            found.append((match.start(), f"a vendor's attribute {name}"))
    found += attribute_findings(code)
    found += directive_findings(code)
    for match in RESERVED.finditer(code):
        name = match[1]
        if name in STANDARD_RESERVED or name in ("__attribute__", "__declspec"):
            continue
        if not INTERPRETER_RESERVED.match(name):
            found.append((match.start(), f"the implementation's name {name}"))
    for match in re.finditer(r"\basm\b", code):
        found.append((match.start(), "asm"))
    # One finding per line and kind is enough to read.
    return sorted({(line_of(code, offset), what) for offset, what in found})


def main(paths):
    status = 0
    for path in paths:
        with open(path, encoding="utf-8") as file:
            for line, what in findings(file.read()):
                print(f"{path}:{line}: {what}")
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
