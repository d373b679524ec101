// The exact odds of a session: the arguments checked, the chain solved with
// the interpreter released, the figures handed back as an `odds`.
#include "functions.hpp"

#include "../pyglue/names.hpp"
#include <type_traits>

#include "dense_solver.hpp"
#include "inputs.hpp"
#include "live_chain.hpp"
#include "odds_type.hpp"
#include "released_gil.hpp"
#include "simulator_chain.hpp"
#include "solver.hpp"

namespace tandem::odds {

namespace {

using pyglue::Ref;

// The module's `state_cap` as it stands now: an int from 1 to the built-in
// cap.
unsigned long long cap_of(PyObject* module) {
    static const pyglue::Name state_cap_name{"state_cap"};
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), state_cap_name);
    if (value == nullptr) {
        if (PyErr_Occurred()) pyglue::raise_set_error();
        return state_cap;
    }
    if (!PyLong_CheckExact(value))
        pyglue::raise(PyExc_TypeError, "Tandem_Chip_Odds.state_cap must be an int");
    int overflow = 0;
    const long long cap = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || cap < 1 || static_cast<unsigned long long>(cap) > state_cap) {
        PyErr_Format(PyExc_ValueError, "Tandem_Chip_Odds.state_cap must be from 1 to %llu",
                     state_cap);
        pyglue::raise_set_error();
    }
    return static_cast<unsigned long long>(cap);
}

// The solve of `make_chain()`'s chain within `cap` states, every failure
// turned into the Python exception that tells it. A session that plays no
// round is answered at once, with the interpreter held; any other is solved
// with it released, densely where the chain allows (dense_solver.hpp), else
// by the general solve.
template <class Dense, class MakeChain>
auto solve(unsigned long long cap, MakeChain make_chain) {
    try {
        const auto chain = make_chain();
        using Solution = odds::Solution<Dense::kinds>;
        const State start = chain.start();
        End end;
        if (chain.stops(start, end)) {
            Solution none{};
            std::remove_cvref_t<decltype(chain)>::tally(end, none.figures.chance);
            return none;
        }
        ReleasedGil released;
        auto poll = [&released] { released.poll(); };
        Solution solution;
        switch (Dense(chain).solve(cap, poll, solution)) {
            case DenseOutcome::solved:
                return solution;
            case DenseOutcome::too_many_states:
                throw TooManyStates{};
            case DenseOutcome::not_dense:
                break;
        }
        Solver solver(chain, cap, poll);
        return solver.solve();
    } catch (const OutOfRange&) {
        pyglue::raise(PyExc_ValueError,
                      "the amounts of this session grow beyond the range the exact odds "
                      "compute exactly (ints within 2**53, floats below 4.5e13)");
    } catch (const TooManyStates&) {
        PyErr_Format(too_many_states_error(),
                     "this session has more than %llu states, too many to solve exactly; use "
                     "the estimate (Tandem_Chip.Tandem_Chip_Percentage) instead",
                     cap);
        pyglue::raise_set_error();
    } catch (const StatesRepeat&) {
        pyglue::raise(PyExc_RuntimeError,
                      "this session can come back to a state it has left, which the exact odds "
                      "do not solve; use the estimate (Tandem_Chip.Tandem_Chip_Percentage) "
                      "instead");
    } catch (const Interrupted&) {
        pyglue::raise_set_error();
    }
}

Ref simulator_odds_of(unsigned long long cap, PyObject* base_unit, PyObject* initial_balance,
                      PyObject* goal, PyObject* max_loss) {
    const Amount base = base_unit_argument(base_unit);
    const Amount balance = amount_argument(initial_balance, "initial_balance");
    const Amount target = amount_argument(goal, "goal");
    const Amount loss = limit_argument(max_loss, "max_loss");
    return simulator_result(
        solve<DenseSimulator>(cap, [&] { return SimulatorChain(base, balance, target, loss); }));
}

// `base_unit <= goal and base_unit <= initial_balance and base_unit <=
// max_loss`, with the interpreter's `<=`, stopping at the first false test.
bool fits_the_limits(PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
                     PyObject* max_loss) {
    return pyglue::compare(base_unit, goal, Py_LE) &&
           pyglue::compare(base_unit, initial_balance, Py_LE) &&
           pyglue::compare(base_unit, max_loss, Py_LE);
}

}  // namespace

PyObject* too_many_states_error() {
    static PyObject* type = nullptr;
    if (type == nullptr)
        type = PyErr_NewExceptionWithDoc(
            "Tandem_Chip_Odds.TooManyStates",
            "The session has too many states to solve exactly; use the estimate instead.",
            PyExc_ValueError, nullptr);
    if (type == nullptr) pyglue::raise_set_error();
    return type;
}

Ref simulator_odds(PyObject* module, PyObject* base_unit, PyObject* initial_balance,
                   PyObject* goal, PyObject* max_loss) {
    return simulator_odds_of(cap_of(module), base_unit, initial_balance, goal, max_loss);
}

Ref live_odds(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
              PyObject* max_loss, PyObject* split_limit) {
    const Amount base = base_unit_argument(base_unit);
    const Amount balance = amount_argument(initial_balance, "initial_balance");
    const Amount target = amount_argument(goal, "goal");
    const Amount loss = limit_argument(max_loss, "max_loss");
    const Amount limit = limit_argument(split_limit, "split_limit");
    return live_result(
        solve<DenseLive>(cap_of(module), [&] { return LiveChain(base, balance, target, loss, limit); }));
}

Ref base_unit_odds(PyObject* module, PyObject* base_units, PyObject* initial_balance,
                   PyObject* goal, PyObject* max_loss) {
    Ref result = pyglue::own(PyList_New(0));
    Ref units = pyglue::own(PyObject_GetIter(base_units));
    while (Ref unit = Ref::steal(PyIter_Next(units))) {
        // The type first: a base unit the solve would refuse is refused
        // whether or not the search would have left it out.
        check_amount_type(unit, "base_unit");
        Ref odds = fits_the_limits(unit, initial_balance, goal, max_loss)
                       ? simulator_odds_of(cap_of(module), unit, initial_balance, goal, max_loss)
                       : Ref::borrow(Py_None);
        Ref entry = pyglue::own(PyTuple_Pack(2, unit.get(), odds.get()));
        pyglue::check(PyList_Append(result, entry));
    }
    if (PyErr_Occurred()) pyglue::raise_set_error();
    return result;
}

}  // namespace tandem::odds
