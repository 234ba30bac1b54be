/*
 * Finds a bundle's moduleinfo.json, reads it up to a size limit and parses it. Two places are
 * tried in order, and the first one that exists decides the outcome. Absence is a normal result,
 * given as an empty optional, while a file that is present but unreadable or invalid is an error.
 */
#include "adapters/vst3/module_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "adapters/vst3/texts.hpp"

namespace vst3 {

namespace fs = std::filesystem;

namespace {

bool has_vst3_extension(const fs::path& p) { return p.has_extension() && p.extension() == ".vst3"; }

std::string system_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

// The whole file, refused when it is not a regular file once opened (it may
// have been swapped) or holds more than the limit.
std::expected<std::string, std::string> read_limited(const fs::path& file) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, so the check below can
    // refuse it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot read " + shown(file) + ": " + system_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(shown(file) + " is not a regular file");
    }
    std::string text;
    // The reported size is only a hint for the reservation; the loop finds the real length.
    text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kModuleInfoLimit)));
    char buf[65536];
    int error = 0;
    // A file of exactly the limit is read to its end, while a larger one leaves the loop with text
    // above the limit and is refused below. The overshoot is at most one buffer, 65536 bytes.
    while (text.size() <= kModuleInfoLimit) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Saved at once because close may overwrite errno.
        if (n < 0) error = errno;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (error != 0) return std::unexpected("cannot read " + shown(file) + ": " + system_text(error));
    if (text.size() > kModuleInfoLimit)
        return std::unexpected(shown(file) + " exceeds the " + std::to_string(kModuleInfoLimit) +
                               " byte moduleinfo.json limit");
    return text;
}

}  // namespace

// A folder is its own bundle whatever its name. Otherwise the search climbs from the path itself:
// "/p/Synth.vst3/Contents/x86_64-linux/Synth.so" gives "/p/Synth.vst3".
std::optional<fs::path> bundle_of(const fs::path& module) {
    std::error_code ec;
    if (fs::is_directory(module, ec)) return module;
    for (fs::path p = module; !p.empty(); p = p.parent_path()) {
        if (has_vst3_extension(p)) return p;
        // The root is its own parent, so without this test the loop would not end.
        if (p == p.parent_path()) break;
    }
    return std::nullopt;
}

std::expected<std::optional<ModuleInfo>, std::string> read_module_info(const fs::path& module) {
    auto bundle = bundle_of(module);
    if (!bundle) return std::optional<ModuleInfo>{};
    const fs::path candidates[] = {*bundle / "Contents" / "Resources" / "moduleinfo.json",
                                   *bundle / "Contents" / "moduleinfo.json"};
    for (const auto& file : candidates) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            // ENOTDIR arises when the module is a plain file named "Synth.vst3", which bundle_of
            // returns although nothing can lie below it.
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return std::unexpected("cannot inspect " + shown(file) + ": " + system_text(errno));
        }
        if (!S_ISREG(st.st_mode)) return std::unexpected(shown(file) + " is not a regular file");
        auto text = read_limited(file);
        if (!text) return std::unexpected(text.error());
        auto info = json::from_text<ModuleInfo>(*text);
        if (!info) return std::unexpected("invalid " + shown(file) + ": " + info.error().text());
        return std::optional<ModuleInfo>(std::move(*info));
    }
    return std::optional<ModuleInfo>{};
}

// The result points into info and is valid only while its classes stay unchanged; null means that
// no category matched.
const ModuleInfoClass* audio_module_class(const ModuleInfo& info) {
    for (const auto& c : info.classes)
        if (c.category.find("Audio Module Class") != std::string::npos) return &c;
    return nullptr;
}

// "Fx" and "Reverb" give "Fx|Reverb"; an empty list gives an empty text.
std::string joined_sub_categories(const ModuleInfoClass& c) {
    std::string out;
    for (std::size_t i = 0; i < c.sub_categories.size(); ++i) {
        if (i) out += '|';
        out += c.sub_categories[i];
    }
    return out;
}

}  // namespace vst3
