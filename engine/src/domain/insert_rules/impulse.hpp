#pragma once
// Impulse paths of a convolver insert: one of the built-in impulses
// ("builtin:room", "builtin:plate", "builtin:hall") or an impulse file.
// Nothing here opens the file.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "domain/insert_rules/refusal.hpp"

namespace insert_rules {

inline constexpr std::string_view kBuiltinPrefix = "builtin:";
inline constexpr std::array<std::string_view, 3> kBuiltinImpulses{"builtin:room", "builtin:plate", "builtin:hall"};

// The path to store: trimmed, empty made "builtin:room", built-in names
// checked, file paths checked by check_impulse_file.
std::expected<std::string, Refusal> impulse_path(std::string_view path);

// A file path may hold no control character, and a relative one (taken from
// the song's studio folder) may not climb above that folder. Absolute paths
// are accepted.
std::expected<void, Refusal> check_impulse_file(std::string_view path);

// The text without Unicode white space at either end.
std::string_view trim_space(std::string_view text);

}  // namespace insert_rules
