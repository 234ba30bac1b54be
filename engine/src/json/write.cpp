#include "json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace json {

void append_double(std::string& out, double d) {
    if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    // Shortest digits in scientific form: [-]d[.ddd]e[+-]xx
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* p = buf;
    const char* end = res.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[20];
    int length = 0;
    while (p < end && *p != 'e')
        if (*p++ != '.') digits[length++] = p[-1];
    ++p;  // 'e'
    const bool negative_exp = *p == '-';
    ++p;  // sign
    int exp10 = 0;
    while (p < end) exp10 = exp10 * 10 + (*p++ - '0');
    if (negative_exp) exp10 = -exp10;
    // The value is 0.d1d2...dn times ten to the power kk.
    const int kk = exp10 + 1;
    const int k = kk - length;
    if (0 <= k && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(length));
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits + kk, static_cast<std::size_t>(length - kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, static_cast<std::size_t>(length));
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(length - 1));
        }
        out += 'e';
        char ebuf[8];
        auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, kk - 1);
        out.append(ebuf, er.ptr);
    }
}

std::string format_double(double d) {
    std::string s;
    append_double(s, d);
    return s;
}

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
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
    char buf[32];
    switch (n.kind) {
        case Number::Kind::u64: {
            auto r = std::to_chars(buf, buf + sizeof buf, n.u);
            out.append(buf, r.ptr);
            return;
        }
        case Number::Kind::i64: {
            auto r = std::to_chars(buf, buf + sizeof buf, n.i);
            out.append(buf, r.ptr);
            return;
        }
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

void write(std::string& out, const Value& root, bool pretty) {
    auto indent = [&](std::size_t depth) {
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
            if (pretty) indent(stack.size());
            out += is_array ? ']' : '}';
            continue;
        }
        if (f.next > 0) out += ',';
        if (pretty) indent(stack.size());
        const Value* child;
        if (is_array) {
            child = &c.as_array()[f.next];
        } else {
            const auto& e = c.as_object().at(f.next);
            append_escaped(out, e.first);
            out += pretty ? ": " : ":";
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
