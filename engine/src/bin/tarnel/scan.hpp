#pragma once
// The scan pass: the previous cache, the folders, discovery, reuse of
// unchanged modules' entries, new entries for the others, the byte sort and
// the new cache file.

#include <filesystem>
#include <vector>

#include "adapters/vst3/scan_records.hpp"
#include "bin/tarnel/entry.hpp"
#include "bin/tarnel/options.hpp"

namespace tarnel {

// Default folders and the per-user one (unless no_default), then the named folders.
std::vector<std::filesystem::path> scan_folders(const ScanOptions& options);

// Whole milliseconds since the Unix epoch of path's last write (links
// followed); 0 when unknown or before the epoch.
std::uint64_t modification_ms(const std::filesystem::path& path);

vst3::ScanCache scan_modules(const ScanOptions& options, ScanStats* stats = nullptr);

}  // namespace tarnel
