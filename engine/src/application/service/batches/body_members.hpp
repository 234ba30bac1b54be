#pragma once
// Optional members of a loose request body: absent or of another kind reads
// as none.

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

}  // namespace by_song_transport
