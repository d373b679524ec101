// One offline session of the strategy against the host's simulated wheel.
//
// The session is played natively while every amount is an exact int (within
// 2**53, so that mixing with floats stays exact) or an exact float and `round`
// is the builtin one: no object is made per round, and every sum, product,
// comparison and rounding gives what the interpreter would give. Anything
// else (another number type, a value growing out of range, a `round` rebound
// by the host, even in the middle of a session) hands the session's state over
// to the generic path, which runs the same steps with the interpreter's
// operations from the step where the native path stopped.
#include <cstdint>
#include <cstring>
#include <utility>

#include "../pyglue/call.hpp"
#include "../pyglue/periodic_check.hpp"
#include "../session_arithmetic/amount.hpp"
#include "../session_arithmetic/first_stake.hpp"
#include "../session_arithmetic/rule.hpp"
#include "functions.hpp"
#include "session.hpp"

namespace tandem {
namespace {

using pyglue::compare;
using pyglue::own;

WatchedGlobal odds_bench_name{"Odds_Bench"};
WatchedAttribute spin_wheel_name{"spin_wheel"};
WatchedGlobal round_name{"round"};

const pyglue::Name yes_text{"yes"}, no_text{"no"};

// Small ints are shared by the interpreter and never freed: the new reference
// is kept for the process.
PyObject* small_int(long value) {
    PyObject* number = PyLong_FromLong(value);
    if (number == nullptr) pyglue::raise_set_error();
    return number;
}

struct Constants {
    PyObject* zero = small_int(0);
    PyObject* one = small_int(1);
    PyObject* two = small_int(2);
    PyObject* eighteen = small_int(rule::split_return);
};

const Constants& constants() {
    static const Constants values;
    return values;
}

// The builtin round, known by its method definition once it has been seen.
const PyMethodDef* builtin_round_def = nullptr;

bool is_builtin_round(PyObject* function) {
    if (!PyCFunction_CheckExact(function)) return false;
    const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
    if (builtin_round_def != nullptr) return def == builtin_round_def;
    PyObject* self = PyCFunction_GET_SELF(function);
    if (self == nullptr || !PyModule_CheckExact(self) || std::strcmp(def->ml_name, "round") != 0)
        return false;
    PyModuleDef* module_def = PyModule_GetDef(self);
    if (module_def == nullptr || std::strcmp(module_def->m_name, "builtins") != 0) return false;
    builtin_round_def = def;
    return true;
}

bool round_is_builtin(const Scope& scope) { return is_builtin_round(round_name.get(scope)); }

// Whether `round` is the builtin one, for a session that asks it every round:
// the answer found while the name is remembered holds for that epoch.
class RoundName {
public:
    bool is_builtin(const Scope& scope) {
        if (epoch_ == current_epoch()) return builtin_;
        builtin_ = round_is_builtin(scope);
        epoch_ = round_name.remembered(scope) ? current_epoch() : 0;
        return builtin_;
    }

private:
    std::uint64_t epoch_ = 0;  // 0: look it up again
    bool builtin_ = false;
};

// The wheel a session calls, held by the session from the round it was
// first found in until a round finds another bound: its call may rebind or
// delete the name that held it, and the object must outlive the call. So the
// round itself takes and drops no reference to it. While both names are
// remembered, the wheel found holds for that epoch (and while `Odds_Bench`
// stays a plain module: a new __class__ is no dict event).
class HeldWheel {
public:
    // One spin: `Odds_Bench.spin_wheel()`, both names looked up now.
    Ref spin(const Scope& scope) {
        if (epoch_ != current_epoch() || !PyModule_CheckExact(bench_)) look_up(scope);
        return own(PyObject_CallNoArgs(held_.get()));
    }

private:
    void look_up(const Scope& scope) {
        Ref found_now;
        pyglue::Borrowed bench = odds_bench_name.get(scope);
        pyglue::Borrowed wheel = spin_wheel_name.get(scope, bench, found_now);
        if (wheel.get() != held_.get()) held_ = Ref::borrow(wheel.get());
        const bool remembered =
            odds_bench_name.remembered(scope) && spin_wheel_name.remembered(scope, bench);
        epoch_ = remembered ? current_epoch() : 0;
        bench_ = bench.get();
    }

