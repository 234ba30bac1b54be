/*
 * Starts helper programs and follows them until they are reaped. Child::spawn prepares arguments
 * and stream descriptors first, then takes one of two routes: posix_spawn when no resource limit
 * is asked for, otherwise fork and exec_child, which reports a failed start through a pipe. Later
 * calls share pid_, pidfd_ and status_: try_wait or wait reaps the process and stores status_, and
 * from then on they answer from it and kill sends nothing. wait_event only passes time, so a
 * try_wait has to follow it to learn the result.
 */
#include "adapters/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace process {

std::string IoError::text() const {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Closes the descriptor held so far, then takes the other's, which release leaves at -1 so that
// one owner closes it. Without the self check, reset would close the very descriptor being kept.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Ending at -1 makes a second reset a no-op, so a number the system has since handed out again is
// not closed by mistake.
void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string signal_abbrev(int sig) {
    const char* name = ::sigabbrev_np(sig);
    return name ? std::string(name) : std::string();
}

std::string ExitStatus::text() const {
    if (kind == Kind::exited) return "exit code: " + std::to_string(value);
    std::string s = "signal: " + std::to_string(value);
    // Value 11 gives "signal: 11 (SIGSEGV)"; a number without a known name keeps just "signal:
    // <n>".
    if (std::string name = signal_abbrev(value); !name.empty()) s += " (SIG" + name + ")";
    return s;
}

ExitStatus ExitStatus::from_wait_status(int status) {
    // The waits in this class do not ask for stopped children, so a status that is not a signal is
    // a normal exit.
    if (WIFSIGNALED(status)) return {Kind::signaled, WTERMSIG(status)};
    return {Kind::exited, WEXITSTATUS(status)};
}

namespace {

std::unexpected<IoError> os_error(int code) { return std::unexpected(IoError{code}); }

struct PipePair {
    Fd read, write;
};

std::expected<PipePair, IoError> make_pipe() {
    int fds[2];
    // Both ends close at exec, so a program keeps only the copies placed on 0 to 2. A stray write
    // end in some child would hold back end of file from the reader.
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    return PipePair{Fd(fds[0]), Fd(fds[1])};
}

// A result of -1 is not treated as an error by spawn: the Child works without the descriptor, and
// wait_event sleeps instead of polling.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const char* program, char* const* argv, const int* fds, const SpawnOptions& o,
                             int error_fd) {
    // Also done on this side so that the group exists before the program runs and can start
    // children of its own.
    if (o.group == Group::own) ::setpgid(0, 0);
    if (o.address_space_bytes) {
        rlimit lim{*o.address_space_bytes, *o.address_space_bytes};
        ::setrlimit(RLIMIT_AS, &lim);
    }
    if (o.no_core_files) {
        rlimit lim{0, 0};
        ::setrlimit(RLIMIT_CORE, &lim);
    }
    // Ignored signals and the signal mask survive exec, so a parent that ignores SIGPIPE or blocks
    // signals would otherwise pass that on to the program.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int target = 0; target < 3; ++target) {
        if (fds[target] < 0) continue;
        // dup2 onto the same number changes nothing and would leave close-on-exec set, so the flag
        // is cleared by hand.
        if (fds[target] == target) {
            ::fcntl(target, F_SETFD, 0);
        } else if (::dup2(fds[target], target) < 0) {
            // errno is saved before write can change it. The parent expects exactly one int on
            // this pipe.
            int e = errno;
            [[maybe_unused]] auto n = ::write(error_fd, &e, sizeof e);
            ::_exit(127);
        }
    }
    if (o.working_dir && ::chdir(o.working_dir->c_str()) != 0) {
        int e = errno;
        [[maybe_unused]] auto n = ::write(error_fd, &e, sizeof e);
        ::_exit(127);
    }
    ::execv(program, argv);
    // Reached only when execv failed. On success exec closes error_fd, and the parent reads end of
    // file instead of a code.
    int e = errno;
    [[maybe_unused]] auto n = ::write(error_fd, &e, sizeof e);
    ::_exit(127);
}

// Without resource limits the child is made by posix_spawn: its standard
// streams, process group and signal state as the forked child sets them.
std::expected<pid_t, IoError> posix_spawn_child(const char* program, char* const* argv, const int* fds,
                                                const SpawnOptions& o) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attrs;
    // The posix_spawn family returns the error number itself, so errno is not consulted on this
    // route.
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return os_error(rc);
    if (int rc = ::posix_spawnattr_init(&attrs); rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return os_error(rc);
    }
    // Holds the first failure: later steps are skipped once it is set, yet both objects are still
    // destroyed at the end.
    int rc = 0;
    sigset_t none, defaults;
    ::sigemptyset(&none);
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (o.group == Group::own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means the child's own pid becomes its group id, which is what kill relies on
        // when it signals -pid_.
        if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attrs, 0);
    }
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attrs, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attrs, &defaults);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attrs, flags);
    // A descriptor duplicated onto itself loses its close-on-exec flag.
    for (int target = 0; target < 3 && rc == 0; ++target)
        if (fds[target] >= 0) rc = ::posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    if (rc == 0 && o.working_dir) rc = ::posix_spawn_file_actions_addchdir_np(&actions, o.working_dir->c_str());
    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawn(&pid, program, &actions, &attrs, argv, environ);
    ::posix_spawnattr_destroy(&attrs);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return os_error(rc);
    return pid;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      group_(other.group_),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        group_ = other.group_;
        status_ = other.status_;
    }
    return *this;
}

