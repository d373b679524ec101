// The `with` statement: `with manager as value: body(value)`.
#pragma once

#include <type_traits>

#include "call.hpp"

namespace pyglue {

template <class Body>
auto with(PyObject* manager, Body&& body) {
    static const Name enter_name{"__enter__"}, exit_name{"__exit__"};
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager));
    Ref exit = attr(type, exit_name);
    Ref value = call(attr(type, enter_name), manager);
    using Result = decltype(body(value.get()));
    Result result{};
    try {
        result = body(value.get());
    } catch (const PythonError&) {
        Ref error = Ref::steal(PyErr_GetRaisedException());
        Ref traceback = Ref::steal(PyException_GetTraceback(error));
        PyObject* exit_args[] = {manager, reinterpret_cast<PyObject*>(Py_TYPE(error.get())),
                                 error.get(), traceback ? traceback.get() : Py_None};
        Ref suppress = Ref::steal(PyObject_Vectorcall(exit, exit_args, 4, nullptr));
        if (!suppress) {
            // The failure of __exit__ replaces the body's, which becomes its context.
            Ref exit_error = Ref::steal(PyErr_GetRaisedException());
            PyException_SetContext(exit_error, error.release());
            PyErr_SetRaisedException(exit_error.release());
            throw;
        }
        if (truthy(suppress)) {
            // A manager that swallows the error; not the case for files.
            if constexpr (std::is_same_v<Result, Ref>) return Ref::borrow(Py_None);
            else return Result{};
        }
        PyErr_SetRaisedException(error.release());
        throw;
    }
    // Outside the handler above: a failing __exit__ is not called a second time.
    call(exit, manager, Py_None, Py_None, Py_None);
    return result;
}

}  // namespace pyglue
