/*
 * Decodes percent-escapes and reads single query values from request targets. Decoding works in
 * two passes: escapes become raw bytes, then utf8_lossy replaces what is not valid UTF-8. The
 * lossy reader and the search for the first invalid byte both step through text with sequence_at,
 * so they agree on what is valid. query_limit builds on query_piece and reads the digits without
 * percent-decoding them.
 */
#include "entrypoints/control/url_decode.hpp"

#include "json/utf8.hpp"

namespace control {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the
// length of its longest valid prefix (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (b < 0x80) return 1;
    std::size_t need = 0;
    // These bounds apply to the second byte only. The lead bytes E0 and F0 raise the lower bound
    // to shut out overlong forms, ED lowers the upper one to shut out surrogates, and F4 does so
    // to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        auto c = static_cast<unsigned char>(s[i + k]);
        if (c < lo || c > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        // The bytes accepted so far count as one bad unit. For E2 82 41 the third byte fails with
        // bad at 2, so utf8_lossy writes one U+FFFD and then reads 41 as "A".
        bad = k + 1;
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 1;
        std::size_t n = sequence_at(bytes, i, bad);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            utf8::append(out, U'\uFFFD');
            i += bad;
        }
    }
    return out;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 1;
        std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return i;
        i += n;
    }
    return std::nullopt;
}

std::string percent_decode(std::string_view bytes) {
    std::string raw;
    raw.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        // An escape cut off by the end of the text, such as a final "%4", fails this test and is
        // kept as it stands.
        if (c == '%' && i + 2 < bytes.size()) {
            char a = bytes[i + 1], b = bytes[i + 2];
            int value = -1;
            if (a == '+') {
                value = hex_digit(b);
            } else if (hex_digit(a) >= 0 && hex_digit(b) >= 0) {
                value = hex_digit(a) * 16 + hex_digit(b);
            }
            if (value >= 0) {
                raw.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        raw.push_back(c);
    }
    // UTF-8 is checked only after all escapes are bytes, because one character may span several:
    // "%C3%A9" gives C3 A9, a single character.
    return utf8_lossy(raw);
}

std::optional<std::string_view> query_piece(std::string_view query, std::string_view key) {
    while (true) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        // The size test comes first so that the index of "=" is in range. With key "limit", both
        // "limit" and "limitx=3" are passed over.
        if (piece.size() > key.size() && piece.substr(0, key.size()) == key && piece[key.size()] == '=')
            return piece.substr(key.size() + 1);
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace control

namespace routes {

std::optional<std::uint64_t> query_limit(std::string_view target) {
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    auto value = control::query_piece(target.substr(q + 1), "limit");
    if (!value) return std::nullopt;
    std::string_view v = *value;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. For 18446744073709551616 the last digit is 6, the
        // bound is 1844674407370955160, and n is already one above it, so the result is none.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace routes
