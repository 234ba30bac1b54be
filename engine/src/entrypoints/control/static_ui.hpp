#pragma once
// The web interface's files, served from its folder and never from outside
// it: a path is decoded, split, refused when a segment could leave the
// folder, and the chosen file must resolve inside the folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace static_ui {

// An open regular file ready to be streamed.
class OpenFile {
public:
    OpenFile() = default;
    OpenFile(int fd, std::uint64_t size, std::string content_type);
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    int fd() const { return fd_; }
    // Hands the descriptor over; the object no longer closes it.
    int release();
    std::uint64_t size() const { return size_; }
    const std::string& content_type() const { return content_type_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string content_type_;
};

// Content type by the extension of the last path component (case-sensitive).
std::string_view content_type_for(std::string_view file_name);

// The file for a request path (still percent-encoded), or none.
std::optional<OpenFile> serve_file(const std::filesystem::path& ui_folder, std::string_view path);

}  // namespace static_ui
