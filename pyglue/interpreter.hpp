// Modules that live once per process, and therefore only in the main
// interpreter: a module object holds objects of the interpreter that made it,
// which must not be handed to another interpreter, nor die with it.
#pragma once

#include "ref.hpp"

namespace pyglue {

// True in the main interpreter; elsewhere false, with ImportError set.
inline bool importable_here(const char* module_name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_Format(PyExc_ImportError,
                 "module %s can only be imported in the main interpreter, not in a "
                 "subinterpreter",
                 module_name);
    return false;
}

}  // namespace pyglue
