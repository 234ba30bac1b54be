/*
 * Hands the shell over from a running process to a fresh copy of itself. relaunch starts the same
 * executable with its own process id as an argument and exits; the new copy reads that id with
 * after_pid and holds back until the old process has ended. Both sides note their steps in the
 * device log.
 */
#include "relaunch.hpp"

#include <poll.h>
#include "pidfd.hpp"
#include <unistd.h>

#include <string_view>
#include <thread>

#include "adapters/engine_files.hpp"
#include "resources.hpp"

namespace corvane_lib {

std::optional<std::uint32_t> after_pid(std::span<const char* const> args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == nullptr || std::string_view(args[i]) != "--after-pid") continue;
        if (i + 1 >= args.size() || args[i + 1] == nullptr) return std::nullopt;
        std::string_view v(args[i + 1]);
        if (!v.empty() && v.front() == '+') v.remove_prefix(1);
        // The largest u32, 4294967295, has ten digits. The cap keeps n far from overflowing 64
        // bits, and 9999999999 is caught by the range check after the loop.
        if (v.empty() || v.size() > 10) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (n > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

void wait_for_previous_copy(std::span<const char* const> args, const PreviousCopyWait& times) {
    auto pid = after_pid(args);
    if (!pid) return;
    engine_files::append_device_log("restart: new copy waiting for process " + std::to_string(*pid) + " to end");
    // A pid beyond the kernel's range names no process.
    int fd = *pid > 0 && *pid <= 0x7FFFFFFFu ? shell::open_pidfd(static_cast<pid_t>(*pid)) : -1;
    // Without a descriptor, for instance because the process is already gone, only the settle time
    // is waited.
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        // A pidfd turns readable when its process ends. A poll broken off by a signal is started
        // again; a timeout returns 0 and leaves the loop, so the new copy goes on regardless.
        while (::poll(&p, 1, static_cast<int>(times.limit.count())) < 0 && errno == EINTR) {
        }
        ::close(fd);
    }
    std::this_thread::sleep_for(times.settle);
    engine_files::append_device_log("restart: new copy starting");
}

std::string relaunch(shell::ProcessSpawner& spawner) {
    auto exe = shell::executable_path();
    if (!exe) return "cannot find the running executable";
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return ec.message();
    engine_files::append_device_log("restart: starting a new copy of " + exe->string());
    shell::SpawnRequest request;
    request.program = *exe;
    request.args = {"--after-pid", std::to_string(::getpid())};
    request.env = shell::current_environment();
    request.working_dir = cwd;
    // With the death signal on, the new copy would be killed as soon as this process exits.
    request.death_signal = false;
    request.own_group = false;
    auto started = spawner.spawn(request);
    if (!started) {
        engine_files::append_device_log("restart: the new copy did not start: " + started.error());
        return "relaunch: " + started.error();
    }
    // Released by hand because _exit runs no destructors.
    started->reset();
    engine_files::append_device_log("restart: new copy started, ending this one");
    ::_exit(0);
}

}  // namespace corvane_lib
