#pragma once
// Natural logarithm and exponential in double precision for the inner loops:
// no calls, no branches, so that a loop of them vectorises. Both are within
// a few units in the last place of the C library's results over the ranges
// the effects use (positive normal numbers; exponents within +-700).

#include <bit>
#include <cstdint>

#pragma GCC diagnostic ignored "-Wpsabi"

#define DSP_FAST_INLINE inline __attribute__((always_inline))

namespace dsp::fast {

// The 4-wide forms take and give vectors of doubles (GCC vector extensions);
// everything here is always inlined, so that no vector crosses a call whose
// ABI a target clone would change.
using D4 = double __attribute__((vector_size(32)));
using U4 = std::uint64_t __attribute__((vector_size(32)));
using S4 = std::int64_t __attribute__((vector_size(32)));

template <class D, class U>
DSP_FAST_INLINE D log_of(D x) noexcept {
    const auto bits = std::bit_cast<U>(x);
    // The exponent as a double by the 2^52 trick, and the mantissa in [1, 2).
    const D e = std::bit_cast<D>((bits >> 52) | 0x4330000000000000ull) - 4503599627370496.0 - 1023.0;
    D m = std::bit_cast<D>((bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
    const auto big = m > 1.4142135623730951;
    m = big ? m * 0.5 : m;
    const D k = big ? e + 1.0 : e;
    // ln(m) = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172.
    const D s = (m - 1.0) / (m + 1.0);
    const D s2 = s * s;
    D p = s2 * 0.0 + 1.0 / 23.0;
    p = p * s2 + 1.0 / 21.0;
    p = p * s2 + 1.0 / 19.0;
    p = p * s2 + 1.0 / 17.0;
    p = p * s2 + 1.0 / 15.0;
    p = p * s2 + 1.0 / 13.0;
    p = p * s2 + 1.0 / 11.0;
    p = p * s2 + 1.0 / 9.0;
    p = p * s2 + 1.0 / 7.0;
    p = p * s2 + 1.0 / 5.0;
    p = p * s2 + 1.0 / 3.0;
    const D atanh2 = 2.0 * s + 2.0 * s * s2 * p;
    constexpr double ln2_hi = 6.93147180369123816490e-01;
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    return k * ln2_hi + (k * ln2_lo + atanh2);
}

template <class D, class S>
DSP_FAST_INLINE D exp_of(D y) noexcept {
    constexpr double log2e = 1.4426950408889634;
    constexpr double ln2_hi = 6.93147180369123816490e-01;
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    constexpr double shifter = 6755399441055744.0;  // 1.5 x 2^52: rounds to an integer
    const D t = y * log2e + shifter;
    const D n = t - shifter;
    // t and the shifter share their exponent: their patterns differ by n.
    const S ni = std::bit_cast<S>(t) - std::bit_cast<std::int64_t>(shifter);
    const D r = (y - n * ln2_hi) - n * ln2_lo;  // |r| <= 0.347
    D p = r * 0.0 + 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    const D scale = std::bit_cast<D>((ni + 1023) << 52);
    return p * scale;
}

// ln(x) for a positive normal x.
DSP_FAST_INLINE double log(double x) noexcept { return log_of<double, std::uint64_t>(x); }
DSP_FAST_INLINE D4 log(D4 x) noexcept { return log_of<D4, U4>(x); }
// e^y for |y| <= 700.
DSP_FAST_INLINE double exp(double y) noexcept { return exp_of<double, std::int64_t>(y); }
DSP_FAST_INLINE D4 exp(D4 y) noexcept { return exp_of<D4, S4>(y); }

}  // namespace dsp::fast
