#pragma once
// A child process held by a pidfd: the exit test, the kill of its process
// group and the one reap all go through the descriptor, so a reused pid is
// never signalled or waited for.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "adapters/process/child_process.hpp"

namespace shell {

// How a child ended: "exit status: N" or "signal: N".
struct ExitStatus {
    bool signaled = false;
    int value = 0;
    std::string text() const;
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Child {
public:
    Child(pid_t pid, process::Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Closes the pidfd; neither kills nor reaps.
    ~Child() = default;

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }

    // Without blocking: the status once the child has ended (it is then
    // reaped); none while it runs; an error when the query fails.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();
    // Blocks until the child has ended.
    std::expected<ExitStatus, std::string> wait();
    // Waits at most `within` for the end; true once ended.
    bool wait_for(std::chrono::milliseconds within);
    // SIGKILL to the child's process group (it leads its own) while it is
    // not reaped, else nothing.
    std::expected<void, std::string> kill();
    const std::optional<ExitStatus>& status() const { return status_; }

private:
    std::expected<std::optional<ExitStatus>, std::string> reap(int flags);

    pid_t pid_ = -1;
    process::Fd pidfd_;
    std::optional<ExitStatus> status_;
};

// "<strerror> (os error N)".
std::string os_error(int code);

}  // namespace shell
