"""The pyglue layer on its own (tests/pyglue_probe.cpp, built beside the
modules): the binder, `with` and unpacking held against the interpreter's
own statements, and every kind of C++ exception at the exit into C."""

import importlib.util
import inspect
import signal
import sys

import pytest

from conftest import MODULE_DIR, assert_no_leak, run_python

PROBE_DIR = MODULE_DIR.parent / "probe"


@pytest.fixture(scope="module")
def probe():
    (path,) = PROBE_DIR.glob("_pyglue_probe.*")
    spec = importlib.util.spec_from_file_location("_pyglue_probe", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def outcome(call):
    """What `call()` gives: its value, or its exception's type, text and
    context (type and text)."""
    try:
        return ("value", call())
    except Exception as error:
        context = error.__context__
        return ("error", type(error), str(error), context and (type(context), str(context)))


# --- the binder -------------------------------------------------------------


def python_bound(a, b=2, *, c, d=4):
    pass


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {"c": 3}, (1, ..., 3, ...)),
        ((1, 2), {"c": 3, "d": 5}, (1, 2, 3, 5)),
        ((), {"d": 5, "c": 3, "a": 1}, (1, ..., 3, 5)),
        ((), {}, "bound() takes from 1 to 2 positional arguments (0 given)"),
        ((1, 2, 3), {}, "bound() takes from 1 to 2 positional arguments (3 given)"),
        ((1, 2, 3), {"c": 3, "x": 1}, "bound() takes from 1 to 2 positional arguments (4 given)"),
        ((), {"c": 3}, "bound() takes from 1 to 2 positional arguments (0 given)"),
        ((1,), {}, "bound() missing 1 required keyword-only argument: 'c'"),
        ((1,), {"d": 4}, "bound() missing 1 required keyword-only argument: 'c'"),
        ((1,), {"c": 3, "e": 5}, "bound() got an unexpected keyword argument 'e'"),
        ((1,), {"c": 3, "a": 1}, "bound() got multiple values for argument 'a'"),
        ((1,), {"a": 1, "c": 3}, "bound() got multiple values for argument 'a'"),
        ((1,), {"b": 2}, "bound() missing 1 required keyword-only argument: 'c'"),
    ],
)
def test_the_binder_takes_defaults_and_keyword_only_parameters(probe, args, kwargs, expected):
    if isinstance(expected, tuple):
        assert probe.bound(*args, **kwargs) == expected
    else:
        with pytest.raises(TypeError) as raised:
            probe.bound(*args, **kwargs)
        assert str(raised.value) == expected


@pytest.mark.parametrize(
    "name, args, kwargs, expected",
    [
        ("required", (1,), {}, "required() takes exactly 2 positional arguments (1 given)"),
        ("required", (1, 2, 3), {}, "required() takes exactly 2 positional arguments (3 given)"),
        ("required", (1,), {"x": 2}, "required() got an unexpected keyword argument 'x'"),
        ("required", (1, 2), {"b": 2}, "required() got multiple values for argument 'b'"),
        ("nothing", (1,), {}, "nothing() takes exactly 0 positional arguments (1 given)"),
        ("nothing", (), {"n": 1}, "nothing() got an unexpected keyword argument 'n'"),
    ],
)
def test_required_parameters_keep_their_texts(probe, name, args, kwargs, expected):
    with pytest.raises(TypeError) as raised:
        getattr(probe, name)(*args, **kwargs)
    assert str(raised.value) == expected
    assert probe.required(b=2, a=1) == (1, 2)


def test_the_text_signature_is_the_defs(probe):
    assert inspect.signature(probe.bound) == inspect.signature(python_bound)
    assert probe.bound.__doc__ == "The arguments as bound, ... for one left out."
    with pytest.raises(ValueError, match="no signature found"):
        inspect.signature(probe.required)  # no doc given: no text signature either
    assert probe.required.__doc__ is None


# --- with -------------------------------------------------------------------


def python_with(manager, body):
    with manager as value:
        return body(value)


