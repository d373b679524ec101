// The interpreter released while plain C++ data is solved, so that the
// caller's other threads go on, and taken back now and then for a moment to
// run the signal handlers, so that Ctrl-C stops a long solve.
#pragma once

#include <chrono>

#include "../pyglue/ref.hpp"

namespace tandem::odds {

// Thrown by `poll` when a signal handler raised; the exception is set and
// the interpreter held again.
struct Interrupted {};

class ReleasedGil {
public:
    ReleasedGil() : saved_(PyEval_SaveThread()), last_(Clock::now()) {}
    ~ReleasedGil() {
        if (saved_ != nullptr) PyEval_RestoreThread(saved_);
    }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

    // Cheap when called often: the handlers run at most every `interval`.
    void poll() {
        const Clock::time_point now = Clock::now();
        if (now - last_ < interval) return;
        last_ = now;
        PyEval_RestoreThread(saved_);
        saved_ = nullptr;
        if (PyErr_CheckSignals() < 0) throw Interrupted{};
        saved_ = PyEval_SaveThread();
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds interval{100};

    PyThreadState* saved_;
    Clock::time_point last_;
};

}  // namespace tandem::odds
