#pragma once
// What the shell's core needs of the outside world, behind interfaces so the
// core runs without a window system: events to the pages, starting child
// processes, and time.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"

namespace shell {

// Sends an event with a JSON payload to every window. Failures are the
// emitter's own business: callers ignore them.
class Emitter {
public:
    virtual ~Emitter() = default;
    virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

using Environment = std::map<std::string, std::string>;

// The process's own environment as it is now.
Environment current_environment();

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> args;  // after argv[0], which is the program path
    Environment env;
    std::optional<std::filesystem::path> working_dir;  // none: the shell's
    // Descriptors put on 0, 1, 2 in the child; -1 keeps the shell's own.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // SIGKILL to the child when the forking thread ends (the shell's children);
    // off for a relaunched copy of the shell.
    bool death_signal = true;
    bool own_group = true;
};

// Starts child processes. An error is the platform's text.
class ProcessSpawner {
public:
    virtual ~ProcessSpawner() = default;
    virtual std::expected<std::unique_ptr<Child>, std::string> spawn(const SpawnRequest& request) = 0;
};

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

class SystemClock final : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds d) override;
};

// The process-wide clock.
Clock& system_clock();

}  // namespace shell
