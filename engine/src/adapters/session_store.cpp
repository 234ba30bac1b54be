#include "adapters/session_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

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

std::expected<void, IoError> append_once(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail_errno();
    if (auto w = write_all(fd, bytes); !w) {
        ::close(fd);
        return w;
    }
    return close_checked(fd);
}

std::expected<void, IoError> syscall_result(int rc) {
    if (rc != 0) return fail_errno();
    return {};
}

std::expected<int, IoError> open_lock_file(const fs::path& studio) {
    const fs::path path = studio / kLockFile;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail_errno();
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

}  // namespace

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

std::expected<std::string, IoError> read_file(const fs::path& path) {
    return guarded([&]() -> std::expected<std::string, IoError> {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail_errno();
        struct stat st {};
        std::string out;
        std::size_t have = 0;
        out.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1
                                                            : 4096);
        for (;;) {
            if (have == out.size()) out.resize(out.size() * 2);
            const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int e = errno;
                ::close(fd);
                return std::unexpected(os_error(e));
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        ::close(fd);
        out.resize(have);
        return out;
    });
}

std::expected<void, IoError> write_file(const fs::path& path, std::string_view bytes) {
    return guarded([&]() -> std::expected<void, IoError> {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return fail_errno();
        auto r = write_all(fd, bytes);
        if (!r) {
            ::close(fd);
        } else {
            r = close_checked(fd);
        }
        if (!r) ::unlink(path.c_str());
        return r;
    });
}

std::expected<json::Value, IoError> read_session_json(const fs::path& studio) {
    return guarded([&]() -> std::expected<json::Value, IoError> {
        const fs::path path = studio / kSessionFile;
        auto text = retried([&] { return read_file(path); });
        if (!text) return std::unexpected(with_path(path, std::move(text.error())));
        if (!json::valid_utf8(*text))
            return std::unexpected(
                with_path(path, IoError{IoKind::invalid_data, {}, "stream did not contain valid UTF-8"}));
        auto doc = json::parse(*text);
        if (!doc) return std::unexpected(IoError{IoKind::other, {}, std::move(doc.error().message)});
        return std::move(*doc);
    });
}

std::expected<void, IoError> write_session_json(const fs::path& studio, const json::Value& doc) {
    return guarded([&]() -> std::expected<void, IoError> {
        std::string bytes;
        bytes.reserve(128);
        json::write_pretty(bytes, doc);
        return write_json_atomic(studio / kSessionFile, bytes);
    });
}

std::expected<void, IoError> write_json_atomic(const fs::path& target, std::string_view bytes) {
    return guarded([&]() -> std::expected<void, IoError> {
        fs::path tmp = target;
        tmp.replace_extension("json.tmp");
        if (auto w = write_file(tmp, bytes); !w) return w;
        if (auto r = rename_retry(tmp, target); !r) return std::unexpected(with_path(target, std::move(r.error())));
        return {};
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
    return guarded([&] { return retried([&] { return append_once(path, bytes); }); });
}

}  // namespace session_store
