// The `with` statement: `with manager as value: body(value)`, step by step as
// the interpreter runs it.
#pragma once

#include <type_traits>

#include "call.hpp"
#include "errors.hpp"

namespace pyglue {

namespace detail {

// `manager.<name>` as the statement looks special methods up: on the type
// (its MRO, not the instance), bound to the instance by the attribute's own
// __get__, so that a staticmethod or classmethod is called as the statement
// calls it. An empty Ref without an error when the type has no such attribute.
inline Ref special_method(Borrowed manager, const Name& name) {
    PyObject* found = _PyType_Lookup(Py_TYPE(manager), name);
    if (found == nullptr) return Ref{};
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) return Ref::borrow(found);
    return own(get(found, manager, reinterpret_cast<PyObject*>(Py_TYPE(manager))));
}

// exit(type(error), error, traceback) with `error` as the exception being
// handled, as in an `except` block: an error of exit, or of the truth test
// of what it returns, gets `error` as its context. Whether it swallows it.
inline bool exit_swallows(Borrowed exit, PyObject* error) {
    const Ref traceback = Ref::steal(PyException_GetTraceback(error));  // empty when none
    const Ref handled_before = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(error);
    PyObject* args[] = {nullptr, reinterpret_cast<PyObject*>(Py_TYPE(error)), error,
                        traceback ? traceback.get() : Py_None};
    int swallows = -1;
    {
        // Dropped while `error` is still the exception being handled.
        const Ref answer = Ref::steal(
            PyObject_Vectorcall(exit, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (answer) swallows = PyObject_IsTrue(answer.get());
    }
    PyErr_SetHandledException(handled_before.get());
    return check(swallows) != 0;
}

}  // namespace detail

template <class Body>
auto with(Borrowed manager, Body&& body) {
    static const Name enter_name{"__enter__"}, exit_name{"__exit__"};
    Ref enter = detail::special_method(manager, enter_name);
    if (!enter) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(manager)->tp_name);
        raise_set_error();
    }
    Ref exit = detail::special_method(manager, exit_name);
    if (!exit) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol "
                         "(missed __exit__ method)",
                         Py_TYPE(manager)->tp_name);
        raise_set_error();
    }
    Ref value = call(enter);
    using Result = decltype(body(value.get()));
    Result result{};
    try {
        result = body(value.get());
    } catch (...) {
        set_error_from_exception();  // a C++ failure of the body as its Python exception
        release_deferred();          // what the body's frames let go, before __exit__ runs
        Ref error = Ref::steal(PyErr_GetRaisedException());
        if (!detail::exit_swallows(exit, error.get())) {
            PyErr_SetRaisedException(error.release());
            raise_set_error();
        }
        if constexpr (std::is_same_v<Result, Ref>)
            return Ref::borrow(Py_None);
        else
            return Result{};
    }
    // Outside the handler above: a failing __exit__ is not called a second time.
    call(exit, Py_None, Py_None, Py_None);
    return result;
}

}  // namespace pyglue
