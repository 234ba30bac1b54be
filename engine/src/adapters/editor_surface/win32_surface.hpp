#pragma once
// The plain "win32" editor surface: user32 does not exist here, so it is the
// same plain top-level window made with Xlib alone, of class
// "CorvaneVst3Editor", pumped by the process. A close from the window manager
// (WM_DELETE_WINDOW) only records the window in CLOSE_REQUESTED_WINDOWS; the
// window goes when the surface is released. OLE and DPI-change messages have
// no counterpart.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "adapters/editor_surface/editor_surface.hpp"

namespace win32_surface {

inline constexpr const char* kWindowClass = "CorvaneVst3Editor";

class Win32Surface final : public editor_surface::EditorSurface {
public:
    explicit Win32Surface(unsigned long window) : window_(window) {}
    ~Win32Surface() override;
    std::uintptr_t parent_window() override { return window_; }
    void pump() override;
    bool close_requested() override;
    void set_client_size(std::int32_t width, std::int32_t height) override;
    void set_resizable(bool) override {}
    std::optional<editor_surface::Size> take_user_resize() override { return std::nullopt; }
    double scale_factor() override { return 1.0; }
    std::optional<double> take_scale_change() override { return std::nullopt; }

private:
    unsigned long window_;  // 0 once destroyed
};

// Client size raised to at least 200 x 150; "the editor window could not be
// created" when the display or the window fails.
std::expected<std::unique_ptr<Win32Surface>, std::string> create_window(const std::string& title, std::int32_t width,
                                                                        std::int32_t height);

}  // namespace win32_surface
