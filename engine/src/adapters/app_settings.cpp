/*
 * Finds, reads and rewrites one JSON settings file, in which only the studio root is interpreted
 * here. A write loads the old object, sets the one key, writes the whole text to a sibling file
 * and renames that over the original, so a failure before the rename leaves the old settings in
 * place. Reading turns a fault into an empty result, while writing reports the step that failed
 * together with an error code. Nothing is cached between calls, so each read goes back to the
 * disk.
 */
#include "adapters/app_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace app_settings {
namespace fs = std::filesystem;

namespace {

// Larger files are not settings; refusing them keeps a stray device or a
// huge file from stalling start-up.
constexpr std::size_t kMaxSettingsBytes = 16u << 20;

// Must run straight after the failed call: a later close or unlink may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::optional<fs::path> env_folder(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// Per-user roaming configuration folder.
std::optional<fs::path> roaming_folder() {
    // An empty or relative value counts as unset. With XDG_CONFIG_HOME=conf and HOME=/home/u the
    // result is /home/u/.config, so it doesn't depend on the working directory.
    if (auto p = env_folder("XDG_CONFIG_HOME")) return p;
    if (auto home = env_folder("HOME")) return *home / ".config";
    return std::nullopt;
}

// Whole content of a regular file of bounded size.
std::optional<std::string> read_file(const fs::path& p) {
    int fd;
    do {
        // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The file type is
        // checked afterwards on the descriptor, so the file checked is the one read.
        fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= kMaxSettingsBytes) {
        std::string text;
        char buf[8192];
        bool ok = true;
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            // The file may grow after fstat, so the limit is applied again to the bytes really
            // read.
            if (text.size() > kMaxSettingsBytes) {
                ok = false;
                break;
            }
        }
        // A read that fails midway gives none rather than a truncated text.
        if (ok) out = std::move(text);
    }
    ::close(fd);
    return out;
}

// On failure a partly written file may stay behind; write_studio_root removes it.
std::expected<void, std::error_code> write_file(const fs::path& p, std::string_view data) {
    // A stale temporary (or a link planted at its name) is removed, never
    // written through; the new one is private to the user.
    ::unlink(p.c_str());
    int fd;
    do {
        fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    // write may accept fewer bytes than offered, so the remainder is offered again.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    // On disk before the rename, so a crash never leaves an empty settings file.
    if (::fsync(fd) != 0) {
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    // close can still report a write error, so its result counts as part of the write.
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

// Does not check c: surrogates and values above 0x10FFFF must be ruled out by the caller, as
// path_text does with its byte ranges. U+20AC becomes E2 82 AC.
void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::string path_text(const fs::path& p) {
    const std::string& s = p.native();
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
    while (i < n) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Lead byte: length and the allowed range of the second byte.
        std::size_t len = 0;
        // The narrowed ranges rule out overlong forms (after E0 and F0), surrogates (after ED) and
        // values above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // 80 to C1 and F5 to FF cannot begin a sequence, so each such byte is replaced on its own.
        if (len == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
            continue;
        }
        // The longest well-formed prefix is replaced by one U+FFFD.
        std::size_t k = i + 1;
        char32_t c = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        bool whole = true;
        for (std::size_t step = 1; step < len; ++step, ++k) {
            bool in_range = cont(k) && (step != 1 || (byte(k) >= lo && byte(k) <= hi));
            if (!in_range) {
                whole = false;
                break;
            }
            c = (c << 6) | (byte(k) & 0x3F);
        }
        if (whole) {
            append_code_point(out, c);
        } else {
            out.append("\xEF\xBF\xBD");
        }
        // k stands on the first byte that did not fit, which is then read as a new start. E2 82 41
        // gives one U+FFFD followed by "A".
        i = k;
    }
    return out;
}

std::optional<fs::path> settings_path() noexcept {
    try {
        const char* v = std::getenv("CORVANE_APP_SETTINGS");
        // Text that is not UTF-8 is passed over in favour of the default folder. A relative path
        // is accepted here, unlike in the folder variables.
        if (v != nullptr && *v != '\0' && json::valid_utf8(v)) return fs::path(v);
        auto folder = roaming_folder();
        if (!folder) return std::nullopt;
        return *folder / kAppFolder / kFileName;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<fs::path> read_studio_root(const fs::path& settings) noexcept {
    try {
        auto text = read_file(settings);
        if (!text) return std::nullopt;
        auto value = json::parse(*text);
        if (!value) return std::nullopt;
        const json::Value* root = value->get(kStudioRootKey);
        if (root == nullptr || !root->is_string() || root->as_string().empty()) return std::nullopt;
        return fs::path(root->as_string());
    } catch (...) {
        return std::nullopt;
    }
}

std::expected<void, IoError> write_studio_root(const fs::path& settings, const fs::path& root) noexcept {
    try {
        json::Object object;
        // When the old file is missing or is not an object, object stays empty and the new file
        // holds studio_root alone.
        if (auto text = read_file(settings)) {
            if (auto value = json::parse(*text); value && value->is_object()) {
                object = std::move(value->as_object());
            }
        }
        object.set(std::string(kStudioRootKey), json::Value(path_text(root)));

        fs::path parent = settings.parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) return std::unexpected(IoError{WriteStep::create_folder, ec});
        }

        std::string bytes = json::to_pretty(json::Value(std::move(object)));
        bytes.push_back('\n');

        fs::path temp = settings;
        // settings.json becomes settings.json.tmp in the same folder, which keeps the rename
        // within one directory. The name is fixed, so write_file has to clear a leftover first.
        temp.replace_extension("json.tmp");
        if (auto w = write_file(temp, bytes); !w) {
            ::unlink(temp.c_str());
            return std::unexpected(IoError{WriteStep::write_temp, w.error()});
        }
        if (::rename(temp.c_str(), settings.c_str()) != 0) {
            auto ec = last_error();
            ::unlink(temp.c_str());
            return std::unexpected(IoError{WriteStep::rename, ec});
        }
        return {};
    } catch (const std::bad_alloc&) {
        // An exception does not tell which step it came from, so running out of memory while
        // parsing is also reported as write_temp.
        return std::unexpected(IoError{WriteStep::write_temp, std::make_error_code(std::errc::not_enough_memory)});
    } catch (...) {
        return std::unexpected(IoError{WriteStep::write_temp, std::make_error_code(std::errc::io_error)});
    }
}

}  // namespace app_settings
