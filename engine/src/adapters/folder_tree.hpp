#pragma once
// Walking and emptying a folder without ever following a symbolic link: a
// folder is opened relative to its parent's handle with O_NOFOLLOW, so a link
// met inside (or swapped in meanwhile) is removed as a link, never entered.
// Removals meeting an access-denied or busy error are tried again, up to 20
// times 25 ms apart, like the session store's. Errors carry no path.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/session_store.hpp"

namespace folder_tree {

using session_store::IoError;

struct Entry {
    std::string name;
    bool is_folder = false;  // a real folder; a link to one is not
};

// An open folder. Moving passes the handle on; destruction closes it.
class Folder {
public:
    Folder() = default;
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    // Fails (ELOOP or ENOTDIR) when path's last component is a link or not a folder.
    static std::expected<Folder, IoError> open(const std::filesystem::path& path);
    std::expected<Folder, IoError> open_child(std::string_view name) const;

    // Every entry but "." and "..", in listing order.
    std::expected<std::vector<Entry>, IoError> entries() const;
    // Whether the entry exists, not following a link.
    bool has(std::string_view name) const;

    std::expected<void, IoError> remove_file_once(std::string_view name) const;
    std::expected<void, IoError> remove_file_retry(std::string_view name) const;
    // Removes the empty sub-folder name.
    std::expected<void, IoError> remove_folder_retry(std::string_view name) const;

private:
    explicit Folder(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// True when path names a folder itself, not a link to one.
bool is_real_folder(const std::filesystem::path& path);

}  // namespace folder_tree
