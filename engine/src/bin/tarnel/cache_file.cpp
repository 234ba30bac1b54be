/*
 * Reads and writes the scan cache through raw descriptors, so that the checks are made on the file
 * actually opened. load_cache turns every failure into an empty cache of version 0, and
 * write_cache simply returns, so a scan goes on without a usable cache.
 */
#include "bin/tarnel/cache_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/utf8.hpp"

namespace tarnel {

namespace fs = std::filesystem;

vst3::ScanCache load_cache(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging when the path names a pipe with no writer; fstat then
    // turns away whatever is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return vst3::ScanCache{0, {}};
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        text.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (!ok || !utf8::valid(text)) return vst3::ScanCache{0, {}};
    auto cache = vst3::ScanCache::deserialize(text);
    if (!cache) return vst3::ScanCache{0, {}};
    return std::move(*cache);
}

void write_cache(const fs::path& path, const vst3::ScanCache& cache) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::string text;
    text.reserve(128 + cache.entries.size() * 256);
    cache.serialize_pretty(text);
    // O_TRUNC is left out on purpose of order: the contents are cut by ftruncate only after fstat
    // has shown a regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace tarnel
