#pragma once
// Seconds to frames as the warp and the retempo count them.

#include <cmath>
#include <cstdint>
#include <limits>

namespace plevik::warp {

// round(x), halves away from zero, saturating to the signed 64-bit range; NaN gives 0.
inline std::int64_t round_i64(double x) {
    if (std::isnan(x)) return 0;
    const double r = std::round(x);
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// round(x), halves away from zero, saturating to the unsigned 64-bit range
// (a negative value or NaN gives 0).
inline std::uint64_t round_u64(double x) {
    if (!(x > 0.0)) return 0;
    const double r = std::round(x);
    if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// round(bar x 10000) / 10000, halves away from zero.
inline double round4_away(double bar) { return std::round(bar * 10000.0) / 10000.0; }

}  // namespace plevik::warp