Child::~Child() = default;

std::expected<Child, IoError> Child::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                           const SpawnOptions& options) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program.string());
    for (const auto& a : args) storage.push_back(a);
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    // Pointers are taken only once storage is complete, since adding a string later could move the
    // others. storage must outlive the spawn call.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    // One read-write descriptor serves every null stream, input or output, and closes when spawn
    // returns.
    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return os_error(errno);

    Child child;
    child.group_ = options.group;
    Fd child_ends[3];
    const Stream modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    Fd* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
    // -1 marks an inherited stream, which both routes leave untouched.
    int fds[3] = {-1, -1, -1};
    for (int k = 0; k < 3; ++k) {
        switch (modes[k]) {
            case Stream::null: fds[k] = null_fd.get(); break;
            case Stream::inherit: break;
            case Stream::pipe: {
                auto p = make_pipe();
                if (!p) return std::unexpected(p.error());
                // For stdin the child reads and the parent writes; for the two outputs it is the
                // other way round.
                if (k == 0) {
                    child_ends[k] = std::move(p->read);
                    *parent_ends[k] = std::move(p->write);
                } else {
                    child_ends[k] = std::move(p->write);
                    *parent_ends[k] = std::move(p->read);
                }
                fds[k] = child_ends[k].get();
                break;
            }
        }
    }
    // posix_spawn has no attribute for resource limits, so asking for either one needs the fork
    // route.
    if (!options.address_space_bytes && !options.no_core_files) {
        auto pid = posix_spawn_child(argv[0], argv.data(), fds, options);
        if (!pid) return std::unexpected(pid.error());
        child.pid_ = *pid;
        // The parent must drop its copies of the child's ends, or reading the child's output would
        // never reach end of file.
        for (auto& e : child_ends) e.reset();
        child.pidfd_ = Fd(open_pidfd(*pid));
        return child;
    }

    auto errors = make_pipe();
    if (!errors) return std::unexpected(errors.error());

    const pid_t pid = ::fork();
    if (pid < 0) return os_error(errno);
    if (pid == 0) exec_child(argv[0], argv.data(), fds, options, errors->write.get());

    if (options.group == Group::own) ::setpgid(pid, pid);  // either side may win; both set the same
    child.pid_ = pid;
    // Has to come before the read below: with a write end still open here, a successful exec would
    // never show as end of file and the read would block forever.
    errors->write.reset();
    for (auto& e : child_ends) e.reset();

    int code = 0;
    ssize_t n;
    do {
        n = ::read(errors->read.get(), &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    // A full int is the errno of the failed step; zero bytes mean that exec went through.
    if (n == static_cast<ssize_t>(sizeof code)) {
        int status;
        // The child that failed to start is reaped here, so no zombie is left behind and the
        // caller gets only the error.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child.pid_ = -1;
        return os_error(code);
    }
    child.pidfd_ = Fd(open_pidfd(pid));
    return child;
}

std::optional<Fd> Child::take_stdin() { return in_ ? std::optional<Fd>(std::move(in_)) : std::nullopt; }
std::optional<Fd> Child::take_stdout() { return out_ ? std::optional<Fd>(std::move(out_)) : std::nullopt; }
std::optional<Fd> Child::take_stderr() { return err_ ? std::optional<Fd>(std::move(err_)) : std::nullopt; }

std::expected<std::optional<ExitStatus>, IoError> Child::try_wait() {
    // Once reaped, the pid may belong to another process, so waitpid is not called again.
    if (status_) return status_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return os_error(errno);
    if (r == 0) return std::optional<ExitStatus>{};
    status_ = ExitStatus::from_wait_status(status);
    pidfd_.reset();
    return status_;
}

void Child::wait_event(std::chrono::milliseconds within) {
    if (status_) return;
    if (pidfd_) {
        // The descriptor turns readable when the process ends, without reaping it. A signal can
        // also interrupt the poll, so returning early does not prove that the child has ended.
        pollfd p{pidfd_.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(within.count()));
        return;
    }
    // Without a descriptor the full time passes even if the child ends sooner, so `within` bounds
    // how late the end is noticed.
    std::this_thread::sleep_for(within);
}

// A child blocked on a full output pipe never ends, so piped output should be drained before this
// call.
std::expected<ExitStatus, IoError> Child::wait() {
    if (status_) return *status_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return os_error(errno);
    status_ = ExitStatus::from_wait_status(status);
    pidfd_.reset();
    return *status_;
}

std::expected<void, IoError> Child::kill() {
    if (status_ || pid_ < 0) return {};
    // A negative pid addresses the whole group; if that fails, the child alone is signalled below.
    if (group_ == Group::own && ::kill(-pid_, SIGKILL) == 0) return {};
    if (::kill(pid_, SIGKILL) != 0) return os_error(errno);
    return {};
}

void Child::kill_group_leftovers() {
    // The group's id cannot be handed to a new process while members remain.
    if (group_ == Group::own && status_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

}  // namespace process
