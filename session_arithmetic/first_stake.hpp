// The one check both sessions make of the base unit before anything else: a
// first stake that rounds to nothing at two decimals can leave the balance
// where it is round after round, and the session would never end.
#pragma once

#include "../pyglue/ref.hpp"

namespace tandem {

// The ValueError for a base unit whose first stake, round(base_unit, 2), is
// not above 0; the message calls the base unit `subject`.
[[noreturn]] inline void raise_stake_rounding_to_nothing(const char* subject, PyObject* base_unit,
                                                         PyObject* first_stake) {
    PyErr_Format(PyExc_ValueError, "%s %R rounds to %R at 2 decimals; it must be above 0", subject,
                 base_unit, first_stake);
    pyglue::raise_set_error();
}

// That ValueError unless `first_stake` is above 0, by the interpreter's `<=`.
inline void refuse_stake_rounding_to_nothing(const char* subject, PyObject* base_unit,
                                             PyObject* first_stake) {
    if (pyglue::compare(first_stake, pyglue::py(0LL), Py_LE))
        raise_stake_rounding_to_nothing(subject, base_unit, first_stake);
}

}  // namespace tandem
