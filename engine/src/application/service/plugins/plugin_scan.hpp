#pragma once
// The plug-in list: the tarnel helper scans the VST3 folders and prints its
// scan cache; the engine answers the entries and lets the renderer load only
// the modules that scan found "ok".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/vst3/scan_records.hpp"
#include "records/status.hpp"

namespace vst3 {
class ScanGate;
}

namespace service {
class EngineService;
}

namespace vst3_scan {

// Runs the helper at `helper` (none: not found) with "--scan", "--force" when
// forced, then "--folder <dir>" for each folder. Failures are one "[engine] "
// line on standard error and no cache.
std::optional<vst3::ScanCache> scan_with_helper(const std::optional<std::filesystem::path>& helper,
                                                const std::vector<std::string>& folders, bool force);

// The entries without their mtime, in the cache's order.
std::vector<control::PluginScan> scan_answer(const vst3::ScanCache& cache);

// The located tarnel's scan; an empty list on any failure.
std::vector<control::PluginScan> run_scan_helper(const std::vector<std::string>& folders, bool force);

// The same with a given helper; a usable cache replaces what `gate` allows.
std::vector<control::PluginScan> run_scan_helper_at(const std::optional<std::filesystem::path>& helper,
                                                    const std::vector<std::string>& folders, bool force,
                                                    vst3::ScanGate* gate);

}  // namespace vst3_scan

namespace plugins {

// GET /plugins and POST /plugins/rescan: the scan without and with force; the
// service's scan gate follows each usable scan.
std::vector<control::PluginScan> list_plugins(service::EngineService& service, const std::vector<std::string>& folders);
std::vector<control::PluginScan> rescan_plugins(service::EngineService& service,
                                                const std::vector<std::string>& folders);

}  // namespace plugins
