#include "json/text_reader.hpp"

#include "json/pow5.hpp"
#include "json/scan.hpp"
#include "json/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace json {

namespace {

Error positioned(std::string_view text, std::size_t i, std::string_view message) {
    i = std::min(i, text.size());
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < i; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    std::string m(message);
    m += " at line ";
    m += std::to_string(line);
    m += " column ";
    m += std::to_string(i - line_start);
    return Error{std::move(m), true};
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// n = n * 10 + d; true (and n unchanged) when that does not fit in 64 bits.
bool times_ten_plus(std::uint64_t& n, unsigned d) {
    std::uint64_t t;
    if (__builtin_mul_overflow(n, std::uint64_t{10}, &t) || __builtin_add_overflow(t, std::uint64_t{d}, &t)) return true;
    n = t;
    return false;
}

// Whether the eight bytes of v (in memory order) are all digits, and their value.
[[gnu::always_inline]] inline bool eight_digits(std::uint64_t v) {
    if constexpr (std::endian::native != std::endian::little) return false;
    return (((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
            0x3333333333333333ull);
}

[[gnu::always_inline]] inline std::uint64_t eight_digits_value(std::uint64_t v) {
    v -= 0x3030303030303030ull;
    v = v * 10 + (v >> 8);  // pairs of digits in every other byte
    constexpr std::uint64_t kMask = 0x000000FF000000FFull;
    return (((v & kMask) * 0x000F424000000064ull) + (((v >> 16) & kMask) * 0x0000271000000001ull)) >> 32;
}

// How many of the eight bytes of v (in memory order) are digits before the
// first one that is not.
[[gnu::always_inline]] inline unsigned leading_digits(std::uint64_t v) {
    const std::uint64_t x = ((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ^
                            0x3333333333333333ull;
    return x == 0 ? 8 : static_cast<unsigned>(std::countr_zero(x) >> 3);
}

// The value of the first k digits of v (k from 1 to 8).
[[gnu::always_inline]] inline std::uint64_t first_digits_value(std::uint64_t v, unsigned k) {
    if (k < 8) {
        const unsigned s = (8 - k) * 8;
        v = (v << s) | (0x3030303030303030ull >> (64 - s));
    }
    return eight_digits_value(v);
}

constexpr std::uint64_t kTens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first index from i on that holds no whitespace; n when there is none.
[[gnu::always_inline]] inline std::size_t layout_end(const char* p, std::size_t i, std::size_t n) {
    while (i < n) {
        const char c = p[i];
        if (static_cast<unsigned char>(c) > ' ') return i;
        if (c == '\n') {
            ++i;
            // Indentation comes in runs of spaces.
            if constexpr (std::endian::native == std::endian::little) {
                while (i + 8 <= n) {
                    const std::uint64_t other = detail::load8(p + i) ^ 0x2020202020202020ull;
                    if (other != 0) {
                        i += static_cast<std::size_t>(std::countr_zero(other) >> 3);
                        break;
                    }
                    i += 8;
                }
            }
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else {
            return i;
        }
    }
    return n;
}

// Most strings are short and plain: when the closing quote of the string at
// p[i] (after its opening quote) stands within the next sixteen bytes and no
// escape or control byte comes first, the bytes are copied whole into the
// empty out's own room and i moves past the quote. False, with nothing
// changed, for anything else (invalid UTF-8 included), which the full reader
// then takes.
[[gnu::always_inline]] inline bool short_string(const char* text, std::size_t& i, std::size_t n, std::string& out) {
    if constexpr (std::endian::native != std::endian::little) return false;
    if (i + 16 > n) return false;
    const char* p = text + i;
    const std::uint64_t w0 = detail::load8(p);
    const std::uint64_t w1 = detail::load8(p + 8);
    const std::uint64_t m0 = detail::plain_flags(w0);
    const std::uint64_t m1 = detail::plain_flags(w1);
    std::size_t k;
    if (m0 != 0)
        k = static_cast<std::size_t>(std::countr_zero(m0) >> 3);
    else if (m1 != 0)
        k = 8 + static_cast<std::size_t>(std::countr_zero(m1) >> 3);
    else
        return false;
    // The flagged byte, from the words already loaded.
    if (static_cast<char>((k < 8 ? w0 >> (8 * k) : w1 >> (8 * (k - 8))) & 0xFF) != '"') return false;
    out.resize_and_overwrite(15, [p, k](char* d, std::size_t) {
        std::memcpy(d, p, 16);
        return k;
    });
    // Bytes beyond the ASCII range anywhere in the sixteen: the string's own are checked.
    if (((w0 | w1) & 0x8080808080808080ull) != 0 && !utf8::valid(out)) {
        out.clear();
        return false;
    }
    i += k + 1;
    return true;
}

}  // namespace

bool valid_utf8(std::string_view s) { return utf8::valid(s); }

Error TextReader::at_index(std::string_view message) const { return positioned(s_, i_, message); }

Error TextReader::at_peek(std::string_view message) const {
    return positioned(s_, std::min(s_.size(), i_ + 1), message);
}

void TextReader::fix(Error& e) const {
    if (!e.positioned) e = positioned(s_, i_, e.message);
}

std::optional<unsigned char> TextReader::skip_ws_slow() {
    i_ = layout_end(s_.data(), i_, s_.size());
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
    return std::nullopt;
}

Result<void> TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofValue));
        char c = s_[i_++];
        if (c != expected) return std::unexpected(at_index(syntax::kExpectedIdent));
    }
    return {};
}

Result<std::uint16_t> TextReader::hex4() {
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
        int h = hex_value(static_cast<unsigned char>(s_[i_++]));
        if (h < 0) return std::unexpected(at_index(syntax::kInvalidEscape));
        n = static_cast<std::uint16_t>((n << 4) | h);
    }
    return n;
}

Result<std::string> TextReader::parse_str() {
    std::string out;
    if (auto r = parse_str_into(out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

Result<void> TextReader::parse_str_into(std::string& out) {
    if (out.empty() && short_string(s_.data(), i_, s_.size(), out)) return {};
    std::size_t start = i_;
    std::uint64_t seen = 0;  // the text's own bytes: escapes only append valid UTF-8
    for (;;) {
        i_ = detail::scan_plain(s_.data(), i_, s_.size(), seen);
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            out.append(s_.data() + start, i_ - start);
            ++i_;
            if ((seen & 0x8080808080808080ull) != 0 && !valid_utf8(out)) return std::unexpected(at_index(syntax::kInvalidCodePoint));
            return {};
        }
        if (c != '\\') {
            ++i_;
            return std::unexpected(at_index(syntax::kControlCharacter));
        }
        out.append(s_.data() + start, i_ - start);
        ++i_;
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
        char e = s_[i_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto n1 = hex4();
                if (!n1) return std::unexpected(n1.error());
                std::uint32_t cp = *n1;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return std::unexpected(at_index(syntax::kLoneLeadingSurrogate));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
                    if (s_[i_] != '\\') return std::unexpected(at_peek(syntax::kUnexpectedEndOfHexEscape));
                    ++i_;
                    if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
                    if (s_[i_] != 'u') return std::unexpected(at_peek(syntax::kUnexpectedEndOfHexEscape));
                    ++i_;
                    auto n2 = hex4();
                    if (!n2) return std::unexpected(n2.error());
                    if (*n2 < 0xDC00 || *n2 > 0xDFFF)
                        return std::unexpected(at_index(syntax::kLoneLeadingSurrogate));
                    cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000;
                }
                utf8::append(out, cp);
                break;
            }
            default: return std::unexpected(at_index(syntax::kInvalidEscape));
        }
        start = i_;
    }
}

Result<void> TextReader::ignore_str() {
    for (;;) {
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return {};
        }
        if (c != '\\') {
            ++i_;
            return std::unexpected(at_index(syntax::kControlCharacter));
        }
        ++i_;
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kEofString));
        char e = s_[i_++];
        switch (e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': {
                auto h = hex4();
                if (!h) return std::unexpected(h.error());
                break;
            }
            default: return std::unexpected(at_index(syntax::kInvalidEscape));
        }
    }
}

