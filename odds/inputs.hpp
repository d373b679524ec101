// The arguments of the exact odds: the amounts as the simulator's native path
// takes them (an exact int within 2**53 or an exact float), checked.
#pragma once

#include "../pyglue/ref.hpp"
#include "../session_arithmetic/amount.hpp"

namespace tandem::odds {

// `value` as an amount, or TypeError naming its type for anything but an int
// or a float (bool and other subclasses included: their arithmetic is not
// the one solved here), ValueError for nan, an infinity or an int beyond
// 2**53. `name` is the parameter's.
Amount amount_argument(PyObject* value, const char* name);

// The TypeError of amount_argument alone, for a value whose type must be
// right before anything else is asked of it.
void check_amount_type(PyObject* value, const char* name);

// A base unit whose round(x, 2) is above 0, else ValueError.
Amount base_unit_argument(PyObject* value);

// A limit of 0 or more, else ValueError.
Amount limit_argument(PyObject* value, const char* name);

}  // namespace tandem::odds
