#pragma once
// The window layer over GTK 3 and WebKitGTK: windows with a webview on a
// shared web context whose storage persists in the user's data folder, the
// event bridge of the pages, and the pages' browser key.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "live_relay.hpp"
#include "platform.hpp"

namespace gtk_shell {

// gtk_init_check; false without a display.
bool init();

// Opens a window (label, title, 1440x900) with a webview on url. Returns
// false when the webview cannot be made.
bool open_window(std::string_view label, std::string_view title, std::string_view url);

// The error page: a window on about:blank whose document is replaced by
// the page once loaded.
bool open_error_window(std::string_view label, std::string_view title, std::string_view page_html);

// The key the engine's pages send with their requests: put into the session
// storage of every page of the engine's origin when its document starts, and
// of the pages open now; then runs done on the main thread. Held at once,
// so that a window opened after the call gets it.
void set_browser_key(std::string_view key, std::function<void()> done);

// The window with that label comes to the front whenever the process
// receives signal_number (handled in the loop).
void present_on_signal(int signal_number, std::string label);

// Runs f on the main thread (at once when called there).
void invoke_on_main(std::function<void()> f);

// Schedules f in the first idle of the loop.
void on_first_idle(std::function<void()> f);

// Runs the loop until the last window is closed.
void run_loop();

// Webview calls go to dispatcher; pages and navigations are held to the
// origin page_origin gives. Until then every call is refused.
void set_dispatcher(commands::Dispatcher* dispatcher, std::function<std::string()> page_origin);

// Relay frames to every page: one evaluation per window per delivery; a
// frame that finds the last one still waiting for the loop replaces it.
class RelayFrames final : public live::FrameSink {
public:
    void frame(std::string key, std::string_view event, std::string payload_json) override;
    const live::FrameQueue& queue() const { return queue_; }

private:
    live::FrameQueue queue_;
};

// Puts a key where the pages' requests carry it, then runs done on the main thread.
using KeyRenewer = std::function<void(std::string_view key, std::function<void()> done)>;

// Events to every page: window.__CORVANE__.event listeners get
// {event, payload}. engine://restarted first renews the key from key_source;
// off the main thread emit returns only once the key is in place (at most
// kKeyRenewWait), so a page answered after a restart holds the new engine's key.
class WebviewEmitter final : public shell::Emitter {
public:
    static constexpr std::chrono::seconds kKeyRenewWait{10};

    explicit WebviewEmitter(std::function<std::string()> key_source, KeyRenewer renew = set_browser_key)
        : key_source_(std::move(key_source)), renew_(std::move(renew)) {}
    void emit(std::string_view event, std::string_view payload_json) override;

private:
    std::function<std::string()> key_source_;
    KeyRenewer renew_;
};

}  // namespace gtk_shell