namespace {

__extension__ using u128 = unsigned __int128;

// w * 10^q correctly rounded (w not 0, at most 19 digits), from a 128-bit
// product with the power of five; false where that cannot decide (the result
// would be subnormal, infinite, or the product too close to a tie).
bool decimal_to_double(std::uint64_t w, int q, double& out) {
    if (q < detail::kPow5Min || q > detail::kPow5Max) return false;
    const int lz = std::countl_zero(w);
    w <<= lz;
    const std::size_t at = 2 * static_cast<std::size_t>(q - detail::kPow5Min);
    const u128 first = static_cast<u128>(w) * detail::kPow5[at];
    std::uint64_t hi = static_cast<std::uint64_t>(first >> 64);
    std::uint64_t lo = static_cast<std::uint64_t>(first);
    constexpr std::uint64_t kMask = ~std::uint64_t{0} >> 55;  // bits below the 52 + 3 kept
    if ((hi & kMask) == kMask) {
        const u128 second = static_cast<u128>(w) * detail::kPow5[at + 1];
        const std::uint64_t carry = static_cast<std::uint64_t>(second >> 64);
        lo += carry;
        if (carry > lo) ++hi;
        if (lo == ~std::uint64_t{0} && (q < -27 || q > 55)) return false;
    }
    const int upper = static_cast<int>(hi >> 63);
    const int shift = upper + 64 - 52 - 3;
    std::uint64_t m = hi >> shift;
    int power2 = (((152170 + 65536) * q) >> 16) + 63 + upper - lz + 1023;
    if (power2 <= 0) return false;
    // Exactly halfway: round to even.
    if (lo <= 1 && q >= -4 && q <= 23 && (m & 3) == 1 && (m << shift) == hi) m &= ~std::uint64_t{1};
    m += m & 1;
    m >>= 1;
    if (m >= (std::uint64_t{2} << 52)) {
        m = std::uint64_t{1} << 52;
        ++power2;
    }
    m &= ~(std::uint64_t{1} << 52);
    if (power2 >= 0x7FF) return false;
    out = std::bit_cast<double>(m | (static_cast<std::uint64_t>(power2) << 52));
    return true;
}

// Powers of ten that doubles hold exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t kTensWide[] = {1ull,
                                       10ull,
                                       100ull,
                                       1000ull,
                                       10000ull,
                                       100000ull,
                                       1000000ull,
                                       10000000ull,
                                       100000000ull,
                                       1000000000ull,
                                       10000000000ull,
                                       100000000000ull,
                                       1000000000000ull,
                                       10000000000000ull,
                                       100000000000000ull,
                                       1000000000000000ull,
                                       10000000000000000ull,
                                       100000000000000000ull,
                                       1000000000000000000ull,
                                       10000000000000000000ull};

// After the whole part of a number (k digits of value whole at p[i]) and its
// point: a fraction with no exponent whose digits all fit the significand (at
// most nineteen), read into out as number_into would, with i moved past it;
// false, with nothing changed, for anything else.
[[gnu::always_inline]] inline bool short_fraction(const char* p, std::size_t& i, std::size_t n, unsigned k, std::uint64_t whole,
                           bool positive, Number& out) {
    const std::size_t f = i + k + 1;
    if (f + 24 > n) return false;
    const std::uint64_t v = detail::load8(p + f);
    unsigned digits = leading_digits(v);
    if (digits == 0) return false;
    std::uint64_t fraction;
    if (digits < 8) {
        fraction = first_digits_value(v, digits);
    } else {
        fraction = eight_digits_value(v);
        const std::uint64_t v1 = detail::load8(p + f + 8);
        const unsigned k1 = leading_digits(v1);
        if (k1 < 8) {
            if (k1 > 0) fraction = fraction * kTens[k1] + first_digits_value(v1, k1);
            digits += k1;
        } else {
            const std::uint64_t v2 = detail::load8(p + f + 16);
            const unsigned k2 = leading_digits(v2);
            if (k2 > 3) return false;
            fraction = fraction * kTens[8] + eight_digits_value(v1);
            if (k2 > 0) fraction = fraction * kTens[k2] + first_digits_value(v2, k2);
            digits += 8 + k2;
        }
    }
    const std::size_t end = f + digits;
    // Every digit is kept (a whole part of 0 adds none), as number_into keeps them.
    if (p[end] == 'e' || p[end] == 'E' || (whole == 0 ? digits : k + digits) > 19) return false;
    const std::uint64_t w = whole * kTensWide[digits] + fraction;
    double d = 0;
    if (w == 0)
        d = 0.0;
    else if (w <= (std::uint64_t{1} << 53) && digits <= 22)
        d = static_cast<double>(w) / kPow10[digits];
    else if (!decimal_to_double(w, -static_cast<int>(digits), d))
        return false;
    out = Number::from_f64(positive ? d : -d);
    i = end;
    return true;
}

