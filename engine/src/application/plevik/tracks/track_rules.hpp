#pragma once
// The fixed rules for user-given names and track settings. Each check accepts
// (returning the accepted value) or gives the refusal its caller answers with.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "application/plevik/core/edit.hpp"

namespace plevik {

// One character (a code point) of a name; inner characters may also be a space.
bool is_name_char(char32_t c, bool inner);
// 1 to 40 characters, edges from the name set, inner ones also spaces.
bool is_valid_name(std::string_view name);

std::expected<void, RefusalDto> check_name(std::string_view name, std::string_view what);
// White space trimmed and collapsed; empty means no folder.
std::expected<std::string, RefusalDto> check_folder_name(std::string_view folder);
std::expected<std::string, RefusalDto> check_track_kind(std::string_view kind);
std::expected<void, RefusalDto> check_track_color(std::string_view color);
std::expected<std::int64_t, RefusalDto> check_input_channel(std::int64_t input);
std::expected<std::int64_t, RefusalDto> check_track_channel(std::int64_t channel);
std::expected<std::int64_t, RefusalDto> check_track_channels(std::int64_t channels);

}  // namespace plevik
