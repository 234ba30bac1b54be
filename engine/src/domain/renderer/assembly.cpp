/*
 * Turns a PreparedProject into parts for the renderer: insert chains with their handles, a routing
 * plan, pitch shifters and automation lanes, and reports the state of the installed instruments.
 * Chains, shifters and lanes are listed by track id, with 0 for the master chain, and tracks that
 * need none get no entry. Building chains, routing or shifters stops at the first failure and
 * returns its message, dropping what was built so far.
 */
#include "domain/renderer/assembly.hpp"

#include <algorithm>
#include <cmath>

namespace renderer {

std::expected<ChainSet, std::string> build_insert_chains(const PreparedProject& project,
                                                         const inserts::InsertLoaders& loaders) {
    ChainSet set;
    // Files the chain and its handles under the same id, so that the two can be matched later.
    auto add = [&](std::uint32_t id, const std::vector<inserts::InsertSpec>& specs) -> std::expected<void, std::string> {
        auto built = build_track_insert_chain(id, specs, project.sample_rate, loaders);
        if (!built) return std::unexpected(built.error());
        set.chains.emplace_back(id, std::move(built->first));
        set.handles.insert_or_assign(id, std::move(built->second));
        return {};
    };
    for (const auto& t : project.tracks)
        if (!t.inserts.empty())
            if (auto r = add(t.id, t.inserts); !r) return std::unexpected(r.error());
    if (!project.master_inserts.empty())
        if (auto r = add(0, project.master_inserts); !r) return std::unexpected(r.error());
    return set;
}

std::expected<std::unique_ptr<routing::RoutingPlan>, std::string> build_routing_payload(const PreparedProject& project) {
    std::vector<std::uint32_t> ids;
    std::vector<routing::TrackRoutingSpec> routes;
    ids.reserve(project.tracks.size());
    routes.reserve(project.tracks.size());
    for (const auto& t : project.tracks) {
        ids.push_back(t.id);
        routes.push_back(t.route);
        // The track's own id replaces whatever the route carried, so ids and routes agree entry by
        // entry.
        routes.back().id = t.id;
    }
    auto plan = routing::build_routing_plan(ids, routes);
    if (!plan) return std::unexpected(plan.error());
    return std::make_unique<routing::RoutingPlan>(std::move(*plan));
}

// Only ids present in both maps are copied; a track new to fresh keeps the flags it was built
// with.
void copy_all_watch_flags(HandlesMap& fresh, const HandlesMap& old) {
    for (auto& [id, handles] : fresh)
        if (const auto it = old.find(id); it != old.end()) copy_watch_flags(handles, it->second);
}

void sanitize_pitch_points(PitchPointList& points) {
    // Non-finite values go first, because clamp would let NaN through.
    std::erase_if(points, [](const PitchPoint& p) { return !std::isfinite(p.semitones); });
    for (auto& p : points) {
        p.frame = std::max<std::int64_t>(p.frame, 0);
        p.semitones = std::clamp(p.semitones, -12.0f, 12.0f);
    }
    // Stable, so points on one frame keep their given order: frames -5 and 0 both become 0 and
    // stay in sequence.
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; });
}

std::expected<std::vector<PitchShifterEntry>, std::string> build_pitch_shifters(const PreparedProject& project) {
    std::vector<PitchShifterEntry> out;
    for (const auto& t : project.tracks) {
        if (t.pitch_points.empty()) continue;
        auto* h = stretch_shim::create_live_shifter(project.sample_rate, 2, 8192);
        if (!h) return std::unexpected("pitch shifter for track " + std::to_string(t.id));
        // A negative latency report counts as 0.
        const std::int64_t latency = std::max<std::int32_t>(stretch_shim::live_shifter_latency(h), 0);
        out.push_back({t.id, std::make_unique<LivePitchShifter>(h, latency, t.pitch_points)});
    }
    return out;
}

// Moves each item's samples into a shared buffer instead of copying them. Empty items are dropped,
// so positions in the result need not match those in the input.
std::vector<SharedClip> share_channel_buffers(std::vector<ChannelAudio> items) {
    std::vector<SharedClip> out;
    for (auto& item : items) {
        if (item.samples.empty()) continue;
        auto buffer = std::make_shared<AudioBuffer>();
        buffer->samples = std::move(item.samples);
        buffer->channels = item.channels;
        out.push_back({std::move(buffer), item.start});
    }
    return out;
}

std::vector<inserts::ParameterInfo> describe_instrument_params(const instrument::Vst3Instrument& inst) {
    std::vector<inserts::ParameterInfo> out;
    for (const auto& p : inst.params) {
        if (p.hidden) continue;
        std::string display = inst.plugin ? inst.plugin->value_text(p.id, p.value) : std::string();
        // Without a plugin or a text from it, the number itself is shown: 0.5 becomes "0.5000".
        if (display.empty()) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.4f", p.value);
            display = buf;
        }
        out.push_back({std::to_string(p.id), p.title, p.min, p.max, p.default_value, p.value, p.units, display});
    }
    return out;
}

// Pairs instruments with tracks by index, so both projects must list their tracks in the same
// order; extra entries on either side are ignored.
StatusMap instrument_status_map(const RenderProject& installed, const PreparedProject& project) {
    StatusMap map;
    for (std::size_t i = 0; i < installed.instruments.size() && i < project.tracks.size(); ++i) {
        const auto& slot = installed.instruments[i].slot;
        const auto& request = project.tracks[i].instrument;
        InstrumentStatus s;
        const auto* vst = std::get_if<instrument::Vst3Instrument>(&slot);
        const auto* kit = std::get_if<sampler::SamplerKit>(&slot);
        s.kind = vst ? "vst3" : kit ? "sampler" : std::holds_alternative<synth::BuiltinSynth>(slot) ? "builtin" : "silent";
        // Compares what was asked for with what the slot holds: a vst3 request whose slot holds
        // something else is reported as a fallback.
        if (request && request->kind == "vst3" && !vst) {
            s.message = "the VST3 instrument could not be loaded; the synth is playing";
            s.fallback = true;
        } else if (vst) {
            s.message = vst->last_error;
            s.fallback = vst->failed;
        } else if (kit) {
            s.message = kit->load_error;
            s.fallback = kit->unavailable;
        }
        // The requested path wins; the kit's name or the plugin's own path is used only when the
        // request gives none.
        if (request && !request->path.empty()) s.path = request->path;
        else if (kit) s.path = kit->name;
        else if (vst) s.path = vst->path;
        if (vst) s.parameters = describe_instrument_params(*vst);
        map.insert_or_assign(project.tracks[i].id, std::move(s));
    }
    return map;
}

}  // namespace renderer

namespace automation {

std::expected<std::vector<std::pair<std::uint32_t, LaneList>>, std::string> collect_track_lanes(
    const renderer::PreparedProject& project) {
    std::vector<TrackLaneRequests> tracks;
    for (const auto& t : project.tracks)
        if (!t.lanes.empty()) tracks.push_back({t.id, t.lanes});
    // The explicit span selects the overload for lane requests, not this function again.
    return collect_track_lanes(std::span<const TrackLaneRequests>(tracks));
}

}  // namespace automation
