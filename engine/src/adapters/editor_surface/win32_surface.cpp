/*
 * Opens plain Xlib windows that share one display connection and are pumped by hand. A pump drains
 * the events of the whole connection, so it can meet a close request meant for another window;
 * such requests are therefore kept in a shared set of window ids, guarded by a lock, where each
 * surface looks up its own.
 */
#include "adapters/editor_surface/win32_surface.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace win32_surface {

namespace {

struct Connection {
    Display* display = nullptr;
    Atom wm_protocols = 0;
    Atom wm_delete = 0;
};

// One display connection for every window of this kind, opened on first use.
Connection& connection() {
    // The static is initialised once, so a display that could not be opened stays null for the
    // rest of the process and each later window creation fails as well.
    static Connection c = [] {
        Connection x;
        x.display = XOpenDisplay(nullptr);
        if (x.display) {
            x.wm_protocols = XInternAtom(x.display, "WM_PROTOCOLS", False);
            x.wm_delete = XInternAtom(x.display, "WM_DELETE_WINDOW", False);
        }
        return x;
    }();
    return c;
}

std::mutex g_close_lock;
std::set<unsigned long>& close_requested_windows() {
    static std::set<unsigned long> windows;  // CLOSE_REQUESTED_WINDOWS
    return windows;
}

}  // namespace

std::expected<std::unique_ptr<Win32Surface>, std::string> create_window(const std::string& title, std::int32_t width,
                                                                        std::int32_t height) {
    const std::string failed = "the editor window could not be created";
    Connection& c = connection();
    if (!c.display) return std::unexpected(failed);
    // The minimum is applied while the values are still signed; a negative width cast first would
    // become huge.
    const unsigned w = static_cast<unsigned>(std::max(width, 200)), h = static_cast<unsigned>(std::max(height, 150));
    XSetWindowAttributes attrs{};
    attrs.background_pixmap = None;  // no background of its own
    attrs.event_mask = StructureNotifyMask;
    const ::Window win = XCreateWindow(c.display, DefaultRootWindow(c.display), 0, 0, w, h, 0, CopyFromParent,
                                       InputOutput, CopyFromParent, CWBackPixmap | CWEventMask, &attrs);
    if (win == 0) return std::unexpected(failed);
    XClassHint hint{};
    // XClassHint wants pointers to mutable characters, hence the local strings; they must live
    // until XSetClassHint returns.
    std::string res_name = "ostrel", res_class = kWindowClass;
    hint.res_name = res_name.data();
    hint.res_class = res_class.data();
    XSetClassHint(c.display, win, &hint);
    // The title up to a NUL, in both the legacy and the UTF-8 property.
    const std::string shown = title.substr(0, title.find('\0'));
    XStoreName(c.display, win, shown.c_str());
    XChangeProperty(c.display, win, XInternAtom(c.display, "_NET_WM_NAME", False),
                    XInternAtom(c.display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(shown.data()), static_cast<int>(shown.size()));
    // With this protocol set, the window manager sends a message when the user closes the window
    // instead of cutting the client's connection.
    Atom protocols[] = {c.wm_delete};
    XSetWMProtocols(c.display, win, protocols, 1);
    XMapWindow(c.display, win);
    // Waits until the server has processed the requests above, so the window exists there before
    // its id is handed out.
    XSync(c.display, False);
    return std::make_unique<Win32Surface>(win);
}

Win32Surface::~Win32Surface() {
    if (window_ == 0) return;
    {
        // The id is removed from the set because the server may give it to a later window, which
        // would otherwise start out with a close request.
        std::lock_guard lock(g_close_lock);
        close_requested_windows().erase(window_);
    }
    Connection& c = connection();
    XDestroyWindow(c.display, window_);
    XSync(c.display, False);
    window_ = 0;
}

void Win32Surface::pump() {
    Connection& c = connection();
    // XPending also sends buffered requests, and XNextEvent is called only when an event is
    // waiting, so the pump does not block.
    while (XPending(c.display)) {
        XEvent e;
        XNextEvent(c.display, &e);
        if (e.type == ClientMessage && e.xclient.message_type == c.wm_protocols &&
            static_cast<Atom>(e.xclient.data.l[0]) == c.wm_delete) {
            std::lock_guard lock(g_close_lock);
            close_requested_windows().insert(e.xclient.window);
        }
    }
}

// Reading does not clear the request; it stays until the window is destroyed.
bool Win32Surface::close_requested() {
    std::lock_guard lock(g_close_lock);
    return close_requested_windows().contains(window_);
}

void Win32Surface::set_client_size(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return;
    Display* d = connection().display;
    XResizeWindow(d, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // Sends the request at once without waiting for the server to carry it out.
    XFlush(d);
}

}  // namespace win32_surface
