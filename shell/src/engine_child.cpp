/*
 * Starts an engine process and hands it out only once its discovery file shows that it is ready.
 * spawn_engine prepares the environment and log, spawns the child, then polls the file while
 * watching for an early exit and the time limit. A child that runs past the limit is killed and
 * waited for here. A returned child belongs to the caller, who can test it with engine_exited and
 * end it with kill_engine.
 */
#include "engine_child.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "adapters/engine_files.hpp"
#include "config/engine_config.hpp"
#include "json/record.hpp"
#include "resources.hpp"

namespace supervisor {

namespace fs = std::filesystem;

std::expected<Endpoint, std::string> read_endpoint(std::string_view bytes) {
    auto e = json::from_text<Endpoint>(bytes);
    if (!e) return std::unexpected(e.error().text());
    return *e;
}

shell::Environment engine_environment(shell::Environment env, const fs::path& studio_root, bool skip_last_device,
                                      const std::optional<fs::path>& ui_dir, std::uint16_t backend_port) {
    env["CORVANE_ENGINE_ROOT"] = studio_root.string();
    // try_emplace keeps a port or sidecar URL already set in the shell's environment, whereas the
    // root above is always overwritten. The backend port therefore matters only when no sidecar
    // URL is inherited.
    env.try_emplace("CORVANE_ENGINE_PORT", "47615");
    env.try_emplace("CORVANE_SIDECAR_URL", "http://127.0.0.1:" + std::to_string(backend_port));
    if (ui_dir) env["CORVANE_ENGINE_UI_DIR"] = ui_dir->string();
    if (skip_last_device)
        env["CORVANE_ENGINE_SKIP_LAST_DEVICE"] = "1";
    else
        env.erase("CORVANE_ENGINE_SKIP_LAST_DEVICE");
    return env;
}

namespace {

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// engine.log beside the discovery file, the previous one kept as engine.log.1.
process::Fd rotate_log(const fs::path& discovery) {
    fs::path log = discovery.parent_path() / "engine.log";
    std::error_code ec;
    // On the very first start the engine has not made its folder yet.
    fs::path made;
    // Creates each level of the path in turn, private to the user; a level that exists already is
    // fine. Any other failure gives an empty descriptor.
    for (const auto& part : discovery.parent_path()) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return process::Fd();
    }
    // The error is ignored because there is no earlier log on a first start.
    fs::rename(log, discovery.parent_path() / "engine.log.1", ec);
    return process::Fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

}  // namespace

// The launcher's spawner and clock must be set, as both are used without a null test.
std::expected<EngineChild, std::string> spawn_engine(const EngineLauncher& launcher, bool skip_last_device,
                                                     const std::optional<fs::path>& ui_dir,
                                                     std::uint16_t backend_port) {
    auto config = config::load_engine_config();
    if (!config) return std::unexpected(config.error());
    std::optional<fs::path> program = launcher.program;
    if (!program) program = shell::executable_path();
    if (!program) return std::unexpected(std::string("cannot find the running executable"));

    shell::SpawnRequest request;
    request.program = *program;
    request.args = {"--engine"};
    request.env = engine_environment(shell::current_environment(), config::studio_root(), skip_last_device, ui_dir,
                                     backend_port);
    process::Fd log = rotate_log(config->discovery_path);
    request.stderr_fd = log.get();
    auto started = launcher.spawner->spawn(request);
    // The request holds only the descriptor's number, so the log has to stay open until spawn
    // returns; after that the shell needs it no more.
    log.reset();
    if (!started) return std::unexpected("the engine process did not start: " + started.error());
    std::unique_ptr<shell::Child> child = std::move(*started);

    std::string line = "engine process " + std::to_string(child->pid()) + " started";
    if (skip_last_device) line += " on the system default output (the remembered card kept stopping)";
    engine_files::append_device_log(line);

    shell::Clock& clock = *launcher.clock;
    const auto start = clock.now();
    for (;;) {
        if (auto bytes = read_file(config->discovery_path)) {
            // The pid must match because the file may be left over from an earlier engine, whose
            // port and token would be wrong. A missing, half-written or foreign file just means
            // another round.
            if (auto endpoint = read_endpoint(*bytes);
                endpoint && endpoint->pid == static_cast<std::uint32_t>(child->pid()))
                return EngineChild{std::move(child), std::move(*endpoint)};
        }
        // Checked after the file, so each round looks for the endpoint first. A failed try_wait
        // does not end the wait here, unlike in engine_exited.
        if (auto ended = child->try_wait(); ended && *ended)
            return std::unexpected("the engine process ended at start-up (" + (*ended)->text() + ")");
        // With the defaults, 20000 ms at 50 ms a round, this allows roughly 400 looks at the file.
        if (clock.now() - start > launcher.publish_limit) {
            (void)child->kill();
            (void)child->wait();
            return std::unexpected(std::string("the engine process did not publish its control API"));
        }
        clock.sleep_for(launcher.poll_every);
    }
}

// The pid is logged before the kill. The process handle stays in place afterwards, and a child
// without one is left alone.
void kill_engine(EngineChild& child) {
    if (!child.process) return;
    engine_files::append_device_log("engine process " + std::to_string(child.process->pid()) + " terminated");
    (void)child.process->kill();
    (void)child.process->wait();
}

bool engine_exited(EngineChild& child) {
    if (!child.process) return true;
    auto r = child.process->try_wait();
    // A failed query counts as ended, so a caller is not left believing in an engine it can no
    // longer ask about.
    return !r || r->has_value();
}

}  // namespace supervisor
