#include "application/recorder/input_channels.hpp"

#include <charconv>

namespace capture {

std::string input_text(const InputChannels& input) {
    if (!input.is_stereo()) return std::to_string(input.first + 1);
    if (input.first == 0 && input.second == 1) return "stereo";
    return std::to_string(input.first + 1) + "+" + std::to_string(input.second + 1);
}

}  // namespace capture

namespace routes {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::expected<std::uint8_t, std::string> channel(std::string_view text) {
    const auto t = trim(text);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || n < 1 || n > 16)
        return std::unexpected("unknown input " + std::string(t) + " (1-16)");
    return static_cast<std::uint8_t>(n - 1);
}

}  // namespace

std::expected<capture::InputChannels, std::string> parse_input_channels(std::string_view text) {
    const auto t = trim(text);
    if (t == "stereo") return capture::InputChannels::stereo(0, 1);
    const auto plus = t.find('+');
    if (plus == std::string_view::npos) {
        auto c = channel(t);
        if (!c) return std::unexpected(c.error());
        return capture::InputChannels::mono(*c);
    }
    const auto left = t.substr(0, plus);
    const auto right = t.substr(plus + 1);
    if (trim(left).empty() || trim(right).empty())
        return std::unexpected("a stereo pair needs two inputs, got " + std::string(t));
    auto l = channel(left);
    if (!l) return std::unexpected(l.error());
    auto r = channel(right);
    if (!r) return std::unexpected(r.error());
    return capture::InputChannels::stereo(*l, *r);
}

}  // namespace routes
