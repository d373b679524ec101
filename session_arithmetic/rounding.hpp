// The interpreter's round(x, 2) on a float, computed without the interpreter.
//
// CPython rounds a float to two decimals correctly: it takes the integer N
// nearest to the exact binary value of x * 100 (ties to even) and returns the
// double nearest to N / 100. Here N comes from integer arithmetic on the
// double's bits: |x| = m * 2**-s with a 53-bit integer m, so |x| * 100 is the
// integer m * 100 (below 2**60) shifted right by s, and the bits shifted out
// decide the rounding exactly. The one floating-point operation is the final
// division of the exact N by 100, which IEEE arithmetic rounds correctly. No
// product meets a sum anywhere, so there is nothing a compiler could fuse into
// a multiply-add, whatever its contraction setting (-ffp-contract=fast,
// /fp:contract, an FMA target). Reciprocal-math settings (-ffast-math,
// /fp:fast) are another matter: they may replace the division itself, and the
// modules are not built with them.
//
// This holds while N stays below 2**52; the few magnitudes between there and
// 2**52, where every double is an integer, are left to the interpreter.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace tandem {

// Largest magnitude rounded here: 100 * 4.5e13 < 2**52.
inline constexpr double cents_limit = 4.5e13;

// The integer nearest to the exact a * 100 (ties to even), for a double a
// with 0.004 <= a < 2**46: a = m * 2**(exponent - 1075) with the implicit
// bit in m, and 2**-8 < a < 2**46 gives 7 <= shift <= 60.
inline std::uint64_t hundredths(double a) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(a);
    const auto exponent = static_cast<int>(bits >> 52);
    const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int shift = 1075 - exponent;
    const std::uint64_t scaled = m * 100;  // < 2**60: exact
    std::uint64_t n = scaled >> shift;
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (n & 1) != 0)) ++n;
    return n;
}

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
    out = std::copysign(static_cast<double>(hundredths(a)) / 100.0, x);
    return true;
}

}  // namespace tandem
