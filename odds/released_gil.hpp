// The interpreter released while plain C++ data is solved, so that the
// caller's other threads go on, and taken back now and then for a moment to
// run the signal handlers, so that Ctrl-C stops a long solve.
//
// The interpreter is taken back only in plain code, never in a destructor:
// at shutdown taking it back ends the thread by unwinding its stack, which
// must not start while another exception unwinds (see pyglue/fastcall.hpp).
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "../pyglue/ref.hpp"

namespace tandem::odds {

// Thrown by `poll` when a signal handler raised; the exception is set and
// the interpreter held again.
struct Interrupted {};

class ReleasedGil {
public:
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

    // work(released) with the interpreter released, and its result. What
    // `work` throws comes out once the interpreter is held again.
    template <class Work>
    static auto run(Work&& work) {
        ReleasedGil released;
        std::optional<decltype(work(released))> result;
        std::exception_ptr failure;
        try {
            result.emplace(work(released));
        } catch (...) {
            // The thread ended by the interpreter, in `poll`, goes on
            // unwinding as it is.
            if (released.taking_back_) throw;
            failure = std::current_exception();
        }
        released.take_back();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }

    // Cheap when called often: the handlers run at most every `interval`.
    void poll() {
        const Clock::time_point now = Clock::now();
        if (now - last_ < interval) return;
        last_ = now;
        take_back();
        if (PyErr_CheckSignals() < 0) throw Interrupted{};
        saved_ = PyEval_SaveThread();
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds interval{100};

    ReleasedGil() : saved_(PyEval_SaveThread()), last_(Clock::now()) {}

    void take_back() {
        if (saved_ == nullptr) return;
        taking_back_ = true;
        PyEval_RestoreThread(std::exchange(saved_, nullptr));
        taking_back_ = false;
    }

    PyThreadState* saved_;
    Clock::time_point last_;
    bool taking_back_ = false;
};

}  // namespace tandem::odds
