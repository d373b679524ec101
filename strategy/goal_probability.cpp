// The chance of reaching the goal, estimated from simulated sessions.
#include "functions.hpp"

namespace tandem {

Ref percentage(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*) {
    pyglue::raise(PyExc_NotImplementedError, "the goal probability is not built yet");
}

}  // namespace tandem
