#pragma once
// The session's musical key: free text in English or French, with or without
// accents and with the signs ♯ and ♭, turned into one canonical key string:
// the root alone for major ("Bb"), the root and "m" for minor ("F#m"), else
// the root, a space and the scale name ("C dorian"). "" means no key.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace music_keys {

// A key text that is not understood. The caller refuses with kind "session",
// key "session.key_invalid" and params {"key": text}.
struct KeyRefusal {
    static constexpr std::string_view kind = "session";
    static constexpr std::string_view key = "session.key_invalid";
    std::string text;  // exactly as given

    std::string display() const { return "key text not understood: " + text; }
    friend bool operator==(const KeyRefusal&, const KeyRefusal&) = default;
};

std::expected<std::string, KeyRefusal> parse_key(std::string_view text);

// One of A to G, alone or followed by "#" or "B" (the candidate is upper-cased).
bool is_root_note(std::string_view candidate);

// The canonical scale name of one lower-case word, or nothing.
std::optional<std::string_view> canonical_scale(std::string_view word);

}  // namespace music_keys
