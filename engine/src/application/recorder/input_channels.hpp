#pragma once
// Which interface inputs a capture, meter or voice uses (0-based channels),
// and their text form (1-based).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace capture {

struct InputChannels {
    enum class Kind : std::uint8_t { mono = 0, stereo = 1 };
    Kind kind = Kind::stereo;
    std::uint8_t first = 0;
    std::uint8_t second = 1;  // stereo only

    static InputChannels mono(std::uint8_t channel) { return {Kind::mono, channel, 0}; }
    static InputChannels stereo(std::uint8_t left, std::uint8_t right) { return {Kind::stereo, left, right}; }
    bool is_stereo() const { return kind == Kind::stereo; }
    std::uint8_t highest() const { return is_stereo() && second > first ? second : first; }
    friend bool operator==(const InputChannels&, const InputChannels&) = default;
};

// Text form: "stereo", "N" or "N+M" (1..16).
std::string input_text(const InputChannels& input);

}  // namespace capture

namespace routes {

// "stereo" gives Stereo(0, 1), "N" Mono(N-1), "N+M" Stereo(N-1, M-1); white
// space around the text and the numbers is ignored.
std::expected<capture::InputChannels, std::string> parse_input_channels(std::string_view text);

}  // namespace routes

namespace recorder {
using capture::InputChannels;
}  // namespace recorder
