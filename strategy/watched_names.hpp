// Module-level names and module attributes that a loop looks up on every
// round, resolved once and then kept until a dict that took part changes.
//
// A lookup has exactly the meaning of pyglue::global (the module's namespace,
// then the builtins, NameError when in neither) or of getattr. The value found
// is remembered together with the dicts it came from, and those dicts are
// watched (PyDict_Watch): any change to one of the names kept here, and any
// clear, wholesale copy or deallocation of such a dict, starts a new epoch and
// every remembered value is resolved afresh at its next use. Only exact dicts
// and exact modules are remembered; anything else is looked up every time.
#pragma once

#include <cstdint>

#include "../pyglue/names.hpp"

namespace tandem {

namespace watch_detail {
// The current epoch: remembered values carry the one they were found in; 0
// is never current.
inline std::uint64_t epoch = 1;
}  // namespace watch_detail

// The epoch now: while it stays the same, every remembered value does.
inline std::uint64_t current_epoch() { return watch_detail::epoch; }

// Where the module-level names of one call are looked up.
struct Scope {
    PyObject* module;
    PyObject* globals;     // the module's namespace
    pyglue::Ref builtins;  // the builtins the module's functions see
    bool watched;          // whether lookups may be remembered

    explicit Scope(PyObject* module);
};

// A module-level name.
class WatchedGlobal {
public:
    explicit constexpr WatchedGlobal(const char* name) noexcept : name_(name) {}

    // The value bound to the name now (borrowed from a dict: use it before
    // running any Python code, or take a reference). The remembered value
    // comes inline: a loop asks every round.
    pyglue::Borrowed get(const Scope& scope) {
        if (scope.watched && epoch_ == watch_detail::epoch && globals_ == scope.globals &&
            builtins_ == scope.builtins.get())
            return value_;
        return look_up(scope);
    }

    // Whether the value is remembered for this scope, and so stays what get()
    // gave for as long as the epoch does.
    bool remembered(const Scope& scope) const {
        return scope.watched && epoch_ == watch_detail::epoch && globals_ == scope.globals &&
               builtins_ == scope.builtins.get();
    }

private:
    pyglue::Borrowed look_up(const Scope& scope);

    pyglue::Name name_;
    PyObject* globals_ = nullptr;
    PyObject* builtins_ = nullptr;
    PyObject* value_ = nullptr;
    std::uint64_t epoch_ = 0;
};

// An attribute of an object that is usually a module, e.g. `spin_wheel` of
// `Odds_Bench`.
class WatchedAttribute {
public:
    explicit constexpr WatchedAttribute(const char* name) noexcept : name_(name) {}

    // getattr(owner, name), borrowed: from the owner's dict when that is
    // where the value was found without running any code (use it before
    // running Python code, or take a reference), else from `found`, which
    // then holds the new reference getattr gave.
    pyglue::Borrowed get(const Scope& scope, pyglue::Borrowed owner, pyglue::Ref& found) {
        // The remembered value holds only while the owner is still a plain
        // module: a new __class__ is no dict event, so its type is checked on
        // every use.
        if (scope.watched && epoch_ == watch_detail::epoch && owner_ == owner.get() &&
            PyModule_CheckExact(owner.get()))
            return value_;
        return look_up(scope, owner, found);
    }

    // The same for the owner's attribute (while the owner stays a plain module).
    bool remembered(const Scope& scope, pyglue::Borrowed owner) const {
        return scope.watched && epoch_ == watch_detail::epoch && owner_ == owner.get();
    }

private:
    pyglue::Borrowed look_up(const Scope& scope, pyglue::Borrowed owner, pyglue::Ref& found);

    pyglue::Name name_;
    PyObject* owner_ = nullptr;
    PyObject* value_ = nullptr;
    std::uint64_t epoch_ = 0;
    int type_checked_ = 0;  // 1: the module type leaves the name alone, 2: it defines it
};

}  // namespace tandem
