#pragma once
// Small file helpers of the stand-in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace backend_standin {

// The whole file, or none when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& file);

// Appends text to file (made 0600 when new, never through a link).
bool append_text(const std::filesystem::path& file, std::string_view text);

// A folder, upload, preset or export name: not empty, not "." or "..", and
// free of "/", "\\" and NUL.
bool is_base_name(std::string_view name);

// name with every byte outside [A-Za-z0-9_-] as "%XX", for a file name.
std::string encode_name(std::string_view name);
std::string decode_name(std::string_view encoded);

// Whether the canonical form of path lies inside the canonical folder.
bool stays_under(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace backend_standin
