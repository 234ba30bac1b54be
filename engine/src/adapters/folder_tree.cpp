/*
 * Lists and empties folders through open descriptors, so that each name is looked up in the folder
 * already opened and not along a path that may have changed. A caller opens the top with open,
 * goes down with open_child, reads entries and removes files before the folder that held them,
 * since remove_folder_retry needs an empty one. Each Folder owns one descriptor, with -1 for none.
 */
#include "adapters/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace folder_tree {

namespace {

// The first try is not counted, so an operation runs up to 21 times and waits at most 20 x 25 =
// 500 ms.
constexpr int kRetries = 20;
constexpr auto kRetryPause = std::chrono::milliseconds(25);

bool worth_retrying(int e) { return e == EACCES || e == EPERM || e == EBUSY || e == ETXTBSY; }

// op must return 0 on success and otherwise leave its errno untouched, as it is read right after
// the call. Errors outside worth_retrying, such as a missing entry, come back at once.
std::expected<void, IoError> retried(const auto& op) {
    for (int attempt = 0;; ++attempt) {
        if (op() == 0) return {};
        const int e = errno;
        if (attempt == kRetries || !worth_retrying(e)) return std::unexpected(session_store::os_error(e));
        std::this_thread::sleep_for(kRetryPause);
    }
}

constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Folder, IoError> Folder::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), kOpenFlags);
    if (fd < 0) return std::unexpected(session_store::os_error(errno));
    return Folder(fd);
}

std::expected<Folder, IoError> Folder::open_child(std::string_view name) const {
    const std::string n(name);
    const int fd = ::openat(fd_, n.c_str(), kOpenFlags);
    if (fd < 0) return std::unexpected(session_store::os_error(errno));
    return Folder(fd);
}

std::expected<std::vector<Entry>, IoError> Folder::entries() const {
    // The listing gets its own handle so that this one keeps its position.
    const int fd = ::openat(fd_, ".", kOpenFlags);
    if (fd < 0) return std::unexpected(session_store::os_error(errno));
    // On success the DIR owns fd and closedir closes it; on failure fd is still ours to close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(session_store::os_error(e));
    }
    std::vector<Entry> out;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each round because fstatat below may have set it.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            const int e = errno;
            ::closedir(dir);
            if (e != 0) return std::unexpected(session_store::os_error(e));
            return out;
        }
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry that cannot be examined, for instance because it has just gone, is listed as
        // not a folder.
        const bool folder = ::fstatat(fd_, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        out.push_back(Entry{std::string(name), folder});
    }
}

bool Folder::has(std::string_view name) const {
    const std::string n(name);
    struct stat st {};
    return ::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<void, IoError> Folder::remove_file_once(std::string_view name) const {
    const std::string n(name);
    if (::unlinkat(fd_, n.c_str(), 0) != 0) return std::unexpected(session_store::os_error(errno));
    return {};
}

std::expected<void, IoError> Folder::remove_file_retry(std::string_view name) const {
    const std::string n(name);
    return retried([&] { return ::unlinkat(fd_, n.c_str(), 0); });
}

std::expected<void, IoError> Folder::remove_folder_retry(std::string_view name) const {
    const std::string n(name);
    return retried([&] { return ::unlinkat(fd_, n.c_str(), AT_REMOVEDIR); });
}

bool is_real_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace folder_tree
