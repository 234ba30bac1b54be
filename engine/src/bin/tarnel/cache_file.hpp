#pragma once
// The scan cache file, vst3-cache.json: read back at the start of a scan
// (anything unreadable counts as an empty cache) and written in place at its
// end. Neither follows a link at the file's own name; neither reports.

#include <filesystem>
#include <string>

#include "adapters/vst3/scan_records.hpp"

namespace tarnel {

vst3::ScanCache load_cache(const std::filesystem::path& path);
void write_cache(const std::filesystem::path& path, const vst3::ScanCache& cache);

}  // namespace tarnel
