#pragma once
// One module's scan entry: from the module information of its bundle when
// that names an audio class, else from a probe in a child process.

#include <cstdint>
#include <filesystem>
#include <string>

#include "adapters/vst3/scan_probe.hpp"
#include "adapters/vst3/scan_records.hpp"

namespace tarnel {

struct ScanStats {
    std::size_t probes = 0;             // children started
    std::size_t module_info_lookups = 0;  // modules whose moduleinfo.json was looked for
    std::size_t reused = 0;
};

vst3::ScanEntry build_entry(const std::filesystem::path& module, const std::string& path_text, std::uint64_t mtime,
                            const std::filesystem::path& probe_exe, scan_probe::Timeout timeout,
                            ScanStats* stats = nullptr);

// The entry a probe outcome gives.
vst3::ScanEntry entry_from_outcome(scan_probe::ProbeOutcome outcome);

}  // namespace tarnel
