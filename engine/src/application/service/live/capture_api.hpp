#pragma once
// Capture and live-MIDI controls: the live capture preview, the metered
// input, voice-to-MIDI, MIDI capture from the instruments, live notes and
// preview notes played into a track's instrument, and the MIDI clips a
// track's instrument plays.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "application/recorder/input_channels.hpp"
#include "application/service/engine_service.hpp"
#include "records/midi_automation.hpp"
#include "records/pass.hpp"
#include "records/recording.hpp"

namespace capture_api {

using service::EngineService;
using service::ServiceResult;

inline constexpr float kVoiceLowestHz = 20.0f;
inline constexpr float kVoiceHighestLowHz = 4000.0f;
inline constexpr float kVoiceHighestHz = 8000.0f;

// Peaks since `since`; without `from_frame`, from the running take's start.
ServiceResult<control::CapturePreviewResponse> capture_preview(EngineService& service, std::uint32_t since,
                                                               std::optional<std::int64_t> from_frame,
                                                               const capture::InputChannels& input);
ServiceResult<void> set_input_meter(EngineService& service, const capture::InputChannels& input);

control::VoiceSnapshot voice_state(EngineService& service);
ServiceResult<void> start_voice(EngineService& service, const control::VoiceMidiRequest& request);
void stop_voice(EngineService& service);

// Sets the MIDI-capture flag before it looks for the runtime.
ServiceResult<void> start_midi_capture(EngineService& service, const control::MidiCaptureRequest& request);
ServiceResult<control::MidiCaptureResponse> stop_midi_capture(EngineService& service);

}  // namespace capture_api

namespace operations {

inline constexpr std::size_t kMaxLiveNoteEvents = 64;

service::ServiceResult<void> play_live_notes(service::EngineService& service, std::uint32_t track,
                                             const control::LiveNotesRequest& request);
service::ServiceResult<void> preview_note(service::EngineService& service, std::uint32_t track,
                                          const control::NotePreviewRequest& request);
// Frame-stamps the clips through the service's tempo map and sends them.
service::ServiceResult<void> set_midi_clips(service::EngineService& service, std::uint32_t track,
                                            const std::vector<control::MidiClipRequest>& clips);

}  // namespace operations
