/*
 * Starts the shell's child processes, and supplies the environment snapshot and the system clock.
 * Callers of spawn queue a job and block on its future while a single thread runs fork_exec,
 * because Linux ties the parent-death signal to the thread that forked. fork_exec prepares its
 * memory first, forks, then reads a close-on-exec pipe: an errno arriving there means the child
 * failed before or at exec, and end of file counts as success.
 */
#include "fork_spawner.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include "pidfd.hpp"
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>

extern char** environ;

namespace shell {

Environment current_environment() {
    Environment env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // Entries with no "=" or an empty name are skipped. The split is at the first "=", so
        // "A=b=c" gives A the value "b=c".
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

void SystemClock::sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

namespace {

// Uses only calls allowed after a fork in a threaded process; _exit also skips the exit handlers
// and stdio flushing copied from the parent.
[[noreturn]] void child_fail(int report_fd, int code) {
    [[maybe_unused]] auto n = ::write(report_fd, &code, sizeof code);
    ::_exit(127);
}

}  // namespace

std::expected<std::unique_ptr<Child>, std::string> fork_exec(const SpawnRequest& request) {
    // Everything the child needs is built before the fork.
    std::string program = request.program.string();
    // The child must not allocate, as another thread may have held the heap lock at the fork. Each
    // store is filled before pointers into it are taken, since growing it would move the strings.
    std::vector<std::string> arg_store;
    arg_store.push_back(program);
    arg_store.insert(arg_store.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (const auto& [k, v] : request.env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string cwd = request.working_dir ? request.working_dir->string() : std::string();
    const int fds[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};

    int report[2];
    // Close-on-exec makes a successful exec close the child's write end, which ends the parent's
    // read with 0 bytes.
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        // The closes below may overwrite errno.
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(os_error(e));
    }
    if (pid == 0) {
        if (request.death_signal) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report[1], errno);
            // A parent that died before the prctl sends no signal, but the parent pid has then
            // changed. No report is written, as nobody is left to read it.
            if (::getppid() != parent) ::_exit(127);
        }
        if (request.own_group && ::setpgid(0, 0) != 0) child_fail(report[1], errno);
        // The signal mask survives exec, so signals blocked in the forking thread would stay
        // blocked in the new program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int i = 0; i < 3; ++i) {
            if (fds[i] < 0) continue;
            // dup2 onto another number clears close-on-exec, but onto the same number it changes
            // nothing, so the flag is cleared by hand. A negative descriptor leaves the inherited
            // one in place.
            if (fds[i] == i) {
                ::fcntl(i, F_SETFD, 0);
            } else if (::dup2(fds[i], i) < 0) {
                child_fail(report[1], errno);
            }
        }
        // Every inherited descriptor above the standard three ends at exec;
        // the report pipe with it.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < 65536; ++fd)
                if (fd != report[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        // The directory changes before the exec, so a relative program path is resolved from the
        // new one.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(report[1], errno);
        ::execve(argv[0], argv.data(), envp.data());
        child_fail(report[1], errno);
    }
    ::close(report[1]);
    // The parent's write end had to be closed first, or the read below would never see end of
    // file. The errno is kept because later calls may change it.
    int pidfd = open_pidfd(pid);
    int pidfd_error = pidfd < 0 ? errno : 0;
    int code = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // A failed child is reaped here so that it does not stay a zombie; its own errno takes
    // precedence over the pidfd error.
    if (n > 0 || pidfd < 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0) ::close(pidfd);
        return std::unexpected(os_error(n > 0 ? code : pidfd_error));
    }
    return std::make_unique<Child>(pid, process::Fd(pidfd));
}

// The thread is the last member declared, so the mutex, queue and flag exist before loop touches
// them.
ForkSpawner::ForkSpawner() : thread_([this] { loop(); }) {}

// Jobs already queued still run before the join returns.
ForkSpawner::~ForkSpawner() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ForkSpawner::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Waking with an empty queue happens only when stopping, so this is the one way out.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Unlocked while the job runs, so other callers can queue meanwhile.
        lock.unlock();
        job();
        lock.lock();
    }
}

std::expected<std::unique_ptr<Child>, std::string> ForkSpawner::spawn(const SpawnRequest& request) {
    std::promise<std::expected<std::unique_ptr<Child>, std::string>> done;
    auto result = done.get_future();
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return std::unexpected(std::string("the spawner has stopped"));
        // Capturing the locals by reference holds because spawn does not return until the job has
        // set the result. A call from the spawner thread itself would wait forever.
        jobs_.push_back([&] { done.set_value(fork_exec(request)); });
    }
    wake_.notify_one();
    return result.get();
}

ProcessSpawner& shared_spawner() {
    static ForkSpawner* spawner = new ForkSpawner();  // never ended: its children die with the process
    return *spawner;
}

}  // namespace shell
