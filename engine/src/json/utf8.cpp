/*
 * Checks, decodes and encodes UTF-8. Validation and decoding share one routine that reads a single
 * sequence and refuses ill-formed ones; validation stops there, while decoding puts in a
 * replacement character and carries on. Validation also passes over ASCII in eight-byte words
 * before it looks at single sequences. Encoding goes the other way, one code point at a time.
 */
#include "json/utf8.hpp"

#include <bit>
#include <cstdint>

#include "json/scan.hpp"

namespace utf8 {

namespace {
// Length of the sequence starting with lead byte c, or 0 for a byte that
// cannot start one.
std::size_t sequence_length(unsigned char c) {
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII; bytes above F4
    // would lead past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

// The code point at s[i..], or -1 when the sequence there is ill-formed.
long next(std::string_view s, std::size_t i, std::size_t& len) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // len is set even when the result is -1, and is 0 for a bad lead byte, so callers must not
    // advance by it on failure.
    len = sequence_length(c);
    if (len == 0 || i + len > s.size()) return -1;
    if (len == 1) return c;
    // The mask keeps the payload bits of the lead byte. E2 82 AC has len 3 and mask 0x0F: cp goes
    // 0x2, 0x82, 0x20AC.
    std::uint32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. Two-byte overlongs were already
    // stopped at the lead byte.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    return static_cast<long>(cp);
}
}  // namespace

bool valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII runs eight bytes at a time, up to the first byte beyond them.
        if (i + 8 <= s.size()) {
            const std::uint64_t high = json::detail::load8(s.data() + i) & 0x8080808080808080ull;
            if (high == 0) {
                i += 8;
                continue;
            }
            // The lowest set bit belongs to the first non-ASCII byte: bit 23 gives 23 >> 3 = 2, so
            // two ASCII bytes are passed.
            if constexpr (std::endian::native == std::endian::little)
                i += static_cast<std::size_t>(std::countr_zero(high) >> 3);
        } else if (std::endian::native == std::endian::little && s.size() >= 8) {
            // The last bytes: the eight that end the text, those before i masked off.
            const std::size_t from = s.size() - 8;
            // Here i - from is 1 to 7, so the shift stays below 64. With size 10 and i 5, from is
            // 2 and the 24-bit shift clears bytes 2 to 4, which were already checked.
            const std::uint64_t high = json::detail::load8(s.data() + from) & 0x8080808080808080ull &
                                       (~std::uint64_t{0} << (8 * (i - from)));
            if (high == 0) break;
            i = from + static_cast<std::size_t>(std::countr_zero(high) >> 3);
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        if (next(s, i, len) < 0) return false;
        i += len;
    }
    return true;
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len;
        long cp = next(s, i, len);
        if (cp < 0) {
            out.push_back(U'\uFFFD');
            // Moves one byte, not len, so a text ending in the cut-off pair E2 82 yields two
            // replacement characters.
            ++i;
        } else {
            out.push_back(static_cast<char32_t>(cp));
            i += len;
        }
    }
    return out;
}

// The lead byte carries the length mark and the top bits, each later byte six more: U+00E9 becomes
// C3 A9.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string encode(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t cp : chars) append(out, cp);
    return out;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace utf8
