/*
 * Brings the desktop shell up and down. run starts GTK, tries for the single-copy lock and leaves
 * setup_app to the loop's first idle, where supervisor, backend, main window and background
 * threads start in that order. Page commands go to one dispatcher, which takes its context from
 * the globals here; the live state and registered supervisor are filled in only near the end of
 * setup, under g_state_lock. A backend that fails to start leads to an error page, while other
 * setup errors end the process. After the loop, run stops the live polling and hands the state to
 * handle_exit.
 */
#include "lib.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <thread>

#include "app_context.hpp"
#include "commands.hpp"
#include "effect_windows.hpp"
#include "live_relay.hpp"
#include "permissions.hpp"
#include "config/engine_token.hpp"
#include "fork_spawner.hpp"
#include "json/write.hpp"
#include "gtk_webview.hpp"
#include "relaunch.hpp"
#include "resources.hpp"
#include "single_copy.hpp"
#include "updater.hpp"

namespace corvane_lib {

namespace {

// Allocated and never deleted, like the globals below, so no destructor runs at exit while
// detached threads may still use it. It is set before set_dispatcher passes on current_origin,
// which reads it without a lock.
std::shared_ptr<supervisor::Supervisor>* g_supervisor = new std::shared_ptr<supervisor::Supervisor>();
// Registered after a successful start; the dispatcher reads them per call.
std::mutex* g_state_lock = new std::mutex();
std::shared_ptr<live::LiveState>* g_live = new std::shared_ptr<live::LiveState>();
// Differs from g_supervisor in time: that one is set once the engine runs, this one after the main
// window has opened. With a failed backend the origin is known but commands find no supervisor.
std::shared_ptr<supervisor::Supervisor>* g_registered = new std::shared_ptr<supervisor::Supervisor>();

// Asks for the port at each call and keeps no copy; empty before the supervisor exists.
std::string current_origin() {
    if (!*g_supervisor) return {};
    return permissions::engine_origin(supervisor::engine_port(**g_supervisor));
}

commands::CommandContext call_context() {
    commands::CommandContext c;
    {
        // One lock for both copies, so a call sees both or neither, and its shared pointers keep
        // the objects alive while it runs.
        std::lock_guard lock(*g_state_lock);
        c.live = *g_live;
        c.supervisor = *g_registered;
    }
    c.windows = &windows::gtk_window_host();
    c.engine_origin = current_origin();
    c.relaunch = [] { return relaunch(shell::shared_spawner()); };
    return c;
}

commands::Dispatcher& dispatcher() {
    static auto* d = new commands::Dispatcher(commands::build_command_table(), call_context);
    return *d;
}

// The update check with the build's settings, on a thread of its own.
void start_update_task() {
    auto settings = updates::plugin_settings();
    // Absent settings mean no update check and no message; settings that cannot be turned into a
    // config are reported.
    if (!settings) return;
    auto config = updates::config_from_settings(*settings);
    if (!config) {
        updates::report(std::unexpected(config.error()));
        return;
    }
    updates::spawn_update_task(std::move(*config));
}

// A backend that ends under the running shell is reaped and the pages are
// told; it is not started again.
void watch_backend(AppState& state, shell::Emitter& emitter) {
    // The detached thread keeps references, so state and emitter must live as long as the process;
    // both are statics at the call in setup_app.
    std::thread([&state, &emitter] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::optional<shell::ExitStatus> ended;
            {
                // Held just for the look at the child and released before the emit, so a slow
                // delivery does not block others that need the backend.
                std::lock_guard lock(state.backend_lock);
                // An emptied backend ends the watch, as does a failing try_wait; an empty status
                // means the child still runs, and the loop sleeps again.
                if (!state.backend) return;
                auto s = state.backend->child().try_wait();
                if (!s) return;
                ended = *s;
            }
            if (!ended) continue;
            std::fprintf(stderr, "[backend] the studio backend stopped (%s)\n", ended->text().c_str());
            // append_escaped brings its own quotes: a status text of X gives {"status":"X"}.
            std::string payload = "{\"status\":";
            json::append_escaped(payload, ended->text());
            emitter.emit("backend://stopped", payload + "}");
            return;
        }
    }).detach();
}

// Computed from the client's token at each call, so the emitter gets the current key after a
// restart. Empty before there is a supervisor.
std::string browser_key() {
    if (!*g_supervisor) return {};
    return auth::browser_key((*g_supervisor)->client.token());
}

}  // namespace

std::expected<void, std::string> show_startup_error(std::string_view message) {
    // Uses the label "main", so closing the error window ends the loop.
    if (!gtk_shell::open_error_window("main", "corvane", startup_error_page(message)))
        return std::unexpected(std::string("the error window could not be opened"));
    return {};
}

