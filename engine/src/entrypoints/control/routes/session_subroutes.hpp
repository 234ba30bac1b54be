#pragma once
// POST /session/<song>/<sub-path>: a resource named in the URL turned into
// one session edit of the song, run through the session editor, answered
// with the song's info as it is after the edit.

#include <filesystem>
#include <optional>
#include <string_view>

#include "entrypoints/control/api_error.hpp"
#include "json/value.hpp"

namespace routes {

control::RouteAnswer session_subroute(const std::optional<std::filesystem::path>& studio_root, std::string_view path,
                                      std::string_view body);

// A copy of key's value, or null.
json::Value body_field(const json::Value& body, std::string_view key);
// key's text when it is a JSON string.
std::optional<std::string> body_text(const json::Value& body, std::string_view key);

}  // namespace routes
