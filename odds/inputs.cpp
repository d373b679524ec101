/*
 * Turns Python arguments into checked amounts, or leaves with a Python error naming the argument.
 * The base unit and the limits both go through amount_argument first, so their own comparisons
 * meet only finite numbers.
 */
#include "inputs.hpp"

#include <cmath>

#include "../session_arithmetic/first_stake.hpp"

namespace tandem::odds {

void check_amount_type(PyObject* value, const char* name) {
    if (PyLong_CheckExact(value) || PyFloat_CheckExact(value)) return;
    PyErr_Format(PyExc_TypeError,
                 "%s must be an int or a float, not %.200s (convert it first, for example "
                 "with float())",
                 name, Py_TYPE(value)->tp_name);
    pyglue::raise_set_error();
}

Amount amount_argument(PyObject* value, const char* name) {
    check_amount_type(value, name);
    Amount amount;
    if (!to_amount(value, amount)) {
        PyErr_Format(PyExc_ValueError, "%s %R is too large for the exact odds (at most 2**53)",
                     name, value);
        pyglue::raise_set_error();
    }
    // Without this test a nan limit would fail the >= 0 comparison in limit_argument and be
    // reported as below zero.
    if (!std::isfinite(amount.as_double())) {
        PyErr_Format(PyExc_ValueError, "%s must be a finite number, not %R", name, value);
        pyglue::raise_set_error();
    }
    return amount;
}

Amount base_unit_argument(PyObject* value) {
    const Amount amount = amount_argument(value, "base_unit");
    // A base unit too large to round here is left to the solve to refuse.
    Amount stake = amount;
    // The rounded stake only decides: 0.006 rounds to 0.01 and comes back as 0.006, while 0.004
    // rounds to 0.0 and is refused.
    if (!round_cents(amount, stake) || stake.as_double() > 0) return amount;
    raise_stake_rounding_to_nothing("the base unit", value, to_object(stake).get());
}

Amount limit_argument(PyObject* value, const char* name) {
    const Amount amount = amount_argument(value, name);
    // A float -0.0 passes, since it compares equal to 0.
    if (amount.as_double() >= 0) return amount;
    PyErr_Format(PyExc_ValueError, "%s must be 0 or more, not %R", name, value);
    pyglue::raise_set_error();
}

}  // namespace tandem::odds
