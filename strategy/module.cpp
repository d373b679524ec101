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
#include "../pyglue/imports.hpp"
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

// The functions have no docstring: only their text signature, for
// inspect.signature and help(), after which the interpreter finds no text
// and __doc__ stays None.
constexpr char no_doc[] = "";

// In the order the namespace binds them.
PyMethodDef functions[] = {
    pyglue::method<read_data_from_file_sig, read_data_from_file, no_doc>(),
    pyglue::method<process_data_sig, process_data, no_doc>(),
    pyglue::method<random_split_sig, random_split, no_doc>(),
    pyglue::method<strategy_sig, strategy, no_doc>(),
    pyglue::method<simulator_sig, simulator, no_doc>(),
    pyglue::method<percentage_sig, percentage, no_doc>(),
    pyglue::method<optimal_base_unit_sig, optimal_base_unit, no_doc>(),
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

pyglue::Ref create_module() {
    pyglue::Ref module = pyglue::own(PyModule_Create(&definition));
    pyglue::import_into(module.get(), "Spin_Pilot");
    pyglue::import_into(module.get(), "Trend_Plot");
    pyglue::import_into(module.get(), "time");
    pyglue::import_into(module.get(), "random");
    pyglue::import_into(module.get(), "datetime", "datetime");
    pyglue::import_into(module.get(), "os");
    pyglue::import_into(module.get(), "json");
    pyglue::import_into(module.get(), "Odds_Bench");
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
