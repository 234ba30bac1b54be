#pragma once
// The default editor surface: a GLFW window and the GLFW event loop, on the
// main thread. The event handler turns the loop's notifications into pending
// values of the state record; the surface operations read and take them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "adapters/editor_surface/editor_surface.hpp"

namespace default_surface {

using editor_surface::Size;

// The window as the operations need it.
class SurfaceWindow {
public:
    virtual ~SurfaceWindow() = default;  // destroys the window
    virtual std::uintptr_t x11_window() = 0;
    virtual void set_client_size(Size size) = 0;
    virtual void set_resizable(bool resizable) = 0;
    virtual double scale_factor() = 0;
};

// What makes windows: the event loop that dispatches a notification.
class WindowMaker {
public:
    virtual ~WindowMaker() = default;
    virtual std::expected<std::unique_ptr<SurfaceWindow>, std::string> make_window(const std::string& title,
                                                                                  Size inner_size) = 0;
};

struct Resumed {};
struct Resized {
    std::uint32_t width, height;
};
struct CloseAsked {};
struct ScaleChanged {
    double factor;
};
struct OtherEvent {};
using SurfaceEvent = std::variant<Resumed, Resized, CloseAsked, ScaleChanged, OtherEvent>;

// Width below 201 becomes 200, height below 151 becomes 150.
Size floored_size(std::int32_t width, std::int32_t height);

struct DefaultSurfaceState {
    std::string title;
    Size inner_size;
    std::unique_ptr<SurfaceWindow> window;
    std::optional<std::string> window_error;
    Size current_size;
    std::optional<Size> pending_resize;
    std::optional<double> pending_scale;
    bool close_requested = false;

    DefaultSurfaceState(std::string t, Size inner) : title(std::move(t)), inner_size(inner), current_size(inner) {}
    void handle_event(const SurfaceEvent& event, WindowMaker& loop);
};

// Makes the window once: afterwards window or window_error is set.
void create_window(DefaultSurfaceState& state, WindowMaker& loop);

class EventLoop;

class DefaultSurface final : public editor_surface::EditorSurface {
public:
    DefaultSurface(std::unique_ptr<EventLoop> loop, std::unique_ptr<DefaultSurfaceState> state);
    ~DefaultSurface() override;
    std::uintptr_t parent_window() override;
    void pump() override;
    bool close_requested() override { return state_->close_requested; }
    void set_client_size(std::int32_t width, std::int32_t height) override;
    void set_resizable(bool resizable) override;
    std::optional<Size> take_user_resize() override;
    double scale_factor() override;
    std::optional<double> take_scale_change() override;
    DefaultSurfaceState& state() { return *state_; }

private:
    SurfaceWindow& window();
    std::unique_ptr<EventLoop> loop_;
    std::unique_ptr<DefaultSurfaceState> state_;
};

// Starts the event loop (once per process) and pumps in 10 ms slices until
// the window exists, failed, or 5 seconds have passed.
std::expected<std::unique_ptr<DefaultSurface>, std::string> run_default_surface(const std::string& title,
                                                                               std::int32_t width,
                                                                               std::int32_t height);

}  // namespace default_surface
