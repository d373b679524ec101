// Calls that read like the Python they mirror: `call(f, a, b)`,
// `call_method(obj, name, a)`, and `service(module, "Spin_Pilot", "mute")`
// for a host function found by name when the call runs.
#pragma once

#include <array>

#include "names.hpp"

namespace pyglue {

namespace detail {
inline PyObject* as_object(Borrowed o) noexcept { return o.get(); }
}  // namespace detail

// callable(args...), every argument by position.
template <class... Args>
Ref call(Borrowed callable, const Args&... args) {
    // Slot 0 is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    std::array<PyObject*, sizeof...(Args) + 1> slots{nullptr, detail::as_object(args)...};
    return own(PyObject_Vectorcall(callable, slots.data() + 1,
                                   sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(args..., keyword=value) with one keyword argument.
template <class... Args>
Ref call_with_keyword(Borrowed callable, const Name& keyword, Borrowed value, const Args&... args) {
    std::array<PyObject*, sizeof...(Args) + 2> slots{nullptr, detail::as_object(args)...,
                                                     value.get()};
    Ref kwnames = own(PyTuple_Pack(1, keyword.get()));
    return own(PyObject_Vectorcall(callable, slots.data() + 1,
                                   sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames.get()));
}

// object.name(args...)
template <class... Args>
Ref call_method(Borrowed object, const Name& name, const Args&... args) {
    std::array<PyObject*, sizeof...(Args) + 1> slots{object.get(), detail::as_object(args)...};
    return own(PyObject_VectorcallMethod(name, slots.data(), sizeof...(Args) + 1, nullptr));
}

// `module_name.function_name`, both looked up now: the module through the
// calling module's namespace and the builtins, the function as its attribute.
inline Ref service(Borrowed module, const Name& module_name, const Name& function_name) {
    return attr(global(module, module_name), function_name);
}

}  // namespace pyglue
