/*
 * Turns a configuration word into a surface kind, opens a surface of that kind behind the common
 * interface, and provides the process exit for broken invariants.
 */
#include "adapters/editor_surface/editor_surface.hpp"

#include <cstdio>
#include <cstdlib>

#include "adapters/editor_surface/default_surface.hpp"
#include "adapters/editor_surface/win32_surface.hpp"

namespace editor_surface {

std::expected<SurfaceKind, std::string> parse_surface_kind(std::string_view text) {
    if (text == kDefaultWord) return SurfaceKind::Default;
    if (text == kWin32Word) return SurfaceKind::Win32;
    return std::unexpected("unknown editor surface " + std::string(text) + " (" + std::string(kDefaultWord) + ", " +
                           std::string(kWin32Word) + ")");
}

std::expected<std::unique_ptr<EditorSurface>, std::string> open_surface(SurfaceKind kind, const std::string& title,
                                                                       std::int32_t width, std::int32_t height) {
    // The two makers return different concrete types, so each branch converts its own pointer to
    // the base; a kind other than Win32 gets the default surface.
    if (kind == SurfaceKind::Win32) {
        auto s = win32_surface::create_window(title, width, height);
        if (!s) return std::unexpected(s.error());
        return std::unique_ptr<EditorSurface>(std::move(*s));
    }
    auto s = default_surface::run_default_surface(title, width, height);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<EditorSurface>(std::move(*s));
}

// The length is passed explicitly because a string_view need not end in a NUL. _Exit runs no
// destructors or exit handlers and need not flush streams, hence the explicit flush; the exit
// status is 101.
void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace editor_surface
