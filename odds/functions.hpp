// The functions of the exact-odds module. Each receives the module and
// its arguments, already bound in parameter order; `max_states` is NULL when
// it was not given.
#pragma once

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
#define TANDEM_ODDS_STATE_CAP 10000000
inline constexpr unsigned long long state_cap = TANDEM_ODDS_STATE_CAP;
static_assert(rule::losses_per_doubling * state_cap < 0xffffffffull);

// The cap's digits, for the signatures' default: a string literal where it
// is used (a pointer to a named array is no constant expression to every
// compiler's sanitizer build), made from the same digits as the cap.
#define TANDEM_ODDS_TEXT_OF(digits) #digits
#define TANDEM_ODDS_DIGITS_OF(digits) TANDEM_ODDS_TEXT_OF(digits)
#define TANDEM_ODDS_STATE_CAP_TEXT TANDEM_ODDS_DIGITS_OF(TANDEM_ODDS_STATE_CAP)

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
// For each chance in `probabilities`, the fewest rounds within which a live
// session (as live_odds describes it) has ended with at least that chance, as
// a tuple of ints in their order.
pyglue::Ref live_length(PyObject* module, PyObject* probabilities, PyObject* base_unit,
                        PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
                        PyObject* split_limit, PyObject* max_states);
pyglue::Ref base_unit_odds(PyObject* module, PyObject* base_units, PyObject* initial_balance,
                           PyObject* goal, PyObject* max_loss, PyObject* max_states);

}  // namespace tandem::odds
