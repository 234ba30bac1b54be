#pragma once
// Number conventions of the line analysis: float-to-integer conversions that
// saturate (NaN gives 0), rounding half away from zero, and a sort key that
// puts floats in their total order.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace line::num {

// Half away from zero (std::round), kept under its own name for the reader.
inline double round_half(double x) { return std::round(x); }
inline float round_half(float x) { return std::round(x); }

inline std::uint64_t to_u64(double x) {
    if (!(x > 0.0)) return 0;  // NaN, zero and negatives
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

inline std::int64_t to_i64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

inline std::int32_t to_i32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

inline std::int64_t add_sat(std::int64_t a, std::int64_t b) {
    std::int64_t s = 0;
    if (__builtin_add_overflow(a, b, &s))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return s;
}

inline std::int64_t sub_sat(std::int64_t a, std::int64_t b) {
    std::int64_t s = 0;
    if (__builtin_sub_overflow(a, b, &s))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return s;
}

// Keys whose integer order is the total order of the floats
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
inline std::int64_t total_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}
inline std::int32_t total_key(float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}
template <class F>
bool total_less(F a, F b) {
    return total_key(a) < total_key(b);
}

// MIDI value of a frequency, every step in single precision.
inline float midi_of_hz(float f) { return 12.0f * std::log2(f / 440.0f) + 69.0f; }

}  // namespace line::num
