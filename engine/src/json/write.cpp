#include "json/write.hpp"

#include "json/scan.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace json {

namespace {
// Appends what fill writes at d (at most `most` bytes; it answers how many).
template <class Fill>
inline void put(std::string& out, std::size_t most, Fill fill) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + most, [&](char* d, std::size_t) { return at + fill(d + at); });
}

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// The digits of a double that is a decimal of at most 15 significant digits
// and 8 decimals (most values in documents): such a decimal is the only one
// of that length that reads back as d, so it is also the shortest. Fills
// digits (no trailing zeros) and the scientific exponent; false otherwise.
bool short_decimal(double d, char (&digits)[20], int& length, int& exp10) {
    // Most other values are no whole number even at eight decimals: skip them at once.
    const double t8 = d * kPow10[8];
    if (t8 < 1e15 ? t8 != std::floor(t8) : (d >= 1e15 || d != std::floor(d))) return false;
    for (int k = 0; k <= 8; ++k) {
        const double t = d * kPow10[k];
        if (!(t < 1e15)) return false;
        const double whole = static_cast<double>(static_cast<std::uint64_t>(t));
        if (whole != t || whole / kPow10[k] != d) continue;
        std::uint64_t m = static_cast<std::uint64_t>(t);
        char buf[20];
        auto r = std::to_chars(buf, buf + sizeof buf, m);
        int n = static_cast<int>(r.ptr - buf);
        exp10 = n - 1 - k;
        while (n > 1 && buf[n - 1] == '0') --n;
        std::memcpy(digits, buf, static_cast<std::size_t>(n));
        length = n;
        return true;
    }
    return false;
}
}  // namespace

void append_double(std::string& out, double d) {
    if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    if (d < 0) {
        out += '-';
        d = -d;
    }
    char digits[20];
    int length = 0;
    int exp10 = 0;
    if (!short_decimal(d, digits, length, exp10)) {
        // Shortest digits in scientific form: d[.ddd]e[+-]xx
        char buf[40];
        auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        const char* p = buf;
        const char* end = res.ptr;
        while (p < end && *p != 'e')
            if (*p++ != '.') digits[length++] = p[-1];
        ++p;  // 'e'
        const bool negative_exp = *p == '-';
        ++p;  // sign
        while (p < end) exp10 = exp10 * 10 + (*p++ - '0');
        if (negative_exp) exp10 = -exp10;
    }
    // The value is 0.d1d2...dn times ten to the power kk.
    const int kk = exp10 + 1;
    const int k = kk - length;
    const auto n = static_cast<std::size_t>(length);
    // At most 17 digits, 16 zeros, a point, "e-324" or a zero and a point.
    put(out, 48, [&](char* o) -> std::size_t {
        char* w = o;
        if (0 <= k && kk <= 16) {
            std::memcpy(w, digits, n);
            w += n;
            std::memset(w, '0', static_cast<std::size_t>(k));
            w += k;
            *w++ = '.';
            *w++ = '0';
        } else if (0 < kk && kk <= 16) {
            std::memcpy(w, digits, static_cast<std::size_t>(kk));
            w += kk;
            *w++ = '.';
            std::memcpy(w, digits + kk, static_cast<std::size_t>(length - kk));
            w += length - kk;
        } else if (-5 < kk && kk <= 0) {
            *w++ = '0';
            *w++ = '.';
            std::memset(w, '0', static_cast<std::size_t>(-kk));
            w += -kk;
            std::memcpy(w, digits, n);
            w += n;
        } else {
            *w++ = digits[0];
            if (length > 1) {
                *w++ = '.';
                std::memcpy(w, digits + 1, n - 1);
                w += n - 1;
            }
            *w++ = 'e';
            w = std::to_chars(w, o + 48, kk - 1).ptr;
        }
        return static_cast<std::size_t>(w - o);
    });
}

std::string format_double(double d) {
    std::string s;
    append_double(s, d);
    return s;
}

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t seen = 0;
    std::size_t i = detail::scan_plain(s.data(), 0, s.size(), seen);
    if (i == s.size()) {  // nothing to escape: one copy
        put(out, s.size() + 2, [&](char* d) {
            d[0] = '"';
            std::memcpy(d + 1, s.data(), s.size());
            d[s.size() + 1] = '"';
            return s.size() + 2;
        });
        return;
    }
    out += '"';
    std::size_t start = 0;
    for (; i < s.size(); i = detail::scan_plain(s.data(), i + 1, s.size(), seen)) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        out.append(s, start, i - start);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
        }
        start = i + 1;
    }
    out.append(s, start, s.size() - start);
    out += '"';
}

