/*
 * Keeps a live pitch shifter on tracks and feeds it their pitch points. A track gets its shifter
 * either from arm_pitch, with no points, or from the first set_track_pitch, with the points
 * already inside; pitch_tracks remembers who has one, so later edits send only a new point list.
 * Both entry points hold the service lock from the lookup through the send.
 */
#include "application/service/live/pitch.hpp"

#include <algorithm>
#include <memory>

#include "application/service/live/live_common.hpp"
#include "domain/renderer/assembly.hpp"
#include "stretch/stretch_shim.hpp"

namespace operations {

namespace {

using service::ServiceError;
using service::ServiceResult;

// A shifter at the project rate carrying `points`.
ServiceResult<std::unique_ptr<renderer::LivePitchShifter>> make_shifter(std::uint32_t rate,
                                                                        renderer::PitchPointList points) {
    auto* handle = stretch_shim::create_live_shifter(static_cast<double>(rate), kShifterChannels, kShifterBlockFrames);
    if (handle == nullptr) return std::unexpected(ServiceError::internal("the pitch shifter could not start"));
    // A negative latency reported by the shifter is taken as zero.
    const std::int64_t latency = std::max<std::int32_t>(0, stretch_shim::live_shifter_latency(handle));
    return std::make_unique<renderer::LivePitchShifter>(handle, latency, std::move(points));
}

// Sends a new shifter for the track and records it in the pitch tracks.
ServiceResult<void> install_shifter(service::ServiceState& state, std::uint32_t track, renderer::PitchPointList points) {
    auto shifter = make_shifter(state.sample_rate, std::move(points));
    if (!shifter) return std::unexpected(shifter.error());
    // The track is recorded only after the send succeeds, so after a refusal the next call builds
    // a shifter again instead of sending points to one that never arrived.
    if (auto sent = renderer::commands::send_pitch_shifter(state.runtime->renderer, track, std::move(*shifter)); !sent)
        return std::unexpected(live::refused(sent.error()));
    state.pitch_tracks.insert(track);
    return {};
}

renderer::PitchPointList to_render_points(const std::vector<control::PitchPoint>& points) {
    renderer::PitchPointList out;
    out.reserve(points.size());
    for (const auto& p : points) out.push_back({p.frame, p.semitones});
    return out;
}

}  // namespace

ServiceResult<void> arm_pitch(service::EngineService& service, std::uint32_t track) {
    auto state = service::lock_service(service);
    // Checked first, so a track that is already armed succeeds without the track or runtime
    // checks.
    if (state->pitch_tracks.contains(track)) return {};
    if (live::find_track(*state, track) == nullptr) return std::unexpected(live::unknown_track(track));
    if (!state->runtime) return std::unexpected(live::no_runtime());
    return install_shifter(*state, track, {});
}

ServiceResult<void> set_track_pitch(service::EngineService& service, std::uint32_t track,
                                    std::vector<control::PitchPoint> points) {
    // Converting and sanitising touch only the local copy, so they run before the lock is taken.
    auto cleaned = to_render_points(points);
    renderer::sanitize_pitch_points(cleaned);
    auto state = service::lock_service(service);
    auto* entry = live::find_track(*state, track);
    if (entry == nullptr) return std::unexpected(live::unknown_track(track));
    // The project takes the points before the runtime check, so they stay stored even when the
    // call then answers an error.
    entry->pitch.clear();
    for (const auto& p : cleaned) entry->pitch.push_back({p.frame, p.semitones});
    if (!state->runtime) return std::unexpected(live::no_runtime());
    if (state->pitch_tracks.contains(track)) {
        // The list travels in a unique_ptr because the send takes it over; cleaned is empty from
        // here on.
        auto list = std::make_unique<renderer::PitchPointList>(std::move(cleaned));
        if (auto sent = renderer::commands::send_pitch_points(state->runtime->renderer, track, std::move(list)); !sent)
            return std::unexpected(live::refused(sent.error()));
        return {};
    }
    return install_shifter(*state, track, std::move(cleaned));
}

}  // namespace operations
