// One offline session of the strategy against the host's simulated wheel.
#include "functions.hpp"

namespace tandem {

Ref simulator(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*) {
    pyglue::raise(PyExc_NotImplementedError, "the simulator is not built yet");
}

}  // namespace tandem
