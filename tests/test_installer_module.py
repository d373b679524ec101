"""The installer module: its namespace, its blocks, its one-time import and the
installation into a host's page, each import in a fresh interpreter."""

import json
import os
import shutil
from pathlib import Path

import pytest

from conftest import MODULE_DIR, ROOT, STAND_INS_DIR, run_python

BLOCK_FILES = ["code1.html", "code2.html", "code3.js", "code4.js"]
NAMESPACE = [
    "os",
    "sys",
    "add_code_after_line",
    "add_code_after_two_lines",
    "add_code_after_three_lines",
    "delete_blocks_from_html_file",
    "delete_blocks_from_js_file",
    "code1",
    "code2",
    "code3",
    "code4",
    "base_path",
    "file_path_html",
    "file_path_js",
]
MENU_ANCHOR = '<option value="Crimson Lantern">Crimson Lantern</option> '
INPUT_ANCHOR = " " * 40 + (
    '<input type="number" id="trackYourCharmNumber_center_input" name="trackYourCharmNumber_center"'
    ' placeholder="Your charm number" min="1" max="36">'
)
TOGGLE_ANCHOR = "toggleQuadrantsOptions();"
RESET_ANCHOR = 'trackCharmNumberInput.value = "";'


def block(name):
    return (ROOT / "installer" / "blocks" / name).read_bytes().decode()


def installed_copy(folder):
    """The built installer module copied into `folder`, as a host keeps it beside its files."""
    for module in MODULE_DIR.glob("Add_strategy_Tandem_Chip.*"):
        shutil.copy(module, folder / module.name)


@pytest.fixture
def host(tmp_path):
    """A folder holding copies of the reference host's page and the module."""
    for name in ["index.html", "scripts.js"]:
        shutil.copy(STAND_INS_DIR / name, tmp_path / name)
    installed_copy(tmp_path)
    return tmp_path


def start_host(folder, code="import Add_strategy_Tandem_Chip", **kwargs):
    """A host start: a fresh interpreter that imports the module from `folder`."""
    return run_python(code, path=[folder], **kwargs)


def insert(text, code, anchor, copied):
    """What one insertion makes of `text`, written out in Python."""
    lines = text.splitlines(keepends=True)
    for i, line in enumerate(lines):
        if anchor in line:
            head = [line.rstrip("\n")] if copied == 0 else [line] + lines[i + 1 : i + 1 + copied]
            return "".join(lines[:i] + head + [code] + lines[i + 1 :])
    raise AssertionError(f"{anchor!r} not in the host file")


def expected_page():
    html = (STAND_INS_DIR / "index.html").read_text()
    html = insert(html, block("code1.html"), MENU_ANCHOR, 0)
    html = insert(html, block("code2.html"), INPUT_ANCHOR, 1)
    js = (STAND_INS_DIR / "scripts.js").read_text()
    js = insert(js, block("code3.js"), TOGGLE_ANCHOR, 0)
    js = insert(js, block("code4.js"), RESET_ANCHOR, 3)
    return html, js


def test_namespace_blocks_and_paths(host):
    proc = start_host(
        host,
        """
        import builtins, os, sys, json
        real_import, imports = builtins.__import__, []

        def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") == "Add_strategy_Tandem_Chip":
                imports.append([name, locals is globals, fromlist, level])
            return real_import(name, globals, locals, fromlist, level)

        builtins.__import__ = recording_import
        import Add_strategy_Tandem_Chip as m
        names = [n for n in vars(m) if not (n.startswith("__") and n.endswith("__"))]
        print(json.dumps({
            "imports": imports,
            "names": names, "os": m.os is os, "sys": m.sys is sys, "doc": m.__doc__,
            "blocks": [m.code1, m.code2, m.code3, m.code4],
            "paths": [m.__file__, m.base_path, m.file_path_html, m.file_path_js],
            "functions": [[f.__module__, f.__name__] for f in
                          (m.add_code_after_line, m.delete_blocks_from_js_file)],
        }))
        """,
    )
    seen = json.loads(proc.stdout)
    # As the statements of a module's body call it: the namespace as globals and locals.
    assert seen["imports"] == [["os", True, None, 0], ["sys", True, None, 0]]
    assert seen["names"] == NAMESPACE
    assert seen["os"] and seen["sys"] and seen["doc"] is None
    assert seen["blocks"] == [block(name) for name in BLOCK_FILES]
    module_file, base_path, html, js = seen["paths"]
    assert Path(module_file).parent == host and base_path == str(host)
    assert (html, js) == (
        os.path.join(str(host), "index.html"),
        os.path.join(str(host), "scripts.js"),
    )
    assert seen["functions"] == [
        ["Add_strategy_Tandem_Chip", "add_code_after_line"],
        ["Add_strategy_Tandem_Chip", "delete_blocks_from_js_file"],
    ]


