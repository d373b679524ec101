// Unpacking: `a, b = values`.
#pragma once

#include <array>
#include <cstddef>

#include "ref.hpp"

namespace pyglue {

// The TypeError of unpacking an object that is not iterable.
[[noreturn]] inline void raise_not_iterable(Borrowed values) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(values)->tp_iter == nullptr &&
        !PySequence_Check(values)) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(values)->tp_name);
    }
    raise_set_error();
}

// `a, b = values` as the interpreter unpacks it: N items from an iterator,
// then one more asked for, which must not come; with the interpreter's errors.
template <std::size_t N>
std::array<Ref, N> unpack(Borrowed values) {
    Ref iterator = Ref::steal(PyObject_GetIter(values));
    if (!iterator) raise_not_iterable(values);
    std::array<Ref, N> unpacked;
    for (std::size_t i = 0; i < N; ++i) {
        unpacked[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (unpacked[i]) continue;
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N,
                         i);
        raise_set_error();
    }
    if (Ref extra = Ref::steal(PyIter_Next(iterator.get()))) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        raise_set_error();
    }
    if (PyErr_Occurred()) raise_set_error();
    return unpacked;
}

}  // namespace pyglue
