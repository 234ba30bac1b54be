#pragma once
// Project synchronisation: a song's session brought to the installed project
// as live changes on the running renderer, or as a reload.

#include <functional>
#include <memory>
#include <string>

#include "application/service/engine_service.hpp"
#include "records/requests.hpp"
#include "records/sync.hpp"

namespace project_sync {

// Applies one live change with the operation that owns its kind (track mix,
// sends, master gain, inserts, automation, pitch, MIDI clips, instrument
// parameters); the payloads of inserts, automation, pitch and midi arrive
// already read. Each operation takes the service lock itself.
struct LiveChangeOps {
    std::function<service::ServiceResult<void>(service::EngineService&, const control::TrackChange&)> update_track;
    std::function<service::ServiceResult<void>(service::EngineService&, std::uint32_t track, std::uint64_t send,
                                               float level_db)>
        set_send_level;
    std::function<service::ServiceResult<void>(service::EngineService&, float gain_db)> set_master_gain;
    std::function<service::ServiceResult<void>(service::EngineService&, std::uint32_t track,
                                               std::vector<control::InsertSpec>)>
        set_track_inserts;
    std::function<service::ServiceResult<void>(service::EngineService&, std::uint32_t track, const std::string& insert,
                                               const std::string& param, double value)>
        set_insert_param;
    std::function<service::ServiceResult<void>(service::EngineService&, std::uint32_t track, const std::string& insert,
                                               bool bypass)>
        set_insert_bypass;
    std::function<service::ServiceResult<void>(service::EngineService&, std::uint32_t track,
                                               std::vector<control::AutomationLaneRequest>)>
        set_track_automation;
    std::function<service::ServiceResult<void>(service::EngineService&, std::uint32_t track,
                                               std::vector<control::PitchPoint>)>
        set_track_pitch;
    std::function<service::ServiceResult<void>(service::EngineService&, std::uint32_t track,
                                               std::vector<control::MidiClipRequest>)>
        set_midi_clips;
    std::function<service::ServiceResult<void>(service::EngineService&, std::uint32_t track, const std::string& param,
                                               double value)>
        set_instrument_param;
};

// The operations the engine registered (once, at start-up, by the layer
// that links them); a kind without one fails `Internal`.
void register_live_change_ops(LiveChangeOps ops);
const LiveChangeOps& live_change_ops();

// POST /project/sync; also called by the song-addressed services.
service::ServiceResult<control::ProjectSyncResponse> sync_project(
    const std::shared_ptr<service::EngineService>& service, const control::ProjectSyncRequest& request);
service::ServiceResult<control::ProjectSyncResponse> sync_project(
    const std::shared_ptr<service::EngineService>& service, const control::ProjectSyncRequest& request,
    const LiveChangeOps& ops);

// One detached thread: syncs `studio` (no dry run, reload allowed) and drops
// the answer, errors included.
void spawn_sync_thread(const std::shared_ptr<service::EngineService>& service, std::string studio);

}  // namespace project_sync
