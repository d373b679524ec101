// Modules that live once per process, and therefore only in the main
// interpreter: a module object holds objects of the interpreter that made it,
// which must not be handed to another interpreter, nor die with it.
#pragma once

#include "fastcall.hpp"
#include "names.hpp"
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

// The init function of a single-phase module (m_size >= 0), whose definition
// the interpreter caches and whose init function it calls again on an import
// after a removal from sys.modules: the module that the first successful
// `Create()` made is handed back by every later call, so the module's body
// runs once per process. A failed `Create()` is remembered by nothing, and
// the next import starts afresh. The interpreter's builtins are seen first,
// for the module's functions to fall back on should sys.modules lose them.
template <Ref (*Create)()>
PyObject* init_once(const char* module_name) {
    static PyObject* the_module = nullptr;
    if (!importable_here(module_name)) return nullptr;
    if (the_module != nullptr) return Py_NewRef(the_module);
    PyObject* module = guard([] {
        interpreter_builtins();
        return Create();
    });
    if (module != nullptr) the_module = Py_NewRef(module);
    return module;
}

}  // namespace pyglue