def test_blocks_as_the_page_needs_them():
    code1, code2, code3, code4 = (block(name) for name in BLOCK_FILES)
    assert code1 == "\n" + " " * 44 + '<option value="Rudovo Zeri">Rudovo Zeri</option>\n'
    assert code3 == "\ntoggleRudovoZeriOptions();\n"
    assert code2.startswith(
        "\n" + " " * 36 + '<div id="option_menu_tandem_chip_container" class="hidden">'
    )
    assert code2.endswith("\n" + " " * 40 + "</div>\n\n")
    # The numbers container is left open: one "<div" more than "</div>".
    assert code2.count("<div") == code2.count("</div>") + 1
    assert " " * 36 + '<div id="container_tandem_chip_numbers" class="input-row hidden">\n' in code2
    for which, label, numbers in [
        ("first", "1st number", range(0, 36)),
        ("second", "2nd number", range(1, 37)),
    ]:
        select = code2.split(f'<select id="option_menu_tandem_chip_{which}_number"')[1].split(
            "</select>"
        )[0]
        assert f'name="option_menu_tandem_chip_{which}_number">' in select
        options = [line.strip() for line in select.splitlines()[1:] if "<option" in line]
        assert options == [f'<option value="" disabled selected>{label}</option>'] + [
            f'<option value="{n}">{n}</option>' for n in numbers
        ]
    assert code4.startswith("\nfunction toggleRudovoZeriOptions() {\n")
    assert code4.endswith(
        '\n            rudovozerisecondnumber.setAttribute("required", "required");\n'
    )
    # Four things are left open: the branch, the listener, the call attaching it, the function.
    assert code4.count("{") - code4.count("}") == 3
    assert code4.count("(") - code4.count(")") == 1


def test_install_edits_the_host_files_as_described(host):
    proc = start_host(host)
    assert proc.stdout == ""
    html, js = expected_page()
    assert (host / "index.html").read_text() == html
    assert (host / "scripts.js").read_text() == js
    # The copies after each block close what it leaves open.
    assert html.count("<div") == html.count("</div>")
    assert js.count("{") == js.count("}") and js.count("(") == js.count(")")
    lines = html.splitlines()
    assert (
        lines[lines.index(" " * 44 + MENU_ANCHOR) + 1]
        == " " * 44 + '<option value="Rudovo Zeri">Rudovo Zeri</option>'
    )


def test_import_runs_the_installation_once_per_process(host):
    start_host(
        host,
        """
        import importlib, sys
        import Add_strategy_Tandem_Chip as first
        import Add_strategy_Tandem_Chip as second
        del sys.modules["Add_strategy_Tandem_Chip"]
        import Add_strategy_Tandem_Chip as third
        assert second is first and third is first
        assert sys.modules["Add_strategy_Tandem_Chip"] is first
        assert importlib.reload(first) is first
        assert first.__spec__.name == "Add_strategy_Tandem_Chip"
        """,
    )
    html, js = expected_page()
    assert (host / "index.html").read_text() == html
    assert (host / "scripts.js").read_text() == js


def test_a_later_start_leaves_edited_files_alone_and_completes_partial_ones(host):
    start_host(host)
    html, js = expected_page()
    proc = start_host(host)
    assert proc.stdout == ""
    assert (host / "index.html").read_text() == html
    assert (host / "scripts.js").read_text() == js
    # A host that kept only part of an earlier installation gets the rest.
    (host / "scripts.js").write_text((STAND_INS_DIR / "scripts.js").read_text())
    start_host(host)
    assert (host / "index.html").read_text() == html
    assert (host / "scripts.js").read_text() == js


def test_the_five_functions_still_insert_every_time(host):
    start_host(
        host,
        """
        import Add_strategy_Tandem_Chip as m
        m.add_code_after_line(m.file_path_html, m.code1, m.code1.strip())
        """,
    )
    assert (host / "index.html").read_text().count('value="Rudovo Zeri"') == 2


def test_frozen_host_files_are_found_in_meipass(host, tmp_path_factory):
    elsewhere = tmp_path_factory.mktemp("module_elsewhere")
    installed_copy(elsewhere)
    proc = start_host(
        elsewhere,
        f"""
        import sys
        sys._MEIPASS = {str(host)!r}
        import Add_strategy_Tandem_Chip as m
        assert m.base_path == sys._MEIPASS
        """,
    )
    assert proc.stdout == ""
    assert (host / "index.html").read_text() == expected_page()[0]
    assert sorted(p.name for p in elsewhere.iterdir() if not p.name.startswith("Add_")) == []


