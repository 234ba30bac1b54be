#pragma once
// The engine's own diagnostic files in the per-user application data folder:
// the device log (echoed on standard error), the trace log and the
// performance log. Nothing here reports a failure or throws: a line that
// cannot be written is lost silently, so these may be called from any path.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine_files {

inline constexpr std::string_view kAppFolder = "Corvane";
inline constexpr std::string_view kDeviceLog = "device.log";
inline constexpr std::string_view kTraceLog = "trace.log";
inline constexpr std::string_view kTraceLogOld = "trace.log.1";
inline constexpr std::string_view kPerfLog = "perf.jsonl";

// A trace log larger than this is rotated before the next line.
inline constexpr std::uint64_t kTraceRotateBytes = 4194304;
// Limit the engine's sampler passes to append_perf_line.
inline constexpr std::uint64_t kPerfLimitBytes = 5242880;

// "<base>/Corvane", base from LOCALAPPDATA, else XDG_RUNTIME_DIR. A value
// counts only when it is a non-empty absolute path; none when neither does.
std::optional<std::filesystem::path> app_data_dir() noexcept;

// file_name in the application data folder; none when CORVANE_NO_JOURNAL
// exists (any value), when there is no folder, or when file_name is not a
// plain file name.
std::optional<std::filesystem::path> log_path(std::string_view file_name) noexcept;

// "[engine] <message>" on standard error, then "<ms> <message>" appended to
// device.log and flushed to disk.
void append_device_log(std::string_view message) noexcept;

// "<ms> engine <message>" appended to trace.log under the process-wide trace
// lock; a file above kTraceRotateBytes first becomes trace.log.1.
void append_trace_log(std::string_view message) noexcept;

// A whole-millisecond timing for the trace log: "<label> <ms> ms".
struct ElapsedTimer {
    std::string label;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string line(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
    // Appends line() to trace.log; never fails.
    void write() const noexcept;
};

// perf.jsonl in the application data folder (CORVANE_NO_JOURNAL does not
// apply); none when there is no folder.
std::optional<std::filesystem::path> perf_log_path() noexcept;

// CORVANE_TRACE trimmed is exactly "true", "on" or "1".
bool trace_enabled() noexcept;

// Appends line and a line feed to path; a file of at least limit bytes is
// first renamed to its rotated_name.
void append_perf_line(const std::filesystem::path& path, std::string_view line,
                      std::uint64_t limit) noexcept;

// Same folder, "<stem>.1.<extension>"; "perf" and "jsonl" stand in for a
// missing or non-UTF-8 stem or extension.
std::filesystem::path rotated_name(const std::filesystem::path& path);

// Whole milliseconds since the Unix epoch; 0 before it.
std::uint64_t stamp_ms(std::chrono::system_clock::time_point t) noexcept;
std::uint64_t now_ms() noexcept;

}  // namespace engine_files
