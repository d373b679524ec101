// Text files read through the interpreter's `open`, as a module
// sees it when the call runs (its namespace, then the builtins), always with
// open's defaults: the default text encoding, universal newlines on read and
// the platform line separator on write. Errors are the interpreter's own.
#pragma once

#include "call.hpp"
#include "context.hpp"

namespace pyglue {

// open(file, mode), every other argument at its default.
inline Ref open_text(Borrowed module, Borrowed file, const char* mode) {
    static const Name open_name{"open"};
    return call(global(module, open_name), file, py(mode));
}

// with open(path, "r") as file: return file.readlines()
inline Ref read_lines(Borrowed module, Borrowed path) {
    static const Name readlines{"readlines"};
    return with(open_text(module, path, "r"),
                [](PyObject* file) { return call_method(file, readlines); });
}

// with open(path, "r") as file: return file.read()
inline Ref read_text(Borrowed module, Borrowed path) {
    static const Name read{"read"};
    return with(open_text(module, path, "r"),
                [](PyObject* file) { return call_method(file, read); });
}

}  // namespace pyglue