// A number whose whole part has at most seven digits at p[i] (after any minus
// sign): a whole number, or one with a short fraction (short_fraction), read
// into out with i moved past it; false, with nothing changed, for anything
// else (an exponent, a leading zero, more digits, or too near the end), which
// the full reader then takes.
[[gnu::always_inline]] inline bool short_number(const char* p, std::size_t& i, std::size_t n, bool positive, Number& out) {
    if constexpr (std::endian::native != std::endian::little) return false;
    if (i + 9 > n) return false;
    const std::uint64_t v = detail::load8(p + i);
    const unsigned k = leading_digits(v);
    if (k == 0 || k == 8) return false;
    const char next = p[i + k];
    if (next == 'e' || next == 'E' || (k > 1 && p[i] == '0')) return false;
    const std::uint64_t value = first_digits_value(v, k);
    if (next == '.') return short_fraction(p, i, n, k, value, positive, out);
    out = positive ? Number::from_u64(value) : Number::from_i64(-static_cast<std::int64_t>(value));
    i += k;
    return true;
}

}  // namespace

// Numbers: an integer that fits is kept as u64 (or i64 when negative; -0 is
// 0); every other number, including a whole one too large for 64 bits, is a
// double.
namespace {
bool put(Number& out, Number n) {
    out = n;
    return true;
}
}  // namespace

bool TextReader::keep_error(Error e) {
    failed_ = std::move(e);
    return false;
}

bool TextReader::number_into(bool positive, Number& out) {
    const char* const p = s_.data();
    const std::size_t n = s_.size();
    const std::size_t literal_start = positive ? i_ : i_ - 1;
    std::size_t i = i_;
    if (i >= n) return keep_error(at_index(syntax::kEofValue));
    const unsigned char c = static_cast<unsigned char>(p[i++]);
    // The significant digits while they fit in 19 (w), the power of ten they
    // are scaled by (exp10), and whether any digit was dropped.
    std::uint64_t w = 0;
    int digits = 0;
    int exp10 = 0;
    bool dropped = false;
    const std::size_t int_start = i - 1;
    if (c == '0') {
        if (i < n && is_digit(static_cast<unsigned char>(p[i]))) {
            i_ = i;
            return keep_error(at_peek(syntax::kInvalidNumber));
        }
    } else if (c >= '1' && c <= '9') {
        w = c - '0';
        digits = 1;
        if constexpr (std::endian::native == std::endian::little) {
            while (i + 8 <= n) {
                const std::uint64_t v = detail::load8(p + i);
                const unsigned k = leading_digits(v);
                if (k == 0 || digits + static_cast<int>(k) > 19) break;
                w = w * kTens[k] + first_digits_value(v, k);
                digits += static_cast<int>(k);
                i += k;
                if (k < 8) break;
            }
        }
        while (i < n && is_digit(static_cast<unsigned char>(p[i]))) {
            if (digits < 19) {
                w = w * 10 + static_cast<unsigned>(p[i] - '0');
                ++digits;
            } else {
                dropped = true;
                ++exp10;
            }
            ++i;
        }
    } else {
        i_ = i;
        return keep_error(at_index(syntax::kInvalidNumber));
    }
    const std::size_t int_end = i;
    bool is_float = false;
    if (i < n && p[i] == '.') {
        is_float = true;
        ++i;
        const std::size_t frac_start = i;
        const auto fraction_digit = [&](unsigned d) {
            if (digits < 19) {
                w = w * 10 + d;
                if (w != 0) ++digits;
                --exp10;
            } else {
                dropped = true;
            }
        };
        // Up to the first significant digit byte by byte, then eight at a
        // time while they fit, then the rest.
        const auto digit_next = [&] { return i < n && is_digit(static_cast<unsigned char>(p[i])); };
        while (w == 0 && digit_next()) fraction_digit(static_cast<unsigned>(p[i++] - '0'));
        while (digits <= 11 && i + 8 <= n && eight_digits(detail::load8(p + i))) {
            w = w * 100000000 + eight_digits_value(detail::load8(p + i));
            digits += 8;
            exp10 -= 8;
            i += 8;
        }
        if constexpr (std::endian::native == std::endian::little) {
            if (w != 0 && i + 8 <= n) {
                const std::uint64_t v = detail::load8(p + i);
                const unsigned k = leading_digits(v);
                if (k > 0 && digits + static_cast<int>(k) <= 19) {
                    w = w * kTens[k] + first_digits_value(v, k);
                    digits += static_cast<int>(k);
                    exp10 -= static_cast<int>(k);
                    i += k;
                }
            }
        }
        while (digit_next()) fraction_digit(static_cast<unsigned>(p[i++] - '0'));
        if (i == frac_start) {
            i_ = i;
            if (i < n) return keep_error(at_peek(syntax::kInvalidNumber));
            return keep_error(at_peek(syntax::kEofValue));
        }
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        is_float = true;
        ++i;
        bool negative_exp = false;
        if (i < n && (p[i] == '+' || p[i] == '-')) {
            negative_exp = p[i] == '-';
            ++i;
        }
        if (i >= n) {
            i_ = i;
            return keep_error(at_index(syntax::kEofValue));
        }
        const unsigned char d = static_cast<unsigned char>(p[i++]);
        if (!is_digit(d)) {
            i_ = i;
            return keep_error(at_index(syntax::kInvalidNumber));
        }
        int e = d - '0';
        for (; i < n && is_digit(static_cast<unsigned char>(p[i])); ++i)
            if (e < 100000) e = e * 10 + (p[i] - '0');
        exp10 += negative_exp ? -e : e;
    }
    i_ = i;
    if (!is_float) {
        std::uint64_t sig = w;
        bool overflow = false;
        if (dropped) {  // twenty digits or more: exact, with overflow
            sig = 0;
            for (std::size_t k = int_start; k < int_end && !overflow; ++k)
                overflow = times_ten_plus(sig, static_cast<unsigned>(p[k] - '0'));
        }
        if (!overflow) {
            if (positive) return put(out, Number::from_u64(sig));
            if (sig == 0) return put(out, Number::from_u64(0));  // -0 is the whole number 0
            if (sig <= static_cast<std::uint64_t>(INT64_MAX) + 1)
                return put(out, Number::from_i64(static_cast<std::int64_t>(0 - sig)));
        }
        // a whole number beyond 64 bits is a double
    }
    if (!dropped) {
        if (w == 0) return put(out, Number::from_f64(positive ? 0.0 : -0.0));
        // A significand and a power of ten that doubles hold exactly give the
        // correctly rounded value with one operation.
        if (w <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
            double d = static_cast<double>(w);
            d = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
            return put(out, Number::from_f64(positive ? d : -d));
        }
        double d = 0;
        if (decimal_to_double(w, exp10, d)) return put(out, Number::from_f64(positive ? d : -d));
    }
    const char* first = p + literal_start;
    const char* last = p + i;
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
        std::string copy(first, last);
        d = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(d)) return keep_error(at_index(syntax::kNumberOutOfRange));
    } else if (r.ec != std::errc()) {
        return keep_error(at_index(syntax::kInvalidNumber));
    }
    return put(out, Number::from_f64(d));
}

