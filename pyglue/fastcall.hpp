// The argument binder for METH_FASTCALL | METH_KEYWORDS functions, and the
// entry-point wrapper where C++ meets the interpreter.
//
// A function's parameters come in the shape of a `def`: positional-or-keyword
// parameters, then (after `keyword_only`) keyword-only ones, any of them
// with a default (`Optional{"name", "default"}`; a positional one with a
// default is followed by positional ones with defaults only). A parameter
// left out that has a default reaches the function as NULL: the function
// applies its default, which the text signature shows as written.
//
// Error texts, P being the positional parameters and R the required ones
// among them:
//   f() takes exactly P positional argument(s) (M given)      when R == P
//   f() takes from R to P positional arguments (M given)      otherwise
//   f() missing 1 required keyword-only argument: 'x'
//   f() got an unexpected keyword argument 'x'
//   f() got multiple values for argument 'x'
//   f() keywords must be strings
// where M counts every argument given by position and by keyword, except
// those given to keyword-only parameters.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <tuple>
#include <type_traits>

#include "errors.hpp"
#include "ref.hpp"

namespace pyglue {

// The mark between the positional-or-keyword and the keyword-only parameters.
struct KeywordOnly {};
inline constexpr KeywordOnly keyword_only{};

// A parameter with a default, and that default as a Python literal for the
// text signature.
struct Optional {
    const char* name;
    const char* default_text;
};

namespace detail {
template <class Item>
inline constexpr std::size_t is_parameter = std::is_same_v<Item, KeywordOnly> ? 0 : 1;
}  // namespace detail

// A function's name and its parameters, in order:
//   constexpr Signature f_sig{"f", "a", "b", pyglue::keyword_only, pyglue::Optional{"c", "1"}};
// (constructors rather than an aggregate, so that no compiler asks for braces
// around the names).
template <std::size_t N>
struct Signature {
    const char* function;
    std::array<const char*, N> parameters{};
    std::array<const char*, N> defaults{};  // NULL for a required parameter
    std::size_t positional = N;             // the parameters before the keyword-only ones

    template <class... Items>
        requires((detail::is_parameter<Items> + ... + 0) == N)
    constexpr explicit Signature(const char* name, Items... items) : function(name) {
        [[maybe_unused]] std::size_t next = 0;  // unused when there are no parameters
        (add(next, items), ...);
        for (std::size_t i = 1; i < positional; ++i) {
            if (defaults[i - 1] != nullptr && defaults[i] == nullptr)
                throw "a required positional parameter follows one with a default";
        }
    }

    // The required parameters among the positional ones.
    constexpr std::size_t required_positional() const {
        std::size_t required = 0;
        for (std::size_t i = 0; i < positional; ++i) required += defaults[i] == nullptr ? 1 : 0;
        return required;
    }

private:
    constexpr void add(std::size_t& next, const char* name) { parameters[next++] = name; }
    constexpr void add(std::size_t& next, Optional parameter) {
        parameters[next] = parameter.name;
        defaults[next++] = parameter.default_text;
    }
    constexpr void add(std::size_t& next, KeywordOnly) { positional = next; }
};

template <class... Items>
Signature(const char*, Items...) -> Signature<(detail::is_parameter<Items> + ... + 0)>;

template <std::size_t N>
[[noreturn]] void raise_count_error(const Signature<N>& sig, Py_ssize_t given) {
    const std::size_t most = sig.positional, least = sig.required_positional();
    if (least == most) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly %zu positional argument%s (%zd given)",
                     sig.function, most, most == 1 ? "" : "s", given);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments (%zd given)",
                     sig.function, least, most, given);
    }
    raise_set_error();
}

// The index of the parameter named `keyword`, or N when there is none.
template <std::size_t N>
std::size_t find_parameter(const Signature<N>& sig, PyObject* keyword) {
    for (std::size_t i = 0; i < N; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, sig.parameters[i]) == 0) return i;
    }
    return N;
}

template <std::size_t N>
std::size_t parameter_index(const Signature<N>& sig, PyObject* keyword) {
    if (!PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.function);
        raise_set_error();
    }
    const std::size_t index = find_parameter(sig, keyword);
    if (index < N) return index;
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function,
                 keyword);
    raise_set_error();
}

// The count of arguments a count error reports: every one given, less those
// given by keyword to keyword-only parameters.
template <std::size_t N>
Py_ssize_t counted_arguments(const Signature<N>& sig, Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    Py_ssize_t counted = nargs + nkw;
    if (sig.positional == N) return counted;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_Check(keyword) && find_parameter(sig, keyword) >= sig.positional &&
            find_parameter(sig, keyword) < N)
            --counted;
    }
    return counted;
}

