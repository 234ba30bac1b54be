#pragma once
// One engine child: `corvane --engine` with its environment and log file,
// the wait until it publishes its discovery file, the exit test and the kill.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/endpoint.hpp"
#include "platform.hpp"

namespace supervisor {

using Endpoint = control::Endpoint;

// The discovery record: port, token and pid required, other keys ignored,
// nothing but white space after the object.
std::expected<Endpoint, std::string> read_endpoint(std::string_view bytes);

// How engine children are started.
struct EngineLauncher {
    shell::ProcessSpawner* spawner = nullptr;
    shell::Clock* clock = nullptr;
    // The program run with --engine; none: the running executable.
    std::optional<std::filesystem::path> program;
    std::chrono::milliseconds publish_limit{20000};
    std::chrono::milliseconds poll_every{50};
};

struct EngineChild {
    std::unique_ptr<shell::Child> process;
    Endpoint endpoint;
};

// The child's environment: the shell's with the engine's variables set.
shell::Environment engine_environment(shell::Environment env, const std::filesystem::path& studio_root,
                                      bool skip_last_device, const std::optional<std::filesystem::path>& ui_dir,
                                      std::uint16_t backend_port);

std::expected<EngineChild, std::string> spawn_engine(const EngineLauncher& launcher, bool skip_last_device,
                                                     const std::optional<std::filesystem::path>& ui_dir,
                                                     std::uint16_t backend_port);

// Logs "engine process <pid> terminated", kills the group and reaps.
void kill_engine(EngineChild& child);

// True once the child has ended or when the question fails.
bool engine_exited(EngineChild& child);

}  // namespace supervisor
