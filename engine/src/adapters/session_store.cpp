#include "adapters/session_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "adapters/atomic_file.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace session_store {
namespace fs = std::filesystem;

namespace {

constexpr int kRetries = 20;
constexpr auto kRetryPause = std::chrono::milliseconds(25);

IoKind kind_of(int e) {
    switch (e) {
        case ENOENT: return IoKind::not_found;
        case EACCES:
        case EPERM: return IoKind::permission_denied;
        case EBUSY:
        case ETXTBSY: return IoKind::busy;
        case EWOULDBLOCK: return IoKind::would_block;
        default: return IoKind::other;
    }
}

// Access denied, or the file in use: the POSIX faces of a sharing or lock
// violation.
bool worth_retrying(const IoError& e) {
    return e.kind == IoKind::permission_denied || e.kind == IoKind::busy;
}

template <class Op>
auto retried(Op op) -> decltype(op()) {
    auto r = op();
    for (int i = 0; i < kRetries && !r && worth_retrying(r.error()); ++i) {
        std::this_thread::sleep_for(kRetryPause);
        r = op();
    }
    return r;
}

std::unexpected<IoError> fail_errno() { return std::unexpected(os_error(errno)); }

IoError with_path(const fs::path& p, IoError e) {
    e.message = path_text(p) + ": " + e.message;
    return e;
}

// Turns whatever a library call throws into an error of the "other" kind.
template <class Body>
auto guarded(Body body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(IoError{IoKind::other, {}, e.what()});
    } catch (...) {
        return std::unexpected(IoError{IoKind::other, {}, "unknown failure"});
    }
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, IoError> close_checked(int fd) {
    if (::close(fd) != 0 && errno != EINTR) return fail_errno();
    return {};
}

// A link in the file's place is refused (ELOOP), never appended through. A
// failed attempt cuts the file back to its length before it.
std::expected<void, IoError> append_once(const fs::path& path, std::span<const std::string_view> pieces) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail_errno();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(os_error(e));
    }
    std::expected<void, IoError> w;
    for (std::string_view bytes : pieces)
        if (w) w = write_all(fd, bytes);
    if (w && ::fdatasync(fd) != 0) w = fail_errno();
    if (!w) {
        // What went out of this attempt goes again, so a retry never doubles it.
        [[maybe_unused]] const int cut = ::ftruncate(fd, st.st_size);
        ::close(fd);
        return w;
    }
    return close_checked(fd);
}

std::expected<void, IoError> syscall_result(int rc) {
    if (rc != 0) return fail_errno();
    return {};
}

// A link in the lock file's place (dangling or not) is an error naming it.
std::expected<int, IoError> open_lock_file(const fs::path& studio) {
    const fs::path path = studio / kLockFile;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected(with_path(path, os_error(ELOOP)));
        return fail_errno();
    }
    return fd;
}

// Length of the sequence at s[i] when it is well-formed UTF-8, else 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return len;
}

// The pretty text without the layout the pretty writer adds: what the compact
// writer gives for the same value. That layout is the indentation that starts
// each line and the space of ": " after a key, which opens its line; strings
// hold no line feed. So each line is copied whole, less those spaces.
std::string without_layout(std::string_view pretty) {
    std::string out;
    out.resize_and_overwrite(pretty.size(), [&](char* o, std::size_t) {
        const char* p = pretty.data();
        const char* const e = p + pretty.size();
        char* w = o;
        while (p < e) {
            while (e - p >= 8 && std::memcmp(p, "        ", 8) == 0) p += 8;
            while (p < e && *p == ' ') ++p;
            if (p < e && *p == '"') {
                // The string that opens the line, up to its closing quote (one not escaped).
                const char* q = p + 1;
                for (;;) {
                    q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(e - q)));
                    if (!q) {
                        q = e;
                        break;
                    }
                    const char* b = q;
                    while (b > p + 1 && b[-1] == '\\') --b;
                    ++q;
                    if ((q - 1 - b) % 2 == 0) break;
                }
                if (e - q >= 2 && q[0] == ':' && q[1] == ' ') {
                    std::memcpy(w, p, static_cast<std::size_t>(q + 1 - p));
                    w += q + 1 - p;
                    p = q + 2;
                }
            }
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
            const char* line_end = nl ? nl : e;
            std::memcpy(w, p, static_cast<std::size_t>(line_end - p));
            w += line_end - p;
            p = nl ? nl + 1 : e;
        }
        return static_cast<std::size_t>(w - o);
    });
    return out;
}

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t length = 0;
    std::int64_t mtime_s = 0;
    std::int64_t mtime_ns = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::optional<FileStamp> stamp_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The last session.json written by this process and its compact text.
struct Written {
    std::mutex mutex;
    fs::path path;
    FileStamp stamp;
    std::string compact;
};

Written& written() {
    static Written w;
    return w;
}

}  // namespace

std::optional<std::string> written_compact_text(const fs::path& studio) {
    try {
        const fs::path path = studio / kSessionFile;
        const auto stamp = stamp_of(path);
        if (!stamp) return std::nullopt;
        Written& w = written();
        std::lock_guard lock(w.mutex);
        if (w.path != path || !(w.stamp == *stamp)) return std::nullopt;
        return w.compact;
    } catch (...) {
        return std::nullopt;
    }
}

IoError os_error(int e) {
    return IoError{kind_of(e), std::error_code(e, std::system_category()),
                   std::system_category().message(e)};
}

