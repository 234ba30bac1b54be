/*
 * Makes the scan entry of one module by the cheaper way first. build_entry reads the bundle's
 * module information and returns at once when that holds an audio class; otherwise it runs the
 * probe and lets entry_from_outcome translate the result. That translation knows neither path nor
 * time, so build_entry adds both afterwards.
 */
#include "bin/tarnel/entry.hpp"

#include "adapters/vst3/module_info.hpp"
#include "bin/tarnel/probe_mode.hpp"

namespace tarnel {

namespace fs = std::filesystem;

vst3::ScanEntry entry_from_outcome(scan_probe::ProbeOutcome outcome) {
    vst3::ScanEntry e;
    std::visit(
        [&](auto& o) {
            using O = std::remove_cvref_t<decltype(o)>;
            // Name, vendor and kind are filled only for an answer; the other outcomes carry a
            // status and a reason and leave those three as ScanEntry starts them.
            if constexpr (std::is_same_v<O, scan_probe::Answered>) {
                e.name = std::move(o.meta.name);
                e.vendor = std::move(o.meta.vendor);
                e.kind = std::move(o.meta.kind);
                e.status = vst3::scan_status::kOk;
            } else if constexpr (std::is_same_v<O, scan_probe::Crashed>) {
                e.status = vst3::scan_status::kCrashed;
                e.reason = std::move(o.reason);
            } else if constexpr (std::is_same_v<O, scan_probe::TimedOut>) {
                e.status = vst3::scan_status::kTimeout;
                e.reason = vst3::kReasonTimedOut;
            } else {
                // Takes every remaining alternative of the variant, so a new one must have a
                // reason member or get its own branch above.
                e.status = vst3::scan_status::kError;
                e.reason = std::move(o.reason);
            }
        },
        outcome.value);
    return e;
}

vst3::ScanEntry build_entry(const fs::path& module, const std::string& path_text, std::uint64_t mtime,
                            const fs::path& probe_exe, scan_probe::Timeout timeout, ScanStats* stats) {
    if (stats && vst3::bundle_of(module)) ++stats->module_info_lookups;
    // The outer test is for a failed read, the inner one for information that is absent; both fall
    // through to the probe, as does information without an audio class.
    if (auto info = vst3::read_module_info(module); info && *info) {
        if (const vst3::ModuleInfoClass* c = vst3::audio_module_class(**info)) {
            vst3::ScanEntry e;
            e.path = path_text;
            e.mtime = mtime;
            e.name = !c->name.empty() ? c->name : (*info)->name;
            // The factory's vendor goes before the class's own, the same order run_probe_mode
            // uses, so both ways name a vendor alike.
            e.vendor = !(*info)->factory_info.vendor.empty() ? (*info)->factory_info.vendor : c->vendor;
            e.kind = classify_kind(vst3::joined_sub_categories(*c));
            e.status = vst3::scan_status::kOk;
            e.reason = vst3::kReasonModuleInfo;
            return e;
        }
    }
    if (stats) ++stats->probes;
    vst3::ScanEntry e = entry_from_outcome(scan_probe::run_probe(probe_exe, module, timeout));
    e.path = path_text;
    e.mtime = mtime;
    return e;
}

}  // namespace tarnel