Result<Number> TextReader::parse_number(bool positive) {
    Number n;
    if (!number_into(positive, n)) return std::unexpected(std::move(failed_));
    return n;
}

Result<void> TextReader::ignore_number() {
    if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kInvalidNumber));
    unsigned char c = static_cast<unsigned char>(s_[i_++]);
    if (c == '0') {
        if (auto p = peek(); p && is_digit(*p)) return std::unexpected(at_peek(syntax::kInvalidNumber));
    } else if (c >= '1' && c <= '9') {
        while (auto p = peek()) {
            if (!is_digit(*p)) break;
            ++i_;
        }
    } else {
        return std::unexpected(at_index(syntax::kInvalidNumber));
    }
    if (auto p = peek(); p && *p == '.') {
        ++i_;
        bool digit = false;
        while (auto q = peek()) {
            if (!is_digit(*q)) break;
            ++i_;
            digit = true;
        }
        if (!digit) return std::unexpected(at_peek(syntax::kInvalidNumber));
    }
    if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
        ++i_;
        if (auto q = peek(); q && (*q == '+' || *q == '-')) ++i_;
        if (i_ >= s_.size()) return std::unexpected(at_index(syntax::kInvalidNumber));
        unsigned char d = static_cast<unsigned char>(s_[i_++]);
        if (!is_digit(d)) return std::unexpected(at_index(syntax::kInvalidNumber));
        while (auto q = peek()) {
            if (!is_digit(*q)) break;
            ++i_;
        }
    }
    return {};
}

Error TextReader::invalid_type_here(std::string_view expected) {
    auto p = peek();
    std::string found;
    switch (p.value_or(0)) {
        case 'n': {
            ++i_;
            if (auto r = parse_ident("ull"); !r) return r.error();
            found = found_null();
            break;
        }
        case 't': {
            ++i_;
            if (auto r = parse_ident("rue"); !r) return r.error();
            found = found_bool(true);
            break;
        }
        case 'f': {
            ++i_;
            if (auto r = parse_ident("alse"); !r) return r.error();
            found = found_bool(false);
            break;
        }
        case '-': {
            ++i_;
            auto n = parse_number(false);
            if (!n) return n.error();
            found = describe(*n);
            break;
        }
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            auto n = parse_number(true);
            if (!n) return n.error();
            found = describe(*n);
            break;
        }
        case '"': {
            ++i_;
            auto s = parse_str();
            if (!s) return s.error();
            found = found_string(*s);
            break;
        }
        case '[': found = found_sequence(); break;
        case '{': found = found_map(); break;
        default: return at_peek(syntax::kExpectedValue);
    }
    return at_index(invalid_type(found, expected));
}

Result<std::string> TextReader::read_string(std::string_view expected) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p != '"') return std::unexpected(invalid_type_here(expected));
    ++i_;
    return parse_str();
}

Result<bool> TextReader::read_bool(std::string_view expected) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p == 't') {
        ++i_;
        if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
        return true;
    }
    if (*p == 'f') {
        ++i_;
        if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
        return false;
    }
    return std::unexpected(invalid_type_here(expected));
}

Result<Number> TextReader::read_number(std::string_view expected) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p == '-') {
        ++i_;
        return parse_number(false);
    }
    if (is_digit(*p)) return parse_number(true);
    return std::unexpected(invalid_type_here(expected));
}

Result<bool> TextReader::take_null() {
    auto p = skip_ws();
    if (!p || *p != 'n') return false;
    ++i_;
    if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
    return true;
}

Result<void> TextReader::enter() {
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return std::unexpected(at_peek(syntax::kRecursionLimit));
    }
    ++i_;
    return {};
}

Result<Compound> TextReader::begin(std::string_view expected) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p != '[' && *p != '{') return std::unexpected(invalid_type_here(expected));
    if (auto r = enter(); !r) return std::unexpected(r.error());
    return Compound{*p == '{' ? Form::object : Form::array};
}

Result<Compound> TextReader::begin_array(std::string_view expected) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p != '[') return std::unexpected(invalid_type_here(expected));
    if (auto r = enter(); !r) return std::unexpected(r.error());
    return Compound{Form::array};
}

Result<Compound> TextReader::begin_object(std::string_view expected) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p != '{') return std::unexpected(invalid_type_here(expected));
    if (auto r = enter(); !r) return std::unexpected(r.error());
    return Compound{Form::object};
}

Result<std::optional<std::string>> TextReader::next_key(Compound& c) {
    std::string key;
    auto more = next_key_into(c, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(key));
}

Result<bool> TextReader::next_key_into(Compound& c, std::string& out) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofObject));
    if (*p == '}') return false;
    if (*p == ',' && !c.first) {
        ++i_;
        p = skip_ws();
    } else if (c.first) {
        c.first = false;
    } else {
        return std::unexpected(at_peek(syntax::kExpectedObjectCommaOrEnd));
    }
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p == '"') {
        ++i_;
        if (auto k = parse_str_into(out); !k) return std::unexpected(std::move(k.error()));
        return true;
    }
    if (*p == '}') return std::unexpected(at_peek(syntax::kTrailingComma));
    return std::unexpected(at_peek(syntax::kKeyMustBeString));
}

