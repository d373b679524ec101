// The Tandem_Chip_Odds extension module: the exact odds of a session of the
// strategy, beside the strategy module's estimate. Single-phase
// initialisation, as the strategy module's (the installer's is multi-phase):
// a re-import gets the same object.
#include "../pyglue/fastcall.hpp"
#include "../pyglue/interpreter.hpp"
#include "functions.hpp"
#include "odds_type.hpp"

namespace tandem::odds {
namespace {

using pyglue::Signature;

constexpr Signature simulator_odds_sig{"simulator_odds", "base_unit", "initial_balance", "goal",
                                       "max_loss"};
constexpr Signature live_odds_sig{"live_odds",  "base_unit", "initial_balance",
                                  "goal",       "max_loss",  "split_limit"};
constexpr Signature base_unit_odds_sig{"base_unit_odds", "base_units", "initial_balance", "goal",
                                       "max_loss"};

constexpr Signature smallest_loss_limit_sig{"smallest_loss_limit", "chance", "base_unit",
                                            "initial_balance", "goal", "split_limit"};
constexpr Signature largest_goal_sig{"largest_goal",     "chance",   "base_unit",
                                     "initial_balance", "max_loss", "split_limit"};

PyMethodDef functions[] = {
    pyglue::method<simulator_odds_sig, simulator_odds>(),
    pyglue::method<live_odds_sig, live_odds>(),
    pyglue::method<base_unit_odds_sig, base_unit_odds>(),
    pyglue::method<smallest_loss_limit_sig, smallest_loss_limit>(),
    pyglue::method<largest_goal_sig, largest_goal>(),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "Tandem_Chip_Odds",
    "The exact odds of a session of the strategy: its chance to reach the goal, its\n"
    "expected length and cost, from the session's own arithmetic.",
    0,
    functions,
    nullptr, nullptr, nullptr, nullptr,
};

pyglue::Ref create_module() {
    pyglue::Ref module = pyglue::own(PyModule_Create(&definition));
    pyglue::check(PyModule_AddObjectRef(module, "odds",
                                        reinterpret_cast<PyObject*>(odds_type())));
    pyglue::check(PyModule_AddObjectRef(module, "TooManyStates", too_many_states_error()));
    pyglue::check(PyModule_AddObjectRef(module, "state_cap",
                                        pyglue::own(PyLong_FromUnsignedLongLong(state_cap))));
    return module;
}

}  // namespace
}  // namespace tandem::odds

PyMODINIT_FUNC PyInit_Tandem_Chip_Odds(void) {
    return pyglue::init_once<tandem::odds::create_module>("Tandem_Chip_Odds");
}
