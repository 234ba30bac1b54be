/*
 * Turns an input selection into its 1-based text and back. Parsing trims the text, takes the word
 * "stereo" as inputs 1 and 2, and otherwise splits at the first plus. Each side then goes through
 * the same number reader, which trims again, so "3 + 4" works. A failure comes back as a message
 * quoting the side that was not understood.
 */
#include "application/recorder/input_channels.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace capture {

std::string input_text(const InputChannels& input) {
    if (!input.is_stereo()) return std::to_string(input.first + 1);
    // Only the ordered pair 0, 1 gets the word. The swapped pair becomes "2+1", so its order
    // survives being parsed again.
    if (input.first == 0 && input.second == 1) return "stereo";
    return std::to_string(input.first + 1) + "+" + std::to_string(input.second + 1);
}

}  // namespace capture

namespace routes {

namespace {

// Length of the Unicode white space character that starts s, or 0.
std::size_t space_at_front(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
    auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
    // No two of these sequences can start the same text, so at most one term is non-zero and the
    // sum is the matched length.
    if (auto n = is("\xc2\x85") + is("\xc2\xa0") + is("\xe1\x9a\x80") + is("\xe2\x80\xa8") + is("\xe2\x80\xa9") +
                 is("\xe2\x80\xaf") + is("\xe2\x81\x9f") + is("\xe3\x80\x80"))
        return n;
    // U+2000 to U+200A
    if (s.size() >= 3 && b == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a)
        return 3;
    return 0;
}

// Length of the Unicode white space character that ends s, or 0.
std::size_t space_at_back(std::string_view s) {
    // The match must cover the whole suffix. A three-byte suffix that merely begins with a plain
    // space yields 1, not 3, and is refused.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at_front(s.substr(s.size() - n)) == n) return n;
    return 0;
}

std::string_view trim(std::string_view s) {
    while (auto n = space_at_front(s)) s.remove_prefix(n);
    while (auto n = space_at_back(s)) s.remove_suffix(n);
    return s;
}

// An input from 1 to 16: an optional "+", then decimal digits.
std::optional<std::uint8_t> input_number(std::string_view text) {
    std::string_view t = trim(text);
    if (t.starts_with('+')) t.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // Comparing end with the end of the text refuses trailing characters such as "3x". The range
    // check comes before the subtraction, so the result is 0 to 15.
    if (t.empty() || t.front() == '-' || ec != std::errc() || end != t.data() + t.size() || n < 1 || n > 16)
        return std::nullopt;
    return static_cast<std::uint8_t>(n - 1);
}

std::string unknown_input(std::string_view side) { return "unknown input " + std::string(side) + " (1-16)"; }

}  // namespace

std::expected<capture::InputChannels, std::string> parse_input_channels(std::string_view text) {
    const auto t = trim(text);
    if (t == "stereo") return capture::InputChannels::stereo(0, 1);
    // "1++2" splits into "1" and "+2", whose plus the number reader drops, while "+5" leaves an
    // empty left side and is refused.
    const auto plus = t.find('+');
    if (plus == std::string_view::npos) {
        auto c = input_number(t);
        if (!c) return std::unexpected(unknown_input(t));
        return capture::InputChannels::mono(*c);
    }
    const auto left = t.substr(0, plus);
    const auto right = t.substr(plus + 1);
    auto l = input_number(left);
    if (!l) return std::unexpected(unknown_input(left));
    auto r = input_number(right);
    if (!r) return std::unexpected(unknown_input(right));
    if (*l == *r) return std::unexpected("a stereo pair needs two inputs, got " + std::string(t));
    return capture::InputChannels::stereo(*l, *r);
}

}  // namespace routes