Result<void> TextReader::object_colon() {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofObject));
    if (*p != ':') return std::unexpected(at_peek(syntax::kExpectedColon));
    ++i_;
    return {};
}

Result<bool> TextReader::next_element(Compound& c) {
    auto p = skip_ws();
    if (!p) return std::unexpected(at_peek(syntax::kEofList));
    if (*p == ']') return false;
    if (*p == ',' && !c.first) {
        ++i_;
        p = skip_ws();
    } else if (c.first) {
        c.first = false;
    } else {
        return std::unexpected(at_peek(syntax::kExpectedListCommaOrEnd));
    }
    if (!p) return std::unexpected(at_peek(syntax::kEofValue));
    if (*p == ']') return std::unexpected(at_peek(syntax::kTrailingComma));
    ++c.count;
    return true;
}

Result<void> TextReader::finish(const Compound& c, Result<void> inner) {
    ++remaining_depth_;
    Result<void> end;
    auto p = skip_ws();
    if (c.form == Form::array) {
        if (!p) {
            end = std::unexpected(at_peek(syntax::kEofList));
        } else if (*p == ']') {
            ++i_;
        } else if (*p == ',') {
            ++i_;
            auto q = skip_ws();
            end = std::unexpected(at_peek(q && *q == ']' ? syntax::kTrailingComma
                                                         : syntax::kTrailingCharacters));
        } else {
            end = std::unexpected(at_peek(syntax::kTrailingCharacters));
        }
    } else {
        if (!p) {
            end = std::unexpected(at_peek(syntax::kEofObject));
        } else if (*p == '}') {
            ++i_;
        } else if (*p == ',') {
            end = std::unexpected(at_peek(syntax::kTrailingComma));
        } else {
            end = std::unexpected(at_peek(syntax::kTrailingCharacters));
        }
    }
    if (!inner) {
        Error e = inner.error();
        fix(e);
        return std::unexpected(std::move(e));
    }
    return end;
}

Result<void> TextReader::end_of_input() {
    if (skip_ws()) return std::unexpected(at_peek(syntax::kTrailingCharacters));
    return {};
}

// Ignoring a value: only well-formedness is checked, at any depth, with one
// byte of stack per open bracket.
Result<void> TextReader::skip() {
    std::vector<char> stack;
    std::optional<char> enclosing;
    for (;;) {
        auto p = skip_ws();
        if (!p) return std::unexpected(at_peek(syntax::kEofValue));
        std::optional<char> frame;
        switch (*p) {
            case 'n': ++i_; if (auto r = parse_ident("ull"); !r) return r; break;
            case 't': ++i_; if (auto r = parse_ident("rue"); !r) return r; break;
            case 'f': ++i_; if (auto r = parse_ident("alse"); !r) return r; break;
            case '-': ++i_; if (auto r = ignore_number(); !r) return r; break;
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                if (auto r = ignore_number(); !r) return r;
                break;
            case '"': ++i_; if (auto r = ignore_str(); !r) return r; break;
            case '[': case '{':
                if (enclosing) stack.push_back(*enclosing);
                enclosing.reset();
                ++i_;
                frame = static_cast<char>(*p);
                break;
            default: return std::unexpected(at_peek(syntax::kExpectedValue));
        }
        bool accept_comma;
        char current;
        if (frame) {
            accept_comma = false;
            current = *frame;
        } else if (enclosing) {
            accept_comma = true;
            current = *enclosing;
            enclosing.reset();
        } else if (!stack.empty()) {
            accept_comma = true;
            current = stack.back();
            stack.pop_back();
        } else {
            return {};
        }
        for (;;) {
            auto q = skip_ws();
            if (!q) return std::unexpected(at_peek(current == '[' ? syntax::kEofList : syntax::kEofObject));
            if (*q == ',' && accept_comma) {
                ++i_;
                break;
            }
            if ((*q == ']' && current == '[') || (*q == '}' && current == '{')) {
                ++i_;
                if (stack.empty()) return {};
                current = stack.back();
                stack.pop_back();
                accept_comma = true;
                continue;
            }
            if (accept_comma)
                return std::unexpected(at_peek(current == '[' ? syntax::kExpectedListCommaOrEnd
                                                              : syntax::kExpectedObjectCommaOrEnd));
            break;
        }
        if (current == '{') {
            auto q = skip_ws();
            if (!q) return std::unexpected(at_peek(syntax::kEofObject));
            if (*q != '"') return std::unexpected(at_peek(syntax::kKeyMustBeString));
            ++i_;
            if (auto r = ignore_str(); !r) return r;
            auto c = skip_ws();
            if (!c) return std::unexpected(at_peek(syntax::kEofObject));
            if (*c != ':') return std::unexpected(at_peek(syntax::kExpectedColon));
            ++i_;
        }
        enclosing = current;
    }
}

// Building values and content: one loop with an explicit stack of open
// containers. The elements of open arrays (and the members of content's
// objects) wait on shared stacks; a closing bracket moves them into storage of
// exactly their number. The objects of values take their members in place.
// Each value is read straight into its waiting slot.
namespace {

struct ValueBuilder {
    using Out = Value;
    static constexpr bool kObjectsInPlace = true;
    using Entry = Object::Entry;
    // The container is built into dst, a null slot.
    static void make_array(Value& dst, Value* first, Value* last) {
        Array* a = nullptr;
        if (first != last) {
            auto fresh = std::make_unique<Array>();
            fresh->reserve(static_cast<std::size_t>(last - first));
            for (; first != last; ++first) fresh->push_back(std::move(*first));
            a = fresh.release();
        }
        raw(dst) = detail::NodeStorage(detail::kListTag, false, a);
    }
    static detail::NodeStorage& raw(Value& v) { return detail::ValueNodes::raw(v); }
};

struct ContentBuilder {
    using Out = Content;
    static constexpr bool kObjectsInPlace = false;
    using Entry = Content::Map::value_type;
    static void make_array(Content& dst, Content* first, Content* last) {
        Content::Seq* s = nullptr;
        if (first != last) s = new Content::Seq(std::make_move_iterator(first), std::make_move_iterator(last));
        raw(dst) = detail::NodeStorage(detail::kListTag, false, s);
    }
    static void make_object(Content& dst, Entry* first, Entry* last) {
        Content::Map* m = nullptr;
        if (first != last) m = new Content::Map(std::make_move_iterator(first), std::make_move_iterator(last));
        raw(dst) = detail::NodeStorage(detail::kMapTag, false, m);
    }
    static detail::NodeStorage& raw(Content& c) { return detail::ContentNodes::raw(c); }
};

}  // namespace

