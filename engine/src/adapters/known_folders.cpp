/*
 * Finds per-user folders by trying sources in a fixed order and taking the first that gives an
 * absolute path; whether the folder exists is not checked.
 */
#include "adapters/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace known_folders {

namespace {

std::optional<std::filesystem::path> absolute_or_none(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::filesystem::path p(text);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> password_home() {
    // sysconf answers -1 when it has no limit to tell, hence the 4096 below.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit: the buffer doubles until it reaches 1 MiB, after
        // which ERANGE gives none.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        return absolute_or_none(found->pw_dir);
    }
}

}  // namespace

std::optional<std::filesystem::path> profile_folder() {
    if (auto home = absolute_or_none(std::getenv("HOME"))) return home;
    return password_home();
}

// Unlike profile_folder, this does not turn to the password entry when HOME is unusable.
std::optional<std::filesystem::path> local_app_data_folder() {
    if (auto local = absolute_or_none(std::getenv("LOCALAPPDATA"))) return local;
    if (auto data = absolute_or_none(std::getenv("XDG_DATA_HOME"))) return data;
    if (auto home = absolute_or_none(std::getenv("HOME"))) return *home / ".local" / "share";
    return std::nullopt;
}

}  // namespace known_folders
