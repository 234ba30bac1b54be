/*
 * Works out the defaults of a scan from the environment and the running process.
 * default_cache_path tries the data folders in turn and falls back on a private folder under the
 * temporary one, which is the only base it creates or changes itself.
 */
#include "bin/tarnel/options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tarnel {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    // An empty value fails the '/' test too, so it counts as unset, like a relative one.
    if (!v || v[0] != '/') return std::nullopt;
    return fs::path(v);
}

// base/corvane-<uid>, created 0700 when missing, kept only when it is a real
// folder (no link) owned by this user; its mode is then made 0700.
std::optional<fs::path> private_temp_folder() {
    const fs::path base = absolute_env("TMPDIR").value_or("/tmp");
    const fs::path dir = base / ("corvane-" + std::to_string(::getuid()));
    // An existing name is accepted at this point; the open and fstat below decide whether it is a
    // folder that may be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Owner and mode are read from the open descriptor, so the checks and fchmod concern the same
    // folder. fchmod is reached only when the owner matches and the mode is not yet 0700.
    const bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
                      ((st.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0);
    ::close(fd);
    if (!ours) return std::nullopt;
    return dir;
}

fs::path running_executable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return "tarnel";
    return p;
}

}  // namespace

std::optional<fs::path> default_cache_path() {
    std::optional<fs::path> base = absolute_env("LOCALAPPDATA");
    if (!base) base = absolute_env("XDG_DATA_HOME");
    if (!base) {
        if (auto home = absolute_env("HOME")) base = *home / ".local" / "share";
    }
    if (!base) base = private_temp_folder();
    if (!base) return std::nullopt;
    return *base / "Corvane" / "vst3-cache.json";
}

ScanOptions default_options() {
    ScanOptions o;
    o.cache = default_cache_path();
    o.probe_exe = running_executable();
    return o;
}

}  // namespace tarnel
