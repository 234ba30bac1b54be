#pragma once
// The renderer's hosted plug-ins on top of this layer: every call into
// module code inside try/catch (a thrown exception marks the call
// "panicked"; a signal cannot be contained in this process), loading gated
// by the last plug-in scan, and the loaders inserts and instruments use.

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "adapters/vst3/plugin.hpp"
#include "adapters/vst3/preset_codec.hpp"
#include "adapters/vst3/scan_records.hpp"
#include "domain/renderer/hosted.hpp"

namespace vst3 {

// Loads a module with a host set-up (in this process only).
std::expected<std::unique_ptr<Plugin>, std::string> load_plugin(const HostSetup& setup,
                                                                const std::filesystem::path& path);

// The modules the last scan found loadable: canonical paths of entries with
// status "ok". Empty until a scan ran. Thread-safe.
class ScanGate {
public:
    void replace(const ScanCache& scan);
    bool allows(const std::filesystem::path& module) const;

private:
    mutable std::mutex lock_;
    std::set<std::string> allowed_;
};

// The renderer's loaders: inserts ("plugin not found: {}") and instruments
// ("instrument not found: {}"), both refusing modules the gate does not
// list with "loading {}: not a scanned VST3 module". The instrument loader
// applies the preset (a failure is logged, not fatal), activates output
// buses and logs their problems through log.
hosted::Loader insert_loader(std::shared_ptr<const ScanGate> gate);
hosted::Loader instrument_loader(std::shared_ptr<const ScanGate> gate, std::string preset_path,
                                 std::function<void(const std::string&)> log);

}  // namespace vst3
