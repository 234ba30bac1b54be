#include "adapters/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>

namespace atomic_file {
namespace fs = std::filesystem;
using session_store::IoError;
using session_store::IoKind;

namespace {

std::unexpected<ReplaceError> failed(ReplaceError::Step step, IoError e) {
    return std::unexpected(ReplaceError{step, std::move(e)});
}

std::expected<void, IoError> write_synced(int fd, std::span<const std::string_view> pieces,
                                         const std::function<void()>* meanwhile) {
    for (std::string_view bytes : pieces) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(session_store::os_error(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (meanwhile && *meanwhile) {
        // The bytes start for the disk now; the sync below waits for them.
        [[maybe_unused]] const int started = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        (*meanwhile)();
    }
    if (::fsync(fd) != 0) return std::unexpected(session_store::os_error(errno));
    return {};
}

}  // namespace

std::string temporary_name(std::string_view final_name) {
    static std::atomic<std::uint64_t> writes{0};
    const std::string_view stem = final_name.substr(0, final_name.find('.'));
    return std::string(stem) + "." + std::to_string(::getpid()) + "." +
           std::to_string(writes.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
}

void sync_folder(const fs::path& folder) noexcept {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::expected<Temporary, IoError> open_temporary(const fs::path& target, unsigned mode) {
    Temporary t;
    t.path = target.parent_path() / temporary_name(target.filename().native());
    do {
        t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                      static_cast<mode_t>(mode));
    } while (t.fd < 0 && errno == EINTR);
    if (t.fd < 0) return std::unexpected(session_store::os_error(errno));
    return t;
}

std::expected<void, IoError> commit(const fs::path& temporary, const fs::path& target) {
    // Made before the rename, so that nothing after it can fail.
    const fs::path folder = target.parent_path();
    if (auto r = session_store::rename_retry(temporary, target); !r) {
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(r.error()));
    }
    sync_folder(folder);
    return {};
}

std::expected<fs::path, IoError> write_temporary(const fs::path& target, std::span<const std::string_view> pieces) {
    return write_temporary(target, pieces, {});
}

std::expected<fs::path, IoError> write_temporary(const fs::path& target, std::span<const std::string_view> pieces,
                                                const std::function<void()>& meanwhile) {
    try {
        auto opened = open_temporary(target);
        if (!opened) return std::unexpected(std::move(opened.error()));
        const int fd = opened->fd;
        auto w = write_synced(fd, pieces, &meanwhile);
        if (::close(fd) != 0 && w && errno != EINTR) w = std::unexpected(session_store::os_error(errno));
        if (!w) {
            ::unlink(opened->path.c_str());
            return std::unexpected(std::move(w.error()));
        }
        return std::move(opened->path);
    } catch (const std::exception& e) {
        return std::unexpected(IoError{IoKind::other, {}, e.what()});
    } catch (...) {
        return std::unexpected(IoError{IoKind::other, {}, "unknown failure"});
    }
}

std::expected<fs::path, IoError> write_temporary(const fs::path& target, std::string_view bytes) {
    return write_temporary(target, std::span<const std::string_view>(&bytes, 1));
}

std::expected<void, ReplaceError> replace(const fs::path& target, std::string_view bytes) {
    return replace(target, std::span<const std::string_view>(&bytes, 1));
}

std::expected<void, ReplaceError> replace(const fs::path& target, std::span<const std::string_view> pieces) {
    try {
        auto tmp = write_temporary(target, pieces);
        if (!tmp) return failed(ReplaceError::Step::temporary, std::move(tmp.error()));
        if (auto r = commit(*tmp, target); !r) return failed(ReplaceError::Step::rename, std::move(r.error()));
        return {};
    } catch (const std::exception& e) {
        return failed(ReplaceError::Step::temporary, IoError{IoKind::other, {}, e.what()});
    } catch (...) {
        return failed(ReplaceError::Step::temporary, IoError{IoKind::other, {}, "unknown failure"});
    }
}

}  // namespace atomic_file
