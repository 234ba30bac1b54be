#pragma once
// pidfd system calls (the C library's declarations lack C linkage here).

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace shell {

inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

inline int send_pidfd_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace shell
