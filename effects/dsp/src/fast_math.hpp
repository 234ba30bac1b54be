#pragma once
// Natural logarithm and exponential in double precision for the inner loops:
// no calls, no branches, so that a loop of them vectorises. Both are within
// one unit in the last place of the exact result over the ranges the effects
// use (positive normal numbers; exponents within +-700).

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
    // log(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)), s = f / (2 + f), |s| < 0.172,
    // with a minimax R (error below 2^-58.45) as in the classic fdlibm log.
    const D f = m - 1.0;
    const D s = f / (2.0 + f);
    const D z = s * s;
    const D w = z * z;
    const D t1 = w * (3.999999999940941908e-01 + w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
    const D t2 = z * (6.666666666666735130e-01 +
                      w * (2.857142874366239149e-01 + w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
    const D r = t2 + t1;
    const D hfsq = 0.5 * f * f;
    constexpr double ln2_hi = 6.93147180369123816490e-01;
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    return k * ln2_hi - ((hfsq - (s * (hfsq + r) + k * ln2_lo)) - f);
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
    // The Taylor polynomial of degree 13 in short chains (Estrin's scheme),
    // its 1 added last so that a single rounding lands near 1.
    const D r2 = r * r;
    const D r4 = r2 * r2;
    const D r6 = r4 * r2;
    const D a1 = 1.0 / 2.0 + r * (1.0 / 6.0);
    const D a2 = 1.0 / 24.0 + r * (1.0 / 120.0);
    const D a3 = 1.0 / 720.0 + r * (1.0 / 5040.0);
    const D a4 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
    const D a5 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
    const D a6 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
    const D low = a1 + r2 * (a2 + r2 * a3);   // degrees 2 .. 7, over r^2
    const D high = a4 + r2 * a5 + r4 * a6;    // degrees 8 .. 13, over r^8
    const D p = 1.0 + (r + r2 * (low + r6 * high));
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
