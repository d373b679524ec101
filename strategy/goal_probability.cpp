// The chance of reaching the goal, estimated from simulated sessions.
#include "../pyglue/call.hpp"
#include "functions.hpp"
#include "session.hpp"

namespace tandem {

// Plays 10000 sessions and returns the share won as a percentage, so one session weighs 0.01.
Ref percentage(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
               PyObject* max_loss, PyObject* already_checked) {
    static const pyglue::Name print_name{"print"}, round_name{"round"};
    static WatchedGlobal simulator_name{"Tandem_Chip_Simulator"};
    if (!pyglue::truthy(already_checked)) {
        pyglue::call(pyglue::global(module, print_name),
                     pyglue::py("Please wait while calculating the probability ..."));
    }
    constexpr long long repetition = 10000;
    long long result = 0;
    Scope scope(module);
    for (long long i = 0; i < repetition; ++i) {
        // Fetched on every pass, so a simulator rebound while the loop runs is used from the next
        // session on.
        PyObject* simulator = simulator_name.get(scope);
        if (is_own_function(simulator, module, "Tandem_Chip_Simulator")) {
            // What calling it would do, without the call.
            result += play_session(scope, base_unit, initial_balance, goal, max_loss) ? 1 : 0;
        } else {
            Ref function = Ref::borrow(simulator);
            Ref outcome = pyglue::call(function, base_unit, initial_balance, goal, max_loss);
            // Any outcome that does not equal the winning text counts as not won.
            result += pyglue::compare(outcome, outcome_text(true), Py_EQ) ? 1 : 0;
        }
        // Native code must ask for pending signal handlers to run; without this, Ctrl+C could go
        // unanswered until the loop ends.
        pyglue::check(PyErr_CheckSignals());
    }
    // Scaling by 100 stays in integers before the one true division: 4237 wins give 423700 / 10000
    // = 42.37.
    Ref share = pyglue::own(
        PyNumber_TrueDivide(pyglue::py(result * 100).get(), pyglue::py(repetition).get()));
    return pyglue::call(pyglue::global(module, round_name), share, pyglue::py(2LL));
}

}  // namespace tandem