std::expected<void, std::string> setup_app(bool updater, AppState& state) {
    // Static because the supervisor setup and the watch thread keep its address after this
    // function returns.
    static gtk_shell::WebviewEmitter emitter(browser_key);
    auto resources = shell::resource_dir();
    supervisor::SupervisorSetup setup;
    setup.engine = {&shell::shared_spawner(), &shell::system_clock(), std::nullopt};
    setup.emitter = &emitter;
    setup.resources = resources;
    setup.layout = backend::this_layout(resources);
    // Copied because setup is moved away in the next step, while the launcher still needs the
    // layout.
    auto layout = setup.layout;
    auto started = supervisor::start_supervisor(std::move(setup));
    if (!started) return std::unexpected(started.error());
    std::shared_ptr<supervisor::Supervisor> sup = *started;
    *g_supervisor = sup;
    // Comes after g_supervisor is set, which current_origin reads, and before the window opens, so
    // its first navigation is checked against a known origin.
    gtk_shell::set_dispatcher(&dispatcher(), current_origin);

    backend::BackendLauncher launcher{&shell::shared_spawner(), &shell::system_clock(), layout};
    auto backend = backend::start_backend(launcher, supervisor::engine_port(*sup));
    if (!backend) {
        std::fprintf(stderr, "[backend] %s\n", backend.error().c_str());
        // Once the error page is up this path returns success: an error would make run exit at
        // once, before anyone could read the page.
        if (auto shown = show_startup_error(backend.error()); !shown) return shown;
        supervisor::stop_supervision(*sup);
        return {};
    }
    supervisor::set_backend_url(*sup, "http://127.0.0.1:" + std::to_string(backend->port()) + "/");
    // The key reaches the pages through their session storage, never through an address or a cookie.
    gtk_shell::set_browser_key(browser_key(), [] {});
    // The window loads the engine's address, not the backend's. The key was stored just before, so
    // the first document starts with it.
    std::string url = "http://127.0.0.1:" + std::to_string(supervisor::engine_port(*sup)) + "/";
    if (!gtk_shell::open_window("main", "corvane", url))
        return std::unexpected(std::string("the main window could not be opened"));
    auto live_state = std::make_shared<live::LiveState>(sup->client);
    // Static, since the relay thread and the deliveries it queues use it beyond this call.
    static gtk_shell::RelayFrames frames;
    std::thread([live_state] { live::run_live_loop(*live_state, frames, shell::system_clock()); }).detach();
    supervisor::spawn_supervisor_thread(sup);
    {
        // Calls that arrive before this point get a context with both pointers empty.
        std::lock_guard lock(*g_state_lock);
        *g_live = live_state;
        *g_registered = sup;
    }
    state.supervisor = sup;
    if (updater) start_update_task();
    // Held to the end of the function, so the watch thread cannot look at the backend before it is
    // in place.
    std::lock_guard lock(state.backend_lock);
    state.backend.emplace(std::move(*backend));
    watch_backend(state, emitter);
    return {};
}

int run(int argc, char** argv) {
    std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    wait_for_previous_copy(args);
    AppContext context = build_context_on_thread();
    const bool updater = updater_enabled(context.config);
    if (!gtk_shell::init()) {
        std::fputs("error while building the corvane app: cannot open the display\n", stderr);
        return 101;
    }
    // A second copy asks the first for its window and touches none of its files.
    gtk_shell::present_on_signal(SIGUSR2, "main");
    // Taken after the SIGUSR2 handler is in place: the signal's default action ends a process, and
    // another copy may send it as soon as this one holds the lock.
    static single_copy::Taken copy;
    if (auto file = single_copy::lock_path()) {
        copy = single_copy::take(*file);
        if (copy.held_elsewhere) {
            const char* language = std::getenv("CORVANE_LANGUAGE");
            std::optional<std::string_view> lang = language ? std::optional<std::string_view>(language) : std::nullopt;
            // When the holder could be signalled this copy exits with 0; otherwise it shows the
            // notice in a window of its own and exits with 1 once that is closed.
            const bool forwarded = single_copy::bring_forward(copy.holder, SIGUSR2);
            const std::string text = single_copy::already_running_text(lang, copy.holder, *file, forwarded);
            std::fprintf(stderr, "corvane: %s\n", text.c_str());
            if (forwarded) return 0;
            if (!gtk_shell::open_error_window("main", "corvane", single_copy::notice_page(text))) return 1;
            gtk_shell::run_loop();
            return 1;
        }
    }
    // Static, so the idle function can use it without a capture and the watch thread's reference
    // stays valid.
    static AppState state;
    gtk_shell::on_first_idle([updater] {
        if (auto ready = setup_app(updater, state); !ready) {
            std::fprintf(stderr, "corvane: %s\n", ready.error().c_str());
            std::exit(1);
        }
    });
    gtk_shell::run_loop();
    {
        // Null when setup ended on the error page. The relay thread is detached, so this only asks
        // it to stop and does not wait.
        std::lock_guard lock(*g_state_lock);
        if (*g_live) (*g_live)->running.store(false);
    }
    handle_exit(state);
    return 0;
}

}  // namespace corvane_lib
