// Owned and borrowed references to Python objects, and the error convention
// that every module of this project follows.
//
// Rules:
//  * `Ref` owns one reference. A C API call that returns a new reference goes
//    straight into `own(...)`, which throws `PythonError` when the call
//    failed (returned NULL). A Ref never turns into a `PyObject*` by itself:
//    `.get()` lends the pointer for a C API call, `.release()` hands the
//    reference over. So a pointer taken from a temporary shows at the call.
//  * `Borrowed` is a reference that does not own: what the call helpers
//    (call, attr, truthy, with, ...) take, made from a `PyObject*` or a Ref.
//    It lives no longer than the expression or the owner it came from; to
//    keep an object, take `Ref::borrow(p)`.
//  * A plain `PyObject*` is where the C API lends or takes one: the
//    arguments of a module function, the items of a tuple.
//  * `PythonError` means "a Python exception is set". Code between the module
//    entry point and the C API never catches it; the entry point turns it back
//    into a NULL return (see fastcall.hpp).
#pragma once

// Python.h comes before any standard header, as the interpreter asks.
#include "../portable/python.hpp"
// The standard headers, after it.
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <type_traits>
#include <utility>

namespace pyglue {

// Whether this thread holds the interpreter. It does in every frame of ours
// but for stretches that release it on purpose, and while the interpreter
// unwinds the thread at shutdown (see fastcall.hpp).
inline bool thread_has_interpreter() noexcept { return _PyThreadState_UncheckedGet() != nullptr; }

// Whether this may be a thread that the interpreter is ending at shutdown,
// which holds no interpreter. It ends threads only once Py_IsInitialized()
// has turned false, so the thread's state is read only from then on: with a
// shared libpython that read goes through the dynamic TLS resolver, far too
// dear for every reference dropped in a loop.
inline bool may_be_ended_thread() noexcept {
    return !Py_IsInitialized() && !thread_has_interpreter();
}

namespace detail {

// The last references to objects that were to be dropped while a C++
// exception unwound the stack. Freeing an object may run Python code (a
// __del__, a weakref callback), which may take the interpreter back; at
// shutdown that ends the thread by a second unwinding, and one unwinding
// inside another aborts the process. So they are kept here and dropped once
// the exception has been caught, in plain code (release_deferred).
struct DeferredDrops {
    PyObject** items = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

inline thread_local DeferredDrops deferred_drops;

// Keeps `object` for release_deferred; false when there is no room for it.
inline bool defer_drop(PyObject* object) noexcept {
    DeferredDrops& drops = deferred_drops;
    if (drops.size == drops.capacity) {
        const std::size_t capacity = drops.capacity == 0 ? 16 : drops.capacity * 2;
        void* grown = std::realloc(static_cast<void*>(drops.items), capacity * sizeof(PyObject*));
        if (grown == nullptr) return false;
        drops.items = static_cast<PyObject**>(grown);
        drops.capacity = capacity;
    }
    drops.items[drops.size++] = object;
    return true;
}

}  // namespace detail

// Drops the references that were kept while an exception unwound, in the
// order they were let go, keeping the pending exception. Plain code only,
// never a destructor: the thread may be ended here at shutdown. Called where
// an exception has been caught (pyglue's entry-point wrapper and `with`, and
// every handler that goes on as if nothing had happened).
inline void release_deferred() {
    if (detail::deferred_drops.size == 0) return;
    PyObject* error = PyErr_GetRaisedException();
    // An object freed here may run code that defers more: taken in turns.
    while (detail::deferred_drops.size != 0) {
        const detail::DeferredDrops taken = std::exchange(detail::deferred_drops, {});
        for (std::size_t i = 0; i < taken.size; ++i) Py_DECREF(taken.items[i]);
        std::free(static_cast<void*>(taken.items));
    }
    PyErr_SetRaisedException(error);
}

// "A Python exception is set": made only where one is (checked by an
// assertion in the debug and sanitizer builds).
struct PythonError {
    PythonError() { assert(PyErr_Occurred() != nullptr && "PythonError with no exception set"); }
};

[[noreturn]] inline void raise_set_error() { throw PythonError{}; }

// Raises `type` with `message` and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonError{};
}

// A C API result that is -1 on failure.
inline int check(int status) {
    if (status < 0) raise_set_error();
    return status;
}

class Ref {
public:
    Ref() noexcept = default;
    // Not noexcept: a reference dropped may run Python code (a __del__), and
    // the interpreter may end the thread there at shutdown. While it does,
    // this thread no longer holds the interpreter, and the reference is left
    // as it is: the process is ending. The last reference to an object is not
    // dropped while a C++ exception unwinds: it waits for release_deferred.
    // (No Ref is dropped in a stretch that releases the interpreter on purpose.)
    ~Ref() noexcept(false) {
        if (ptr_ == nullptr || may_be_ended_thread()) return;
        if (Py_REFCNT(ptr_) == 1 && std::uncaught_exceptions() > 0 && detail::defer_drop(ptr_))
            return;
        Py_DECREF(ptr_);
    }

    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(const Ref& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref other) {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

private:
    explicit Ref(PyObject* p) noexcept : ptr_(p) {}
    PyObject* ptr_ = nullptr;
};

// A reference that does not own: see the rules above.
class Borrowed {
public:
    Borrowed(PyObject* p) noexcept : ptr_(p) {}
    Borrowed(const Ref& owner) noexcept : ptr_(owner.get()) {}

    PyObject* get() const noexcept { return ptr_; }
    operator PyObject*() const noexcept { return ptr_; }

private:
    PyObject* ptr_;
};

static_assert(!std::is_convertible_v<Ref, PyObject*>, "a Ref lends its pointer only by .get()");
static_assert(std::is_convertible_v<Ref, Borrowed> && std::is_convertible_v<PyObject*, Borrowed>);

// Drops `ref`'s reference now, in plain code, where the thread holds the
// interpreter: without the destructor's look at the thread, for a loop that
// drops a reference every round.
inline void drop(Ref& ref) { Py_XDECREF(ref.release()); }

// Takes ownership of a new reference returned by the C API; NULL means failure.
inline Ref own(PyObject* p) {
    if (p == nullptr) raise_set_error();
    return Ref::steal(p);
}

// Python values for C++ literals.
inline Ref py(long long v) { return own(PyLong_FromLongLong(v)); }
inline Ref py(double v) { return own(PyFloat_FromDouble(v)); }
inline Ref py(const char* s) { return own(PyUnicode_FromString(s)); }

// The interpreter's truth test.
inline bool truthy(Borrowed o) { return check(PyObject_IsTrue(o)) != 0; }

// `a == b`, `a < b` and the like, read by their truth value, exactly as an
// `if` statement reads them (no identity shortcut, unlike
// PyObject_RichCompareBool).
inline bool compare(Borrowed a, Borrowed b, int op) {
    return truthy(own(PyObject_RichCompare(a, b, op)));
}

}  // namespace pyglue
