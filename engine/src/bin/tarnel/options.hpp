#pragma once
// The options of one scan pass and their defaults.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "adapters/vst3/scan_probe.hpp"

namespace tarnel {

struct ScanOptions {
    std::vector<std::filesystem::path> folders;
    // None when no private place for the default cache exists: nothing is read or written.
    std::optional<std::filesystem::path> cache;
    std::filesystem::path probe_exe = "tarnel";
    scan_probe::Timeout timeout{5000};
    bool force = false;
    bool no_default = false;
};

// Defaults: the default cache path, this executable as the probe (the bare
// name "tarnel" when its path cannot be found out), 5 s, no flags.
ScanOptions default_options();

// <local application data>/Corvane/vst3-cache.json, the base being
// LOCALAPPDATA, else XDG_DATA_HOME, else $HOME/.local/share (absolute values
// only). With none of them: <TMPDIR or /tmp>/corvane-<uid>/Corvane/vst3-cache.json,
// the corvane-<uid> folder made 0700 and used only when it is this user's own
// real folder; none otherwise.
std::optional<std::filesystem::path> default_cache_path();

}  // namespace tarnel
