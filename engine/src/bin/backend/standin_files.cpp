/*
 * Reads and appends text files, turns names into file names and back, and checks that a name or
 * path stays within its folder. The functions share no state; a failed file call shows only in the
 * return value, as an empty optional or false. decode_name undoes encode_name.
 */
#include "bin/backend/standin_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace backend_standin {
namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& file) {
    FILE* f = std::fopen(file.c_str(), "rbe");
    if (f == nullptr) return std::nullopt;
    std::string text;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread returns 0 both at the end and on an error, so ferror has to be asked before fclose; on
    // Linux a directory opens for reading and fails only here.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return text;
}

bool append_text(const fs::path& file, std::string_view text) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A count short of the full size is reported as false.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool is_base_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

std::string encode_name(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes above 127 positive, so c >> 4 stays within kHex: byte 0xE9 becomes
    // %E9.
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string decode_name(std::string_view encoded) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // A % without two uppercase hex digits after it is kept: "%2F" becomes "/", while "%2f"
        // and a final "%4" stay as they are.
        if (encoded[i] == '%' && i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 && hex(encoded[i + 2]) >= 0) {
            out += static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2]));
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

bool stays_under(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    fs::path full = fs::weakly_canonical(path, ec);
    if (ec) return false;
    // Compared by component, so /a/bc is not under /a/b; the folder itself counts as inside.
    auto b = base.begin(), p = full.begin();
    for (; b != base.end(); ++b, ++p)
        if (p == full.end() || *p != *b) return false;
    return true;
}

}  // namespace backend_standin
