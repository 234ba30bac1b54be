/*
 * Decides which impulse path text may be stored. impulse_path is the full route for a new value:
 * it trims, fills in the default for empty text, wants an exact match for a built-in name and
 * hands the rest to check_impulse_file. trim_space moves one UTF-8 sequence at a time through
 * decode_one, so it does not cut a character in half. The functions share no state, and a refusal
 * carries the text that failed.
 */
#include "domain/insert_rules/impulse.hpp"

#include <cstdint>
#include <optional>

#include "json/utf8.hpp"

namespace insert_rules {

namespace {

// The code point of a well-formed sequence of exactly these bytes.
std::optional<char32_t> decode_one(std::string_view s) {
    // Reads the first byte unchecked, so s must not be empty; both loops of trim_space ensure this
    // by stopping at empty text.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (s.size() == 1) return b0 < 0x80 ? std::optional<char32_t>(b0) : std::nullopt;
    if (!utf8::valid(s)) return std::nullopt;
    const std::u32string cps = utf8::decode(s);
    return cps.size() == 1 ? std::optional<char32_t>(cps[0]) : std::nullopt;
}

std::size_t sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    // A stray continuation byte or an invalid lead byte counts as one byte. decode_one then yields
    // nothing for it, since it is not below 0x80, and trimming stops there.
    return 1;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_absolute(std::string_view p) {
    if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
    const bool letter = p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
    return letter && p[1] == ':';
}

Refusal invalid(std::string_view path) {
    json::Object params;
    params.push_unique("path", json::Value(path));
    return refusal("inserts.impulse_path_invalid", std::move(params));
}

}  // namespace

std::string_view trim_space(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[0])), text.size());
        const std::optional<char32_t> c = decode_one(text.substr(0, n));
        if (!c || !utf8::is_space(*c)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Steps back over continuation bytes to the lead byte, four bytes at most. For a trailing
        // E3 80 80, start moves back twice and the three bytes are decoded together.
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const std::optional<char32_t> c = decode_one(text.substr(start));
        if (!c || !utf8::is_space(*c)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::expected<void, Refusal> check_impulse_file(std::string_view path) {
    for (char32_t c : utf8::decode(path))
        if (is_control(c)) return std::unexpected(invalid(path));
    if (is_absolute(path)) return {};
    // Folders below the starting one: "a/../b" counts 1, 0, 1 and passes, while "a/../../b"
    // reaches -1 and is refused at once, although the name after it would bring the count back to
    // 0.
    std::int64_t depth = 0;
    std::size_t at = 0;
    // The end of the text closes the last part; at then becomes size + 1, which ends the loop.
    // Empty parts, as in "a//b", leave the depth alone.
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find_first_of("/\\", at), path.size());
        const std::string_view part = path.substr(at, end - at);
        if (part == "..") {
            if (--depth < 0) return std::unexpected(invalid(path));
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        at = end + 1;
    }
    return {};
}

std::expected<std::string, Refusal> impulse_path(std::string_view path) {
    const std::string_view p = trim_space(path);
    if (p.empty()) return std::string(kBuiltinImpulses[0]);
    if (p.starts_with(kBuiltinPrefix)) {
        for (std::string_view known : kBuiltinImpulses)
            if (p == known) return std::string(p);
        json::Object params;
        params.push_unique("path", json::Value(p));
        params.push_unique("known", json::Value("builtin:room, builtin:plate, builtin:hall"));
        return std::unexpected(refusal("inserts.impulse_unknown", std::move(params)));
    }
    if (auto ok = check_impulse_file(p); !ok) return std::unexpected(std::move(ok.error()));
    return std::string(p);
}

}  // namespace insert_rules
