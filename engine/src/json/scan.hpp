#pragma once
// Byte scanning shared by the reader and the writers.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace json::detail {

inline std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The first index from i on that holds a quote, a backslash or a control
// character; n when there is none. The bytes looked at are or-ed into seen.
// Eight bytes at a time: a flagged byte can only be followed by wrongly
// flagged ones, so the lowest flag is exact.
inline std::size_t scan_plain(const char* p, std::size_t i, std::size_t n, std::uint64_t& seen) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    if constexpr (std::endian::native == std::endian::little) {
        while (i + 8 <= n) {
            const std::uint64_t w = load8(p + i);
            const std::uint64_t q = w ^ (ones * '"');
            const std::uint64_t b = w ^ (ones * '\\');
            seen |= w;
            const std::uint64_t m = (((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
            if (m != 0) return i + static_cast<std::size_t>(std::countr_zero(m) >> 3);
            i += 8;
        }
    }
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        seen |= c;
        if (c == '"' || c == '\\' || c < 0x20) return i;
    }
    return n;
}

// The flags of scan_plain for the eight bytes of w: the high bit of each byte
// that is a quote, a backslash or a control character; exact up to the lowest.
inline std::uint64_t plain_flags(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t q = w ^ (ones * '"');
    const std::uint64_t b = w ^ (ones * '\\');
    return (((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
}

}  // namespace json::detail