namespace detail {

// The elements of one array read ahead on other threads. From the array's
// first element on, the text is cut into chunks where it looks like a further
// element starts (a comma, the layout met before the first element and the
// element's start up to its first key); each chunk is read by one thread,
// element after element, into pieces that it hands over one by one. The main
// reader takes a piece only when it stands at the piece's start at the
// array's depth: reading from there at that depth is the same work, so the
// value and where it ends are the same. A piece that fails is never handed
// over: the main reader reads it and meets the error itself. Nobody waits:
// where no piece is ready the main reader reads on, and a thread it has
// overtaken stops.
struct ReadAhead {
    struct Piece {
        std::size_t start;
        std::size_t end;
        Value value;
        std::atomic<Piece*> next{nullptr};
    };
    enum State : int { kFree, kTaken, kMine };
    struct Chunk {
        std::size_t from = 0;
        std::size_t to = 0;
        std::atomic<int> state{kFree};
        std::atomic<Piece*> first{nullptr};
        ~Chunk() {
            for (Piece* p = first.load(std::memory_order_acquire); p;) {
                Piece* n = p->next.load(std::memory_order_acquire);
                delete p;
                p = n;
            }
        }
    };

    ReadAhead(std::string_view t, unsigned n, std::size_t from) : text(t), threads(n), from_bytes(from) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() { finish(); }

    // At the array whose '[' ends before at, inside `open` containers.
    void plan(std::size_t at, std::size_t open);
    // The piece that starts at at, into slot; at moves past it.
    bool take(std::size_t& at, Value& slot);
    void help() noexcept;
    void read(Chunk& c) noexcept;
    void finish() noexcept;
    static void attach(TextReader& r, ReadAhead* a) { r.ahead_ = a; }

    std::string_view text;
    unsigned threads;
    std::size_t from_bytes;
    bool planned = false;
    std::size_t depth = 0;  // containers open around the elements (0: none planned)
    std::unique_ptr<Chunk[]> chunks;
    std::size_t count = 0;
    std::size_t next = 0;        // the first chunk the main reader has not reached
    Piece* looked = nullptr;     // the last piece it looked at in its chunk
    std::atomic<std::size_t> main_at{0};  // where it stands, for the threads it overtakes
    std::atomic<bool> stop{false};
    std::vector<std::jthread> helpers;
};

}  // namespace detail