std::string path_text(const fs::path& p) {
    const std::string& s = p.native();
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

namespace {
// Reads the file into out, whose room is used as it is and grown as needed.
std::expected<void, IoError> read_file_into(const fs::path& path, std::string& out) {
    return guarded([&]() -> std::expected<void, IoError> {
        out.clear();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail_errno();
        struct stat st {};
        std::size_t have = 0;
        int failure = 0;
        // Read straight into the string's storage, never filled beforehand.
        const auto fill = [&](char* data, std::size_t capacity) {
            for (;;) {
                const ssize_t n = ::read(fd, data + have, capacity - have);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    failure = errno;
                    break;
                }
                if (n == 0) break;
                have += static_cast<std::size_t>(n);
                if (have == capacity) break;
            }
            return have;
        };
        std::size_t capacity = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1
                                                                        : 4096;
        for (;;) {
            const std::size_t before = have;
            out.resize_and_overwrite(capacity, fill);
            if (failure != 0 || have < capacity || have == before) break;
            capacity *= 2;
        }
        ::close(fd);
        if (failure != 0) return std::unexpected(os_error(failure));
        return {};
    });
}
}  // namespace

std::expected<std::string, IoError> read_file(const fs::path& path) {
    std::string out;
    if (auto r = read_file_into(path, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

std::expected<json::Value, IoError> read_session_json(const fs::path& studio) {
    return guarded([&]() -> std::expected<json::Value, IoError> {
        const fs::path path = studio / kSessionFile;
        // The text's room is kept on each thread from one read to the next.
        thread_local std::string text;
        auto read = retried([&] { return read_file_into(path, text); });
        if (!read) return std::unexpected(with_path(path, std::move(read.error())));
        if (!json::valid_utf8(text))
            return std::unexpected(
                with_path(path, IoError{IoKind::invalid_data, {}, "stream did not contain valid UTF-8"}));
        auto doc = json::parse(text);
        if (!doc) return std::unexpected(IoError{IoKind::other, {}, std::move(doc.error().message)});
        return std::move(*doc);
    });
}

namespace {
// The pretty text's room, kept from one write to the next on each thread, so
// a large session is written into memory already in use.
std::string& pretty_room() {
    thread_local std::string room;
    return room;
}
}  // namespace

SessionText session_text(const json::Value& doc) {
    SessionText out;
    out.pretty = std::move(pretty_room());
    out.pretty.clear();
    json::write_pretty(out.pretty, doc);
    out.compact = without_layout(out.pretty);
    return out;
}

std::expected<void, IoError> write_session_text(const fs::path& studio, SessionText text) {
    return guarded([&]() -> std::expected<void, IoError> {
        const fs::path path = studio / kSessionFile;
        Written& w = written();
        {
            std::lock_guard lock(w.mutex);
            w.path.clear();
            w.compact = std::string();
        }
        auto r = write_json_atomic(path, text.pretty);
        // Kept for the next edit's history entry, which is this document's compact text.
        if (const auto stamp = stamp_of(path);
            r && stamp && static_cast<std::uint64_t>(stamp->length) == text.pretty.size()) {
            std::lock_guard lock(w.mutex);
            w.path = path;
            w.stamp = *stamp;
            w.compact = std::move(text.compact);
        }
        pretty_room() = std::move(text.pretty);
        return r;
    });
}

std::expected<void, IoError> write_session_json(const fs::path& studio, const json::Value& doc) {
    return guarded([&]() -> std::expected<void, IoError> { return write_session_text(studio, session_text(doc)); });
}

std::expected<void, IoError> write_json_atomic(const fs::path& target, std::string_view bytes) {
    return guarded([&]() -> std::expected<void, IoError> {
        auto r = atomic_file::replace(target, bytes);
        if (r) return {};
        if (r.error().step == atomic_file::ReplaceError::Step::rename)
            return std::unexpected(with_path(target, std::move(r.error().error)));
        return std::unexpected(std::move(r.error().error));
    });
}

StudioLock::StudioLock(StudioLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StudioLock& StudioLock::operator=(StudioLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

StudioLock::~StudioLock() { release(); }

void StudioLock::release() noexcept {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

std::expected<StudioLock, IoError> lock_studio(const fs::path& studio) {
    return guarded([&]() -> std::expected<StudioLock, IoError> {
        std::error_code ec;
        fs::create_directories(studio, ec);
        if (ec) return std::unexpected(os_error(ec.value()));
        auto fd = open_lock_file(studio);
        if (!fd) return std::unexpected(std::move(fd.error()));
        while (::flock(*fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(*fd);
            return std::unexpected(os_error(e));
        }
        return StudioLock(*fd);
    });
}

std::expected<StudioLock, IoError> try_lock_studio(const fs::path& studio) {
    return guarded([&]() -> std::expected<StudioLock, IoError> {
        auto fd = open_lock_file(studio);
        if (!fd) return std::unexpected(std::move(fd.error()));
        while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(*fd);
            return std::unexpected(os_error(e));
        }
        return StudioLock(*fd);
    });
}

std::expected<void, IoError> rename_retry(const fs::path& from, const fs::path& to) {
    return guarded([&] { return retried([&] { return syscall_result(::rename(from.c_str(), to.c_str())); }); });
}

std::expected<void, IoError> remove_file_retry(const fs::path& path) {
    return guarded([&] { return retried([&] { return syscall_result(::unlink(path.c_str())); }); });
}

std::expected<void, IoError> remove_dir_retry(const fs::path& path) {
    return guarded([&] { return retried([&] { return syscall_result(::rmdir(path.c_str())); }); });
}

std::expected<void, IoError> append_retry(const fs::path& path, std::string_view bytes) {
    return append_retry(path, std::span<const std::string_view>(&bytes, 1));
}

std::expected<void, IoError> append_retry(const fs::path& path, std::span<const std::string_view> pieces) {
    return guarded([&] { return retried([&] { return append_once(path, pieces); }); });
}

}  // namespace session_store
