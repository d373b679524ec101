// C++ exceptions as Python ones.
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

}  // namespace pyglue
