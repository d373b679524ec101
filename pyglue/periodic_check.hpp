// The interpreter's periodic check, for a loop of ours that may call nothing
// but C code: what the interpreter does at the end of every pass of a loop
// written in Python.
#pragma once

#include "names.hpp"
#include "ref.hpp"

namespace pyglue {

// Runs the check the interpreter makes between two instructions when asked
// to: pending signal handlers run (in the main thread; one that raises, as
// Ctrl-C's KeyboardInterrupt does, raises here as PythonError), a thread
// that has waited a switch interval for the interpreter gets it, pending
// calls and a garbage collection that is due run, and an exception set for
// this thread from another one is raised. With nothing asked it costs a call
// of a Python function that does nothing, whose first instruction makes the
// check: the public C API has nothing else that does all of it.
//
// Releasing the interpreter and taking it straight back would not hand it
// over: the waiting thread, woken by the release, finds it taken again and
// waits a whole new interval without asking for it, pass after pass.
inline void run_periodic_check() {
    // `lambda: None`, made once and kept for the life of the process, as the
    // module that calls it is.
    static PyObject* nothing = nullptr;
    if (nothing == nullptr) {
        Ref code = own(Py_CompileString("lambda: None", "<periodic check>", Py_eval_input));
        Ref globals = own(PyDict_New());
        nothing = own(PyEval_EvalCode(code.get(), globals.get(), globals.get())).release();
    }
    Ref none = Ref::steal(PyObject_CallNoArgs(nothing));
    if (!none) {
        // What a handler raised is the caller's, without the frame of the check.
        Ref error = Ref::steal(PyErr_GetRaisedException());
        Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
        if (traceback && PyTraceBack_Check(traceback.get())) {
            static const Name tb_next{"tb_next"};
            Ref rest = Ref::steal(PyObject_GetAttr(traceback.get(), tb_next));
            if (rest) check(PyException_SetTraceback(error.get(), rest.get()));
            PyErr_Clear();
        }
        PyErr_SetRaisedException(error.release());
        raise_set_error();
    }
    drop(none);
}

// Whether calling `callable` runs the first instruction of a Python
// function, which makes the periodic check itself: a function written in
// Python, plain or bound as a method; not a generator or coroutine function,
// whose call only makes the generator. Anything else may run no Python code.
inline bool makes_periodic_check(Borrowed callable) {
    PyObject* function = callable.get();
    if (PyMethod_Check(function)) function = PyMethod_GET_FUNCTION(function);
    if (!PyFunction_Check(function)) return false;
    const int flags = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function))->co_flags;
    return (flags & (CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE)) ==
           0;
}

// One pass of a loop that waits on the host: every callable the pass calls
// is noted, and the end of the pass runs the periodic check unless one of
// them has made it, so that a pass over services written in Python costs
// what it did.
class LoopPass {
public:
    Borrowed note(Borrowed callable) {
        checked_ = checked_ || makes_periodic_check(callable);
        return callable;
    }

    void end() {
        if (!checked_) run_periodic_check();
        checked_ = false;
    }

private:
    bool checked_ = false;
};

}  // namespace pyglue
