#pragma once
// The user's own folders as the operating system knows them.

#include <filesystem>
#include <optional>

namespace known_folders {

// The user's profile (home) folder, which "~/" stands for: HOME when it is an
// absolute path, else the home folder of the user's password entry when that
// is absolute, else none. An empty or relative HOME counts as unset.
std::optional<std::filesystem::path> profile_folder();

// The per-user local application data folder: LOCALAPPDATA, else
// XDG_DATA_HOME, else HOME's ".local/share"; empty or relative
// values count as unset.
std::optional<std::filesystem::path> local_app_data_folder();

}  // namespace known_folders
