/*
 * Replaces files through a temporary sibling, in stages that can also be called alone:
 * open_temporary creates it, write_temporary fills and syncs it, commit renames it, and replace
 * runs the whole chain. The order matters, since the bytes must be on disk before the rename makes
 * them visible under the final name. Between write_temporary and commit the file at the returned
 * path belongs to the caller. The state shared between calls is a counter that keeps names within
 * the process apart.
 */
#include "adapters/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>

namespace atomic_file {
namespace fs = std::filesystem;
using session_store::IoError;
using session_store::IoKind;

namespace {

std::unexpected<ReplaceError> failed(ReplaceError::Step step, IoError e) {
    return std::unexpected(ReplaceError{step, std::move(e)});
}

// Leaves fd open on success and failure alike; write_temporary closes it and removes the file.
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
    // Relaxed order is enough: the count only has to differ between calls and orders no other
    // memory.
    static std::atomic<std::uint64_t> writes{0};
    // Without a point, find gives npos and the whole name is the stem. For process 4711,
    // "session.json" gives "session.4711.0.<hex>.tmp" on the first call.
    const std::string_view stem = final_name.substr(0, final_name.find('.'));
    // The random part keeps a name apart from one a crashed process left
    // with the same pid and count (as in another pid namespace).
    std::uint64_t random = 0;
    // GRND_NONBLOCK makes the call fail rather than wait when the kernel has no random bytes ready
    // yet; the clock then takes their place.
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
                 0x9E3779B97F4A7C15ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
    return std::string(stem) + "." + std::to_string(::getpid()) + "." +
           std::to_string(writes.fetch_add(1, std::memory_order_relaxed)) + "." + hex + ".tmp";
}

bool is_temporary_name(std::string_view name, std::string_view stem) {
    if (!name.starts_with(stem) || !name.ends_with(".tmp")) return false;
    name = name.substr(stem.size(), name.size() - stem.size() - 4);
    // ".<pid>.<n>" and, in newer names, ".<16 hex digits>".
    int parts = 0;
    while (!name.empty()) {
        if (name.front() != '.') return false;
        name.remove_prefix(1);
        const std::size_t end = std::min(name.find('.'), name.size());
        const std::string_view part = name.substr(0, end);
        const bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
        const bool hex = part.size() == 16 && part.find_first_not_of("0123456789abcdef") == std::string_view::npos;
        // With the stem "session", "session.12.3.tmp" passes and "session.json.tmp" fails at
        // "json". A fourth part is refused here, and a single one by the final count.
        if (!(parts < 2 ? digits : parts == 2 && hex)) return false;
        ++parts;
        name.remove_prefix(end);
    }
    return parts == 2 || parts == 3;
}

void sync_folder(const fs::path& folder) noexcept {
    // A target given as a bare file name has an empty parent, which stands for the current
    // directory.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::expected<Temporary, IoError> open_temporary(const fs::path& target, unsigned mode) {
    Temporary t;
    // A name already taken (a leftover, or a planted entry) is drawn again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        t.path = target.parent_path() / temporary_name(target.filename().native());
        do {
            t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          static_cast<mode_t>(mode));
        } while (t.fd < 0 && errno == EINTR);
        // Only a taken name is worth another draw; an error such as a missing folder would repeat,
        // so it ends the loop at once.
        if (t.fd >= 0 || errno != EEXIST) break;
    }
    if (t.fd < 0) return std::unexpected(session_store::os_error(errno));
    return t;
}

// Does not sync the bytes itself: with an unsynced temporary, a crash could leave the final name
// on incomplete data.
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
        // An earlier write error is kept over one from close. EINTR is ignored because the bytes
        // are already synced and Linux has released the descriptor by then.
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
        // The step tells the caller which half failed: temporary for creating or writing the
        // sibling, rename for putting it in place.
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
