// Remembered lookups of module-level names and module attributes, kept valid
// by a dict watcher.
#include "watched_names.hpp"

#include <array>
#include <cstring>

namespace tandem {
namespace {

using watch_detail::epoch;

int watcher_id = -1;
PyInterpreterState* watcher_interpreter = nullptr;
bool watcher_tried = false;

// The names under which values are remembered. A change of any other key in
// a watched dict leaves them valid. Should the table ever fill up, every
// change counts.
std::array<const char*, 16> names{};
std::size_t name_count = 0;
bool every_key = false;

void note_name(const char* text) {
    for (std::size_t i = 0; i < name_count; ++i) {
        if (std::strcmp(names[i], text) == 0) return;
    }
    if (name_count < names.size())
        names[name_count++] = text;
    else
        every_key = true;
}

bool concerns_a_name(PyObject* key) {
    // A key of another type might still compare equal to one of the names.
    if (every_key || !PyUnicode_CheckExact(key)) return true;
    for (std::size_t i = 0; i < name_count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return true;
    }
    return false;
}

int on_dict_event(PyDict_WatchEvent event, PyObject*, PyObject* key, PyObject*) {
    switch (event) {
        case PyDict_EVENT_ADDED:
        case PyDict_EVENT_MODIFIED:
        case PyDict_EVENT_DELETED:
            if (!concerns_a_name(key)) return 0;
            break;
        default:  // cleared, cloned or deallocated: anything may have gone
            break;
    }
    ++epoch;
    return 0;
}

bool watch(PyObject* dict) {
    if (!PyDict_CheckExact(dict)) return false;
    if (PyDict_Watch(watcher_id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Whether type(module) or object defines `name`, which would then take part
// in getattr on a module.
bool defined_by_module_type(PyObject* name) {
    for (PyTypeObject* type : {&PyModule_Type, &PyBaseObject_Type}) {
        pyglue::Ref dict = pyglue::own(PyType_GetDict(type));
        if (pyglue::check(PyDict_Contains(dict.get(), name))) return true;
    }
    return false;
}

}  // namespace

Scope::Scope(PyObject* module_)
    : module(module_),
      globals(PyModule_GetDict(module_)),
      builtins(pyglue::Ref::borrow(pyglue::builtins_of(globals))),
      watched(false) {
    if (!watcher_tried) {
        watcher_tried = true;
        watcher_id = PyDict_AddWatcher(on_dict_event);
        // With every watcher slot taken, names are simply looked up each time.
        if (watcher_id < 0)
            PyErr_Clear();
        else
            watcher_interpreter = PyInterpreterState_Get();
    }
    watched = watcher_id >= 0 && PyInterpreterState_Get() == watcher_interpreter &&
              PyDict_CheckExact(globals) && PyDict_CheckExact(builtins.get());
}

pyglue::Borrowed WatchedGlobal::look_up(const Scope& scope) {
    pyglue::Borrowed found = pyglue::find_global(scope.globals, scope.builtins, name_);
    if (found.get() == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name_.text());
        pyglue::raise_set_error();
    }
    if (scope.watched && watch(scope.globals) && watch(scope.builtins.get())) {
        note_name(name_.text());
        globals_ = scope.globals;
        builtins_ = scope.builtins.get();
        value_ = found.get();
        epoch_ = epoch;
    }
    return found;
}

pyglue::Borrowed WatchedAttribute::look_up(const Scope& scope, pyglue::Borrowed owner,
                                           pyglue::Ref& found_now) {
    if (scope.watched && PyModule_CheckExact(owner)) {
        if (type_checked_ == 0) type_checked_ = defined_by_module_type(name_) ? 2 : 1;
        if (type_checked_ == 1) {
            // getattr on an exact module is then its dict's entry, when there is one.
            PyObject* dict = PyModule_GetDict(owner);
            PyObject* found = PyDict_GetItemWithError(dict, name_);
            if (found != nullptr) {
                if (watch(dict)) {
                    note_name(name_.text());
                    owner_ = owner.get();
                    value_ = found;
                    epoch_ = epoch;
                }
                return found;
            }
            if (PyErr_Occurred()) pyglue::raise_set_error();
        }
    }
    // getattr may run code that drops the owner's last reference elsewhere.
    pyglue::Ref kept_owner = pyglue::Ref::borrow(owner.get());
    found_now = pyglue::attr(kept_owner, name_);
    return found_now;
}

}  // namespace tandem
