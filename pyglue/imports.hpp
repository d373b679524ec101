// A module body's import statements, as the interpreter runs them:
// `import name` and `from name import attribute` through the builtins'
// __import__ found by the module's namespace, with that namespace as globals
// and locals, and from-import's own fallback and error.
#pragma once

#include "call.hpp"

namespace pyglue {

// `from <module> import <attribute>` for the module `imported` that the
// statement's __import__ gave: the attribute, else (as for a submodule not
// yet bound on its package) sys.modules["<module>.<attribute>"], else the
// statement's ImportError, with its text, name, path and name_from.
inline Ref import_from(PyObject* imported, const char* attribute) {
    static const Name name_attribute{"__name__"}, spec_attribute{"__spec__"},
        initializing{"_initializing"}, name_from{"name_from"};
    Ref value = Ref::steal(PyObject_GetAttrString(imported, attribute));
    if (value) return value;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_set_error();
    PyErr_Clear();
    Ref package = Ref::steal(PyObject_GetAttr(imported, name_attribute));
    if (package && PyUnicode_Check(package.get())) {
        Ref full_name = own(PyUnicode_FromFormat("%U.%s", package.get(), attribute));
        Ref submodule = Ref::steal(PyImport_GetModule(full_name.get()));
        if (submodule) return submodule;
        if (PyErr_Occurred()) raise_set_error();
    } else {
        package = Ref{};
        PyErr_Clear();
    }
    Ref name = py(attribute);
    Ref shown_package = package ? package : py("<unknown module name>");
    Ref path = Ref::steal(PyModule_GetFilenameObject(imported));
    Ref message;
    if (!path || !PyUnicode_Check(path.get())) {
        PyErr_Clear();
        path = Ref{};
        message = own(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                           name.get(), shown_package.get()));
    } else {
        // A module whose spec says it is still being imported: a circular import.
        bool partial = false;
        if (Ref spec = Ref::steal(PyObject_GetAttr(imported, spec_attribute))) {
            Ref flag = Ref::steal(PyObject_GetAttr(spec.get(), initializing));
            partial = flag && PyObject_IsTrue(flag.get()) > 0;
        }
        PyErr_Clear();
        message = own(PyUnicode_FromFormat(
            partial ? "cannot import name %R from partially initialized module %R (most likely "
                      "due to a circular import) (%S)"
                    : "cannot import name %R from %R (%S)",
            name.get(), shown_package.get(), path.get()));
    }
    PyErr_SetImportError(message.get(), package ? package.get() : nullptr,
                         path ? path.get() : nullptr);
    Ref error = Ref::steal(PyErr_GetRaisedException());
    check(PyObject_SetAttr(error.get(), name_from, name.get()));
    PyErr_SetRaisedException(error.release());
    raise_set_error();
}

// `import name`, or `from name import attribute` when `attribute` is given,
// through the builtins' __import__ as the import statement of a module's body
// calls it (its namespace as both globals and locals).
inline void import_into(PyObject* module, const char* name, const char* attribute = nullptr) {
    static const Name import_name{"__import__"};
    PyObject* globals = PyModule_GetDict(module);
    Ref import = global(module, import_name);
    Ref module_name = py(name);
    Ref fromlist =
        attribute == nullptr ? Ref::borrow(Py_None) : own(Py_BuildValue("(s)", attribute));
    Ref imported = call(import, module_name, globals, globals, fromlist, py(0LL));
    if (attribute == nullptr) {
        check(PyModule_AddObjectRef(module, name, imported.get()));
        return;
    }
    Ref value = import_from(imported.get(), attribute);
    check(PyModule_AddObjectRef(module, attribute, value.get()));
}

}  // namespace pyglue
