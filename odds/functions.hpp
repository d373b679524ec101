// The functions of the exact-odds module. Each receives the module and
// its arguments, already bound in parameter order; `max_states` is NULL when
// it was not given.
#pragma once

#include "../pyglue/ref.hpp"

namespace tandem::odds {

// Most states one solve takes a spin from. The general solve keeps at most 8
// states for each one it meets, under ids of 32 bits, with 0xffffffff for
// "no state", so 8 times the cap must stay below that. Each function
// takes `max_states=`, keyword-only, from 1 up to this value (its default),
// so that a caller may lower it for one call (a server that must answer
// quickly and in little memory), never raise it.
inline constexpr unsigned long long state_cap = 10'000'000;
static_assert(8 * state_cap < 0xffffffffull);

// The exception for a session beyond the cap, a ValueError; made once.
PyObject* too_many_states_error();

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
// For each chance in `probabilities`, the fewest rounds within which a live
// session (as live_odds describes it) has ended with at least that chance, as
// a tuple of ints in their order.
pyglue::Ref live_length(PyObject* module, PyObject* probabilities, PyObject* base_unit,
                        PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
                        PyObject* split_limit, PyObject* max_states);
pyglue::Ref base_unit_odds(PyObject* module, PyObject* base_units, PyObject* initial_balance,
                           PyObject* goal, PyObject* max_loss, PyObject* max_states);

}  // namespace tandem::odds
