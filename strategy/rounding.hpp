// The interpreter's round(x, 2) on a float, computed without the interpreter.
//
// CPython rounds a float to two decimals correctly: it takes the integer N
// nearest to the exact binary value of x * 100 (ties to even) and returns the
// double nearest to N / 100. Here the product is split exactly into the
// rounded product p and its error e (Dekker's product with Veltkamp's split,
// which needs no FMA instruction), which is enough to decide the rounding of
// p + e, and IEEE division of the exact N by 100 is the correctly rounded
// quotient. This holds while N stays below 2**52; the few magnitudes between
// there and 2**52, where every double is an integer, are left to the
// interpreter.
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__clang__)
// The split below relies on every product and sum being rounded on its own.
#pragma clang fp contract(off)
#endif

namespace tandem {

// Largest magnitude rounded here: 100 * 4.5e13 < 2**52.
inline constexpr double cents_limit = 4.5e13;

// round(x, 2) into `out`, or false when the interpreter must do it.
inline bool round_to_cents(double x, double& out) noexcept {
    const double a = std::fabs(x);
    if (!(a < cents_limit)) {
        // nan and the infinities round to themselves, and so does every
        // double from 2**52 up, which is an integer.
        if (std::isnan(x) || a >= 4503599627370496.0) {
            out = x;
            return true;
        }
        return false;
    }
    if (a < 0.004) {  // |x| * 100 < 0.5: zero, with the sign of x
        out = std::copysign(0.0, x);
        return true;
    }
    // a * 100 == p + e exactly. 100 has 7 significant bits, so it is its own
    // high half and only `a` is split.
    const double p = a * 100.0;
    const double c = 134217729.0 * a;  // 2**27 + 1
    const double high_minus = c - a;
    const double high = c - high_minus;
    const double low = a - high;
    const double high_product = high * 100.0;
    const double low_product = low * 100.0;
    const double e = (high_product - p) + low_product;
    // p < 2**52, so its fraction is exact and a multiple of its ulp, and so is
    // its distance to one half: |e| <= ulp / 2 decides only an exact half.
    auto n = static_cast<std::int64_t>(p);
    const double fraction = p - static_cast<double>(n);
    if (fraction > 0.5 || (fraction == 0.5 && (e > 0.0 || (e == 0.0 && (n & 1) != 0)))) ++n;
    out = std::copysign(static_cast<double>(n) / 100.0, x);
    return true;
}

}  // namespace tandem