def test_missing_files_and_anchors_are_reported_and_the_import_succeeds(host):
    (host / "index.html").unlink()
    proc = start_host(host)
    message = f"An error occurred: [Errno 2] No such file or directory: '{host / 'index.html'}'\n"
    assert proc.stdout == message * 2
    assert (host / "scripts.js").read_text() == expected_page()[1]
    assert not (host / "index.html").exists()

    (host / "scripts.js").unlink()
    (host / "index.html").write_text(
        (STAND_INS_DIR / "index.html").read_text().replace(MENU_ANCHOR, MENU_ANCHOR.rstrip())
    )
    proc = start_host(host)
    assert proc.stdout.splitlines() == [
        f"Target line '{MENU_ANCHOR}' not found in file. Code not added.",
        f"An error occurred: [Errno 2] No such file or directory: '{host / 'scripts.js'}'",
        f"An error occurred: [Errno 2] No such file or directory: '{host / 'scripts.js'}'",
    ]
    # The split controls went in all the same.
    assert 'id="container_tandem_chip_numbers"' in (host / "index.html").read_text()


@pytest.mark.parametrize(
    "indent,matches", [(" " * 39, False), ("\t" * 10, False), (" " * 44, True)]
)
def test_charm_number_input_anchor_needs_forty_spaces(host, indent, matches):
    page = (
        (STAND_INS_DIR / "index.html")
        .read_text()
        .replace(INPUT_ANCHOR, indent + INPUT_ANCHOR.lstrip())
    )
    (host / "index.html").write_text(page)
    proc = start_host(host)
    assert ('id="container_tandem_chip_numbers"' in (host / "index.html").read_text()) == matches
    assert proc.stdout == (
        "" if matches else f"Target line '{INPUT_ANCHOR}' not found in file. Code not added.\n"
    )


def test_failed_import_releases_the_module_and_a_later_import_starts_afresh(host):
    start_host(
        host,
        """
        import importlib.machinery, importlib.util, sys
        path = importlib.util.find_spec("Add_strategy_Tandem_Chip").origin
        # A module spec without a location gives the module no __file__, as in a host
        # whose freezing tool does not set it: the body stops at base_path.
        loader = importlib.machinery.ExtensionFileLoader("Add_strategy_Tandem_Chip", path)
        spec = importlib.machinery.ModuleSpec("Add_strategy_Tandem_Chip", loader, origin=path)
        failed = importlib.util.module_from_spec(spec)
        try:
            loader.exec_module(failed)
        except NameError as error:
            assert str(error) == "name '__file__' is not defined", error
        else:
            raise AssertionError("no error")
        assert not hasattr(failed, "base_path") and hasattr(failed, "code4")
        import Add_strategy_Tandem_Chip as m
        assert m is not failed and m.base_path
        """,
    )
    assert (host / "index.html").read_text() == expected_page()[0]


def test_interrupt_during_an_insertion_fails_the_import(host):
    (host / "scripts.js").unlink()
    start_host(
        host,
        """
        import builtins, sys
        def interrupt(*args):
            raise KeyboardInterrupt
        builtins.print = interrupt
        try:
            import Add_strategy_Tandem_Chip
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("import succeeded")
        assert "Add_strategy_Tandem_Chip" not in sys.modules
        """,
    )
    # The two insertions into the page ran before the script's error report stopped the import.
    assert (host / "index.html").read_text() == expected_page()[0]


def test_an_import_in_a_subinterpreter_is_refused_and_installs_nothing(host):
    pytest.importorskip("_testcapi")
    report = host / "subinterpreter.txt"
    proc = start_host(
        host,
        f"""
        import _testcapi
        code = "try:\\n import Add_strategy_Tandem_Chip\\nexcept ImportError as e:\\n open({str(report)!r}, 'w').write(str(e))"
        assert _testcapi.run_in_subinterp(code) == 0
        import Add_strategy_Tandem_Chip as m
        print(m.os.__name__, callable(m.add_code_after_line))
        """,
    )
    assert proc.stdout.split() == ["os", "True"]
    assert report.read_text() == (
        "module Add_strategy_Tandem_Chip can only be imported in the main"
        " interpreter, not in a subinterpreter"
    )
    html, js = expected_page()
    assert (host / "index.html").read_text() == html
    assert (host / "scripts.js").read_text() == js