// The arguments in parameter order, as borrowed references; NULL for a
// parameter with a default that was not given.
template <std::size_t N>
std::array<PyObject*, N> bind(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs > static_cast<Py_ssize_t>(sig.positional))
        raise_count_error(sig, counted_arguments(sig, nargs, kwnames));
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
    for (std::size_t i = 0; i < N; ++i) {
        if (bound[i] != nullptr || sig.defaults[i] != nullptr) continue;
        if (i < sig.positional) raise_count_error(sig, counted_arguments(sig, nargs, kwnames));
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required keyword-only argument: '%s'",
                     sig.function, sig.parameters[i]);
        raise_set_error();
    }
    return bound;
}

// The docstring that carries a text signature, as inspect.signature and
// help() read it: "f($module, a, *, b=1)\n--\n\n" and then the doc.
namespace detail {

struct TextWriter {
    char* out;
    std::size_t size = 0;
    constexpr void put(const char* text) {
        for (; *text != '\0'; ++text, ++size) {
            if (out != nullptr) out[size] = *text;
        }
    }
};

template <std::size_t N>
constexpr void write_documented(TextWriter& writer, const Signature<N>& sig, const char* doc) {
    writer.put(sig.function);
    writer.put("($module");
    for (std::size_t i = 0; i < N; ++i) {
        if (i == sig.positional) writer.put(", *");
        writer.put(", ");
        writer.put(sig.parameters[i]);
        if (sig.defaults[i] != nullptr) {
            writer.put("=");
            writer.put(sig.defaults[i]);
        }
    }
    writer.put(")\n--\n\n");
    writer.put(doc);
}

template <std::size_t Size, std::size_t N>
constexpr std::array<char, Size> documented_text(const Signature<N>& sig, const char* doc) {
    std::array<char, Size> text{};
    TextWriter writer{text.data()};
    write_documented(writer, sig, doc);
    return text;
}

template <const auto& Sig, const auto& Doc>
struct Documented {
    static constexpr std::size_t size = [] {
        TextWriter writer{nullptr};
        write_documented(writer, Sig, Doc);
        return writer.size + 1;
    }();
    static constexpr std::array<char, size> text = documented_text<size>(Sig, Doc);
};

}  // namespace detail

// Runs `body` and hands its result to the interpreter: a new reference, or
// NULL with the exception set. This is the one way back into C, and every
// C++ exception ends here as a Python one: PythonError as the exception it
// says is set, std::bad_alloc as MemoryError, anything else as SystemError.
//
// With one exception, which is why neither this nor any frame of ours is
// noexcept: at shutdown the interpreter ends a daemon thread that tries to
// take it back (in a C API call, or in Python code we called) by unwinding
// the thread's stack, with a forced unwind that no frame may stop. It
// passes through every frame, running destructors, and must be let through
// (rethrown) by every catch-all; a `noexcept` frame in its way, or a
// catch-all that keeps it, aborts the process. So, for every frame that
// may call into the interpreter:
//  * no `noexcept`, also not on a destructor that calls the C API (they are
//    noexcept by default: say `noexcept(false)`, as Ref's does);
//  * no `catch (...)` that does not rethrow what it cannot name: while the
//    thread is being ended it holds no interpreter, which is how
//    set_error_from_exception (errors.hpp) tells that unwinding from a C++
//    exception of ours;
//  * no destructor that takes the interpreter back: a thread ended there is
//    ended while another exception unwinds, and that aborts. Take it back
//    in plain code instead (see odds/released_gil.hpp). A Ref that would
//    free its object while an exception unwinds (which may run a __del__)
//    keeps it for release_deferred (ref.hpp), which this wrapper, `with` and
//    every handler that goes on call;
//  * a destructor that runs while the thread is ended finds no interpreter
//    held and must not touch Python objects (Ref leaves its reference).
template <class Body>
PyObject* guard(Body&& body) {
    PyObject* result = nullptr;
    try {
        result = body().release();
    } catch (...) {
        set_error_from_exception();
    }
    // The references an exception left behind (see Ref), now that it is caught.
    release_deferred();
    return result;
}

// The C entry point of a module function `Impl(module, arg...)` whose
// parameters `Sig` describes.
template <const auto& Sig, auto Impl>
PyObject* fastcall(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guard([&] {
        auto bound = bind(Sig, args, PyVectorcall_NARGS(nargsf), kwnames);
        return std::apply([&](auto... arg) { return Impl(module, arg...); }, bound);
    });
}

// Not constexpr: a cast between function pointer types is no constant
// expression, and some compilers refuse it in a constexpr function.
template <const auto& Sig, auto Impl>
PyMethodDef method() {
    return {Sig.function,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<Sig, Impl>)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}

// The same with the docstring `Doc` (a char array) behind the function's text
// signature.
template <const auto& Sig, auto Impl, const auto& Doc>
PyMethodDef method() {
    PyMethodDef definition = method<Sig, Impl>();
    definition.ml_doc = detail::Documented<Sig, Doc>::text.data();
    return definition;
}

}  // namespace pyglue
