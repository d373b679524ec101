// The argument binder for METH_FASTCALL | METH_KEYWORDS functions, and the
// entry-point wrapper where C++ meets the interpreter.
//
// Every parameter is required and may be given by position or by keyword.
// Error texts:
//   f() takes exactly N positional argument(s) (M given)
//   f() got an unexpected keyword argument 'x'
//   f() got multiple values for argument 'x'
//   f() keywords must be strings
// where M counts every argument given, by position and by keyword.
#pragma once

#include <array>
#include <cstring>
#include <new>
#include <tuple>

#include "ref.hpp"

namespace pyglue {

// A function's name and its parameters' names, in order:
//   constexpr Signature f_sig{"f", "a", "b"};
// (constructors rather than an aggregate, so that no compiler asks for braces
// around the names).
template <std::size_t N>
struct Signature {
    const char* function;
    std::array<const char*, N> parameters;

    template <class... Names>
        requires(sizeof...(Names) == N)
    constexpr explicit Signature(const char* name, Names... names)
        : function(name), parameters{static_cast<const char*>(names)...} {}

    constexpr Signature(const char* name, const std::array<const char*, N>& names)
        : function(name), parameters(names) {}
};

template <class... Names>
Signature(const char*, Names...) -> Signature<sizeof...(Names)>;

template <std::size_t N>
[[noreturn]] void raise_count_error(const Signature<N>& sig, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zu positional argument%s (%zd given)",
                 sig.function, N, N == 1 ? "" : "s", given);
    raise_set_error();
}

template <std::size_t N>
std::size_t parameter_index(const Signature<N>& sig, PyObject* keyword) {
    if (!PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.function);
        raise_set_error();
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, sig.parameters[i]) == 0) return i;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function,
                 keyword);
    raise_set_error();
}

// The arguments in parameter order, as borrowed references.
template <std::size_t N>
std::array<PyObject*, N> bind(const Signature<N>& sig, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs > static_cast<Py_ssize_t>(N)) raise_count_error(sig, nargs + nkw);
    std::array<PyObject*, N> bound{};
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        std::size_t index = parameter_index(sig, keyword);
        if (bound[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                         sig.function, keyword);
            raise_set_error();
        }
        bound[index] = args[nargs + k];
    }
    for (PyObject* arg : bound) {
        if (arg == nullptr) raise_count_error(sig, nargs + nkw);
    }
    return bound;
}

// Runs `body` and hands its result to the interpreter: a new reference, or
// NULL with the exception set.
template <class Body>
PyObject* guard(Body&& body) noexcept {
    try {
        return body().release();
    } catch (const PythonError&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// The C entry point of a module function `Impl(module, arg...)` whose
// parameters `Sig` describes.
template <const auto& Sig, auto Impl>
PyObject* fastcall(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames) noexcept {
    return guard([&] {
        auto bound = bind(Sig, args, PyVectorcall_NARGS(nargsf), kwnames);
        return std::apply([&](auto... arg) { return Impl(module, arg...); }, bound);
    });
}

// Not constexpr: a cast between function pointer types is no constant
// expression, and some compilers refuse it in a constexpr function.
template <const auto& Sig, auto Impl>
PyMethodDef method() {
    return {Sig.function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<Sig, Impl>)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}

}  // namespace pyglue