template <class Builder>
Result<typename Builder::Out> TextReader::parse_tree() {
    using Out = typename Builder::Out;
    // Objects of values are read in place: their members go straight into
    // the object, which already stands in its slot. Arrays, and the objects
    // of content, wait on the shared stacks until they close.
    constexpr bool kInPlace = Builder::kObjectsInPlace;
    struct Frame {
        Compound c;
        std::size_t start;  // first element (arrays) or member (objects) on its stack
        Object* object;     // the object read in place
        std::uint64_t keys = 0;  // key_bit of each key read in place
        bool keys_meet = false;  // two of them gave the same bit
    };
    std::vector<Frame> stack;
    std::vector<Out> elements;
    std::vector<typename Builder::Entry> members;
    // Room for an object's members: as many as its last sibling at that depth had.
    std::size_t hints[kMaxDepth] = {};
    // On error every open container is closed the way a recursive reader
    // would unwind: the depth counter comes back, the first error is kept.
    auto unwind = [&](Error e) -> Result<Out> {
        remaining_depth_ += static_cast<int>(stack.size());
        return std::unexpected(std::move(e));
    };

    Out root;
    Out* slot = &root;  // null until read; filled by the value ahead
    for (;;) {
        // Read one value start.
        auto p = skip_ws();
        if (!p) return unwind(at_peek(syntax::kEofValue));
        switch (*p) {
            case 'n': ++i_; if (auto r = parse_ident("ull"); !r) return unwind(r.error());
                break;
            case 't': ++i_; if (auto r = parse_ident("rue"); !r) return unwind(r.error());
                Builder::raw(*slot) = detail::NodeStorage(detail::kBoolTag, true, nullptr);
                break;
            case 'f': ++i_; if (auto r = parse_ident("alse"); !r) return unwind(r.error());
                Builder::raw(*slot) = detail::NodeStorage(detail::kBoolTag, false, nullptr);
                break;
            case '-': case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                const bool positive = *p != '-';
                i_ += positive ? 0 : 1;
                if (short_number(s_.data(), i_, s_.size(), positive, Builder::raw(*slot).num)) break;
                if (!number_into(positive, Builder::raw(*slot).num)) return unwind(std::move(failed_));
                break;
            }
            case '"': {
                ++i_;
                auto s = std::make_unique<std::string>();
                if (!short_string(s_.data(), i_, s_.size(), *s))
                    if (auto r = parse_str_into(*s); !r) return unwind(r.error());
                Builder::raw(*slot) = detail::NodeStorage(detail::kStringTag, false, s.release());
                break;
            }
            case '[': case '{': {
                if (remaining_depth_ > 1) {
                    --remaining_depth_;  // enter(), inline
                    ++i_;
                } else if (auto r = enter(); !r) {
                    return unwind(r.error());
                }
                const bool object = *p == '{';
                Object* in_place = nullptr;
                if constexpr (kInPlace) {
                    if (object) {
                        std::size_t& hint = hints[stack.size()];
                        in_place = detail::ValueNodes::open_object(*slot, hint != 0 ? hint : 8);
                    }
                }
                stack.push_back(Frame{Compound{object ? Form::object : Form::array},
                                      object ? members.size() : elements.size(), in_place});
                if constexpr (std::is_same_v<Builder, ValueBuilder>)
                    if (ahead_ && !object && !ahead_->planned) ahead_->plan(i_, stack.size());
                break;
            }
            default: return unwind(at_peek(syntax::kExpectedValue));
        }
        // Close the containers that end here and find the slot of the next value.
        for (;;) {
            if (stack.empty()) return root;
            // Read in place: a copy would load the compound just stored into.
            Frame& top = stack.back();
            const bool array = top.c.form == Form::array;
            if (array) {
                // The usual case inline: a comma, layout and the next element.
                bool next = false;
                if (!top.c.first && i_ < s_.size() && s_[i_] == ',') {
                    const std::size_t j = layout_end(s_.data(), i_ + 1, s_.size());
                    if (j < s_.size() && s_[j] != ']') {
                        i_ = j;
                        ++top.c.count;
                        next = true;
                    }
                }
                if (!next) {
                    auto more = next_element(top.c);
                    if (!more) return unwind(more.error());
                    next = *more;
                }
                if (next) {
                    slot = &elements.emplace_back();
                    if constexpr (std::is_same_v<Builder, ValueBuilder>)
                        if (ahead_ && stack.size() == ahead_->depth && ahead_->take(i_, *slot)) continue;
                    break;
                }
            } else if constexpr (kInPlace) {
                // The key is read into the member it names; the closing brace adds none.
                const auto q = skip_ws();
                if (!q || *q != '}') {
                    // The usual case inline: the first key's quote, or a comma,
                    // layout and the next key's quote.
                    const char* const t = s_.data();
                    const std::size_t n = s_.size();
                    std::size_t quote = n;
                    if (*q == '"' && top.c.first) {
                        quote = i_;
                    } else if (*q == ',' && !top.c.first) {
                        const std::size_t comma = i_;
                        const std::size_t j = layout_end(t, comma + 1, n);
                        if (j < n && t[j] == '"') quote = j;
                    }
                    auto& m = detail::ValueNodes::add_member(top.object);
                    std::uint64_t bit;
                    if (quote != n) {
                        top.c.first = false;
                        i_ = quote + 1;
                        if (short_string(t, i_, n, m.first)) {
                            // The key's bytes as they stand in the text.
                            bit = detail::ValueNodes::key_bit({t + quote + 1, i_ - quote - 2});
                        } else {
                            if (auto k = parse_str_into(m.first); !k) return unwind(k.error());
                            bit = detail::ValueNodes::key_bit(m.first);
                        }
                    } else if (auto k = next_key_into(top.c, m.first); !k) {
                        return unwind(k.error());
                    } else {
                        bit = detail::ValueNodes::key_bit(m.first);
                    }
                    top.keys_meet |= (top.keys & bit) != 0;
                    top.keys |= bit;
                    if (i_ < s_.size() && s_[i_] == ':')
                        ++i_;
                    else if (auto c = object_colon(); !c)
                        return unwind(c.error());
                    slot = &m.second;
                    break;
                }
            } else {
                auto& m = members.emplace_back();
                auto k = next_key_into(top.c, m.first);
                if (!k) return unwind(k.error());
                if (*k) {
                    if (i_ < s_.size() && s_[i_] == ':')
                        ++i_;
                    else if (auto c = object_colon(); !c)
                        return unwind(c.error());
                    slot = &members.back().second;
                    break;
                }
                members.pop_back();
            }
            ++i_;  // the closing bracket
            ++remaining_depth_;
            const std::size_t f_start = top.start;
            Object* const f_object = top.object;
            const bool f_keys_apart = !top.keys_meet;
            stack.pop_back();
            // The finished container goes where its opening bracket was read:
            // the slot just below its own elements or members, or the last
            // slot of the other stack (the last member of an object read in place).
            Out* dst = &root;
            if (!stack.empty()) {
                const Frame& up = stack.back();
                if (up.c.form == Form::array)
                    dst = array ? &elements[f_start - 1] : &elements.back();
                else if constexpr (kInPlace)
                    dst = &detail::ValueNodes::last_member(up.object).second;
                else
                    dst = array ? &members.back().second : &members[f_start - 1].second;
            }
            if (array) {
                Builder::make_array(*dst, elements.data() + f_start, elements.data() + elements.size());
                elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(f_start), elements.end());
            } else if constexpr (kInPlace) {
                hints[stack.size()] = f_object->size();
                detail::ValueNodes::close_object(*dst, f_object, f_keys_apart);
            } else {
                Builder::make_object(*dst, members.data() + f_start, members.data() + members.size());
                members.erase(members.begin() + static_cast<std::ptrdiff_t>(f_start), members.end());
            }
        }
    }
}

