// C++ exceptions as Python ones, and a cleanup that keeps the pending one.
#pragma once

#include <exception>
#include <new>

#include "ref.hpp"

namespace pyglue {

// Inside a `catch (...)`: sets the Python exception that stands for the C++
// exception being handled. PythonError is the exception it says is set,
// std::bad_alloc is MemoryError, anything else SystemError. The
// interpreter's unwinding of a thread it ends at shutdown is rethrown: it
// must go on (see fastcall.hpp).
inline void set_error_from_exception() {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "an error was reported with no exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_Format(PyExc_SystemError, "C++ exception: %s", error.what());
    } catch (...) {
        if (!thread_has_interpreter()) throw;  // the interpreter ending this thread
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// Runs `cleanup` while an exception is pending, keeping that exception: a
// Python failure of the cleanup itself is dropped.
template <class Cleanup>
void keeping_error(Cleanup&& cleanup) {
    PyObject* error = PyErr_GetRaisedException();
    try {
        cleanup();
    } catch (const PythonError&) {
        PyErr_Clear();
    } catch (...) {
        // Anything else goes on with the pending exception set again, unless
        // the interpreter is ending this thread.
        if (thread_has_interpreter()) PyErr_SetRaisedException(error);
        throw;
    }
    PyErr_SetRaisedException(error);
}

}  // namespace pyglue
