/*
 * Builds the wording of reading errors as plain strings. Callers combine two layers: one set of
 * functions phrases what was found or expected, and the other puts such phrases into a whole
 * message. Nothing here keeps state or adds a position.
 */
#include "json/error.hpp"

#include <cstdio>

#include "json/write.hpp"

namespace json {

std::string found_null() { return "null"; }
std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t u) { return "integer `" + std::to_string(u) + "`"; }
std::string found_signed(std::int64_t i) { return "integer `" + std::to_string(i) + "`"; }
std::string found_float(double d) { return "floating point `" + format_double(d) + "`"; }
std::string found_sequence() { return "sequence"; }
std::string found_map() { return "map"; }

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    // Read as unsigned, bytes from 0x80 up are not taken for control characters, so UTF-8 text
    // passes through unchanged. The loop goes by length, so a zero byte does not end it.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string found_string(std::string_view s) { return "string " + debug_quoted(s); }

// The found part comes from a found_ function: found_null() with words::kString gives "invalid
// type: null, expected a string".
std::string invalid_type(std::string_view found, std::string_view expected) {
    std::string s = "invalid type: ";
    s += found;
    s += ", expected ";
    s += expected;
    return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    std::string s = "invalid value: ";
    s += found;
    s += ", expected ";
    s += expected;
    return s;
}

// The expected part can come from with_elements: 3 and with_elements("pair", 2) give "invalid
// length 3, expected pair with 2 elements".
std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// The key goes in byte for byte, without the escapes of debug_quoted.
std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

namespace {
// Lists the allowed names for both unknown_ messages: `a` for one, `a` or `b` for two, and one of
// `a`, `b`, `c` from three on. With a count of 0, names is not read.
std::string one_of(const std::string_view* names, std::size_t count) {
    if (count == 0) return "there are no variants";
    std::string s;
    if (count == 1) return "`" + std::string(names[0]) + "`";
    if (count == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    s = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) s += ", ";
        s += '`';
        s += names[i];
        s += '`';
    }
    return s;
}
}  // namespace

std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
    return "unknown variant `" + std::string(name) + "`, expected " + one_of(names, count);
}

std::string unknown_field(std::string_view name, const std::string_view* names, std::size_t count) {
    return "unknown field `" + std::string(name) + "`, expected " + one_of(names, count);
}

// Only 1 takes the singular, so 0 gives "0 elements".
std::string with_elements(std::string_view name, std::size_t n) {
    return std::string(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace json
