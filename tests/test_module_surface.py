"""The strategy module's namespace, its one-time import and its argument rules."""

import builtins
import inspect
import sys
import types

import pytest

from argument_errors import calls_with_wrong_arguments
from conftest import run_python

NAMESPACE = [
    "Spin_Pilot",
    "Trend_Plot",
    "time",
    "random",
    "datetime",
    "os",
    "json",
    "Odds_Bench",
    "read_data_from_file",
    "process_data",
    "random_split",
    "Tandem_Chip_Strategy",
    "Tandem_Chip_Simulator",
    "Tandem_Chip_Percentage",
    "Tandem_Chip_Optimal_Base_Unit",
]
PARAMETERS = {
    "read_data_from_file": ["file_path"],
    "process_data": ["data"],
    "Tandem_Chip_Strategy": [
        "casino",
        "table",
        "currency",
        "base_unit",
        "initial_balance",
        "goal",
        "max_loss",
        "number",
        "to_addr",
        "version",
        "liveStats",
    ],
    "Tandem_Chip_Simulator": ["base_unit", "initial_balance", "goal", "max_loss"],
    "Tandem_Chip_Percentage": [
        "base_unit",
        "initial_balance",
        "goal",
        "max_loss",
        "already_checked",
    ],
    "Tandem_Chip_Optimal_Base_Unit": [
        "casino",
        "table",
        "currency",
        "initial_balance",
        "goal",
        "max_loss",
    ],
}


def test_namespace_holds_the_names_in_binding_order(tc):
    names = [name for name in vars(tc) if not (name.startswith("__") and name.endswith("__"))]
    assert names == NAMESPACE
    import datetime
    import json
    import os
    import random
    import time

    assert (tc.time, tc.random, tc.os, tc.json) == (time, random, os, json)
    assert tc.datetime is datetime.datetime
    assert tc.__doc__ is None


@pytest.mark.parametrize("name", NAMESPACE[8:])
def test_functions_report_their_module_names_and_signature(tc, name):
    """A text signature for inspect and help(), and still no docstring."""
    function = getattr(tc, name)
    assert function.__module__ == "Tandem_Chip"
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__doc__ is None
    parameters = inspect.signature(function).parameters.values()
    assert [p.name for p in parameters] == PARAMETERS.get(name, [])
    assert {(p.kind, p.default) for p in parameters} <= {
        (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)
    }


@pytest.mark.parametrize(
    "name,args,kwargs,message", list(calls_with_wrong_arguments({**PARAMETERS, "random_split": []}))
)
def test_argument_errors(tc, name, args, kwargs, message):
    with pytest.raises(TypeError) as error:
        getattr(tc, name)(*args, **kwargs)
    assert str(error.value) == message


def test_non_string_keyword_is_rejected(tc):
    with pytest.raises(TypeError, match="keywords must be strings"):
        tc.process_data(**{1: 2})


def test_simulator_with_missing_argument_runs_nothing(tc, monkeypatch):
    spins = []
    monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", lambda: spins.append(1) or 0)
    with pytest.raises(TypeError):
        tc.Tandem_Chip_Simulator(1, 100, 50)
    assert spins == []


def test_arguments_by_keyword_and_position_mix(tc, tmp_path):
    path = tmp_path / "form.txt"
    path.write_text('{"option_menu_tandem_chip": "x"}')
    assert tc.read_data_from_file(file_path=str(path)) == tc.read_data_from_file(str(path))
    assert tc.process_data(data={}) == (None, None, None)


def test_names_are_looked_up_at_call_time(tc, monkeypatch):
    monkeypatch.setattr(
        tc, "random", types.SimpleNamespace(choice=lambda table: ("stub", len(table)))
    )
    assert tc.random_split() == ("stub", 60)
    monkeypatch.delattr(tc, "random")
    with pytest.raises(NameError, match="name 'random' is not defined"):
        tc.random_split()
    # A name missing from the namespace falls back to the builtins.
    monkeypatch.setattr(
        "builtins.random", types.SimpleNamespace(choice=lambda table: "builtin"), raising=False
    )
    assert tc.random_split() == "builtin"


CALLER = "result = tc.Tandem_Chip_Simulator(0.5, 100, 3, 10)"


@pytest.mark.parametrize(
    "callers_builtins",
    [
        {},  # none at all
        dict(vars(builtins), round=divmod),  # a round of its own
        types.MappingProxyType(vars(builtins)),  # not a dict
    ],
    ids=["empty", "own-round", "mapping"],
)
def test_functions_see_the_modules_builtins_not_the_callers(tc, monkeypatch, callers_builtins):
    monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", lambda: 1)
    namespace = {"__builtins__": callers_builtins, "tc": tc}
    exec(CALLER, namespace)
    assert namespace["result"] == "yes"


def test_builtins_named_in_the_modules_namespace_are_used(tc, monkeypatch):
    monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", lambda: 1)
    seen = []

    def recording_round(x, n):
        seen.append(x)
        return round(x, n)

    as_module = types.ModuleType("own_builtins")
    as_module.round = recording_round
    for own_builtins in (dict(vars(builtins), round=recording_round), as_module):
        seen.clear()
        monkeypatch.setattr(tc, "__builtins__", own_builtins, raising=False)
        assert tc.Tandem_Chip_Simulator(0.5, 100, 3, 10) == "yes"
        assert 9.0 in seen  # the gain of the won round
    monkeypatch.setattr(tc, "__builtins__", 5, raising=False)
    with pytest.raises(TypeError, match="__builtins__ must be a dict or a module"):
        tc.Tandem_Chip_Simulator(0.5, 100, 3, 10)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda tc, path: tc.random_split()[0] < 37, True),
        (lambda tc, path: tc.read_data_from_file(path), {"option_menu_tandem_chip": "x"}),
        (lambda tc, path: tc.Tandem_Chip_Simulator(0.5, 100, 3, 10), "yes"),
        (lambda tc, path: tc.Tandem_Chip_Percentage(0.5, 100, 3, 10, False), 100.0),
    ],
    ids=["random_split", "read_data_from_file", "simulator", "percentage"],
)
def test_the_interpreters_builtins_serve_when_sys_modules_lacks_them(
    tc, monkeypatch, tmp_path, capsys, call, expected
):
    # As functions written in Python would: they keep the builtins they were made with.
    path = tmp_path / "form_data.txt"
    path.write_text('{"option_menu_tandem_chip": "x"}')
    monkeypatch.setattr(tc.Odds_Bench, "spin_wheel", lambda: 1)
    monkeypatch.delitem(sys.modules, "builtins")
    assert call(tc, str(path)) == expected


