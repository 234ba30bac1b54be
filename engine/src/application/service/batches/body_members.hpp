#pragma once
// Optional members of a loose request body: absent or of another kind reads
// as none.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace by_song_transport {

inline std::optional<double> number_member(const json::Value& body, std::string_view key) {
    const json::Value* v = body.get(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->number().as_double();
}

inline std::optional<bool> bool_member(const json::Value& body, std::string_view key) {
    const json::Value* v = body.get(key);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->as_bool();
}

// An integer that fits in 64 signed bits.
inline std::optional<std::int64_t> integer_member(const json::Value& body, std::string_view key) {
    const json::Value* v = body.get(key);
    if (!v || !v->is_integer()) return std::nullopt;
    const auto& n = v->number();
    if (n.kind == json::Number::Kind::i64) return n.i;
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n.u);
}

}  // namespace by_song_transport
