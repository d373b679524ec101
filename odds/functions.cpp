// The exact odds of a session: the arguments checked, the chain solved with
// the interpreter released, the figures handed back as an `odds`.
#include "functions.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "../pyglue/names.hpp"
#include "cents_solver.hpp"
#include "dense_solver.hpp"
#include "inputs.hpp"
#include "live_chain.hpp"
#include "odds_type.hpp"
#include "released_gil.hpp"
#include "session_length.hpp"
#include "simulator_chain.hpp"
#include "solver.hpp"
#include "wide_live.hpp"
#include "wide_simulator.hpp"

namespace tandem::odds {

namespace {

using pyglue::Ref;

// The state cap of one call: `max_states` when given, an integer from 1 to
// the built-in cap (any object with __index__, as range() takes, but not a
// bool), else the built-in cap.
unsigned long long cap_of(PyObject* max_states) {
    if (max_states == nullptr) return state_cap;
    if (PyBool_Check(max_states) || !PyIndex_Check(max_states)) {
        PyErr_Format(PyExc_TypeError, "max_states must be an int, not %.200s",
                     Py_TYPE(max_states)->tp_name);
        pyglue::raise_set_error();
    }
    Ref index = pyglue::own(PyNumber_Index(max_states));
    int overflow = 0;
    const long long cap = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (cap == -1 && PyErr_Occurred()) pyglue::raise_set_error();
    if (overflow != 0 || cap < 1 || static_cast<unsigned long long>(cap) > state_cap) {
        PyErr_Format(PyExc_ValueError, "max_states must be from 1 to %llu, not %R", state_cap,
                     index.get());
        pyglue::raise_set_error();
    }
    return static_cast<unsigned long long>(cap);
}

// Whether `chain` stops at its first state, playing no round; its answer
// then goes into `solution` (which starts empty).
template <class Chain, std::size_t Kinds>
bool plays_no_round(const Chain& chain, Solution<Kinds>& solution) {
    End end;
    if (!chain.stops(chain.start(), end)) return false;
    Chain::tally(end, solution.figures.chance);
    return true;
}

// Whether `layout` solved its chain into `solution`; false when it hands the
// chain on, TooManyStates when the chain has more states than the cap.
template <class Layout, class Poll>
bool solved_by(Layout layout, unsigned long long cap, Poll& poll,
               Solution<Layout::kinds>& solution) {
    switch (layout.solve(cap, poll, solution)) {
        case DenseOutcome::solved:
            return true;
        case DenseOutcome::too_many_states:
            throw TooManyStates{};
        case DenseOutcome::not_dense:
            break;
    }
    return false;
}

// The solve of `chain`, with the interpreter released by the caller when a
// round is played: densely where the chain allows (dense_solver.hpp), a chain
// beyond the dense grid's amounts on the wide grid (wide_live.hpp,
// wide_simulator.hpp), the simulator's stakes of no whole cents on a grid of
// whole cents (cents_solver.hpp), else by the general solve. A session that
// plays no round is answered at once.
template <class Dense, class Chain, class Poll>
Solution<Dense::kinds> solve_chain(const Chain& chain, unsigned long long cap, Poll& poll) {
    Solution<Dense::kinds> solution{};
    if (plays_no_round(chain, solution) || solved_by(Dense(chain), cap, poll, solution))
        return solution;
    if constexpr (std::is_same_v<Chain, LiveChain>)
        if (solved_by(WideLive(chain), cap, poll, solution)) return solution;
    if constexpr (std::is_same_v<Chain, SimulatorChain>)
        if (solved_by(CentsSimulator(chain), cap, poll, solution) ||
            solved_by(WideSimulator(chain), cap, poll, solution))
            return solution;
    Solver solver(chain, cap, std::function<void()>([&poll] { poll(); }));
    return solver.solve();
}

// The exception that tells what stopped a solve, set from the one being
// handled (call it in a catch block only).
[[noreturn]] void raise_for_failed_solve(unsigned long long cap) {
    try {
        throw;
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
    }
}

// Runs `body(poll)` with the interpreter released (poll lets signal handlers
// run now and then), every failure of a solve turned into its exception.
template <class Body>
auto released(unsigned long long cap, Body body) {
    try {
        return ReleasedGil::run([&](ReleasedGil& gil) {
            auto poll = [&gil] { gil.poll(); };
            return body(poll);
        });
    } catch (const Interrupted&) {
        pyglue::raise_set_error();
    } catch (const SolveFailure&) {
        raise_for_failed_solve(cap);
    }
}

// The solve of `make_chain()`'s chain; the interpreter is released only
// when a round is played.
template <class Dense, class MakeChain>
auto solve(unsigned long long cap, MakeChain make_chain) {
    try {
        const auto chain = make_chain();
        if (Solution<Dense::kinds> none{}; plays_no_round(chain, none)) return none;
        return released(cap, [&](auto& poll) { return solve_chain<Dense>(chain, cap, poll); });
    } catch (const SolveFailure&) {
        raise_for_failed_solve(cap);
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

// The chance a plan asks for: an int or a float above 0 and at most 1.
double chance_argument(PyObject* value) {
    check_amount_type(value, "chance");
    const double chance = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyLong_AsDouble(value);
    if (chance == -1.0 && PyErr_Occurred()) pyglue::raise_set_error();
    if (chance > 0 && chance <= 1) return chance;
    PyErr_Format(PyExc_ValueError, "chance must be above 0 and at most 1, not %R", value);
    pyglue::raise_set_error();
}

// The largest number of cents whose amount is at most `a` (below 0: -1).
std::int64_t cents_at_most(const Amount& a) {
    const double v = a.as_double();
    if (v < 0) return -1;
    if (!(v < plain_magnitude)) return static_cast<std::int64_t>(plain_magnitude) * 100;
    auto cents = static_cast<std::int64_t>(std::floor(v * 100.0));
    while (cents > 0 && dense::cents_value(cents) > v) --cents;
    while (dense::cents_value(cents + 1) <= v) ++cents;
    return cents;
}

using LiveSolution = Solution<LiveChain::kinds>;

// The first n in [low, high] where `passes(n)` holds, given that it holds
// from some n on (or nowhere), with the solution it gave there; nullopt
// when it holds nowhere in the range. `passes(n, solution)` solves at n.
template <class Passes>
std::optional<std::pair<std::int64_t, LiveSolution>> first_passing(std::int64_t low,
                                                                   std::int64_t high,
                                                                   Passes passes) {
    LiveSolution at_high;
    if (low > high || !passes(high, at_high)) return std::nullopt;
    while (low < high) {
        const std::int64_t middle = low + (high - low) / 2;
        LiveSolution at_middle;
        if (passes(middle, at_middle)) {
            high = middle;
            at_high = at_middle;
        } else {
            low = middle + 1;
        }
    }
    return std::pair{high, at_high};
}

// The arguments of a plan, checked in order, and the test it searches with.
// `fixed` is what the plan keeps: the goal, or else the loss limit.
struct Plan {
    Plan(PyObject* chance, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
         PyObject* max_loss, PyObject* split_limit, PyObject* max_states)
        : wanted(chance_argument(chance)),
          base(base_unit_argument(base_unit)),
          balance(amount_argument(initial_balance, "initial_balance")),
          fixed(goal != nullptr ? amount_argument(goal, "goal")
                                : limit_argument(max_loss, "max_loss")),
          limit(limit_argument(split_limit, "split_limit")),
          cap(cap_of(max_states)) {}

    // Whether the live session with this goal and loss limit reaches the
    // goal with at least the chance wanted; its solution into `at`.
    template <class Poll>
    bool reaches(const Amount& goal, const Amount& max_loss, Poll& poll, LiveSolution& at) const {
        at = solve_chain<DenseLive>(LiveChain(base, balance, goal, max_loss, limit), cap, poll);
        return at.figures.chance[0] >= wanted;
    }

    double wanted;
    Amount base, balance, fixed, limit;
    unsigned long long cap;
};

Ref plan_result(std::int64_t cents, const LiveSolution& solution) {
    Ref amount = pyglue::py(dense::cents_value(cents));
    Ref odds = live_result(solution);
    return pyglue::own(PyTuple_Pack(2, amount.get(), odds.get()));
}

}  // namespace

pyglue::Borrowed too_many_states_error() {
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
        solve<DenseLive>(cap, [&] { return LiveChain(base, balance, target, loss, limit); }));
}

Ref base_unit_odds(PyObject*, PyObject* base_units, PyObject* initial_balance, PyObject* goal,
                   PyObject* max_loss, PyObject* max_states) {
    const unsigned long long cap = cap_of(max_states);
    // Every type is checked before the first solve: the shared amounts' and
    // every base unit's (an argument the solve would refuse for its type is
    // refused whether or not the search would have left it out). The values
    // are tested in the search's own order, by the solve of each base unit
    // the search estimates: where it makes no estimate (a loss limit below
    // every base unit, say), the answer is None, as the search's is 0.0.
    check_amount_type(initial_balance, "initial_balance");
    check_amount_type(goal, "goal");
    check_amount_type(max_loss, "max_loss");
    Ref units = pyglue::own(PySequence_List(base_units));
    const Py_ssize_t count = PyList_GET_SIZE(units.get());
    for (Py_ssize_t i = 0; i < count; ++i)
        check_amount_type(PyList_GET_ITEM(units.get(), i), "base_unit");
    Ref result = pyglue::own(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* unit = PyList_GET_ITEM(units.get(), i);
        Ref odds = rule::base_unit_within_limits(unit, initial_balance, goal, max_loss)
                       ? simulator_odds_of(cap, unit, initial_balance, goal, max_loss)
                       : Ref::borrow(Py_None);
        PyList_SET_ITEM(result.get(), i, pyglue::own(PyTuple_Pack(2, unit, odds.get())).release());
    }
    return result;
}

// The loss limits in cents from 0 to the balance, searched by halving: the
// chance to reach the goal never falls as the loss limit grows (a session
// that reached the goal with the smaller limit plays the same spins with
// the larger one).
Ref smallest_loss_limit(PyObject*, PyObject* chance, PyObject* base_unit, PyObject* initial_balance,
                        PyObject* goal, PyObject* split_limit, PyObject* max_states) {
    const Plan plan(chance, base_unit, initial_balance, goal, nullptr, split_limit, max_states);
    const auto found = released(plan.cap, [&](auto& poll) {
        return first_passing(
            0, cents_at_most(plan.balance), [&](std::int64_t cents, LiveSolution& at) {
                return plan.reaches(plan.fixed, Amount::real(dense::cents_value(cents)), poll, at);
            });
    });
    if (!found) return Ref::borrow(Py_None);
    return plan_result(found->first, found->second);
}

// The goals in cents from 0.01 up: the chance never rises as the goal
// grows, so the first goal whose chance is below the one asked for, found
// by doubling and then halving, is one cent above the answer.
Ref largest_goal(PyObject*, PyObject* chance, PyObject* base_unit, PyObject* initial_balance,
                 PyObject* max_loss, PyObject* split_limit, PyObject* max_states) {
    const Plan plan(chance, base_unit, initial_balance, nullptr, max_loss, split_limit, max_states);
    const auto found = released(plan.cap, [&](auto& poll) {
        std::optional<std::pair<std::int64_t, LiveSolution>> best;
        const auto solve_at = [&](std::int64_t cents, LiveSolution& at) {
            return plan.reaches(Amount::real(dense::cents_value(cents)), plan.fixed, poll, at);
        };
        LiveSolution at;
        if (!solve_at(1, at)) return best;
        best = std::pair{std::int64_t{1}, at};
        // Doubling: `best` reaches the chance, `above` does not.
        std::int64_t above = 2;
        const auto most = static_cast<std::int64_t>(plain_magnitude) * 100;
        while (solve_at(above, at)) {
            best = std::pair{above, at};
            if (above >= most) throw OutOfRange{};
            above *= 2;
        }
        // The first goal past `best` that falls short, less a cent.
        const auto short_of =
            first_passing(best->first + 1, above,
                          [&](std::int64_t cents, LiveSolution& s) { return !solve_at(cents, s); });
        const std::int64_t answer = short_of->first - 1;
        if (answer != best->first) {
            solve_at(answer, at);
            best = std::pair{answer, at};
        }
        return best;
    });
    if (!found) return Ref::borrow(Py_None);
    return plan_result(found->first, found->second);
}

// The chances asked for, in their order: each an int or a float above 0 and
// at most 1.
std::vector<double> chances_argument(PyObject* probabilities) {
    if (Py_TYPE(probabilities)->tp_iter == nullptr && !PySequence_Check(probabilities)) {
        PyErr_Format(PyExc_TypeError, "probabilities must be an iterable of chances, not %.200s",
                     Py_TYPE(probabilities)->tp_name);
        pyglue::raise_set_error();
    }
    Ref items = pyglue::own(PySequence_List(probabilities));
    std::vector<double> chances;
    const Py_ssize_t count = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* p = PyList_GET_ITEM(items.get(), i);
        if (!PyLong_CheckExact(p) && !PyFloat_CheckExact(p)) {
            PyErr_Format(PyExc_TypeError,
                         "probabilities[%zd] must be an int or a float, not %.200s", i,
                         Py_TYPE(p)->tp_name);
            pyglue::raise_set_error();
        }
        const double chance = PyFloat_Check(p) ? PyFloat_AS_DOUBLE(p) : PyLong_AsDouble(p);
        if (chance == -1.0 && PyErr_Occurred()) pyglue::raise_set_error();
        if (!(chance > 0 && chance <= 1)) {
            PyErr_Format(PyExc_ValueError,
                         "probabilities[%zd] must be above 0 and at most 1, not %R", i, p);
            pyglue::raise_set_error();
        }
        chances.push_back(chance);
    }
    return chances;
}

Ref live_length(PyObject*, PyObject* probabilities, PyObject* base_unit, PyObject* initial_balance,
                PyObject* goal, PyObject* max_loss, PyObject* split_limit, PyObject* max_states) {
    const std::vector<double> chances = chances_argument(probabilities);
    const Amount base = base_unit_argument(base_unit);
    const Amount balance = amount_argument(initial_balance, "initial_balance");
    const Amount target = amount_argument(goal, "goal");
    const Amount loss = limit_argument(max_loss, "max_loss");
    const Amount limit = limit_argument(split_limit, "split_limit");
    const unsigned long long cap = cap_of(max_states);
    std::vector<std::uint64_t> lengths(chances.size(), 0);
    try {
        const LiveChain chain(base, balance, target, loss, limit);
        End end;
        if (!chances.empty() && !chain.stops(chain.start(), end)) {
            lengths = released(cap, [&](auto& poll) {
                return live_lengths(chain, chances, cap, poll,
                                    [&] { solve_chain<DenseLive>(chain, cap, poll); });
            });
        }
    } catch (const SolveFailure&) {
        raise_for_failed_solve(cap);
    }
    Ref result = pyglue::own(PyTuple_New(static_cast<Py_ssize_t>(lengths.size())));
    for (std::size_t i = 0; i < lengths.size(); ++i)
        PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i),
                         pyglue::own(PyLong_FromUnsignedLongLong(lengths[i])).release());
    return result;
}

}  // namespace tandem::odds
