#pragma once
// Small readers the routes share: the track number in a path, the capture
// inputs of a recording batch and the first "/" of a path.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/recorder/input_channels.hpp"
#include "entrypoints/control/api_error.hpp"

namespace routes {

// "/track/<n>" (final slashes ignored, one leading "+" allowed) as a u32;
// else 404 not_found "unknown track".
std::expected<std::uint32_t, control::ControlApiError> track_from_path(std::string_view path);

std::optional<std::size_t> first_slash(std::string_view text);

}  // namespace routes

namespace control {

// Each text read as an input choice, in order; the first that does not read
// gives 400 invalid_request with its reader's message.
std::expected<std::vector<capture::InputChannels>, ControlApiError> parse_capture_inputs(
    const std::vector<std::string>& texts);

}  // namespace control
