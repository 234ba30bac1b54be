/*
 * Reaps, waits for and kills one child process. try_wait and wait share reap, which stores the
 * exit status the first time it succeeds; later calls answer from that stored status.
 */
#include "child_process.hpp"

#include <poll.h>
#include <signal.h>
#include "pidfd.hpp"
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <linux/wait.h>

namespace shell {

std::string os_error(int code) { return process::IoError{code}.text(); }

std::string ExitStatus::text() const {
    return (signaled ? "signal: " : "exit status: ") + std::to_string(value);
}

std::expected<std::optional<ExitStatus>, std::string> Child::reap(int flags) {
    if (status_) return status_;
    siginfo_t info{};
    for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | flags) == 0)
            break;
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
    }
    // A successful WNOHANG call on a running child leaves si_pid at 0.
    if (info.si_pid == 0) return std::nullopt;  // WNOHANG, still running
    ExitStatus s;
    // si_status is a signal number in these two cases and an exit code otherwise: SIGKILL reads
    // "signal: 9", exit(3) reads "exit status: 3".
    s.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    s.value = info.si_status;
    status_ = s;
    return status_;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() { return reap(WNOHANG); }

std::expected<ExitStatus, std::string> Child::wait() {
    auto r = reap(0);
    if (!r) return std::unexpected(r.error());
    // Without WNOHANG a successful reap has a status, so the inner optional is set.
    return **r;
}

bool Child::wait_for(std::chrono::milliseconds within) {
    if (status_) return true;
    // A pidfd becomes readable when its process ends.
    pollfd p{pidfd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(within.count()));
    if (n <= 0) return false;
    auto r = try_wait();
    return !r || r->has_value();
}

std::expected<void, std::string> Child::kill() {
    if (status_) return {};
    // The group id is the child's pid; while the child is unreaped that id
    // cannot name anyone else's group.
    if (::kill(-pid_, SIGKILL) == 0) return {};
    // This reaches the child alone, not its group; ESRCH means it has already ended.
    if (send_pidfd_signal(pidfd_.get(), SIGKILL) == 0) return {};
    if (errno == ESRCH) return {};
    return std::unexpected(os_error(errno));
}

}  // namespace shell
