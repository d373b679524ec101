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

private:
    const char* text_;
    mutable PyObject* interned_ = nullptr;
};

// The builtins of the running frame (the interpreter's when no frame runs).
inline PyObject* builtins_dict() {
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins == nullptr) raise_set_error();
    return builtins;
}

// Looks `name` up in `namespace_dict` and then in the builtins. Returns a
// borrowed reference, or NULL without an exception when it is in neither.
inline PyObject* find_global(PyObject* namespace_dict, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(namespace_dict, name);
    if (found != nullptr) return found;
    if (PyErr_Occurred()) raise_set_error();
    found = PyDict_GetItemWithError(builtins_dict(), name);
    if (found == nullptr && PyErr_Occurred()) raise_set_error();
    return found;
}

// The value of a module-level name, or NameError "name '...' is not defined".
inline Ref global(PyObject* module, const Name& name) {
    PyObject* found = find_global(PyModule_GetDict(module), name);
    if (found == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text());
        raise_set_error();
    }
    return Ref::borrow(found);
}

inline Ref attr(PyObject* object, const Name& name) {
    return own(PyObject_GetAttr(object, name));
}

}  // namespace pyglue
