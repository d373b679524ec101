// The one check both sessions make of the base unit before anything else: a
// first stake that rounds to nothing at two decimals can leave the balance
// where it is round after round, and the session would never end.
#pragma once

#include "../pyglue/ref.hpp"

namespace tandem {

// ValueError unless `first_stake`, round(base_unit, 2), is above 0; the
// message calls the base unit `subject`.
inline void refuse_stake_rounding_to_nothing(const char* subject, PyObject* base_unit,
                                             PyObject* first_stake) {
    if (!pyglue::compare(first_stake, pyglue::py(0LL), Py_LE)) return;
    PyErr_Format(PyExc_ValueError,
                 "%s %R rounds to %R at 2 decimals; it must be above 0", subject, base_unit,
                 first_stake);
    pyglue::raise_set_error();
}

}  // namespace tandem
