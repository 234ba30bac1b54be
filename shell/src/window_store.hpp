#pragma once
// Where the secondary windows were: one rectangle per state key in
// insert-windows.json under the per-user configuration folder, replaced whole
// through a temporary sibling at every save. Positions and sizes are GTK's
// logical pixels, read and given back unchanged.

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace effect_windows {

inline constexpr std::string_view kIdentifier = "com.menthil.corvane";
inline constexpr std::string_view kStoreName = "insert-windows.json";

// Outer position and inner (content) size.
struct WindowRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

struct WindowStates {
    std::map<std::string, WindowRect> windows;  // byte order of the keys
};

// XDG_CONFIG_HOME (absolute), else HOME/.config, then the identifier and the
// file name; the folder and its parents are made. The error is the reason.
std::expected<std::filesystem::path, std::string> window_store_path();

// The store's text: an object whose "windows" maps keys to {x, y, width,
// height}; unknown keys are ignored, any other fault gives none.
std::optional<WindowStates> parse_window_states(std::string_view text);
// Pretty text, two-space indent, no final line feed.
std::string serialise_window_states(const WindowStates& states);

// The stored rectangles; empty on any failure.
WindowStates load_window_states(const std::filesystem::path& store);
WindowStates load_window_states();

// Puts one rectangle under key (replacing an earlier one) and replaces the
// file; failures are silent.
void save_window_rect(const std::filesystem::path& store, std::string_view key, const WindowRect& rect);
void save_window_rect(std::string_view key, const WindowRect& rect);

}  // namespace effect_windows