def test_import_runs_the_body_once_and_keeps_one_object(tmp_path):
    # A host module that counts its own imports shows whether the body ran again.
    (tmp_path / "Trend_Plot.py").write_text(
        "import builtins\nbuiltins.trend_plot_imports = getattr(builtins, 'trend_plot_imports', 0) + 1\n"
        "class TrendPlot: pass\n"
    )
    run_python(
        """
        import builtins, importlib, sys
        import Tandem_Chip as first
        assert builtins.trend_plot_imports == 1
        import Tandem_Chip as second
        assert second is first
        del sys.modules["Tandem_Chip"], sys.modules["Trend_Plot"]
        import Tandem_Chip as third
        assert third is first and sys.modules["Tandem_Chip"] is first
        assert importlib.reload(first) is first
        assert builtins.trend_plot_imports == 1, builtins.trend_plot_imports
        assert first.__file__.endswith(".so") or first.__file__.endswith(".pyd")
        assert first.__spec__.name == "Tandem_Chip" and first.__loader__ is first.__spec__.loader
        """,
        path=[tmp_path],
    )


def test_failed_import_releases_the_module_and_a_later_import_starts_afresh():
    run_python("""
        import sys
        sys.modules["Odds_Bench"] = None  # as if the host module were missing
        try:
            import Tandem_Chip
        except ModuleNotFoundError as error:
            assert "Odds_Bench" in str(error), error
        else:
            raise AssertionError("import succeeded")
        assert "Tandem_Chip" not in sys.modules
        del sys.modules["Odds_Bench"]
        import Tandem_Chip
        assert Tandem_Chip.Odds_Bench.__name__ == "Odds_Bench"
        assert callable(Tandem_Chip.Tandem_Chip_Simulator)
        """)


def test_failed_import_stops_at_the_failing_statement():
    # Spin_Pilot is the first import; a missing one stops the body before any other.
    proc = run_python("""
        import sys
        sys.modules["Spin_Pilot"] = None
        try:
            import Tandem_Chip
        except ModuleNotFoundError as error:
            print(error.name)
        print("Trend_Plot" in sys.modules)
        """)
    assert proc.stdout.split() == ["Spin_Pilot", "False"]


def test_imports_are_the_statements_of_a_module_body():
    # What __import__ is given, and what `from datetime import datetime` does
    # when the module found has no such attribute: the statement's own error
    # (its text, name, path and name_from), or a submodule of that name.
    proc = run_python("""
        import builtins, sys, types
        import Odds_Bench, Spin_Pilot, Trend_Plot  # while the real datetime is there
        real_import, given = builtins.__import__, []

        def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") == "Tandem_Chip":
                given.append((name, locals is globals, fromlist, level))
            return real_import(name, globals, locals, fromlist, level)

        def failure(import_it):
            try:
                import_it()
            except ImportError as error:
                return str(error), error.name, error.path, error.name_from
            raise AssertionError("imported")

        builtins.__import__ = recording_import
        for file in ("/host/datetime.py", None):
            sys.modules["datetime"] = types.ModuleType("datetime")
            if file:
                sys.modules["datetime"].__file__ = file
            statement = failure(lambda: exec("from datetime import datetime", {}))
            assert failure(lambda: __import__("Tandem_Chip")) == statement, statement
        assert given[:5] == [
            (name, True, fromlist, 0)
            for name, fromlist in [("Spin_Pilot", None), ("Trend_Plot", None), ("time", None),
                                   ("random", None), ("datetime", ("datetime",))]
        ], given
        sys.modules["datetime.datetime"] = "the submodule"
        import Tandem_Chip
        assert Tandem_Chip.datetime == "the submodule"
        assert [g[0] for g in given[-8:]] == [
            "Spin_Pilot", "Trend_Plot", "time", "random", "datetime", "os", "json", "Odds_Bench"]
        assert all(g[1] for g in given)
        """)
    assert proc.stderr == ""


@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "subinterpreter-first"])
def test_an_import_in_a_subinterpreter_is_refused(tmp_path, main_first):
    pytest.importorskip("_testcapi")
    report = tmp_path / "subinterpreter.txt"
    proc = run_python(f"""
        import _testcapi
        if {main_first}:
            import Tandem_Chip
        code = "try:\\n import Tandem_Chip\\nexcept ImportError as e:\\n open({str(report)!r}, 'w').write(str(e))"
        assert _testcapi.run_in_subinterp(code) == 0
        import Tandem_Chip as tc
        print(tc.os.__name__, tc.Spin_Pilot.__name__, tc.Tandem_Chip_Simulator.__name__)
        print(len(tc.random_split()))
        """)
    assert proc.stdout.split() == ["os", "Spin_Pilot", "Tandem_Chip_Simulator", "2"]
    assert report.read_text() == (
        "module Tandem_Chip can only be imported in the main interpreter, not in a subinterpreter"
    )
