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

// The default equals the maximum that the docstrings state, so a caller who passes max_states can
// only tighten the limit. A change here needs those texts changed too.
constexpr pyglue::Optional max_states{"max_states", "10000000"};

// Names before keyword_only count as positional, four here; max_states comes after it and must be
// given by name.
constexpr Signature simulator_odds_sig{"simulator_odds", "base_unit", "initial_balance",
                                       "goal",           "max_loss",  pyglue::keyword_only,
                                       max_states};
constexpr Signature live_odds_sig{"live_odds", "base_unit",   "initial_balance",    "goal",
                                  "max_loss",  "split_limit", pyglue::keyword_only, max_states};
constexpr Signature base_unit_odds_sig{"base_unit_odds", "base_units", "initial_balance",
                                       "goal",           "max_loss",   pyglue::keyword_only,
                                       max_states};
// Stops the build when a parameter is added or dropped, or when keyword_only or max_states gets
// counted as positional.
static_assert(simulator_odds_sig.positional == 4 && live_odds_sig.positional == 5);

// A named array because the text is passed to pyglue::method as a template argument, which a
// string literal cannot be.
constexpr char simulator_odds_doc[] =
    "The exact odds of one session of Tandem_Chip.Tandem_Chip_Simulator, as an odds.\n"
    "\n"
    "A session with more than max_states states (at most 10000000) is refused with\n"
    "TooManyStates.";
constexpr char live_odds_doc[] =
    "The exact odds of one live session of Tandem_Chip.Tandem_Chip_Strategy at a table\n"
    "whose split limit is split_limit, as an odds.\n"
    "\n"
    "A session with more than max_states states (at most 10000000) is refused with\n"
    "TooManyStates.";
constexpr char base_unit_odds_doc[] =
    "[(base_unit, odds or None), ...]: simulator_odds for each of base_units in order,\n"
    "None where Tandem_Chip.Tandem_Chip_Optimal_Base_Unit makes no estimate.\n"
    "\n"
    "max_states applies to each solve.";

constexpr Signature live_length_sig{
    "live_length", "probabilities", "base_unit",          "initial_balance", "goal",
    "max_loss",    "split_limit",   pyglue::keyword_only, max_states};
constexpr char live_length_doc[] =
    "(n, ...): for each p of probabilities (each above 0 and at most 1), in their\n"
    "order, the fewest rounds within which a live session of these amounts, as\n"
    "live_odds describes it, has ended with a chance of at least p; p = 1 gives the\n"
    "longest session possible.\n"
    "\n"
    "A session with more than max_states states (at most 10000000) is refused with\n"
    "TooManyStates.";

// The two searches keep the parameter order of live_odds but leave out the value they look for,
// here max_loss, and put chance in front.
constexpr Signature smallest_loss_limit_sig{"smallest_loss_limit", "chance",  "base_unit",
                                            "initial_balance",     "goal",    "split_limit",
                                            pyglue::keyword_only,  max_states};
constexpr Signature largest_goal_sig{"largest_goal",       "chance",   "base_unit",
                                     "initial_balance",    "max_loss", "split_limit",
                                     pyglue::keyword_only, max_states};
constexpr char smallest_loss_limit_doc[] =
    "(max_loss, odds) or None: the smallest loss limit in cents, from 0 to\n"
    "initial_balance, at which a live session's chance to reach the goal, as\n"
    "live_odds gives it, is at least chance (above 0, at most 1); None where even\n"
    "the whole balance falls short.\n"
    "\n"
    "max_states applies to each solve of the search.";
constexpr char largest_goal_doc[] =
    "(goal, odds) or None: the largest goal in cents, from 0.01 up, at which a live\n"
    "session's chance to reach it, as live_odds gives it, is at least chance (above\n"
    "0, at most 1); None where a goal of 0.01 already falls short.\n"
    "\n"
    "max_states applies to each solve of the search.";

PyMethodDef functions[] = {
    pyglue::method<simulator_odds_sig, simulator_odds, simulator_odds_doc>(),
    pyglue::method<live_odds_sig, live_odds, live_odds_doc>(),
    pyglue::method<live_length_sig, live_length, live_length_doc>(),
    pyglue::method<base_unit_odds_sig, base_unit_odds, base_unit_odds_doc>(),
    pyglue::method<smallest_loss_limit_sig, smallest_loss_limit, smallest_loss_limit_doc>(),
    pyglue::method<largest_goal_sig, largest_goal, largest_goal_doc>(),
    {nullptr, nullptr, 0, nullptr},
};

// The 0 is the size of the per-module state: there is none. For such a module CPython may run the
// init function again on a later import, hence init_once below. The four null pointers are the
// slots, traverse, clear and free hooks; the slots must stay null, as PyModule_Create refuses a
// definition that has them.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "Tandem_Chip_Odds",
    "The exact odds of a session of the strategy: its chance to reach the goal, its\n"
    "expected length and cost, from the session's own arithmetic.",
    0,
    functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The Ref owns the module while it is being filled, so an exception on the way out drops the
// half-built module.
pyglue::Ref create_module() {
    pyglue::Ref module = pyglue::own(PyModule_Create(&definition));
    // PyModule_AddObjectRef takes a reference of its own, so the pointer from odds_type is passed
    // as it is and nothing is given away.
    pyglue::check(
        PyModule_AddObjectRef(module.get(), "odds", reinterpret_cast<PyObject*>(odds_type())));
    pyglue::check(PyModule_AddObjectRef(module.get(), "TooManyStates", too_many_states_error()));
    pyglue::check(PyModule_AddStringConstant(module.get(), "__version__", TANDEM_VERSION));
    return module;
}

}  // namespace
}  // namespace tandem::odds

// The import system looks this function up by name, so the part after PyInit_ must match the
// module name in the definition and the file name of the extension.
PyMODINIT_FUNC PyInit_Tandem_Chip_Odds(void) {
    return pyglue::init_once<tandem::odds::create_module>("Tandem_Chip_Odds");
}
