#pragma once
// Probing one module in a child process: "<probe exe> --probe <module>" runs
// in its own process group with a 4 GiB address-space limit and no core
// files; its first output line (at most 1 MiB) is read by a reader thread
// and handed over through a one-message channel. The time-out kills the
// whole group. Whatever happens, no child of the call is left running.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "adapters/process/child_process.hpp"
#include "adapters/vst3/scan_records.hpp"

namespace scan_probe {

using Timeout = std::chrono::duration<std::uint64_t, std::milli>;

inline constexpr std::size_t kLineLimit = 1 << 20;
inline constexpr std::uint64_t kAddressSpaceLimit = std::uint64_t{4} << 30;
inline constexpr std::chrono::milliseconds kPollInterval{20};
inline constexpr std::chrono::milliseconds kGraceWait{250};

struct Answered {
    vst3::ProbeMeta meta;
};
struct Crashed {
    std::string reason;  // "probe exited with <status>"
};
struct TimedOut {};
struct Failed {
    std::string reason;
};

struct ProbeOutcome {
    std::variant<Answered, Crashed, TimedOut, Failed> value;
};

// One message from the reader thread to the runner.
class LineChannel {
public:
    void send(std::string line);
    // The message, or nothing when none came before the deadline.
    std::optional<std::string> receive_until(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<std::string> line_;
};

ProbeOutcome run_probe(const std::filesystem::path& probe_exe, const std::filesystem::path& module, Timeout timeout);

// Body of the reader thread: reads the first line (up to and including its
// line feed, at most kLineLimit bytes; empty when not valid UTF-8), closes
// the pipe and sends the line.
void read_probe_stdout(process::Fd pipe, std::shared_ptr<LineChannel> channel);

// now + timeout, saturating: a time-out too large for the clock never passes.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, Timeout timeout);

}  // namespace scan_probe