namespace {

void append_number(std::string& out, const Number& n) {
    switch (n.kind) {
        case Number::Kind::u64:
            put(out, 20, [&](char* d) { return static_cast<std::size_t>(std::to_chars(d, d + 20, n.u).ptr - d); });
            return;
        case Number::Kind::i64:
            put(out, 20, [&](char* d) { return static_cast<std::size_t>(std::to_chars(d, d + 20, n.i).ptr - d); });
            return;
        case Number::Kind::f64:
            if (std::isfinite(n.d))
                append_double(out, n.d);
            else
                out += "null";
            return;
    }
}

void append_scalar(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::Type::null: out += "null"; break;
        case Value::Type::boolean: out += v.as_bool() ? "true" : "false"; break;
        case Value::Type::number: append_number(out, v.number()); break;
        case Value::Type::string: append_escaped(out, v.as_string()); break;
        default: break;
    }
}

// Iterative writer: deep values cannot overflow the stack.
struct Frame {
    const Value* container;
    std::size_t next;
};

// A comma, a line feed and the indentation of up to 63 levels, as one piece.
constexpr std::size_t kIndentLevels = 63;
const std::string& comma_line() {
    static const std::string s = ",\n" + std::string(kIndentLevels * 2, ' ');
    return s;
}

void write(std::string& out, const Value& root, bool pretty) {
    const std::string& line = comma_line();
    // The separator before a member or element (or before a closing bracket, without the comma).
    auto separate = [&](bool comma, std::size_t depth) {
        if (!pretty) {
            if (comma) out += ',';
            return;
        }
        if (depth <= kIndentLevels) {
            const std::size_t n = depth * 2 + (comma ? 2 : 1);
            const char* from = line.data() + (comma ? 0 : 1);
            put(out, n, [&](char* d) {
                std::memcpy(d, from, n);
                return n;
            });
            return;
        }
        if (comma) out += ',';
        out += '\n';
        out.append(depth * 2, ' ');
    };
    std::vector<Frame> stack;
    auto open = [&](const Value& v) -> bool {
        if (v.is_array()) {
            if (v.as_array().empty()) { out += "[]"; return false; }
            out += '[';
        } else if (v.is_object()) {
            if (v.as_object().empty()) { out += "{}"; return false; }
            out += '{';
        } else {
            append_scalar(out, v);
            return false;
        }
        stack.push_back({&v, 0});
        return true;
    };
    open(root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        const Value& c = *f.container;
        const bool is_array = c.is_array();
        const std::size_t size = is_array ? c.as_array().size() : c.as_object().size();
        if (f.next == size) {
            stack.pop_back();
            if (pretty) separate(false, stack.size());
            out += is_array ? ']' : '}';
            continue;
        }
        separate(f.next > 0, stack.size());
        const Value* child;
        if (is_array) {
            child = &c.as_array()[f.next];
        } else {
            const auto& e = c.as_object().at(f.next);
            const std::string& key = e.first;
            std::uint64_t seen = 0;
            if (detail::scan_plain(key.data(), 0, key.size(), seen) == key.size()) {
                // A plain key and its colon in one copy.
                put(out, key.size() + 4, [&](char* d) {
                    d[0] = '"';
                    std::memcpy(d + 1, key.data(), key.size());
                    d[key.size() + 1] = '"';
                    d[key.size() + 2] = ':';
                    d[key.size() + 3] = ' ';
                    return key.size() + (pretty ? 4 : 3);
                });
            } else {
                append_escaped(out, key);
                out.append(": ", pretty ? 2 : 1);
            }
            child = &e.second;
        }
        ++f.next;
        open(*child);  // may invalidate f
    }
}

}  // namespace

void write_compact(std::string& out, const Value& v) { write(out, v, false); }
void write_pretty(std::string& out, const Value& v) { write(out, v, true); }

std::string to_compact(const Value& v) {
    std::string s;
    s.reserve(128);
    write_compact(s, v);
    return s;
}

std::string to_pretty(const Value& v) {
    std::string s;
    s.reserve(128);
    write_pretty(s, v);
    return s;
}

}  // namespace json
