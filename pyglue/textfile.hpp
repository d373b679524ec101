// Text files read and rewritten through the interpreter's `open`, as a module
// sees it when the call runs (its namespace, then the builtins), always with
// open's defaults: the default text encoding, universal newlines on read and
// the platform line separator on write. Errors are the interpreter's own.
#pragma once

#include "call.hpp"
#include "context.hpp"

namespace pyglue {

// open(file, mode), every other argument at its default.
inline Ref open_text(PyObject* module, PyObject* file, const char* mode) {
    static const Name open_name{"open"};
    return call(global(module, open_name), file, py(mode));
}

// with open(path, "r") as file: return file.readlines()
inline Ref read_lines(PyObject* module, PyObject* path) {
    static const Name readlines{"readlines"};
    return with(open_text(module, path, "r"),
                [](PyObject* file) { return call_method(file, readlines); });
}

// with open(path, "r") as file: return file.read()
inline Ref read_text(PyObject* module, PyObject* path) {
    static const Name read{"read"};
    return with(open_text(module, path, "r"), [](PyObject* file) { return call_method(file, read); });
}

// Runs `cleanup` while an exception is pending, keeping that exception: a
// failure of the cleanup itself is dropped.
template <class Cleanup>
void keeping_error(Cleanup&& cleanup) noexcept {
    PyObject* error = PyErr_GetRaisedException();
    try {
        cleanup();
    } catch (const PythonError&) {
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_SetRaisedException(error);
}

// Replaces the text of the existing file `path` with `lines` (written with
// writelines) in one step: the lines go to a temporary file in the same
// folder, which is flushed to disk, given the file's permission bits and
// renamed over it. A symbolic link is followed and stays a link. On any
// failure the file keeps its previous text, the temporary file is removed
// and the exception propagates.
inline void rewrite_atomically(PyObject* module, PyObject* path, PyObject* lines) {
    static const Name path_name{"path"}, realpath{"realpath"}, fsdecode{"fsdecode"},
        dirname{"dirname"}, basename{"basename"}, stat_name{"stat"}, st_mode{"st_mode"},
        s_imode{"S_IMODE"}, mkstemp{"mkstemp"}, close{"close"}, writelines{"writelines"},
        flush{"flush"}, fileno{"fileno"}, fsync{"fsync"}, chmod{"chmod"}, replace{"replace"},
        unlink{"unlink"};
    Ref os = own(PyImport_ImportModule("os"));
    Ref os_path = attr(os, path_name);
    Ref target = call(attr(os_path, realpath), call(attr(os, fsdecode), path));

    // A file that may not be written is refused, as a rewrite in place would
    // refuse it, although its folder would allow the rename.
    with(open_text(module, target, "a"), [](PyObject*) { return Ref::borrow(Py_None); });
    Ref stat_module = own(PyImport_ImportModule("stat"));
    Ref mode = call(attr(stat_module, s_imode), attr(call(attr(os, stat_name), target), st_mode));

    Ref tempfile = own(PyImport_ImportModule("tempfile"));
    Ref prefix = own(PyUnicode_FromFormat(".%U.", call(attr(os_path, basename), target).get()));
    Ref made = call(attr(tempfile, mkstemp), py(".tmp"), prefix, call(attr(os_path, dirname), target));
    PyObject* fd = PyTuple_GET_ITEM(made.get(), 0);
    PyObject* temp = PyTuple_GET_ITEM(made.get(), 1);
    try {
        Ref file;
        try {
            file = open_text(module, fd, "w");  // from here on the file object owns fd
        } catch (const PythonError&) {
            keeping_error([&] { call(attr(os, close), fd); });
            throw;
        }
        with(file, [&](PyObject* f) {
            call_method(f, writelines, lines);
            call_method(f, flush);
            return call(attr(os, fsync), call_method(f, fileno));
        });
        call(attr(os, chmod), temp, mode);
        call(attr(os, replace), temp, target);
    } catch (const PythonError&) {
        keeping_error([&] { call(attr(os, unlink), temp); });
        throw;
    }
}

}  // namespace pyglue
