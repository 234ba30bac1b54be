#pragma once
// Child processes for the engine's helpers: a program started from an
// argument array (never through a shell), standard streams set to the null
// device, a pipe or the parent's own, an optional process group of its own
// and resource limits. Waiting is non-blocking (try_wait) or bounded
// (wait_event); kill ends the whole group when the child leads one.
//
// Not thread-safe: one owner drives a Child. Destruction closes the parent's
// pipe ends and the process descriptor but neither kills nor reaps the child.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace process {

// An operating-system error: "<message> (os error <code>)".
struct IoError {
    int code = 0;
    std::string text() const;
    friend bool operator==(const IoError&, const IoError&) = default;
};

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset();

private:
    int fd_ = -1;
};

// How a child ended: "exit code: <n>" or "signal: <n> (SIG<NAME>)".
struct ExitStatus {
    enum class Kind : std::uint8_t { exited, signaled };
    Kind kind = Kind::exited;
    int value = 0;  // exit code or signal number

    bool success() const { return kind == Kind::exited && value == 0; }
    std::string text() const;
    static ExitStatus from_wait_status(int status);
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

enum class Stream : std::uint8_t { null, pipe, inherit };
enum class Group : std::uint8_t { shared, own };

struct SpawnOptions {
    Stream stdin_mode = Stream::null;
    Stream stdout_mode = Stream::pipe;
    Stream stderr_mode = Stream::null;
    Group group = Group::shared;
    std::optional<std::uint64_t> address_space_bytes;  // RLIMIT_AS
    bool no_core_files = false;                        // RLIMIT_CORE 0
    std::optional<std::filesystem::path> working_dir;  // none: the parent's
};

class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Starts program (used as given, relative to the working folder when it
    // has no folder part; no search of PATH) with argv[0] = program and args
    // after it. A program that cannot be run is an error here, not a child.
    static std::expected<Child, IoError> spawn(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const SpawnOptions& options = {});

    pid_t pid() const { return pid_; }

    // The parent's pipe ends, moved out; empty when no pipe was made or it was taken.
    std::optional<Fd> take_stdin();
    std::optional<Fd> take_stdout();
    std::optional<Fd> take_stderr();

    // Without waiting: the status once the child has ended (it is then reaped).
    std::expected<std::optional<ExitStatus>, IoError> try_wait();
    // Returns after at most `within`, earlier when the child ends.
    void wait_event(std::chrono::milliseconds within);
    // Blocks until the child has ended.
    std::expected<ExitStatus, IoError> wait();
    // SIGKILL to the child's group when it leads one, else to the child.
    std::expected<void, IoError> kill();
    // SIGKILL to what is left of the child's own group after it ended; a no-op otherwise.
    void kill_group_leftovers();

    bool ended() const { return status_.has_value(); }

private:
    Child() = default;
    pid_t pid_ = -1;
    Fd pidfd_;
    Fd in_, out_, err_;
    Group group_ = Group::shared;
    std::optional<ExitStatus> status_;
};

// Signal name without the SIG prefix ("SEGV"); empty when unknown.
std::string signal_abbrev(int sig);

}  // namespace process
