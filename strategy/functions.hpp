// The seven functions of the strategy module. Each receives the module (for
// its namespace) and its arguments, already bound in parameter order.
#pragma once

#include "../pyglue/ref.hpp"

namespace tandem {

using pyglue::Ref;

// Whether `object` is this module's own function `name` (bound to `module`),
// so that a caller may run its implementation directly.
bool is_own_function(PyObject* object, PyObject* module, const char* name);

// Saved form settings.
Ref read_data_from_file(PyObject* module, PyObject* file_path);
Ref process_data(PyObject* module, PyObject* data);

// Split table: a new list of the 60 splits as (first, second) tuples, and one
// of them drawn at random.
Ref split_pairs();
Ref random_split(PyObject* module);

// Live session and its close-out.
Ref strategy(PyObject* module, PyObject* casino, PyObject* table, PyObject* currency,
             PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
             PyObject* number, PyObject* to_addr, PyObject* version, PyObject* liveStats);

// Offline simulation, goal probability and base-unit search.
Ref simulator(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
              PyObject* max_loss);
Ref percentage(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
               PyObject* max_loss, PyObject* already_checked);
Ref optimal_base_unit(PyObject* module, PyObject* casino, PyObject* table, PyObject* currency,
                      PyObject* initial_balance, PyObject* goal, PyObject* max_loss);

}  // namespace tandem
