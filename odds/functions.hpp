// The functions of the exact-odds module. Each receives the module and
// its arguments, already bound in parameter order; `max_states` is NULL when
// it was not given.
#pragma once

#include <array>
#include <cstddef>

#include "../pyglue/ref.hpp"
#include "../session_arithmetic/rule.hpp"

namespace tandem::odds {

// Most states one solve takes a spin from. The general solve keeps at most
// one state per loss count (rule::losses_per_doubling) for each one it
// meets, under ids of 32 bits, with 0xffffffff for "no state", so that many
// times the cap must stay below that. Each function
// takes `max_states=`, keyword-only, from 1 up to this value (its default),
// so that a caller may lower it for one call (a server that must answer
// quickly and in little memory), never raise it.
inline constexpr unsigned long long state_cap = 10'000'000;
static_assert(rule::losses_per_doubling * state_cap < 0xffffffffull);

namespace detail {
constexpr std::size_t digits_of(unsigned long long value) {
    std::size_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return digits;
}

template <unsigned long long Value>
constexpr std::array<char, digits_of(Value) + 1> decimal_text() {
    std::array<char, digits_of(Value) + 1> text{};
    unsigned long long value = Value;
    for (std::size_t i = digits_of(Value); i-- > 0; value /= 10)
        text[i] = static_cast<char>('0' + value % 10);
    return text;
}
}  // namespace detail

// The cap in decimal digits, the default the signatures show.
inline constexpr auto state_cap_text = detail::decimal_text<state_cap>();

// The exception for a session beyond the cap, a ValueError; made once, and
// kept by the module for the process.
pyglue::Borrowed too_many_states_error();

pyglue::Ref simulator_odds(PyObject* module, PyObject* base_unit, PyObject* initial_balance,
                           PyObject* goal, PyObject* max_loss, PyObject* max_states);
pyglue::Ref live_odds(PyObject* module, PyObject* base_unit, PyObject* initial_balance,
                      PyObject* goal, PyObject* max_loss, PyObject* split_limit,
                      PyObject* max_states);
// The plan of a live session at a split limit: the smallest loss limit in
// cents, at most the balance, whose chance to reach the goal is at least
// `chance`, and the largest goal in cents whose chance is at least it; each
// as (amount, odds), or None where no amount reaches the chance.
pyglue::Ref smallest_loss_limit(PyObject* module, PyObject* chance, PyObject* base_unit,
                                PyObject* initial_balance, PyObject* goal, PyObject* split_limit,
                                PyObject* max_states);
pyglue::Ref largest_goal(PyObject* module, PyObject* chance, PyObject* base_unit,
                         PyObject* initial_balance, PyObject* max_loss, PyObject* split_limit,
                         PyObject* max_states);
pyglue::Ref base_unit_odds(PyObject* module, PyObject* base_units, PyObject* initial_balance,
                           PyObject* goal, PyObject* max_loss, PyObject* max_states);

}  // namespace tandem::odds
