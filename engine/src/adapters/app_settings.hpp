#pragma once
// The per-user settings file shared by the desktop shell and the engine. It
// holds one JSON object; this module reads and writes its "studio_root" and
// keeps every other key, in order, when it rewrites the file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace app_settings {

inline constexpr std::string_view kAppFolder = "Corvane";
inline constexpr std::string_view kFileName = "settings.json";
inline constexpr std::string_view kStudioRootKey = "studio_root";

// Which step of a write failed.
enum class WriteStep { create_folder, write_temp, rename };

struct IoError {
    WriteStep step;
    std::error_code code;  // the operating system's error

    std::string text() const { return code.message(); }
};

// CORVANE_APP_SETTINGS when set, UTF-8 and non-empty; otherwise
// settings.json in the Corvane folder of the roaming configuration folder
// (XDG_CONFIG_HOME, else HOME/.config). None when that folder is unknown.
std::optional<std::filesystem::path> settings_path() noexcept;

// The stored studio root: "studio_root" as a non-empty string. Any fault of
// the file (missing, unreadable, malformed, not an object) gives none.
std::optional<std::filesystem::path> read_studio_root(const std::filesystem::path& settings) noexcept;

// Sets "studio_root" to root's text and replaces the file atomically through
// "<name>.json.tmp", renamed once. Content that cannot be read as an object is
// dropped.
std::expected<void, IoError> write_studio_root(const std::filesystem::path& settings,
                                               const std::filesystem::path& root) noexcept;

// Text of a path: its bytes as UTF-8, each ill-formed sequence as U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace app_settings
