/*
 * Takes an exclusive flock on a file and ties it to one movable object. lock_exclusive opens and
 * locks; the FileLock it returns unlocks and closes on release, on destruction or when another is
 * moved into it. A descriptor of -1 means that nothing is held, which makes release repeatable.
 */
#include "adapters/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace file_lock {

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

std::expected<FileLock, session_store::IoError> lock_exclusive(const std::filesystem::path& lock_file) {
    auto fail = [&](int e) {
        session_store::IoError err = session_store::os_error(e);
        err.message = session_store::path_text(lock_file) + ": " + err.message;
        return std::unexpected(std::move(err));
    };
    // A link in the lock file's place is refused, never followed.
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return fail(errno);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved first, since close may change errno before the message is made.
        const int e = errno;
        ::close(fd);
        return fail(e);
    }
    return FileLock(fd);
}

}  // namespace file_lock
