#pragma once
// Driving the real ostrel: a private Xvfb per test, the editor process with
// both pipes, and a second X connection that looks at and acts on the
// editor's window as a user would.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/process/child_process.hpp"
#include "testing/support.hpp"

namespace ostrel_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kOstrel = OSTREL_BINARY;
inline const fs::path kPlugins = CORVANE_TEST_PLUGINS;
inline const fs::path kVariants = CORVANE_TEST_PLUGIN_VARIANTS;

inline std::string plugin(const std::string& name) { return (kPlugins / (name + ".vst3")).string(); }
inline std::string variant(const std::string& name) { return (kVariants / (name + ".vst3")).string(); }

// Waits up to `within` for a condition.
inline bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds within = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return ok();
}

// While alive, X errors on any connection of this process are counted, not
// fatal: a window listed by one request may be gone by the next (the editor
// destroys its windows on its own connection), which the default handler
// answers by ending the process.
class XErrorTrap {
public:
    explicit XErrorTrap(Display* d) : display_(d) {
        errors_ = 0;
        previous_ = XSetErrorHandler(&XErrorTrap::count);
    }
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;
    ~XErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    // Errors so far, after the requests sent are answered.
    int errors() {
        XSync(display_, False);
        return errors_;
    }

private:
    static int count(Display*, XErrorEvent*) {
        ++errors_;
        return 0;
    }
    static inline int errors_ = 0;
    Display* display_;
    XErrorHandler previous_;
};

// An X server of this test on a free display, DISPLAY set to it.
class Xvfb {
public:
    Xvfb() {
        process::SpawnOptions o;
        o.stdout_mode = process::Stream::pipe;
        o.group = process::Group::own;
        auto child = process::Child::spawn("/usr/bin/Xvfb",
                                           {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0",
                                            "1600x1200x24"},
                                           o);
        if (!child) throw std::runtime_error("Xvfb cannot start");
        child_.emplace(std::move(*child));
        process::Fd out = *child_->take_stdout();
        std::string number;
        pollfd p{out.get(), POLLIN, 0};
        while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
            char buf[32];
            const ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        if (number.empty()) throw std::runtime_error("Xvfb gave no display");
        name_ = ":" + number.substr(0, number.find('\n'));
        env_.set("DISPLAY", name_);
        display_ = XOpenDisplay(name_.c_str());
        if (!display_) throw std::runtime_error("cannot open " + name_);
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb() {
        if (display_) XCloseDisplay(display_);
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }
    Display* display() const { return display_; }
    const std::string& name() const { return name_; }

    // What GLFW reads as the desktop's dots per inch.
    void set_dpi(int dpi) {
        const std::string text = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        XChangeProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        XSync(display_, False);
    }

    // The top-level window whose WM_CLASS class is `cls`; 0 when none.
    ::Window find_window(const std::string& cls) {
        ::Window root, parent, *children = nullptr;
        unsigned n = 0;
        ::Window found = 0;
        XErrorTrap trap(display_);
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n)) return 0;
        for (unsigned i = 0; i < n && !found; ++i) {
            XClassHint hint{};  // a window gone since the list reads as none
            if (XGetClassHint(display_, children[i], &hint)) {
                if (hint.res_class && cls == hint.res_class) found = children[i];
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
            }
        }
        if (children) XFree(children);
        return found;
    }

    struct Geometry {
        unsigned width = 0, height = 0;
        friend bool operator==(const Geometry&, const Geometry&) = default;
    };
    Geometry size_of(::Window w) {
        XSync(display_, False);
        ::Window root;
        int x, y;
        unsigned width = 0, height = 0, border, depth;
        XErrorTrap trap(display_);
        if (!XGetGeometry(display_, w, &root, &x, &y, &width, &height, &border, &depth)) return {};
        return {width, height};
    }
    std::vector<::Window> children_of(::Window w) {
        ::Window root, parent, *children = nullptr;
        unsigned n = 0;
        std::vector<::Window> out;
        XSync(display_, False);
        XErrorTrap trap(display_);
        if (XQueryTree(display_, w, &root, &parent, &children, &n))
            for (unsigned i = 0; i < n; ++i) out.push_back(children[i]);
        if (children) XFree(children);
        return out;
    }
    void resize(::Window w, unsigned width, unsigned height) {
        XResizeWindow(display_, w, width, height);
        XSync(display_, False);
    }
    // The window manager's close: WM_DELETE_WINDOW.
    void close(::Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &e);
        XSync(display_, False);
    }

private:
    std::optional<process::Child> child_;
    testing_support::ScopedEnv env_;
    std::string name_;
    Display* display_ = nullptr;
};

inline constexpr const char* kGlfwClass = "ostrel";
inline constexpr const char* kWin32Class = "CorvaneVst3Editor";

// One ostrel process with its standard input and output.
class Editor {
public:
    explicit Editor(const std::vector<std::string>& args) {
        process::SpawnOptions o;
        o.stdin_mode = process::Stream::pipe;
        o.stdout_mode = process::Stream::pipe;
        o.stderr_mode = process::Stream::inherit;
        auto child = process::Child::spawn(kOstrel, args, o);
        if (!child) throw std::runtime_error("ostrel cannot start");
        child_.emplace(std::move(*child));
        in_ = *child_->take_stdin();
        out_ = *child_->take_stdout();
    }
    ~Editor() {
        if (child_ && !child_->ended()) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }

    void send(const std::string& bytes) {
        [[maybe_unused]] auto n = ::write(in_.get(), bytes.data(), bytes.size());
    }
    void close_input() { in_.reset(); }

    // The next line without its LF; none at the end of output or after the wait.
    std::optional<std::string> line(std::chrono::milliseconds within = 10000ms) {
        const auto end = std::chrono::steady_clock::now() + within;
        for (;;) {
            if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string l = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (eof_ || left.count() <= 0) return std::nullopt;
            pollfd p{out_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
            char buf[4096];
            const ssize_t n = ::read(out_.get(), buf, sizeof buf);
            if (n <= 0) eof_ = true;
            else buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Every line until the output ends.
    std::vector<std::string> rest(std::chrono::milliseconds within = 10000ms) {
        std::vector<std::string> out;
        while (auto l = line(within)) out.push_back(*l);
        return out;
    }
    // The exit code, or -1 when it did not end within the wait (it is then killed).
    int status(std::chrono::milliseconds within = 10000ms) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            auto s = child_->try_wait();
            if (s && *s) return s->value().kind == process::ExitStatus::Kind::exited ? s->value().value : -1;
            child_->wait_event(50ms);
        }
        (void)child_->kill();
        (void)child_->wait();
        return -1;
    }

private:
    std::optional<process::Child> child_;
    process::Fd in_, out_;
    std::string buffer_;
    bool eof_ = false;
};

}  // namespace ostrel_test
