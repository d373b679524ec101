// Amounts as the simulator's fast path computes them: an exact int or an exact
// float, with the interpreter's own results for every sum, product, comparison
// and round(x, 2). Shared by the simulator and by the exact odds, which must
// decide every boundary exactly as a played session does.
#pragma once

#include <cstdint>

#include "../pyglue/ref.hpp"
#include "rounding.hpp"

namespace tandem {

// An exact int or an exact float. Ints stay within 2**53 in magnitude, where
// the interpreter's conversion to float, and with it every comparison and
// mixed operation, is exact.
struct Amount {
    bool is_int;
    std::int64_t i;
    double d;

    static Amount integer(std::int64_t v) { return {true, v, 0.0}; }
    static Amount real(double v) { return {false, 0, v}; }
    double as_double() const { return is_int ? static_cast<double>(i) : d; }
};

inline constexpr std::int64_t int_bound = std::int64_t{1} << 53;

inline bool within_bound(std::int64_t v) { return -int_bound <= v && v <= int_bound; }

inline bool to_amount(PyObject* object, Amount& out) {
    if (PyLong_CheckExact(object)) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow != 0 || !within_bound(value)) return false;
        out = Amount::integer(value);
        return true;
    }
    if (PyFloat_CheckExact(object)) {
        out = Amount::real(PyFloat_AS_DOUBLE(object));
        return true;
    }
    return false;
}

inline pyglue::Ref to_object(const Amount& a) {
    return a.is_int ? pyglue::own(PyLong_FromLongLong(a.i)) : pyglue::own(PyFloat_FromDouble(a.d));
}

inline bool add(const Amount& a, const Amount& b, Amount& out) {
    if (a.is_int && b.is_int) {
        std::int64_t sum = a.i + b.i;
        if (!within_bound(sum)) return false;
        out = Amount::integer(sum);
    } else {
        out = Amount::real(a.as_double() + b.as_double());
    }
    return true;
}

inline bool subtract(const Amount& a, const Amount& b, Amount& out) {
    if (a.is_int && b.is_int) {
        std::int64_t difference = a.i - b.i;
        if (!within_bound(difference)) return false;
        out = Amount::integer(difference);
    } else {
        out = Amount::real(a.as_double() - b.as_double());
    }
    return true;
}

// factor * a, for the small int factors 2 and 18.
inline bool scale(std::int64_t factor, const Amount& a, Amount& out) {
    if (a.is_int) {
        std::int64_t product = factor * a.i;
        if (!within_bound(product)) return false;
        out = Amount::integer(product);
    } else {
        out = Amount::real(static_cast<double>(factor) * a.d);
    }
    return true;
}

inline bool greater_equal(const Amount& a, const Amount& b) {
    return a.is_int && b.is_int ? a.i >= b.i : a.as_double() >= b.as_double();
}

inline bool less(const Amount& a, const Amount& b) {
    return a.is_int && b.is_int ? a.i < b.i : a.as_double() < b.as_double();
}

// round(a, 2); an int rounds to itself.
inline bool round_cents(const Amount& a, Amount& out) {
    if (a.is_int) {
        out = a;
        return true;
    }
    double rounded_value = 0.0;
    if (!round_to_cents(a.d, rounded_value)) return false;
    out = Amount::real(rounded_value);
    return true;
}

}  // namespace tandem
