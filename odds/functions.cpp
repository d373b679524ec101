// The exact odds of a session: the arguments checked, the chain solved with
// the interpreter released, the figures handed back as an `odds`.
#include "functions.hpp"

#include "inputs.hpp"
#include "live_chain.hpp"
#include "odds_type.hpp"
#include "released_gil.hpp"
#include "simulator_chain.hpp"
#include "solver.hpp"

namespace tandem::odds {

namespace {

using pyglue::Ref;

// The state cap of one call: `max_states` when given, an int from 1 to the
// built-in cap, else the built-in cap.
unsigned long long cap_of(PyObject* max_states) {
    if (max_states == nullptr) return state_cap;
    if (!PyLong_Check(max_states) || PyBool_Check(max_states)) {
        PyErr_Format(PyExc_TypeError, "max_states must be an int, not %.200s",
                     Py_TYPE(max_states)->tp_name);
        pyglue::raise_set_error();
    }
    int overflow = 0;
    const long long cap = PyLong_AsLongLongAndOverflow(max_states, &overflow);
    if (cap == -1 && PyErr_Occurred()) pyglue::raise_set_error();
    if (overflow != 0 || cap < 1 || static_cast<unsigned long long>(cap) > state_cap) {
        PyErr_Format(PyExc_ValueError, "max_states must be from 1 to %llu, not %R", state_cap,
                     max_states);
        pyglue::raise_set_error();
    }
    return static_cast<unsigned long long>(cap);
}

// The solve of `make_chain()`'s chain within `cap` states, every failure
// turned into the Python exception that tells it.
template <class MakeChain>
auto solve(unsigned long long cap, MakeChain make_chain) {
    try {
        const auto chain = make_chain();
        return ReleasedGil::run([&](ReleasedGil& released) {
            Solver solver(chain, cap, [&released] { released.poll(); });
            return solver.solve();
        });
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
        solve(cap, [&] { return SimulatorChain(base, balance, target, loss); }));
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

Ref simulator_odds(PyObject*, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
                   PyObject* max_loss, PyObject* max_states) {
    return simulator_odds_of(cap_of(max_states), base_unit, initial_balance, goal, max_loss);
}

Ref live_odds(PyObject*, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
              PyObject* max_loss, PyObject* split_limit, PyObject* max_states) {
    const unsigned long long cap = cap_of(max_states);
    const Amount base = base_unit_argument(base_unit);
    const Amount balance = amount_argument(initial_balance, "initial_balance");
    const Amount target = amount_argument(goal, "goal");
    const Amount loss = limit_argument(max_loss, "max_loss");
    const Amount limit = limit_argument(split_limit, "split_limit");
    return live_result(
        solve(cap, [&] { return LiveChain(base, balance, target, loss, limit); }));
}

Ref base_unit_odds(PyObject*, PyObject* base_units, PyObject* initial_balance, PyObject* goal,
                   PyObject* max_loss, PyObject* max_states) {
    const unsigned long long cap = cap_of(max_states);
    Ref result = pyglue::own(PyList_New(0));
    Ref units = pyglue::own(PyObject_GetIter(base_units));
    while (Ref unit = Ref::steal(PyIter_Next(units.get()))) {
        Ref odds = fits_the_limits(unit.get(), initial_balance, goal, max_loss)
                       ? simulator_odds_of(cap, unit.get(), initial_balance, goal, max_loss)
                       : Ref::borrow(Py_None);
        Ref entry = pyglue::own(PyTuple_Pack(2, unit.get(), odds.get()));
        pyglue::check(PyList_Append(result.get(), entry.get()));
    }
    if (PyErr_Occurred()) pyglue::raise_set_error();
    return result;
}

}  // namespace tandem::odds
