#pragma once
// The transport and live-mix operations of the engine services: play, stop,
// locate, arm, record start and stop, latency and its calibration, the click,
// master and track gains, sends, automation lanes and temporary mutes. Each
// takes the service lock for its checks and updates and sends renderer
// commands so that the audio thread follows; the waits for the audio thread
// run without the lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/engine_files.hpp"
#include "application/service/engine_service.hpp"
#include "application/service/transport/pass_state.hpp"
#include "records/midi_automation.hpp"
#include "records/pass.hpp"
#include "records/recording.hpp"
#include "records/requests.hpp"

namespace transport {

// The play and stop waits: poll every 1 ms for at most 250 ms.
inline constexpr auto kTransportWait = std::chrono::milliseconds(250);
inline constexpr auto kTransportPoll = std::chrono::milliseconds(1);

using ElapsedTimer = engine_files::ElapsedTimer;

// Refuses after a device loss ("<loss>: restart the app") and while a latency
// calibration runs; both `Device` errors. Takes the lock itself.
service::ServiceResult<void> check_device_usable(service::EngineService& service);
// The same on a held state.
service::ServiceResult<void> check_device_usable(const service::ServiceState& state);

// A renderer send that gave up (the ring stayed full for 500 ms) as a
// `Device` error with the renderer's text.
service::ServiceError send_refused(const renderer::RendererQueueError& e);

// The runtime's published position and playing flag.
std::int64_t live_position(const service::ServiceState& state);
bool runtime_playing(const service::ServiceState& state);

}  // namespace transport

namespace service {

// Stops the MIDI capture and answers its events in the take writer's form
// with the dropped count.
struct CapturedEvents {
    std::vector<control::CapturedNoteDto> events;
    std::uint64_t dropped = 0;
};
ServiceResult<CapturedEvents> stop_midi_capture_events(EngineService& service);

}  // namespace service

namespace operations {

using service::EngineService;
using service::ServiceResult;

ServiceResult<void> start_playback(EngineService& service, const control::PlayRequest& request);
ServiceResult<std::uint64_t> play(EngineService& service, const control::PlayRequest& request);
void stop_transport(EngineService& service);
ServiceResult<void> locate(EngineService& service, std::int64_t frame);
ServiceResult<void> arm(EngineService& service, bool armed, const std::optional<control::PassCaptureRequest>& capture);

ServiceResult<std::int64_t> start_record(EngineService& service, const capture::InputChannels& channels,
                                         std::optional<std::int64_t> from);
ServiceResult<std::int64_t> start_capture(EngineService& service, const capture::InputChannels& channels,
                                          std::optional<std::int64_t> from, const std::string& folder);
ServiceResult<control::RecordResponse> stop_record(EngineService& service, const std::string& folder);

ServiceResult<void> set_latency(EngineService& service, std::int64_t frames);
ServiceResult<std::int64_t> calibrate_latency(EngineService& service);
ServiceResult<void> set_click(EngineService& service, std::string_view mode, std::optional<std::int64_t> frame);

ServiceResult<void> set_master_gain(EngineService& service, float gain_db);
ServiceResult<void> update_track(EngineService& service, std::uint32_t track, const control::TrackUpdate& update);
ServiceResult<void> set_send_level(EngineService& service, std::uint32_t track, std::uint64_t send, float level_db);
ServiceResult<void> set_track_automation(EngineService& service, std::uint32_t track,
                                         const std::vector<control::AutomationLaneRequest>& lanes);
ServiceResult<void> set_mute_override(EngineService& service, std::uint32_t track, std::optional<bool> muted);
ServiceResult<void> clear_mute_overrides(EngineService& service);

void set_listen_input(EngineService& service, std::int64_t input);
bool set_click_during_take(EngineService& service, bool value);

// A capture's `session` made ready for the take writer.
ServiceResult<transport::PassSessionSpec> pass_session_spec(const control::PassSessionRequest& request);

}  // namespace operations
