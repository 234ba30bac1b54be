/*
 * Reads meter levels and resets clip indicators in the block the renderer shares. Both calls copy
 * the block's pointer under the service lock, work on it after letting go, and fail when there is
 * no runtime. A track's slot is its position in the project, not its id, and the slots below
 * kMaster belong to tracks.
 */
#include "application/service/live/mix_api.hpp"

#include <memory>

#include "application/service/live/live_common.hpp"
#include "domain/renderer/mix_meters.hpp"

namespace mix_api {

namespace {

// The shared pointer keeps the block alive for the caller even if the runtime goes away after the
// lock is released.
std::shared_ptr<mix_meters::MeterBlock> meter_block(service::ServiceState& state) {
    if (!state.runtime) return nullptr;
    return state.runtime->renderer.meters;
}

control::MeterReadingResponse reading(const mix_meters::MeterBlock& block,
                                      const std::array<mix_meters::SnapshotEntry, mix_meters::kEntries>& snap,
                                      std::size_t slot) {
    const auto now = mix_meters::current(block, slot);
    control::MeterReadingResponse r;
    r.peak_db = now.peak_db;
    r.rms_db = now.rms_db;
    r.peak_hold_db = now.hold_db;
    r.clip = now.clip != 0;
    // Judged on the current peak, not the held one, so the mark drops as soon as the level does;
    // exactly -1.0 dB counts.
    r.pre_clip = now.peak_db >= kPreClipDb;
    r.peak_max_db = snap[slot].peak_max;
    r.rms_max_db = snap[slot].rms_max;
    r.clip_ever = snap[slot].clip_seen;
    return r;
}

}  // namespace

std::vector<std::uint32_t> held_track_ids(service::EngineService& service) {
    auto state = service::lock_service(service);
    std::vector<std::uint32_t> ids;
    if (!state->project) return ids;
    ids.reserve(state->project->tracks.size());
    for (const auto& t : state->project->tracks) ids.push_back(t.id);
    return ids;
}

service::ServiceResult<control::MixMetersResponse> mix_meters(service::EngineService& service) {
    std::shared_ptr<mix_meters::MeterBlock> block;
    {
        // The lock ends with this block because held_track_ids takes it again below.
        auto state = service::lock_service(service);
        block = meter_block(*state);
    }
    if (!block) return std::unexpected(live::no_runtime());
    const auto snap = mix_meters::snapshot(*block);
    control::MixMetersResponse out;
    const auto ids = held_track_ids(service);
    // Tracks from position kMaster on have no slot of their own and are left out of the answer.
    for (std::size_t i = 0; i < ids.size() && i < mix_meters::kMaster; ++i)
        out.tracks.push_back(control::TrackMeter::of(ids[i], reading(*block, snap, i)));
    out.master = reading(*block, snap, mix_meters::kMaster);
    out.master_left = reading(*block, snap, mix_meters::kMasterLeft);
    out.master_right = reading(*block, snap, mix_meters::kMasterRight);
    return out;
}

service::ServiceResult<void> reset_meter_clips(service::EngineService& service, const control::ResetClipRequest& request) {
    std::shared_ptr<mix_meters::MeterBlock> block;
    std::optional<std::size_t> slot;
    {
        auto state = service::lock_service(service);
        block = meter_block(*state);
        if (!block) return std::unexpected(live::no_runtime());
        if (request.track) {
            if (state->project) {
                const auto& tracks = state->project->tracks;
                for (std::size_t i = 0; i < tracks.size() && !slot; ++i)
                    if (tracks[i].id == *request.track) slot = i;
            }
            // A position at or past kMaster would hit a master slot, so such a track is refused
            // like an unknown one.
            if (!slot || *slot >= mix_meters::kMaster) return std::unexpected(live::unknown_track(*request.track));
        }
    }
    mix_meters::reset_clip(*block, slot);
    return {};
}

}  // namespace mix_api
