#pragma once
// Preset files of the editor: the start preset, captures and the save when
// the editor closes. Files are replaced through an exclusively created
// temporary sibling, so a failed write leaves the old file.

#include <expected>
#include <filesystem>
#include <string>

#include "adapters/vst3/plugin.hpp"

namespace ostrel {

std::expected<void, std::string> load_preset(vst3::Plugin& plugin, const std::filesystem::path& path);
std::expected<void, std::string> save_preset(vst3::Plugin& plugin, const std::filesystem::path& path);

// Creates the missing folders of the path's parent, saves, and answers
// "saved ok" or "saved err <path>: <reason>".
void report_saved(vst3::Plugin& plugin, const std::string& path);

}  // namespace ostrel