namespace detail {

void ReadAhead::plan(std::size_t at, std::size_t open) {
    constexpr std::size_t kShallow = 3;
    if (open > kShallow) return;
    std::size_t j = at;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\n' || text[j] == '\t' || text[j] == '\r')) ++j;
    if (j >= text.size() || text.size() - j < from_bytes) return;
    const char first = text[j];
    if (first != '{' && first != '[') return;
    const std::string_view layout = text.substr(at, j - at);
    // The element's start as far as its first key, which tells it from the
    // elements of deeper arrays in a text without line breaks.
    std::size_t head = j + 1;
    if (first == '{') {
        std::size_t k = head;
        while (k < text.size() && (text[k] == ' ' || text[k] == '\n' || text[k] == '\t' || text[k] == '\r')) ++k;
        const std::size_t close = k < text.size() && text[k] == '"' ? text.find('"', k + 1) : std::string_view::npos;
        if (close != std::string_view::npos && close - k <= 64 &&
            text.substr(k, close - k).find('\\') == std::string_view::npos)
            head = close + 1;
    }
    if (layout.find('\n') == std::string_view::npos && head == j + 1) return;
    planned = true;
    std::string mark = ",";
    mark += layout;
    mark += text.substr(j, head - j);
    // A few chunks per thread, so that a late or slow thread holds up little.
    const std::size_t want = 4 * static_cast<std::size_t>(threads);
    std::vector<std::size_t> starts;
    std::size_t last = j;
    for (std::size_t k = 1; k < want; ++k) {
        const std::size_t split = std::max(last + 1, j + (text.size() - j) / want * k);
        const std::size_t found = text.find(mark, split);
        if (found == std::string_view::npos) break;
        last = found + 1 + layout.size();
        starts.push_back(last);
    }
    if (starts.empty()) return;
    count = starts.size();
    chunks = std::make_unique<Chunk[]>(count);
    for (std::size_t k = 0; k < count; ++k) {
        chunks[k].from = starts[k];
        chunks[k].to = k + 1 < count ? starts[k + 1] : text.size();
    }
    depth = open;
    try {
        helpers.reserve(threads - 1);
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back([this] { help(); });
    } catch (...) {
        // Fewer threads: the main reader reads what nobody took.
    }
}

bool ReadAhead::take(std::size_t& at, Value& slot) {
    main_at.store(at, std::memory_order_relaxed);
    // The chunk the main reader stands in; one nobody has taken is its own.
    if (next < count && chunks[next].from <= at) {
        while (next < count && chunks[next].from <= at) {
            int free = kFree;
            chunks[next].state.compare_exchange_strong(free, kMine, std::memory_order_acq_rel);
            ++next;
        }
        looked = nullptr;
    }
    if (next == 0) return false;
    Chunk& c = chunks[next - 1];
    Piece* p = looked ? looked : c.first.load(std::memory_order_acquire);
    while (p && p->start < at) {
        looked = p;
        p = p->next.load(std::memory_order_acquire);
    }
    if (!p || p->start != at) return false;
    looked = p;
    slot = std::move(p->value);
    at = p->end;
    return true;
}

void ReadAhead::help() noexcept {
    for (;;) {
        Chunk* c = nullptr;
        for (std::size_t k = count; k-- > 0 && !c;) {
            int free = kFree;
            if (chunks[k].state.compare_exchange_strong(free, kTaken, std::memory_order_acq_rel)) c = &chunks[k];
        }
        if (!c) return;
        read(*c);
    }
}

void ReadAhead::read(Chunk& c) noexcept {
    try {
        TextReader r(text);
        std::size_t at = c.from;
        Piece* last = nullptr;
        // Until the chunk ends, or the main reader has come this far itself.
        while (!stop.load(std::memory_order_relaxed) && main_at.load(std::memory_order_relaxed) < at) {
            r.i_ = at;
            r.remaining_depth_ = TextReader::kMaxDepth - static_cast<int>(depth);
            auto v = r.parse_tree<ValueBuilder>();
            if (!v) break;
            auto* p = new Piece{at, r.i_, std::move(*v)};
            (last ? last->next : c.first).store(p, std::memory_order_release);
            last = p;
            const auto q = r.skip_ws();
            if (!q || *q != ',') break;
            ++r.i_;
            if (!r.skip_ws()) break;
            at = r.i_;
            if (at >= c.to) break;
        }
    } catch (...) {
        // What was handed over stands; the main reader reads the rest.
    }
}

void ReadAhead::finish() noexcept {
    stop.store(true, std::memory_order_relaxed);
    for (std::size_t k = 0; k < count; ++k) {
        int free = kFree;
        chunks[k].state.compare_exchange_strong(free, kMine, std::memory_order_acq_rel);
    }
    helpers.clear();
}

}  // namespace detail

// Comparing the text with a tree as it is read: the same walk as building,
// with each value looked up in the tree instead of stored. Keys mostly stand
// in the same order on both sides.
bool TextReader::matches(const Value& root) {
    struct Frame {
        const Value* node;
        std::size_t count;  // members or elements read so far
    };
    std::vector<Frame> stack;
    std::string scratch;
    const Value* want = &root;
    for (;;) {
        auto p = skip_ws();
        if (!p) return false;
        switch (*p) {
            case 'n': ++i_; if (!parse_ident("ull") || !want->is_null()) return false; break;
            case 't': ++i_; if (!parse_ident("rue") || !want->is_bool() || !want->as_bool()) return false; break;
            case 'f': ++i_; if (!parse_ident("alse") || !want->is_bool() || want->as_bool()) return false; break;
            case '-': case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                const bool positive = *p != '-';
                if (!positive) ++i_;
                Number n;
                if (!number_into(positive, n) || !want->is_number() || !same_number(n, want->number())) return false;
                break;
            }
            case '"': {
                ++i_;
                scratch.clear();
                if (!parse_str_into(scratch) || !want->is_string() || scratch != want->as_string()) return false;
                break;
            }
            case '[':
                if (!want->is_array()) return false;
                ++i_;
                stack.push_back(Frame{want, 0});
                break;
            case '{':
                if (!want->is_object()) return false;
                ++i_;
                stack.push_back(Frame{want, 0});
                break;
            default: return false;
        }
        // The next value to compare, closing the containers that end here.
        for (;;) {
            if (stack.empty()) return true;
            Frame& f = stack.back();
            auto q = skip_ws();
            if (!q) return false;
            if (f.node->is_array()) {
                const Array& a = f.node->as_array();
                if (*q == ']') {
                    ++i_;
                    if (f.count != a.size()) return false;
                    stack.pop_back();
                    continue;
                }
                if (f.count > 0) {
                    if (*q != ',') return false;
                    ++i_;
                }
                if (f.count >= a.size()) return false;
                want = &a[f.count++];
                break;
            }
            const Object& o = f.node->as_object();
            if (*q == '}') {
                ++i_;
                if (f.count != o.size()) return false;
                stack.pop_back();
                continue;
            }
            if (f.count > 0) {
                if (*q != ',') return false;
                ++i_;
                q = skip_ws();
                if (!q) return false;
            }
            if (*q != '"') return false;
            ++i_;
            scratch.clear();
            if (!parse_str_into(scratch) || !object_colon()) return false;
            if (f.count < o.size() && o.at(f.count).first == scratch)
                want = &o.at(f.count).second;
            else if (!(want = o.find(scratch)))
                return false;
            ++f.count;
            break;
        }
    }
}

Result<Value> TextReader::read_value() { return parse_tree<ValueBuilder>(); }
Result<Content> TextReader::read_content() { return parse_tree<ContentBuilder>(); }

Result<Value> parse(std::string_view text) {
    TextReader r(text);
    auto v = r.read_value();
    if (!v) return v;
    if (auto e = r.end_of_input(); !e) return std::unexpected(e.error());
    return v;
}

Result<Value> parse_on_threads(std::string_view text, unsigned threads, std::size_t from_bytes) {
    if (threads < 2 || text.size() < from_bytes) return parse(text);
    detail::ReadAhead ahead(text, threads, from_bytes);
    TextReader r(text);
    detail::ReadAhead::attach(r, &ahead);
    auto v = r.read_value();
    ahead.finish();
    detail::ReadAhead::attach(r, nullptr);
    if (!v) return v;
    if (auto e = r.end_of_input(); !e) return std::unexpected(e.error());
    return v;
}

Result<Content> parse_content(std::string_view text) {
    TextReader r(text);
    auto v = r.read_content();
    if (!v) return v;
    if (auto e = r.end_of_input(); !e) return std::unexpected(e.error());
    return v;
}

}  // namespace json

