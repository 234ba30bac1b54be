#pragma once
// An exclusive whole-file lock (flock) on a lock file of its own, for a
// read-modify-write of a file that several processes change, such as the
// studio root's projects.json. Held by the open file: a second handle in the
// same process waits like another process does.

#include <expected>
#include <filesystem>

#include "adapters/session_store.hpp"

namespace file_lock {

class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    bool held() const { return fd_ >= 0; }
    void release() noexcept;

private:
    friend std::expected<FileLock, session_store::IoError> lock_exclusive(const std::filesystem::path&);
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Opens (creating it when missing, never its folder; a link in its place is
// an error) and locks lock_file, waiting without limit. Errors are
// "<lock file>: <system message>".
std::expected<FileLock, session_store::IoError> lock_exclusive(const std::filesystem::path& lock_file);

}  // namespace file_lock