def managers():
    """(name, make) pairs; each made manager logs into the list it is given
    the calls of its methods, with the exception being handled in __exit__."""

    def logged(log, name, result=None, raises=None):
        def method(*args):
            log.append(
                (name, tuple(type(a).__name__ for a in args), type(sys.exception()).__name__)
            )
            if raises:
                raise raises("from " + name)
            return result

        return method

    def kind(
        enter=True, exit=True, enter_raises=None, exit_raises=None, swallows=None, wrap=lambda f: f
    ):
        def make(log):
            namespace = {}
            if enter:
                namespace["__enter__"] = wrap(logged(log, "enter", "value", enter_raises))
            if exit:
                namespace["__exit__"] = wrap(logged(log, "exit", swallows, exit_raises))
            return type("Manager", (), namespace)()

        return make

    class Falsy:
        def __bool__(self):
            raise KeyError("truth")

    def on_instance(log):
        manager = kind(enter=False, exit=False)(log)
        manager.__enter__ = manager.__exit__ = logged(log, "instance")
        return manager

    def inherited(log):
        return type("Derived", (type(kind()(log)),), {})()

    yield "plain", kind()
    yield "without __enter__", kind(enter=False)
    yield "without __exit__", kind(exit=False)
    yield "neither", lambda log: object()
    yield "methods on the instance only", on_instance
    yield "inherited", inherited
    yield "static methods", kind(wrap=staticmethod)
    yield "class methods", kind(wrap=lambda f: classmethod(lambda cls, *a: f(*a)))
    yield "__enter__ raises", kind(enter_raises=KeyError)
    yield "__exit__ raises", kind(exit_raises=OSError)
    yield "swallowing", kind(swallows=True)
    yield "swallowing with a truthy value", kind(swallows=[0])
    yield "not swallowing", kind(swallows=0)
    yield "a truth test that raises", kind(swallows=Falsy())


def body_returns(value):
    return ("body", value)


def body_raises(value):
    raise ValueError("from body")


@pytest.mark.parametrize("body", [body_returns, body_raises])
@pytest.mark.parametrize("name, make", list(managers()), ids=[n for n, _ in managers()])
def test_with_is_the_statement(probe, name, make, body):
    ours, theirs = [], []
    expected = outcome(lambda: python_with(make(theirs), body))
    assert outcome(lambda: probe.with_(make(ours), body)) == expected
    assert ours == theirs


def test_with_leaks_nothing_on_any_road(probe):
    for name, make in managers():
        for body in (body_returns, body_raises):
            assert_no_leak(lambda: outcome(lambda: probe.with_(make([]), body)), rounds=300)


# --- unpacking --------------------------------------------------------------


def python_unpack_two(values):
    a, b = values
    return (a, b)


def failing_after_one():
    yield 1
    raise KeyError("midway")


@pytest.mark.parametrize(
    "values",
    [
        [1, 2],
        (1,),
        [1, 2, 3],
        "ab",
        {"x": 1, "y": 2},
        5,
        None,
        lambda: iter([1]),
        failing_after_one,
    ],
)
def test_unpacking_is_the_statement(probe, values):
    fresh = (lambda: values()) if callable(values) else (lambda: values)
    assert outcome(lambda: probe.unpack_two(fresh())) == outcome(lambda: python_unpack_two(fresh()))
    assert probe.unpack_three(range(3)) == (0, 1, 2)


# --- the exit into C --------------------------------------------------------


@pytest.mark.parametrize(
    "kind, error, text",
    [
        ("python", LookupError, "raised from C++"),
        ("bad_alloc", MemoryError, ""),
        ("length_error", SystemError, "C++ exception: "),
        ("out_of_range", SystemError, "C++ exception: "),
        ("other", SystemError, "unknown C++ exception"),
    ],
)
def test_every_cpp_exception_crosses_the_exit_as_a_python_one(probe, kind, error, text):
    with pytest.raises(error) as raised:
        probe.throw_(kind)
    assert type(raised.value) is error and str(raised.value).startswith(text)
    assert probe.throw_("none") is None, "nothing stays set after the exception"


@pytest.mark.parametrize("kind, error", [("bad_alloc", MemoryError), ("other", SystemError)])
def test_a_cpp_failure_inside_with_reaches_exit_as_its_python_exception(probe, kind, error):
    seen = []

    class Manager:
        def __enter__(self):
            return self

        def __exit__(self, *args):
            seen.append(args[0])

    with pytest.raises(error):
        probe.with_failing(Manager(), kind)
    assert seen == [error]


def test_an_error_thrown_with_none_set_is_caught(probe):
    if not probe.checks_errors:
        with pytest.raises(SystemError, match="an error was reported with no exception set"):
            probe.throw_("unset")
        return
    proc = run_python(
        f"""
        import importlib.util
        spec = importlib.util.spec_from_file_location("_pyglue_probe", {str(probe.__file__)!r})
        probe = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(probe)
        probe.throw_("unset")
    """,
        check=False,
    )
    assert proc.returncode == -signal.SIGABRT
    assert "PythonError with no exception set" in proc.stderr
