/*
 * Shows the editor in a GLFW window and turns what GLFW reports into values that the surface
 * operations read or take. GLFW's callbacks only append to the loop's queue; a pump drains it into
 * the state record, which makes the window on the first notification and holds the pending size
 * and scale. The opening function pumps until a window or an error is there, then hands loop and
 * record to the surface. The window holds a raw pointer to the loop, so it must be cleared before
 * events are polled without the loop.
 */
#include "adapters/editor_surface/default_surface.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <utility>

namespace default_surface {

namespace {

// glfwGetError also clears the stored error, so a second call for the same failure would give
// "unknown failure".
std::string glfw_error_text() {
    const char* text = nullptr;
    const int code = glfwGetError(&text);
    if (text && *text) return text;
    return code == GLFW_NO_ERROR ? "unknown failure" : "GLFW error " + std::to_string(code);
}

class GlfwWindow final : public SurfaceWindow {
public:
    explicit GlfwWindow(GLFWwindow* w) : window_(w) {}
    ~GlfwWindow() override {
        // The loop may already be gone here, so the pointer is cleared before anything is polled:
        // a callback that still ran would find null and do nothing.
        glfwSetWindowUserPointer(window_, nullptr);
        glfwDestroyWindow(window_);
        glfwPollEvents();  // the destruction reaches the server now
    }
    std::uintptr_t x11_window() override {
        const ::Window id = glfwGetX11Window(window_);
        // X11 uses 0 for "no window", so it must not be passed on as a parent handle.
        if (id == 0) editor_surface::fatal("a live window has a handle: " + glfw_error_text());
        return static_cast<std::uintptr_t>(id);
    }
    void set_client_size(Size size) override {
        glfwSetWindowSize(window_, static_cast<int>(size.width), static_cast<int>(size.height));
        int w = 0, h = 0;
        glfwGetWindowSize(window_, &w, &h);
        // The size is read back because the request may not take effect at once or at all. Only a
        // mismatch on a maximized window leads to a restore; any other mismatch is left alone.
        if ((w != static_cast<int>(size.width) || h != static_cast<int>(size.height)) &&
            glfwGetWindowAttrib(window_, GLFW_MAXIMIZED))
            glfwRestoreWindow(window_);
    }
    void set_resizable(bool resizable) override {
        glfwSetWindowAttrib(window_, GLFW_RESIZABLE, resizable ? GLFW_TRUE : GLFW_FALSE);
    }
    double scale_factor() override {
        float x = 1.0f, y = 1.0f;
        glfwGetWindowContentScale(window_, &x, &y);
        return static_cast<double>(x);
    }
    GLFWwindow* get() const { return window_; }

private:
    GLFWwindow* window_;
};

// Set by the first create() and not cleared again, so a failed glfwInit also uses up the one
// attempt of the process.
std::atomic<bool> g_loop_made{false};

}  // namespace

// The GLFW event loop: notifications from GLFW's callbacks are queued and
// handed to the state record after each pump, one at a time.
class EventLoop final : public WindowMaker {
public:
    static std::expected<std::unique_ptr<EventLoop>, std::string> create() {
        if (g_loop_made.exchange(true))
            return std::unexpected(std::string(
                "the window system: the event loop can only be created once per process"));
        if (glfwInit() != GLFW_TRUE) return std::unexpected("the window system: " + glfw_error_text());
        return std::unique_ptr<EventLoop>(new EventLoop());
    }
    ~EventLoop() override = default;  // GLFW stays initialised: it is never set up twice

