#pragma once
// The one editor window of the editor process, behind one interface with two
// kinds: the default surface (a GLFW window and its event loop) and the plain
// "win32" surface (an Xlib window pumped by the process itself). Sizes are
// pixels of the client area; the native handle is the X11 window id that a
// plug-in view takes as "X11EmbedWindowID".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/vst3/plugin.hpp"

namespace editor_surface {

using vst3::Size;

enum class SurfaceKind : std::uint8_t { Default = 0, Win32 = 1 };

inline constexpr std::string_view kDefaultWord = "default";
inline constexpr std::string_view kWin32Word = "win32";

class EditorSurface {
public:
    virtual ~EditorSurface() = default;  // destroys the window
    virtual std::uintptr_t parent_window() = 0;
    // Handles every pending window event without waiting.
    virtual void pump() = 0;
    virtual bool close_requested() = 0;
    // A width or height below 1 is ignored.
    virtual void set_client_size(std::int32_t width, std::int32_t height) = 0;
    virtual void set_resizable(bool resizable) = 0;
    // The latest reported size that differed from the last known one, once.
    virtual std::optional<Size> take_user_resize() = 0;
    virtual double scale_factor() = 0;
    virtual std::optional<double> take_scale_change() = 0;
};

// Exact, case-sensitive: "default" or "win32".
std::expected<SurfaceKind, std::string> parse_surface_kind(std::string_view text);

// The window is shown, at least 200 x 150.
std::expected<std::unique_ptr<EditorSurface>, std::string> open_surface(SurfaceKind kind, const std::string& title,
                                                                       std::int32_t width, std::int32_t height);

// Ends the process with the message on standard error: a broken invariant.
[[noreturn]] void fatal(std::string_view message);

}  // namespace editor_surface
