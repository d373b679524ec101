// The live betting session and its close-out.
#include "functions.hpp"

namespace tandem {

Ref strategy(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*,
             PyObject*, PyObject*, PyObject*, PyObject*, PyObject*) {
    pyglue::raise(PyExc_NotImplementedError, "the live session is not built yet");
}

}  // namespace tandem