    Ref held_;
    std::uint64_t epoch_ = 0;    // 0: look both up again
    PyObject* bench_ = nullptr;  // borrowed from the namespace, valid for the epoch
};

// `result == 1 or result == 2`
bool is_win(PyObject* result) {
    if (PyLong_CheckExact(result)) {
        auto* number = reinterpret_cast<PyLongObject*>(result);
        if (!PyUnstable_Long_IsCompact(number)) return false;
        Py_ssize_t value = PyUnstable_Long_CompactValue(number);
        return value == 1 || value == 2;
    }
    if (PyFloat_CheckExact(result)) {
        double value = PyFloat_AS_DOUBLE(result);
        return value == 1.0 || value == 2.0;
    }
    return compare(result, constants().one, Py_EQ) || compare(result, constants().two, Py_EQ);
}

// Every 4096 rounds, counted across sessions: the interpreter's periodic
// check, as between two lines of Python code. With a wheel written in C no
// Python code runs between rounds, so without it a long session would not
// see Ctrl-C and other threads would wait for the whole estimate.
void check_signals_now_and_then() {
    static std::uint32_t rounds = 0;
    if ((++rounds & 4095) != 0) return;
    pyglue::run_periodic_check();
}

// ---- The session with the interpreter's operations ---------------------

// Where a session is taken up: before the loop test, at the payment of the
// stake (the spin done), at the gain of a won round, or at the doubling of
// the stake (the loss counted).
enum class Step { test, pay, win, double_stake };

struct Session {
    const Scope& scope;
    PyObject* base_unit;
    Ref initial_balance, max_loss, goal, balance, bet_amount, result;
    std::int64_t cons_losses = 0;
    HeldWheel wheel;
    RoundName round;
};

Ref rounded(const Scope& scope, PyObject* value) {
    Ref round = Ref::borrow(round_name.get(scope));
    return pyglue::call(round, value, constants().two);
}

bool reached_goal(const Session& s) {
    Ref target = own(PyNumber_Add(s.initial_balance.get(), s.goal.get()));
    return compare(s.balance, target, Py_GE);
}

bool keep_playing(const Session& s) {
    Ref floor = own(PyNumber_Subtract(s.initial_balance.get(), s.max_loss.get()));
    Ref needed = own(PyNumber_Add(floor.get(), s.bet_amount.get()));
    if (!compare(s.balance, needed, Py_GE)) return false;
    Ref target = own(PyNumber_Add(s.initial_balance.get(), s.goal.get()));
    return compare(s.balance, target, Py_LT);
}

bool play_generic(Session& s, Step step) {
    const Constants& c = constants();
    for (;;) {
        switch (step) {
            case Step::test:
                if (!keep_playing(s)) return reached_goal(s);
                check_signals_now_and_then();
                s.result = s.wheel.spin(s.scope);
                [[fallthrough]];
            case Step::pay: {
                Ref round_function = Ref::borrow(round_name.get(s.scope));
                Ref paid = own(PyNumber_Subtract(s.balance.get(), s.bet_amount.get()));
                s.balance = pyglue::call(round_function, paid, c.two);
                if (is_win(s.result.get())) {
                    step = Step::win;
                    continue;
                }
                step = rule::doubles_at(++s.cons_losses) ? Step::double_stake : Step::test;
                continue;
            }
            case Step::double_stake:
                s.bet_amount = own(PyNumber_Multiply(s.bet_amount.get(), c.two));
                step = Step::test;
                continue;
            case Step::win: {
                Ref round_function = Ref::borrow(round_name.get(s.scope));
                Ref product = own(PyNumber_Multiply(c.eighteen, s.bet_amount.get()));
                Ref gain = pyglue::call(round_function, product, c.two);
                s.balance = own(PyNumber_Add(s.balance.get(), gain.get()));
                s.bet_amount = Ref::borrow(s.base_unit);
                step = Step::test;
                continue;
            }
        }
    }
}

// ---- The same session natively --------------------------------------------

struct NativeSession {
    Amount base_unit, initial_balance, max_loss, goal, balance, bet_amount;
    Amount floor, target;  // initial balance minus loss limit, plus goal
    bool bet_is_base_unit = true;
};

// The rounded arguments and the two bounds, or false when any of them needs
// the interpreter (the caller then starts over on the generic path; nothing
// has happened yet).
bool start_native(PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
                  PyObject* max_loss, NativeSession& n) {
    Amount ib, g, ml;
    if (!to_amount(base_unit, n.base_unit) || !to_amount(initial_balance, ib) ||
        !to_amount(goal, g) || !to_amount(max_loss, ml))
        return false;
    if (!round_cents(ib, n.initial_balance) || !round_cents(n.initial_balance, n.balance) ||
        !round_cents(ml, n.max_loss) || !round_cents(g, n.goal))
        return false;
    if (!subtract(n.initial_balance, n.max_loss, n.floor) ||
        !add(n.initial_balance, n.goal, n.target))
        return false;
    n.bet_amount = n.base_unit;
    return true;
}

// A base unit whose first stake rounds to nothing is refused before any
// spin, as the live session refuses it; natively where it can be, since the
// estimate asks it of every one of its sessions.
void refuse_stake_that_cannot_move(const Scope& scope, PyObject* base_unit) {
    Amount unit, cents;
    if (round_is_builtin(scope) && to_amount(base_unit, unit) && round_cents(unit, cents) &&
        !greater_equal(Amount::integer(0), cents))
        return;  // above 0, or NaN, which is not <= 0 either
    refuse_stake_rounding_to_nothing("base_unit", base_unit, rounded(scope, base_unit).get());
}

bool hand_over(Session& s, const NativeSession& n, Step step) {
    s.initial_balance = to_object(n.initial_balance);
    s.max_loss = to_object(n.max_loss);
    s.goal = to_object(n.goal);
    s.balance = to_object(n.balance);
    s.bet_amount = n.bet_is_base_unit ? Ref::borrow(s.base_unit) : to_object(n.bet_amount);
    return play_generic(s, step);
}

bool play_native(Session& s, NativeSession& n) {
    for (;;) {
        Amount needed;
        if (!add(n.floor, n.bet_amount, needed)) return hand_over(s, n, Step::test);
        if (!greater_equal(n.balance, needed) || !less(n.balance, n.target))
            return greater_equal(n.balance, n.target);
        check_signals_now_and_then();
        Ref result = s.wheel.spin(s.scope);

        Amount difference, paid;
        if (!s.round.is_builtin(s.scope) || !subtract(n.balance, n.bet_amount, difference) ||
            !round_cents(difference, paid)) {
            s.result = std::move(result);
            return hand_over(s, n, Step::pay);
        }
        n.balance = paid;

        const bool won = is_win(result.get());
        pyglue::drop(result);
        if (won) {
            Amount product, gain, sum;
            if (!s.round.is_builtin(s.scope) || !scale(rule::split_return, n.bet_amount, product) ||
                !round_cents(product, gain) || !add(n.balance, gain, sum))
                return hand_over(s, n, Step::win);
            n.balance = sum;
            n.bet_amount = n.base_unit;
            n.bet_is_base_unit = true;
        } else if (rule::doubles_at(++s.cons_losses)) {
            Amount doubled;
            if (!scale(2, n.bet_amount, doubled)) return hand_over(s, n, Step::double_stake);
            n.bet_amount = doubled;
            n.bet_is_base_unit = false;
        }
    }
}

}  // namespace

pyglue::Borrowed outcome_text(bool reached) { return reached ? yes_text.get() : no_text.get(); }

bool play_session(const Scope& scope, PyObject* base_unit, PyObject* initial_balance,
                  PyObject* goal, PyObject* max_loss) {
    refuse_stake_that_cannot_move(scope, base_unit);
    Session s{scope, base_unit, {}, {}, {}, {}, {}, {}, 0, {}, {}};
    NativeSession n;
    if (round_is_builtin(scope) && start_native(base_unit, initial_balance, goal, max_loss, n))
        return play_native(s, n);
    s.initial_balance = rounded(scope, initial_balance);
    s.balance = rounded(scope, s.initial_balance.get());
    s.max_loss = rounded(scope, max_loss);
    s.goal = rounded(scope, goal);
    s.bet_amount = Ref::borrow(base_unit);
    return play_generic(s, Step::test);
}

Ref simulator(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
              PyObject* max_loss) {
    Scope scope(module);
    return Ref::borrow(
        outcome_text(play_session(scope, base_unit, initial_balance, goal, max_loss)));
}

}  // namespace tandem
