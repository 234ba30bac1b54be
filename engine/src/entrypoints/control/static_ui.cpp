/*
 * Maps a request path to an open file and its content type. serve_file decodes the path, checks
 * its segments and joins them under the canonical root; open_inside then resolves links, checks
 * the result against that root and opens it. A path that names no regular file falls back to
 * index.html unless its last segment has a dot. The OpenFile returned owns the descriptor, so
 * dropping the result closes it.
 */
#include "entrypoints/control/static_ui.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "entrypoints/control/url_decode.hpp"

namespace static_ui {
namespace fs = std::filesystem;

OpenFile::OpenFile(int fd, std::uint64_t size, std::string content_type)
    : fd_(fd), size_(size), content_type_(std::move(content_type)) {}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), content_type_(std::move(other.content_type_)) {
    // Both objects hold the same descriptor at this point; without the reset, the moved-from
    // object's destructor would close it under the new owner.
    other.fd_ = -1;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        content_type_ = std::move(other.content_type_);
        other.fd_ = -1;
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

int OpenFile::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

std::string_view content_type_for(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // A name whose only dot comes first, such as ".js", has no extension here.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string_view ext = name.substr(dot + 1);
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff") return "font/woff";
    if (ext == "woff2") return "font/woff2";
    if (ext == "wasm") return "application/wasm";
    return "application/octet-stream";
}

namespace {

// A regular file that resolves inside root (both canonical), opened without
// following a link at its last component.
std::optional<OpenFile> open_inside(const fs::path& root, const fs::path& candidate) {
    std::error_code ec;
    fs::path real = fs::canonical(candidate, ec);
    if (ec) return std::nullopt;
    // Compared by path component, not by character: with root /srv/ui, /srv/ui-old/a differs at
    // "ui" against "ui-old" and is refused. A result equal to root is refused too.
    auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (r != root.end() || f == real.end()) return std::nullopt;
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Asked of the descriptor, so type and size belong to the file that was opened, even if the
    // path has changed since.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return OpenFile(fd, static_cast<std::uint64_t>(st.st_size),
                    std::string(content_type_for(real.filename().native())));
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<OpenFile> serve_file(const fs::path& ui_folder, std::string_view path) {
    std::error_code ec;
    fs::path root = fs::canonical(ui_folder, ec);
    if (ec) return std::nullopt;
    // Decoding comes before splitting, so "%2e%2e" is seen as ".." below. The segments are views
    // into decoded, which must stay unchanged while they are used.
    std::string decoded = control::percent_decode(path);
    std::vector<std::string_view> segments;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (!seg.empty()) {
            if (seg == ".." || seg.find('\\') != std::string_view::npos ||
                seg.find(':') != std::string_view::npos || seg.find('\0') != std::string_view::npos)
                return std::nullopt;
            segments.push_back(seg);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (!segments.empty()) {
        fs::path joined = root;
        for (auto seg : segments) joined /= fs::path(std::string(seg));
        if (is_regular(joined)) return open_inside(root, joined);
        // A missing "app.js" gives none, while "settings/audio" goes on to index.html.
        if (segments.back().find('.') != std::string_view::npos) return std::nullopt;
    }
    fs::path index = root / "index.html";
    if (!is_regular(index)) return std::nullopt;
    return open_inside(root, index);
}

}  // namespace static_ui
