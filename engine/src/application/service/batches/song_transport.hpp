#pragma once
// The transport driven by song and track names: voice-to-MIDI, preparing a
// song, a pass over bars, arming while playing, the armed track's capture
// preview, auditioning a take, a live gain or pan change and resuming the
// last audition. Bodies are read member by member; a member of another JSON
// type counts as absent. The routes answer the transport state where asked.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "application/service/engine_service.hpp"
#include "records/recording.hpp"
#include "records/sync.hpp"
#include "json/value.hpp"

namespace by_song_transport {

using service::EngineService;
using service::ServiceResult;
namespace fs = std::filesystem;

ServiceResult<void> voice_by_song(EngineService& service, const fs::path& root, const json::Value& body);
ServiceResult<control::ProjectSyncResponse> prepare_by_song(const std::shared_ptr<EngineService>& service,
                                                            const fs::path& root, const json::Value& body);
ServiceResult<control::SongPassResponse> pass_by_song(const std::shared_ptr<EngineService>& service,
                                                      const fs::path& root, const json::Value& body);
ServiceResult<void> arm_by_song(EngineService& service, const fs::path& root, const json::Value& body);
// {"active": false, "capture_id": n}, or the armed track's peaks.
ServiceResult<json::Value> preview_by_name(EngineService& service, std::uint32_t since);
ServiceResult<void> audition_by_song(const std::shared_ptr<EngineService>& service, const fs::path& root,
                                     const json::Value& body);
ServiceResult<void> track_live_by_song(EngineService& service, const fs::path& root, const json::Value& body);
ServiceResult<void> resume_audition_by_song(EngineService& service);

// The installed project's id of the first track of that name.
std::optional<std::uint32_t> installed_track_id(EngineService& service, std::string_view name);

}  // namespace by_song_transport
