#pragma once
// Where VST3 modules are installed and how they are found: the fixed system
// folders, the per-user folder and the walk over a list of folders.

#include <filesystem>
#include <optional>
#include <vector>

namespace vst3 {

// "/usr/lib/vst3", then "/usr/local/lib/vst3".
std::vector<std::filesystem::path> default_folders();

// "$HOME/.vst3" when HOME is an absolute path; none otherwise, so that an
// empty or relative value never points the scan at the working folder.
std::optional<std::filesystem::path> user_folder();

// Every module under the folders: an entry (file or folder) whose extension
// is exactly "vst3", at any depth; module folders are not entered. A folder
// whose canonical location was already walked (listed twice, reached through
// a link, a loop) is skipped, as are folders that cannot be read. Paths keep
// the folder as given; the result is sorted by components without repeats.
std::vector<std::filesystem::path> discover_modules(const std::vector<std::filesystem::path>& folders);

}  // namespace vst3
