// A small extension module that exposes the pyglue layer itself to the
// tests: the binder, `with`, unpacking and the exit into C.
//
//   bound(a, b=2, *, c, d=4) -> (a, b, c, d), ... for a parameter left out
//   required(a, b) -> (a, b)
//   nothing() -> None
//   with_(manager, body) -> body(value) inside `with manager as value`
//   with_failing(manager, kind) -> a body that throws as throw_(kind) does
//   unpack_two(values), unpack_three(values) -> a tuple of the items
//   throw_(kind) -> raises through a C++ exception of the given kind
//   checks_errors: whether PythonError checks that an error is set
#include <stdexcept>
#include <string>
#include <vector>

#include "pyglue/call.hpp"
#include "pyglue/context.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/unpack.hpp"

namespace {

using pyglue::Ref;

Ref tuple_of(std::initializer_list<pyglue::Borrowed> items) {
    Ref tuple = pyglue::own(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items)
        PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(item != nullptr ? item : Py_Ellipsis));
    return tuple;
}

Ref bound(PyObject*, PyObject* a, PyObject* b, PyObject* c, PyObject* d) {
    return tuple_of({a, b, c, d});
}

Ref required(PyObject*, PyObject* a, PyObject* b) { return tuple_of({a, b}); }

Ref nothing(PyObject*) { return Ref::borrow(Py_None); }

Ref throw_(PyObject*, PyObject* kind_object);

Ref with_failing(PyObject* module, PyObject* manager, PyObject* kind) {
    return pyglue::with(manager, [&](PyObject*) { return throw_(module, kind); });
}

Ref with_(PyObject*, PyObject* manager, PyObject* body) {
    return pyglue::with(manager, [&](PyObject* value) { return pyglue::call(body, value); });
}

Ref unpack_two(PyObject*, PyObject* values) {
    auto [first, second] = pyglue::unpack<2>(values);
    return tuple_of({first, second});
}

Ref unpack_three(PyObject*, PyObject* values) {
    auto [first, second, third] = pyglue::unpack<3>(values);
    return tuple_of({first, second, third});
}

struct NotAnException {};

Ref throw_(PyObject*, PyObject* kind_object) {
    const char* kind = PyUnicode_AsUTF8(kind_object);
    if (kind == nullptr) pyglue::raise_set_error();
    const std::string k = kind;
    if (k == "python") pyglue::raise(PyExc_LookupError, "raised from C++");
    if (k == "bad_alloc") throw std::bad_alloc{};
    if (k == "length_error") std::vector<double>{}.reserve(std::vector<double>{}.max_size() + 1);
    if (k == "out_of_range") static_cast<void>(std::vector<int>{}.at(3));
    if (k == "other") throw NotAnException{};
    if (k == "unset") throw pyglue::PythonError{};
    return Ref::borrow(Py_None);
}

constexpr pyglue::Signature bound_sig{"bound",
                                      "a",
                                      pyglue::Optional{"b", "2"},
                                      pyglue::keyword_only,
                                      "c",
                                      pyglue::Optional{"d", "4"}};
constexpr pyglue::Signature required_sig{"required", "a", "b"};
constexpr pyglue::Signature nothing_sig{"nothing"};
constexpr pyglue::Signature with_sig{"with_", "manager", "body"};
constexpr pyglue::Signature with_failing_sig{"with_failing", "manager", "kind"};
constexpr pyglue::Signature unpack_two_sig{"unpack_two", "values"};
constexpr pyglue::Signature unpack_three_sig{"unpack_three", "values"};
constexpr pyglue::Signature throw_sig{"throw_", "kind"};

constexpr char bound_doc[] = "The arguments as bound, ... for one left out.";

PyMethodDef functions[] = {
    pyglue::method<bound_sig, bound, bound_doc>(),
    pyglue::method<required_sig, required>(),
    pyglue::method<nothing_sig, nothing>(),
    pyglue::method<with_sig, with_>(),
    pyglue::method<with_failing_sig, with_failing>(),
    pyglue::method<unpack_two_sig, unpack_two>(),
    pyglue::method<unpack_three_sig, unpack_three>(),
    pyglue::method<throw_sig, throw_>(),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                          "_pyglue_probe",
                          nullptr,
                          -1,
                          functions,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

#ifdef NDEBUG
constexpr bool checks_errors = false;
#else
constexpr bool checks_errors = true;
#endif

}  // namespace

PyMODINIT_FUNC PyInit__pyglue_probe(void) {
    return pyglue::guard([] {
        Ref module = pyglue::own(PyModule_Create(&definition));
        pyglue::check(PyModule_AddObjectRef(module.get(), "checks_errors",
                                            checks_errors ? Py_True : Py_False));
        return module;
    });
}
