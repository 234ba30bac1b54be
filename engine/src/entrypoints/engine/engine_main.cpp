/*
 * Runs the engine from start-up to the signal that ends it. Stop signals are blocked before any
 * thread starts, then configuration, service and HTTP server come up in that order, each needing
 * the one before. The main thread then only waits for a signal, and on its arrival releases the
 * server and dies by that same signal.
 */
#include "entrypoints/engine/engine_main.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapters/device/last_device.hpp"
#include "application/service/device_open.hpp"
#include "application/service/device_swap.hpp"
#include "application/service/engine_log.hpp"
#include "application/service/engine_metrics.hpp"
#include "application/service/engine_service.hpp"
#include "application/service/engine_threads.hpp"
#include "application/service/transport/armed_pass.hpp"
#include "entrypoints/control/control_server.hpp"
#include "entrypoints/control/front_door.hpp"
#include "entrypoints/control/http_server.hpp"
#include "entrypoints/control/routes/dispatcher.hpp"
#include "config/engine_config.hpp"
#include "entrypoints/engine/project_wiring.hpp"

namespace engine_main {

bool is_engine_mode(std::span<const char* const> argv) {
    // Starts at 1 to pass over the program path; an empty argv simply gives false.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--engine") == 0) return true;
    }
    return false;
}

bool skip_last_device() {
    const char* v = std::getenv("CORVANE_ENGINE_SKIP_LAST_DEVICE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

void run_engine() {
    // Every thread started from here on leaves SIGTERM and SIGINT to the
    // main thread, which waits for them below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    control::raise_open_file_limit();
    auto cfg = config::load_engine_config();
    if (!cfg) {
        engine_log::line(cfg.error());
        std::exit(1);
    }
    // Must come before the service starts, since opening the device may consult the remembered
    // one.
    devices::init_last_device_path(cfg->discovery_path);
    const bool skip = skip_last_device();
    threads::register_tick_steps([] {
        // The memory is created once per call of this factory and held by the watch step, so
        // device_watch finds what it noted on earlier ticks.
        auto memory = std::make_shared<service::WatchMemory>();
        return std::vector<threads::TickStep>{
            [](service::EngineService& s) { armed_pass::finish_armed_pass(s); },
            [memory](service::EngineService& s) { service::device_watch(s, *memory); },
            [](service::EngineService& s) { trace::sample_perf(s); },
        };
    });
    // The tick steps and project links are registered before the service starts, while the editor
    // link below needs the started service.
    wire_project_services();
    auto started = service::start_engine_service([skip] { return service::open_real_device(skip); },
                                                 swap::install_opened_device);
    if (!started) {
        engine_log::line(started.error().to_message());
        std::exit(1);
    }
    // This handle lasts as long as the process: the function leaves by a signal or _Exit, and
    // neither runs destructors.
    auto keep = std::move(*started);
    wire_editor_params(*keep);
    control::ServerConfig server_config;
    server_config.port = cfg->port;
    server_config.discovery = cfg->discovery_path;
    server_config.ui_folder = cfg->ui_dir;
    server_config.service = keep;
    server_config.studio_root = cfg->studio_root;
    server_config.backend = cfg->sidecar_authority;
    auto dispatcher = std::make_shared<routes::RouteDispatcher>(routes::Services{keep}, cfg->studio_root);
    auto server = control::start_control_server(std::move(server_config), std::move(dispatcher));
    if (!server) {
        engine_log::line(server.error().message);
        std::exit(1);
    }
    // Prints the port taken from the running server, not from the configuration, where 0 may ask
    // for a free one.
    std::fputs(control::listening_line((*server)->port()).c_str(), stderr);
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    // Releasing the server removes engine.json; the process then ends by
    // the signal it was sent.
    server->reset();
    ::signal(sig, SIG_DFL);
    // The default action has to be back before unblocking, so that the raised signal ends the
    // process and a parent sees death by signal.
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    ::raise(sig);
    // Reached only if the signal did not end the process; SIGTERM, number 15, then gives exit code
    // 143.
    std::_Exit(128 + sig);
}

}  // namespace engine_main