    std::expected<std::unique_ptr<SurfaceWindow>, std::string> make_window(const std::string& title,
                                                                          Size inner) override {
        // Hints persist between window creations in GLFW, so they are reset before this window's
        // own are set.
        glfwDefaultWindowHints();
        // No OpenGL or OpenGL ES context is made for the window.
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
        glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
        glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
        glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
        glfwWindowHint(GLFW_FOCUSED, GLFW_TRUE);
        glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
        glfwWindowHint(GLFW_MAXIMIZED, GLFW_FALSE);
        glfwWindowHintString(GLFW_X11_CLASS_NAME, "ostrel");
        glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "ostrel");
        GLFWwindow* w = glfwCreateWindow(static_cast<int>(inner.width), static_cast<int>(inner.height),
                                         title.c_str(), nullptr, nullptr);
        if (!w) return std::unexpected(glfw_error_text());
        // Callbacks find their loop through this pointer. It stays valid when ownership later
        // moves to the surface, since only the unique_ptr moves and not the loop itself. Callbacks
        // are set after creation, so they see nothing that happened during it.
        glfwSetWindowUserPointer(w, this);
        glfwSetWindowSizeCallback(w, [](GLFWwindow* win, int width, int height) {
            // Sizes with a zero side are dropped, so a queued size has at least 1 x 1 pixels and
            // the casts to unsigned keep their value.
            if (EventLoop* l = loop_of(win); l && width > 0 && height > 0)
                l->queue_.push_back(
                    Resized{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
        });
        glfwSetWindowCloseCallback(w, [](GLFWwindow* win) {
            // GLFW has already raised its close flag; it is lowered again because closing is only
            // a request here. The window lives on until its owner destroys it.
            glfwSetWindowShouldClose(win, GLFW_FALSE);
            if (EventLoop* l = loop_of(win)) l->queue_.push_back(CloseAsked{});
        });
        glfwSetWindowContentScaleCallback(w, [](GLFWwindow* win, float x, float) {
            if (EventLoop* l = loop_of(win)) l->queue_.push_back(ScaleChanged{static_cast<double>(x)});
        });
        return std::unique_ptr<SurfaceWindow>(new GlfwWindow(w));
    }

    // One pass: the resume notification first on the very first pump, then
    // the queued messages, waiting at most `wait` seconds (zero: not at all).
    void pump(DefaultSurfaceState& state, double wait) {
        // The window is made inside this first delivery, before GLFW is polled or waited on, so
        // the same pump can already handle events of the new window.
        if (!resumed_) {
            resumed_ = true;
            queue_.push_back(Resumed{});
            deliver(state);
        }
        if (wait > 0) glfwWaitEventsTimeout(wait);
        else glfwPollEvents();
        deliver(state);
    }

private:
    EventLoop() = default;
    static EventLoop* loop_of(GLFWwindow* w) { return static_cast<EventLoop*>(glfwGetWindowUserPointer(w)); }
    void deliver(DefaultSurfaceState& state) {
        // Each event is copied and removed before it is handled, so one queued during handling
        // goes to the back and is still delivered by this loop.
        while (!queue_.empty()) {
            SurfaceEvent e = queue_.front();
            queue_.pop_front();
            state.handle_event(e, *this);
        }
    }
    bool resumed_ = false;
    std::deque<SurfaceEvent> queue_;
};

// The comparison is done on signed values, so a negative size gets the minimum instead of wrapping
// to a huge unsigned one: 0 x -3 becomes 200 x 150, while 201 x 151 stays as it is.
Size floored_size(std::int32_t width, std::int32_t height) {
    return Size{static_cast<std::uint32_t>(width >= 201 ? width : 200),
                static_cast<std::uint32_t>(height >= 151 ? height : 150)};
}

// A repeated resume keeps the existing window. A failure is stored as text instead of returned,
// because this runs inside event delivery; run_default_surface picks it up after the pump.
void create_window(DefaultSurfaceState& state, WindowMaker& loop) {
    if (state.window) return;
    auto w = loop.make_window(state.title, state.inner_size);
    if (w) state.window = std::move(*w);
    else state.window_error = "the editor window: " + w.error();
}

void DefaultSurfaceState::handle_event(const SurfaceEvent& event, WindowMaker& loop) {
    if (std::holds_alternative<Resumed>(event)) {
        create_window(*this, loop);
    } else if (const auto* r = std::get_if<Resized>(&event)) {
        // The comparison is with the last known size, not with the pending one. With 880 x 560
        // known, 700 x 500 becomes pending, and a following 880 x 560 leaves that pending value in
        // place.
        if (r->width != current_size.width || r->height != current_size.height)
            pending_resize = Size{r->width, r->height};
    } else if (std::holds_alternative<CloseAsked>(event)) {
        close_requested = true;
    } else if (const auto* s = std::get_if<ScaleChanged>(&event)) {
        pending_scale = s->factor;
    }
}

DefaultSurface::DefaultSurface(std::unique_ptr<EventLoop> loop, std::unique_ptr<DefaultSurfaceState> state)
    : loop_(std::move(loop)), state_(std::move(state)) {}

// The loop can go before the window that the state owns, because its destructor leaves GLFW
// initialised and the window's destructor clears its pointer to the loop.
DefaultSurface::~DefaultSurface() {
    loop_.reset();
    state_.reset();
}

// run_default_surface builds a surface only once the window exists, so a missing one is a broken
// invariant and ends the process.
SurfaceWindow& DefaultSurface::window() {
    if (!state_->window) editor_surface::fatal("created before the surface is returned");
    return *state_->window;
}

std::uintptr_t DefaultSurface::parent_window() { return window().x11_window(); }

void DefaultSurface::pump() { loop_->pump(*state_, 0.0); }

void DefaultSurface::set_client_size(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return;
    // The size is recorded before the window is asked to change, so the notification that echoes
    // it equals the known size and is not taken for a user's resize.
    state_->current_size = Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    window().set_client_size(state_->current_size);
}

void DefaultSurface::set_resizable(bool resizable) { window().set_resizable(resizable); }

std::optional<Size> DefaultSurface::take_user_resize() {
    auto r = std::exchange(state_->pending_resize, std::nullopt);
    // The taken size becomes the known one, so another report of the same size does not become
    // pending again.
    if (r) state_->current_size = *r;
    return r;
}

double DefaultSurface::scale_factor() { return window().scale_factor(); }

std::optional<double> DefaultSurface::take_scale_change() {
    return std::exchange(state_->pending_scale, std::nullopt);
}

std::expected<std::unique_ptr<DefaultSurface>, std::string> run_default_surface(const std::string& title,
                                                                               std::int32_t width,
                                                                               std::int32_t height) {
    auto loop = EventLoop::create();
    if (!loop) return std::unexpected(loop.error());
    auto state = std::make_unique<DefaultSurfaceState>(title, floored_size(width, height));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The first pump delivers the resume notification, so the window or its error is normally
    // there on the second pass. Both are checked before the deadline, so a window made by the last
    // pump still counts.
    for (;;) {
        if (state->window) return std::make_unique<DefaultSurface>(std::move(*loop), std::move(state));
        if (state->window_error) return std::unexpected(std::move(*state->window_error));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::string("the editor window was never created"));
        (*loop)->pump(*state, 0.010);
    }
}

}  // namespace default_surface
