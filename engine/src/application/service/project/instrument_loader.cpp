/*
 * Supplies instruments for a project and keeps spare hosted VST3 plug-ins ready for the next load.
 * A load takes the track's spare and compares it with the request; a match gets the new parameter
 * values, anything else is loaded afresh. The background loader later fills tracks that have no
 * spare. Both sides meet in the shared cache, whose lock is not held here while a plug-in is being
 * hosted.
 */
#include "application/service/project/instrument_loader.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "application/instruments/instrument_loading.hpp"
#include "application/service/engine_log.hpp"
#include "application/service/engine_threads.hpp"
#include "application/service/project/prepare_counters.hpp"

namespace instrument_cache {

namespace {

// An empty path and a file whose time cannot be read both give no value. A preset saved again
// under the same path gets a new time, which keeps an old spare from matching.
std::optional<std::int64_t> preset_time(const std::string& preset) {
    if (preset.empty()) return std::nullopt;
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(preset, ec);
    if (ec) return std::nullopt;
    return t.time_since_epoch().count();
}

// Cuts the 9 characters of "[engine] " when present; other lines pass whole.
void log_line(const std::string& line) {
    std::string_view text(line);
    if (text.starts_with("[engine] ")) text.remove_prefix(9);
    engine_log::line(text);
}

// Counts before loading, so a VST3 load that fails is counted too.
renderer::InstrumentSlot load_fresh(const control::InstrumentRequest& request, std::uint32_t sample_rate,
                                    std::uint32_t block_size, const std::shared_ptr<const vst3::ScanGate>& gate) {
    instrument::LoadRequest load{request.kind, request.path, sample_rate, block_size, param_values(request.params),
                                 request.preset};
    if (request.kind == "vst3") runtime::count_module_load();
    return instrument::load_instrument(load, gate, log_line);
}

// Parameter values are left out of the comparison because the caller sets them on the reused
// plug-in anyway.
bool matches(const instrument::Vst3Instrument& spare, const control::InstrumentRequest& request,
             std::uint32_t sample_rate, std::uint32_t block_size) {
    if (spare.failed || !spare.state) return false;
    const auto& s = *spare.state;
    return s.module_path == request.path && s.preset_path == request.preset &&
           s.preset_time == preset_time(request.preset) && s.sample_rate == sample_rate &&
           s.block_capacity == block_size;
}

}  // namespace

instrument::ParamValues param_values(const std::vector<control::InsertParamValue>& params) {
    instrument::ParamValues out;
    out.reserve(params.size());
    for (const auto& p : params) out.emplace_back(p.param, p.value);
    return out;
}

renderer::InstrumentSlot load_instruments(InstrumentCache& cache, std::uint32_t track,
                                          const control::InstrumentRequest& request, std::uint32_t sample_rate,
                                          std::uint32_t block_size, const std::shared_ptr<const vst3::ScanGate>& gate) {
    if (request.kind != "vst3") return load_fresh(request, sample_rate, block_size, gate);
    auto spare = take_spare(cache, track);
    if (spare && matches(*spare, request, sample_rate, block_size)) {
        instrument::apply_param_values(*spare, param_values(request.params));
        // Keeps the recorded values in step with those just applied.
        spare->state->values = param_values(request.params);
        engine_log::line("instrument track " + std::to_string(track) + " reused its hosted VST3");
        runtime::count_spare_reused();
        return renderer::InstrumentSlot(std::move(*spare));
    }
    // Lets go of the spare that did not match before its replacement is loaded.
    spare.reset();
    return load_fresh(request, sample_rate, block_size, gate);
}

void run_loader(const std::shared_ptr<InstrumentCache>& cache, std::uint32_t sample_rate, const LoaderEntries& entries,
                const std::shared_ptr<const vst3::ScanGate>& gate, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    for (const auto& [track, request] : entries) {
        if (has_spare(*cache, track)) continue;
        const auto start = std::chrono::steady_clock::now();
        // The block size is part of the match, so 8192 must equal what project preparation asks
        // for; with another value no spare would be reused.
        auto slot = load_fresh(request, sample_rate, 8192, gate);
        auto* inst = std::get_if<instrument::Vst3Instrument>(&slot);
        // Failed loads are not stored, so the track stays open for a later run.
        if (inst == nullptr || inst->failed) continue;
        bool stored = false;
        {
            // Looks again under the lock, since another run may have filled the track during the
            // hosting. The first spare stays and this one is dropped.
            std::lock_guard guard(cache->lock);
            if (!cache->spares.contains(track)) {
                cache->spares.emplace(track, std::move(*inst));
                stored = true;
            }
        }
        if (stored) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            engine_log::line("instrument track " + std::to_string(track) + ": spare VST3 hosted in " +
                             std::to_string(ms.count()) + " ms");
        }
    }
}

bool spawn_loader(std::shared_ptr<InstrumentCache> cache, std::uint32_t sample_rate, const LoaderEntries& entries,
                  std::shared_ptr<const vst3::ScanGate> gate, std::chrono::milliseconds delay) {
    LoaderEntries vst3;
    for (const auto& e : entries)
        if (e.second.kind == "vst3") vst3.push_back(e);
    if (vst3.empty()) return false;
    // The thread is detached and may outlive the caller, so it owns the entries and shares
    // ownership of cache and gate.
    threads::spawn_detached("corvane-instr", [cache = std::move(cache), sample_rate, vst3 = std::move(vst3),
                                              gate = std::move(gate), delay] {
        run_loader(cache, sample_rate, vst3, gate, delay);
    });
    return true;
}

}  // namespace instrument_cache
