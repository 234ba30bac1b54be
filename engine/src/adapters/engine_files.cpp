/*
 * Works out where the engine's diagnostic files live and appends stamped lines to them, swallowing
 * failures so that a caller is not disturbed. A line takes one path: the environment gives the
 * folder, the folder is made if missing, the trace and performance logs are rotated by size, and
 * open_append with write_all adds the text. Environment and file are looked up again for each
 * line, so little is kept between calls. The trace lock is the shared state; it covers the trace
 * log's size check, rename and write as one step.
 */
#include "adapters/engine_files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "json/text_reader.hpp"

namespace engine_files {
namespace fs = std::filesystem;

namespace {

// A base folder from the environment: set, non-empty and absolute.
std::optional<fs::path> env_base(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// Never destroyed, so a line logged from a static destructor still finds it.
std::mutex& trace_lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Writes everything, riding over short writes and interruptions.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno stays as write set it, because write_stderr reads it to tell a broken pipe
            // from other failures.
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Standard error may be a pipe whose reader has gone (the shell supervising
// the engine); a broken pipe must cost the line, not the process.
void write_stderr(std::string_view data) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // A SIGPIPE that was pending before the write is not ours, so it is noted here and left
    // pending below.
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t old;
    // While blocked, the signal raised by a failed write stays pending instead of ending the
    // process. If the mask cannot be changed, the line is given up.
    if (pthread_sigmask(SIG_BLOCK, &pipe_set, &old) != 0) return;
    bool ok = write_all(STDERR_FILENO, data);
    if (!ok && errno == EPIPE && !was_pending) {
        timespec zero{};
        // Takes the SIGPIPE our write left behind, with a zero timeout so that it cannot wait.
        // Without this, restoring the mask would deliver the signal after all.
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Creates the folder and its parents; the last level is private to the user.
void make_folder(const fs::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    fs::path parent = dir.parent_path();
    // The parents get the default mode and only the last level gets 0700. Errors are ignored here
    // because opening the file fails next anyway.
    if (!parent.empty() && parent != dir) fs::create_directories(parent, ec);
    ::mkdir(dir.c_str(), 0700);
}

int open_append(const fs::path& p) {
    int fd;
    do {
        // O_APPEND puts each write at the file's current end, even when another process has added
        // lines since. The caller owns the descriptor, or gets -1.
        fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void close_fd(int fd) { ::close(fd); }

// Size from the file's metadata, when it can be read.
std::optional<std::uint64_t> size_on_disk(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

void append_number(std::string& out, std::uint64_t n) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 at s[i]; returns its byte length.
std::size_t decode(std::string_view s, std::size_t i, char32_t& c) {
    // Reads the continuation bytes without a bounds check, so s must be valid UTF-8 and i on a
    // lead byte. For C2 A0, len is 2, c starts as 0x02 and becomes (0x02 << 6) | 0x20 = 0xA0, a
    // no-break space.
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// Trims Unicode white space from both ends of valid UTF-8.
std::string_view trim(std::string_view s) {
    // begin == s.size() means that nothing but white space has been seen yet. " on " gives begin 1
    // and end 3, hence "on".
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        std::size_t len = decode(s, i, c);
        if (!is_white_space(c)) {
            if (begin == s.size()) begin = i;
            end = i + len;
        }
        i += len;
    }
    return begin == s.size() ? std::string_view{} : s.substr(begin, end - begin);
}

bool plain_file_name(std::string_view name) {
    // A separator or ".." could lead out of the data folder, and a NUL would cut the name short
    // when it reaches the system call.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::uint64_t stamp_ms(std::chrono::system_clock::time_point t) noexcept {
    using namespace std::chrono;
    auto since = t.time_since_epoch();
    // A negative count cast to unsigned would turn into a huge stamp.
    if (since < system_clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

std::uint64_t now_ms() noexcept { return stamp_ms(std::chrono::system_clock::now()); }

std::optional<fs::path> app_data_dir() noexcept {
    try {
        auto base = env_base("LOCALAPPDATA");
        if (!base) base = env_base("XDG_RUNTIME_DIR");
        if (!base) return std::nullopt;
        return *base / kAppFolder;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<fs::path> log_path(std::string_view file_name) noexcept {
    try {
        if (std::getenv("CORVANE_NO_JOURNAL") != nullptr) return std::nullopt;
        if (!plain_file_name(file_name)) return std::nullopt;
        auto dir = app_data_dir();
        if (!dir) return std::nullopt;
        return *dir / file_name;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<fs::path> perf_log_path() noexcept {
    try {
        auto dir = app_data_dir();
        if (!dir) return std::nullopt;
        return *dir / kPerfLog;
    } catch (...) {
        return std::nullopt;
    }
}

bool trace_enabled() noexcept {
    const char* v = std::getenv("CORVANE_TRACE");
    if (v == nullptr) return false;
    std::string_view text(v);
    // Must come before trim, whose decoding relies on valid UTF-8.
    if (!json::valid_utf8(text)) return false;
    text = trim(text);
    return text == "true" || text == "on" || text == "1";
}

void append_device_log(std::string_view message) noexcept {
    try {
        std::string echo;
        echo.reserve(message.size() + 10);
        echo.append("[engine] ").append(message).push_back('\n');
        write_stderr(echo);

        // The echo has already gone out, so CORVANE_NO_JOURNAL silences the file but not standard
        // error.
        auto path = log_path(kDeviceLog);
        if (!path) return;
        make_folder(path->parent_path());
        std::string line;
        line.reserve(message.size() + 24);
        append_number(line, now_ms());
        line.push_back(' ');
        line.append(message).push_back('\n');
        int fd = open_append(*path);
        if (fd < 0) return;
        // One write per line keeps lines whole between the two processes.
        write_all(fd, line);
        ::fdatasync(fd);
        close_fd(fd);
    } catch (...) {
    }
}

std::string ElapsedTimer::line(std::chrono::steady_clock::time_point now) const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    if (ms < 0) ms = 0;
    return label + " " + std::to_string(ms) + " ms";
}

void ElapsedTimer::write() const noexcept {
    try {
        append_trace_log(line());
    } catch (...) {
    }
}

void append_trace_log(std::string_view message) noexcept {
    try {
        auto path = log_path(kTraceLog);
        if (!path) return;
        std::lock_guard guard(trace_lock());
        make_folder(path->parent_path());
        // A file of exactly kTraceRotateBytes still takes the line. The rename replaces an earlier
        // trace.log.1, so one old log is kept; if it fails, the line goes to the same file.
        if (auto size = size_on_disk(*path); size && *size > kTraceRotateBytes) {
            fs::path old = path->parent_path() / kTraceLogOld;
            ::rename(path->c_str(), old.c_str());
        }
        int fd = open_append(*path);
        if (fd < 0) return;
        std::string line;
        line.reserve(message.size() + 32);
        append_number(line, now_ms());
        line.append(" engine ").append(message).push_back('\n');
        write_all(fd, line);
        close_fd(fd);
    } catch (...) {
    }
}

void append_perf_line(const fs::path& path, std::string_view line, std::uint64_t limit) noexcept {
    try {
        std::error_code ec;
        fs::path parent = path.parent_path();
        if (!parent.empty()) fs::create_directories(parent, ec);
        // Unlike the trace log, reaching the limit is enough: with 5242880, a file of 5242879
        // bytes takes one more line and is rotated before the next.
        if (auto size = size_on_disk(path); size && *size >= limit) {
            fs::path rotated = rotated_name(path);
            ::rename(path.c_str(), rotated.c_str());
        }
        int fd = open_append(path);
        if (fd < 0) return;
        std::string text;
        text.reserve(line.size() + 1);
        text.append(line).push_back('\n');
        write_all(fd, text);
        close_fd(fd);
    } catch (...) {
    }
}

fs::path rotated_name(const fs::path& path) {
    fs::path name = path.filename();
    // "perf.jsonl" becomes "perf.1.jsonl", "a.b.c" becomes "a.b.1.c", and "log", having no
    // extension, becomes "log.1.jsonl".
    std::string stem = "perf";
    std::string ext = "jsonl";
    if (!name.empty() && name != "." && name != "..") {
        std::string s = name.stem().string();
        if (!s.empty() && json::valid_utf8(s)) stem = s;
        std::string e = name.extension().string();
        // extension() keeps the dot; a bare trailing dot is an empty extension.
        if (!e.empty()) {
            e.erase(0, 1);
            if (json::valid_utf8(e)) ext = e;
        }
    }
    return path.parent_path() / (stem + ".1." + ext);
}

}  // namespace engine_files
