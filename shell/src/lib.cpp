#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

#include "app_context.hpp"
#include "entrypoints/control/access.hpp"
#include "entrypoints/engine/engine_main.hpp"
#include "fork_spawner.hpp"
#include "gtk_webview.hpp"
#include "relaunch.hpp"
#include "resources.hpp"

namespace corvane_lib {

namespace {

std::shared_ptr<supervisor::Supervisor>* g_supervisor = new std::shared_ptr<supervisor::Supervisor>();

std::string browser_key() {
    if (!*g_supervisor) return {};
    return auth::browser_key((*g_supervisor)->client.token());
}

}  // namespace

std::expected<void, std::string> show_startup_error(std::string_view message) {
    if (!gtk_shell::open_error_window("main", "corvane", startup_error_page(message)))
        return std::unexpected(std::string("the error window could not be opened"));
    return {};
}

std::expected<void, std::string> setup_app(bool /*updater: no update check in this build*/, AppState& state) {
    static gtk_shell::WebviewEmitter emitter(browser_key);
    auto resources = shell::resource_dir();
    supervisor::SupervisorSetup setup;
    setup.engine = {&shell::shared_spawner(), &shell::system_clock(), std::nullopt};
    setup.emitter = &emitter;
    setup.resources = resources;
    setup.layout = backend::this_layout(resources);
    auto layout = setup.layout;
    auto started = supervisor::start_supervisor(std::move(setup));
    if (!started) return std::unexpected(started.error());
    std::shared_ptr<supervisor::Supervisor> sup = *started;
    *g_supervisor = sup;

    backend::BackendLauncher launcher{&shell::shared_spawner(), &shell::system_clock(), layout};
    auto backend = backend::start_backend(launcher, supervisor::engine_port(*sup));
    if (!backend) {
        std::fprintf(stderr, "[backend] %s\n", backend.error().c_str());
        if (auto shown = show_startup_error(backend.error()); !shown) return shown;
        supervisor::stop_supervision(*sup);
        return {};
    }
    supervisor::set_backend_url(*sup, "http://127.0.0.1:" + std::to_string(backend->port()) + "/");
    std::string url = "http://127.0.0.1:" + std::to_string(supervisor::engine_port(*sup)) + "/?key=" + browser_key();
    if (!gtk_shell::open_window("main", "corvane", url))
        return std::unexpected(std::string("the main window could not be opened"));
    supervisor::spawn_supervisor_thread(sup);
    state.supervisor = sup;
    std::lock_guard lock(state.backend_lock);
    state.backend.emplace(std::move(*backend));
    return {};
}

int run(int argc, char** argv) {
    std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    if (engine_main::is_engine_mode(args)) engine_main::run_engine();
    wait_for_previous_copy(args);
    AppContext context = build_context_on_thread();
    const bool updater = updater_enabled(context.config);
    if (!gtk_shell::init()) {
        std::fputs("error while building the corvane app: cannot open the display\n", stderr);
        return 101;
    }
    static AppState state;
    gtk_shell::on_first_idle([updater] {
        if (auto ready = setup_app(updater, state); !ready) {
            std::fprintf(stderr, "corvane: %s\n", ready.error().c_str());
            std::exit(1);
        }
    });
    gtk_shell::run_loop();
    handle_exit(state);
    return 0;
}

}  // namespace corvane_lib
