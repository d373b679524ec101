// The search of the table's base units for the one most likely to reach the goal.
#include "functions.hpp"

namespace tandem {

Ref optimal_base_unit(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*,
                      PyObject*) {
    pyglue::raise(PyExc_NotImplementedError, "the base-unit search is not built yet");
}

}  // namespace tandem
