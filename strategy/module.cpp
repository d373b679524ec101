// The Tandem_Chip extension module: its namespace and its one-time import.
//
// Single-phase initialisation, deliberately: the interpreter keeps the
// definition of a single-phase module (m_size >= 0) in its extension cache and
// calls the init function again when the module is imported after being
// removed from sys.modules. The init function hands back the module object of
// the first successful import, so the body runs once per process and every
// import, re-import and reload sees the same object. A failed body caches
// nothing, and the next import starts afresh. The one module belongs to the
// main interpreter; an import in any other interpreter is refused.
#include <array>
#include <cstring>

#include "../pyglue/call.hpp"
#include "../pyglue/fastcall.hpp"
#include "../pyglue/interpreter.hpp"
#include "functions.hpp"

namespace tandem {
namespace {

using pyglue::Signature;

constexpr Signature read_data_from_file_sig{"read_data_from_file", "file_path"};
constexpr Signature process_data_sig{"process_data", "data"};
constexpr Signature random_split_sig{"random_split"};
constexpr Signature strategy_sig{"Tandem_Chip_Strategy",
                                 "casino",
                                 "table",
                                 "currency",
                                 "base_unit",
                                 "initial_balance",
                                 "goal",
                                 "max_loss",
                                 "number",
                                 "to_addr",
                                 "version",
                                 "liveStats"};
constexpr Signature simulator_sig{"Tandem_Chip_Simulator", "base_unit", "initial_balance", "goal",
                                  "max_loss"};
constexpr Signature percentage_sig{
    "Tandem_Chip_Percentage", "base_unit", "initial_balance", "goal", "max_loss",
    "already_checked"};
constexpr Signature optimal_base_unit_sig{"Tandem_Chip_Optimal_Base_Unit",
                                          "casino",
                                          "table",
                                          "currency",
                                          "initial_balance",
                                          "goal",
                                          "max_loss"};

// In the order the namespace binds them.
PyMethodDef functions[] = {
    pyglue::method<read_data_from_file_sig, read_data_from_file>(),
    pyglue::method<process_data_sig, process_data>(),
    pyglue::method<random_split_sig, random_split>(),
    pyglue::method<strategy_sig, strategy>(),
    pyglue::method<simulator_sig, simulator>(),
    pyglue::method<percentage_sig, percentage>(),
    pyglue::method<optimal_base_unit_sig, optimal_base_unit>(),
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "Tandem_Chip",
    nullptr,  // no docstring
    0,        // no per-module state; >= 0 so the init function is called on re-import
    nullptr,  // functions are bound after the imports, in namespace order
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// `from <module> import <attribute>` for the module `imported` that the
// statement's __import__ gave: the attribute, else (as for a submodule not
// yet bound on its package) sys.modules["<module>.<attribute>"], else the
// statement's ImportError, with its text, name, path and name_from.
pyglue::Ref import_from(PyObject* imported, const char* attribute) {
    static const pyglue::Name name_attribute{"__name__"}, spec_attribute{"__spec__"},
        initializing{"_initializing"}, name_from{"name_from"};
    pyglue::Ref value = pyglue::Ref::steal(PyObject_GetAttrString(imported, attribute));
    if (value) return value;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::raise_set_error();
    PyErr_Clear();
    pyglue::Ref package = pyglue::Ref::steal(PyObject_GetAttr(imported, name_attribute));
    if (package && PyUnicode_Check(package.get())) {
        pyglue::Ref full_name =
            pyglue::own(PyUnicode_FromFormat("%U.%s", package.get(), attribute));
        pyglue::Ref submodule = pyglue::Ref::steal(PyImport_GetModule(full_name.get()));
        if (submodule) return submodule;
        if (PyErr_Occurred()) pyglue::raise_set_error();
    } else {
        package = pyglue::Ref{};
        PyErr_Clear();
    }
    pyglue::Ref name = pyglue::py(attribute);
    pyglue::Ref shown_package = package ? package : pyglue::py("<unknown module name>");
    pyglue::Ref path = pyglue::Ref::steal(PyModule_GetFilenameObject(imported));
    pyglue::Ref message;
    if (!path || !PyUnicode_Check(path.get())) {
        PyErr_Clear();
        path = pyglue::Ref{};
        message = pyglue::own(PyUnicode_FromFormat(
            "cannot import name %R from %R (unknown location)", name.get(), shown_package.get()));
    } else {
        // A module whose spec says it is still being imported: a circular import.
        bool partial = false;
        if (pyglue::Ref spec = pyglue::Ref::steal(PyObject_GetAttr(imported, spec_attribute))) {
            pyglue::Ref flag = pyglue::Ref::steal(PyObject_GetAttr(spec.get(), initializing));
            partial = flag && PyObject_IsTrue(flag.get()) > 0;
        }
        PyErr_Clear();
        message = pyglue::own(PyUnicode_FromFormat(
            partial ? "cannot import name %R from partially initialized module %R (most likely "
                      "due to a circular import) (%S)"
                    : "cannot import name %R from %R (%S)",
            name.get(), shown_package.get(), path.get()));
    }
    PyErr_SetImportError(message.get(), package ? package.get() : nullptr,
                         path ? path.get() : nullptr);
    pyglue::Ref error = pyglue::Ref::steal(PyErr_GetRaisedException());
    pyglue::check(PyObject_SetAttr(error.get(), name_from, name.get()));
    PyErr_SetRaisedException(error.release());
    pyglue::raise_set_error();
}

// `import name`, or `from name import attribute` when `attribute` is given,
// through the builtins' __import__ as the import statement of a module's body
// calls it (its namespace as both globals and locals).
void import_into(PyObject* module, const char* name, const char* attribute = nullptr) {
    static const pyglue::Name import_name{"__import__"};
    PyObject* globals = PyModule_GetDict(module);
    pyglue::Ref import = pyglue::global(module, import_name);
    pyglue::Ref module_name = pyglue::py(name);
    pyglue::Ref fromlist = attribute == nullptr ? pyglue::Ref::borrow(Py_None)
                                                : pyglue::own(Py_BuildValue("(s)", attribute));
    pyglue::Ref imported =
        pyglue::call(import, module_name, globals, globals, fromlist, pyglue::py(0LL));
    if (attribute == nullptr) {
        pyglue::check(PyModule_AddObjectRef(module, name, imported.get()));
        return;
    }
    pyglue::Ref value = import_from(imported.get(), attribute);
    pyglue::check(PyModule_AddObjectRef(module, attribute, value.get()));
}

pyglue::Ref create_module() {
    pyglue::Ref module = pyglue::own(PyModule_Create(&definition));
    import_into(module.get(), "Spin_Pilot");
    import_into(module.get(), "Trend_Plot");
    import_into(module.get(), "time");
    import_into(module.get(), "random");
    import_into(module.get(), "datetime", "datetime");
    import_into(module.get(), "os");
    import_into(module.get(), "json");
    import_into(module.get(), "Odds_Bench");
    pyglue::Ref module_name = pyglue::py("Tandem_Chip");
    for (PyMethodDef& function : functions) {
        pyglue::Ref object =
            pyglue::own(PyCFunction_NewEx(&function, module.get(), module_name.get()));
        pyglue::check(PyModule_AddObjectRef(module.get(), function.ml_name, object.get()));
    }
    return module;
}

}  // namespace

// Whether `object` is this module's own function `name`, so that a caller may
// run its implementation directly with the same result as calling it.
bool is_own_function(PyObject* object, PyObject* module, const char* name) {
    if (!PyCFunction_CheckExact(object) || PyCFunction_GET_SELF(object) != module) return false;
    for (const PyMethodDef& function : functions) {
        if (PyCFunction_GET_FUNCTION(object) == function.ml_meth)
            return std::strcmp(function.ml_name, name) == 0;
    }
    return false;
}

}  // namespace tandem

PyMODINIT_FUNC PyInit_Tandem_Chip(void) {
    return pyglue::init_once<tandem::create_module>("Tandem_Chip");
}
