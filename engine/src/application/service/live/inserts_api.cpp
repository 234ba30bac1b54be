/*
 * Changes and reads insert chains on a running project while keeping the renderer, the registry of
 * chain handles and the project's specs in step. A new chain is built outside the service lock,
 * sent, and then recorded. Parameter, bypass and band-solo changes find the insert in the
 * registry, build the renderer command, write the new value to the stored state, and send last.
 * Live readings come back through atomic cells and spectrum taps held in the handles, and spectra
 * pass through a short-lived cache that also feeds the smoothing.
 */
#include "application/service/live/inserts_api.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "application/service/live/live_common.hpp"
#include "application/service/plugins/ostrel_client.hpp"
#include "application/service/project/project_assembly.hpp"
#include "domain/renderer/insert_build.hpp"
#include "domain/renderer/spectrum_tap.hpp"

namespace inserts_api {

namespace {

using service::ServiceError;
using service::ServiceState;

// Shared by the whole process and raised by insert_spectrum when it goes to a tap; answers from
// the cache are not counted. Relaxed order is enough because nothing else is synchronised through
// it.
std::atomic<std::uint64_t> tap_reads{0};

// Points into the registry, so it is usable only while the service lock is held and the track's
// entry has not been replaced.
struct FoundInsert {
    inserts::ChainHandles* handles = nullptr;
    // Position in the descriptions. The cell and tap lists use the same position but may be
    // shorter, so users check their size first.
    std::size_t index = 0;
};

// The caller must hold the service lock. A track without a registry entry and an unknown id give
// different errors; if an id occurs twice, the first one is taken.
ServiceResult<FoundInsert> find_insert(ServiceState& state, std::uint32_t track, const std::string& insert_id) {
    auto entry = state.insert_registry.find(track);
    if (entry == state.insert_registry.end())
        return std::unexpected(ServiceError::invalid_request("track " + std::to_string(track) + " has no inserts"));
    auto& descriptions = entry->second.descriptions;
    for (std::size_t i = 0; i < descriptions.size(); ++i)
        if (descriptions[i].id == insert_id) return FoundInsert{&entry->second, i};
    return std::unexpected(ServiceError::invalid_request("unknown insert " + insert_id));
}

// The insert's spec in the service's project, when the project has it.
control::InsertSpec* find_spec(ServiceState& state, std::uint32_t track, const std::string& insert_id) {
    // Stays null without a project or for an unknown track. Callers then skip the project update
    // and still change the registry and the renderer.
    std::vector<control::InsertSpec>* list = nullptr;
    if (track == 0) {
        if (state.project) list = &state.project->master_inserts;
    } else if (auto* t = live::find_track(state, track)) {
        list = &t->inserts;
    }
    if (list == nullptr) return nullptr;
    for (auto& spec : *list)
        if (spec.id == insert_id) return &spec;
    return nullptr;
}

// The description with the cells' readings at index `i`.
control::InsertInfo describe(const inserts::ChainHandles& h, std::size_t i) {
    const auto& d = h.descriptions[i];
    control::InsertInfo info;
    info.id = d.id;
    // The cast is right only while both enums number their kinds alike; a kind added to one needs
    // the same place in the other.
    info.kind = static_cast<control::InsertKind>(d.kind);
    info.path = d.path;
    info.bypass = d.bypass;
    info.parameters = parameter_infos(d.parameters);
    info.failed = d.failed;
    info.error = d.error;
    info.key_track = d.key_track;
    // The parallel lists may differ in length, so readings are taken only where all of them reach.
    // With 3 descriptions but 2 gain cells, insert 2 is returned with its description and no
    // readings.
    const std::size_t live =
        std::min({h.descriptions.size(), h.gain_reductions.size(), h.solo_bands.size(), h.histories.size()});
    if (i >= live) return info;
    // The cell holds thousandths of a decibel: 3500 reads as 3.5 dB.
    if (h.gain_reductions[i]) info.gain_reduction_db = h.gain_reductions[i]->load(std::memory_order_relaxed) / 1000.0;
    if (h.solo_bands[i]) {
        const std::int32_t band = h.solo_bands[i]->load(std::memory_order_relaxed);
        // solo_band stores -1 for "no band", and the field is then left unset.
        if (band >= 0) info.solo_band = static_cast<std::uint64_t>(band);
    }
    if (h.histories[i])
        for (const auto& m : meter::collect_readings(*h.histories[i]))
            info.history.push_back({m.gain_reduction_db, m.input_db, m.output_db});
    return info;
}

// Zeroes the tap's data in one write a reader sees as torn.
void clear_tap(spectrum::SpectrumTap& tap) {
    // The number changes before and after the stores, so a reader that compares it around its own
    // copy can tell that the data moved. Adding twice also keeps its parity.
    tap.sequence.fetch_add(1);
    for (auto& v : tap.pre) v.store(0.0f, std::memory_order_relaxed);
    for (auto& v : tap.post) v.store(0.0f, std::memory_order_relaxed);
    tap.sequence.fetch_add(1);
}

// A command whose texts must fit the record: refused before anything changes.
ServiceResult<renderer::RenderCommand> text_command(std::expected<renderer::RenderCommand, std::string> cmd) {
    if (!cmd) return std::unexpected(ServiceError::invalid_request(cmd.error()));
    return *cmd;
}

// Called last by the setters, after the registry and the project have been updated, so an error
// from here does not undo the stored value.
ServiceResult<void> send_command(ServiceState& state, const renderer::RenderCommand& cmd) {
    if (!state.runtime) return std::unexpected(live::no_runtime());
    return live::push_blocking(*state.runtime, cmd);
}

}  // namespace

control::ParameterInfo parameter_info(const inserts::ParameterInfo& p) {
    // Filled by position, so this order must follow the field order of control::ParameterInfo.
    return {p.id, p.name, p.min, p.max, p.default_value, p.value, p.unit, p.display};
}

std::vector<control::ParameterInfo> parameter_infos(const std::vector<inserts::ParameterInfo>& params) {
    std::vector<control::ParameterInfo> out;
    out.reserve(params.size());
    for (const auto& p : params) out.push_back(parameter_info(p));
    return out;
}

std::uint64_t spectrum_tap_reads() { return tap_reads.load(std::memory_order_relaxed); }

ServiceResult<void> set_track_inserts(EngineService& service, std::uint32_t track, const control::InsertsRequest& request) {
    std::uint32_t rate = 0;
    std::optional<std::string> song_dir;
    {
        // A first short lock copies what the build needs; building may load files or plugins and
        // should not hold up other calls.
        auto state = service::lock_service(service);
        rate = state->sample_rate;
        if (state->project) song_dir = state->project->song_dir;
    }
    const auto specs = runtime::insert_specs(request.inserts);
    // The result is a pair: the chain itself, which goes to the renderer, and the handles that the
    // registry keeps for reaching into it.
    auto built = renderer::build_track_insert_chain(track, specs, rate, live::insert_loaders(service, song_dir));
    if (!built) return std::unexpected(ServiceError::invalid_request(built.error()));
    std::vector<std::string> kept;
    kept.reserve(request.inserts.size());
    for (const auto& s : request.inserts) kept.push_back(s.id);
    {
        auto state = service::lock_service(service);
        // Looked up afresh, because the runtime may have gone while the chain was being built.
        // Returning here or on a refused send leaves the registry and the project on the old
        // chain.
        if (!state->runtime) return std::unexpected(live::no_runtime());
        if (auto sent = renderer::commands::send_insert_chain(state->runtime->renderer, track, std::move(built->first));
            !sent)
            return std::unexpected(live::refused(sent.error()));
        auto& fresh = built->second;
        // The flags have to be copied before the old entry is overwritten below; otherwise a
        // spectrum being watched would stop being watched when the chain is replaced.
        if (auto old = state->insert_registry.find(track); old != state->insert_registry.end())
            renderer::copy_watch_flags(fresh, old->second);
        state->insert_registry.insert_or_assign(track, std::move(fresh));
        state->live_changes += 1;
        if (track == 0) {
            if (state->project) state->project->master_inserts = request.inserts;
        } else if (auto* t = live::find_track(*state, track)) {
            t->inserts = request.inserts;
        }
    }
    // Runs after the lock's scope has ended, and is given the ids that live on in the new chain.
    ostrel_client::close_track_editors(service, track, kept);
    return {};
}

ServiceResult<control::InsertsResponse> track_inserts(EngineService& service, std::uint32_t track) {
    auto state = service::lock_service(service);
    // Track 0 is the master and is not looked up among the tracks. A known track with no registry
    // entry gives an empty list, not an error.
    if (track != 0 && live::find_track(*state, track) == nullptr) return std::unexpected(live::unknown_track(track));
    control::InsertsResponse out;
    out.track = track;
    auto entry = state->insert_registry.find(track);
    if (entry == state->insert_registry.end()) return out;
    out.inserts.reserve(entry->second.descriptions.size());
    for (std::size_t i = 0; i < entry->second.descriptions.size(); ++i) out.inserts.push_back(describe(entry->second, i));
    return out;
}

ServiceResult<void> set_insert_param(EngineService& service, std::uint32_t track, const std::string& insert_id,
                                     const control::InsertParamRequest& request) {
    // NaN has to be stopped here, since both comparisons in the VST3 range test below are false
    // for it.
    if (!std::isfinite(request.value))
        return std::unexpected(ServiceError::invalid_request("parameter value must be finite"));
    auto state = service::lock_service(service);
    auto found = find_insert(*state, track, insert_id);
    if (!found) return std::unexpected(found.error());
    auto& description = found->handles->descriptions[found->index];
    if (description.kind == inserts::InsertKind::vst3 && (request.value < 0.0 || request.value > 1.0))
        return std::unexpected(ServiceError::invalid_request("VST3 parameter values are normalised 0..1"));
    // Built before the writes below, so an id or parameter name that does not fit the command
    // leaves the description and the project unchanged.
    const auto cmd = text_command(renderer::command::insert_param(track, insert_id, request.param, request.value));
    if (!cmd) return std::unexpected(cmd.error());
    for (auto& p : description.parameters)
        if (p.id == request.param) {
            p.value = request.value;
            p.display = live::three_decimals(request.value);
        }
    // The project's spec is updated as well, so that a chain built from it later starts with this
    // value. An existing entry is overwritten and a new one appended, so repeated moves do not
    // pile up entries.
    if (auto* spec = find_spec(*state, track, insert_id)) {
        auto it = std::find_if(spec->params.begin(), spec->params.end(),
                               [&](const control::InsertParamValue& v) { return v.param == request.param; });
        if (it != spec->params.end())
            it->value = request.value;
        else
            spec->params.push_back({request.param, request.value});
    }
    return send_command(*state, *cmd);
}

void apply_editor_insert_param(EngineService& service, std::uint32_t track, const std::string& insert_id,
                               const std::string& param, double value) {
    if (!std::isfinite(value)) return;
    (void)set_insert_param(service, track, insert_id, control::InsertParamRequest{param, value});
}

// Follows the order of set_insert_param: find, build the command, write the registry and the spec,
// then send.
ServiceResult<void> set_insert_bypass(EngineService& service, std::uint32_t track, const std::string& insert_id,
                                      const control::InsertBypassRequest& request) {
    auto state = service::lock_service(service);
    auto found = find_insert(*state, track, insert_id);
    if (!found) return std::unexpected(found.error());
    const auto cmd = text_command(renderer::command::insert_bypass(track, insert_id, request.bypass));
    if (!cmd) return std::unexpected(cmd.error());
    found->handles->descriptions[found->index].bypass = request.bypass;
    if (auto* spec = find_spec(*state, track, insert_id)) spec->bypass = request.bypass;
    return send_command(*state, *cmd);
}

// The solo lives in the handle's cell and in the renderer, not in the project's spec, so it is a
// listening aid and not a saved setting.
ServiceResult<void> solo_band(EngineService& service, std::uint32_t track, const std::string& insert_id,
                              const control::InsertSoloRequest& request) {
    auto state = service::lock_service(service);
    auto found = find_insert(*state, track, insert_id);
    if (!found) return std::unexpected(found.error());
    if (found->handles->descriptions[found->index].kind != inserts::InsertKind::eq)
        return std::unexpected(ServiceError::invalid_request("band solo is only available on an EQ insert"));
    if (request.band && *request.band > 7)
        return std::unexpected(ServiceError::invalid_request("band " + std::to_string(*request.band) + " out of range"));
    // Without a band the command carries 0 together with a false flag, and the flag tells it apart
    // from soloing band 0. The cell has no flag, hence -1 there.
    const auto band = static_cast<std::uint8_t>(request.band.value_or(0));
    const auto cmd = text_command(renderer::command::eq_band_solo(track, insert_id, band, request.band.has_value()));
    if (!cmd) return std::unexpected(cmd.error());
    const std::int32_t cell = request.band ? static_cast<std::int32_t>(*request.band) : -1;
    if (found->index < found->handles->solo_bands.size() && found->handles->solo_bands[found->index])
        found->handles->solo_bands[found->index]->store(cell, std::memory_order_relaxed);
    return send_command(*state, *cmd);
}

ServiceResult<void> watch_spectrum(EngineService& service, std::uint32_t track, const std::string& insert_id,
                                   const control::InsertWatchRequest& request) {
    auto state = service::lock_service(service);
    auto found = find_insert(*state, track, insert_id);
    if (!found) return std::unexpected(found.error());
    const auto& taps = found->handles->taps;
    if (found->index >= taps.size() || !taps[found->index])
        return std::unexpected(ServiceError::invalid_request("spectrum is only available on an EQ insert"));
    auto& tap = *taps[found->index];
    tap.watch.store(request.watch, std::memory_order_relaxed);
    // Stopping empties the tap, so that a later watch does not begin with the old signal.
    if (!request.watch) clear_tap(tap);
    // Without this, the next read could return the cached spectrum or be smoothed towards one from
    // before the switch.
    state->spectrum_cache.erase({track, insert_id});
    return {};
}

ServiceResult<control::SpectrumResponse> insert_spectrum(EngineService& service, std::uint32_t track,
                                                         const std::string& insert_id) {
    auto state = service::lock_service(service);
    const auto now = std::chrono::steady_clock::now();
    const auto key = std::make_pair(track, insert_id);
    auto cached = state->spectrum_cache.find(key);
    // A reading 49 ms old is reused, one of exactly 50 ms is not. Several viewers polling the same
    // insert thus share one tap read.
    if (cached != state->spectrum_cache.end() && now - cached->second.at < kSpectrumReuse)
        return cached->second.spectrum;
    auto found = find_insert(*state, track, insert_id);
    if (!found) return std::unexpected(found.error());
    const auto& taps = found->handles->taps;
    if (found->index >= taps.size() || !taps[found->index])
        return std::unexpected(ServiceError::invalid_request("spectrum is only available on an EQ insert"));
    tap_reads.fetch_add(1, std::memory_order_relaxed);
    auto read = spectrum::read_tap(*taps[found->index], state->sample_rate);
    // A failed read returns before the cache is touched, so the last good spectrum stays there for
    // later smoothing.
    if (!read)
        return std::unexpected(
            ServiceError::invalid_request("no spectrum yet: is the track playing and the panel open?"));
    control::SpectrumResponse out{track, insert_id, state->sample_rate, std::move(read->hz), std::move(read->pre_db),
                                  std::move(read->post_db)};
    // The iterator is still valid, because the lock is held and nothing has changed the cache
    // since the lookup.
    if (cached != state->spectrum_cache.end()) {
        const auto smooth = [](std::vector<double>& fresh, const std::vector<double>& old) {
            // Works on the decibel values: an old -40 and a fresh -20 give 0.6 * -40 + 0.4 * -20 =
            // -32. Bins beyond the shorter list keep their fresh value.
            for (std::size_t i = 0; i < std::min(fresh.size(), old.size()); ++i)
                fresh[i] = kSpectrumKeep * old[i] + (1.0 - kSpectrumKeep) * fresh[i];
        };
        smooth(out.pre_db, cached->second.spectrum.pre_db);
        smooth(out.post_db, cached->second.spectrum.post_db);
    }
    // The smoothed result is stored, so each answer carries a fading share of the earlier ones.
    state->spectrum_cache.insert_or_assign(key, service::CachedSpectrum{out, now});
    return out;
}

}  // namespace inserts_api
