/*
 * Turns pieces of request text into typed values, or into an API error that a route can hand back
 * unchanged. Track paths are cut down step by step until bare digits remain, and batch input texts
 * stop at the first one that fails, so a caller gets a full result or one error.
 */
#include "entrypoints/control/route_helpers.hpp"

namespace routes {

std::expected<std::uint32_t, control::ControlApiError> track_from_path(std::string_view path) {
    constexpr std::string_view prefix = "/track/";
    const auto unknown = [] { return std::unexpected(control::api_error(404, "not_found", "unknown track")); };
    if (path.size() < prefix.size() || path.substr(0, prefix.size()) != prefix) return unknown();
    std::string_view rest = path.substr(prefix.size());
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Only one plus is dropped, so "++5" meets the second one in the digit loop and answers 404.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return unknown();
    std::uint64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return unknown();
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so value is at most 4294967295 before the next multiply and
        // the 64-bit sum cannot wrap; 4294967296 is refused at its last digit.
        if (value > UINT32_MAX) return unknown();
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::size_t> first_slash(std::string_view text) {
    auto at = text.find('/');
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

}  // namespace routes

namespace control {

std::expected<std::vector<capture::InputChannels>, ControlApiError> parse_capture_inputs(
    const std::vector<std::string>& texts) {
    std::vector<capture::InputChannels> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        auto read = routes::parse_input_channels(text);
        if (!read) return std::unexpected(api_error_with_message(400, "invalid_request", std::move(read.error())));
        out.push_back(*read);
    }
    return out;
}

}  // namespace control
