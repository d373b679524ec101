// Interned attribute and global names, and the lookup of a module-level name
// at the moment a statement runs: the module's namespace, then the builtins.
#pragma once

#include "ref.hpp"

namespace pyglue {

// A name interned on first use and kept for the life of the process, so that
// dictionary lookups hit the string's cached hash and identity fast path.
class Name {
public:
    explicit constexpr Name(const char* text) noexcept : text_(text) {}
    const char* text() const noexcept { return text_; }
    PyObject* get() const {
        if (interned_ == nullptr) {
            interned_ = PyUnicode_InternFromString(text_);
            if (interned_ == nullptr) raise_set_error();
        }
        return interned_;
    }
    operator PyObject*() const { return get(); }
    operator Borrowed() const { return get(); }

private:
    const char* text_;
    mutable PyObject* interned_ = nullptr;
};

// The interpreter's own builtins, as a dict: that of the `builtins` module
// in sys.modules, or, once that is gone, the one it was the first time we
// asked (at the latest as a module of ours was made, during its import), as
// a function written in Python keeps the builtins it was defined with.
inline Borrowed interpreter_builtins() {
    static const Name builtins_module{"builtins"};
    static PyObject* first_seen = nullptr;  // kept for the process
    PyObject* module = PyDict_GetItemWithError(PyImport_GetModuleDict(), builtins_module);
    if (module == nullptr) {
        if (PyErr_Occurred()) raise_set_error();
        if (first_seen != nullptr) return first_seen;
        // Never seen: those of the running code, which are the interpreter's
        // unless the caller gave its code builtins of its own.
        first_seen = Py_NewRef(PyEval_GetBuiltins());
        return first_seen;
    }
    PyObject* builtins = PyModule_Check(module) ? PyModule_GetDict(module) : module;
    if (first_seen == nullptr && PyDict_Check(builtins)) first_seen = Py_NewRef(builtins);
    return builtins;
}

// The builtins that a module's functions see, as a borrowed dict: the
// `__builtins__` of the module's namespace (a dict, or a module standing for
// its dict), else the interpreter's own. Never the builtins of whoever calls
// the function.
inline Borrowed builtins_of(Borrowed namespace_dict) {
    static const Name builtins_key{"__builtins__"};
    PyObject* builtins = PyDict_GetItemWithError(namespace_dict, builtins_key);
    if (builtins == nullptr) {
        if (PyErr_Occurred()) raise_set_error();
        builtins = interpreter_builtins();
    } else if (PyModule_Check(builtins)) {
        builtins = PyModule_GetDict(builtins);
    }
    if (!PyDict_Check(builtins)) {
        PyErr_Format(PyExc_TypeError, "__builtins__ must be a dict or a module, not %.200s",
                     Py_TYPE(builtins)->tp_name);
        raise_set_error();
    }
    return builtins;
}

// Looks `name` up in `namespace_dict` and then in `builtins`. Returns a
// borrowed reference, or NULL without an exception when it is in neither.
inline Borrowed find_global(Borrowed namespace_dict, Borrowed builtins, Borrowed name) {
    PyObject* found = PyDict_GetItemWithError(namespace_dict, name);
    if (found != nullptr) return found;
    if (PyErr_Occurred()) raise_set_error();
    found = PyDict_GetItemWithError(builtins, name);
    if (found == nullptr && PyErr_Occurred()) raise_set_error();
    return found;
}

inline Borrowed find_global(Borrowed namespace_dict, Borrowed name) {
    return find_global(namespace_dict, builtins_of(namespace_dict), name);
}

// The value of a module-level name, or NameError "name '...' is not defined".
inline Ref global(Borrowed module, const Name& name) {
    Borrowed found = find_global(PyModule_GetDict(module), name);
    if (found.get() == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text());
        raise_set_error();
    }
    return Ref::borrow(found);
}

inline Ref attr(Borrowed object, const Name& name) { return own(PyObject_GetAttr(object, name)); }

}  // namespace pyglue
