/*
 * Checks control requests for capture, voice detection and live MIDI, then applies them to the
 * running capture handle or sends them to the renderer. Shared state is reached under the service
 * lock; the preview, metering and voice-state calls copy the shared capture handle there and do
 * the rest after releasing it. Starting MIDI capture raises flags per track and empties earlier
 * results, and stopping it lowers the flags and hands over what was gathered. Note and clip calls
 * look up the track, convert times to frames at the session rate, and report a refused send to the
 * caller.
 */
#include "application/service/live/capture_api.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <span>

#include "application/service/capture/handle.hpp"
#include "application/service/capture/preview.hpp"
#include "application/service/capture/voice.hpp"
#include "application/service/live/live_common.hpp"
#include "application/service/project/project_assembly.hpp"

namespace capture_api {

namespace {

using service::ServiceError;

// Shortest fixed-point text of a float ("70", "4000.5", "NaN").
std::string float_text(float v) {
    // to_chars would spell these values in lower case, so NaN and the infinities are written out
    // before it is reached.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed form takes 39 digits for the largest finite float and fewer than 50 characters for the
    // smallest ones, so 64 are enough.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

ServiceError unavailable_input(const capture::InputChannels& input, std::uint64_t count) {
    return ServiceError::invalid_request("input " + capture::input_text(input) +
                                         " is not available: the interface records " + std::to_string(count) +
                                         " inputs");
}

}  // namespace

ServiceResult<control::CapturePreviewResponse> capture_preview(EngineService& service, std::uint32_t since,
                                                               std::optional<std::int64_t> from_frame,
                                                               const capture::InputChannels& input) {
    // The shared copy keeps the handle alive once the service lock is released, even if the
    // runtime lets go of it in the meantime.
    std::shared_ptr<capture::CaptureHandle> handle;
    {
        auto state = service::lock_service(service);
        if (!state->runtime || !state->runtime->capture) return std::unexpected(live::no_runtime());
        handle = state->runtime->capture;
        // Read under the same lock as the handle, so the take start and the handle come from one
        // state of the service.
        if (!from_frame) from_frame = state->take_start;
    }
    // The preview has its own lock, taken after the service lock is released, so gathering peaks
    // does not hold up other service calls.
    std::lock_guard lock(handle->preview->lock);
    return preview::peaks_since(handle->preview->preview, since, from_frame, input);
}

ServiceResult<void> set_input_meter(EngineService& service, const capture::InputChannels& input) {
    std::shared_ptr<capture::CaptureHandle> handle;
    {
        auto state = service::lock_service(service);
        if (!state->runtime || !state->runtime->capture) return std::unexpected(live::no_runtime());
        handle = state->runtime->capture;
    }
    const std::uint64_t count = capture::read_counter(*handle);
    // The highest index is compared as zero-based: with a count of 2, index 1 passes and index 2
    // is refused. A count of 0 turns the check off, and the choice is stored as given.
    if (count != 0 && input.highest() >= count) return std::unexpected(unavailable_input(input, count));
    capture::set_listen_input(*handle, input);
    return {};
}

// Has no error path: without a runtime or a capture handle the answer is a default snapshot.
// Otherwise the snapshot is taken after the service lock is released, on the shared copy of the
// handle.
control::VoiceSnapshot voice_state(EngineService& service) {
    std::shared_ptr<capture::CaptureHandle> handle;
    {
        auto state = service::lock_service(service);
        if (state->runtime) handle = state->runtime->capture;
    }
    if (!handle) return control::VoiceSnapshot{};
    return voice::snapshot(*handle->voice);
}

// Checks the numbers before taking the lock, then the track, then the runtime, so a bad request
// gets the same error whether or not audio is running. Absent limits become 70 and 1000 Hz, and an
// absent threshold becomes -45 dB.
ServiceResult<void> start_voice(EngineService& service, const control::VoiceMidiRequest& request) {
    if (request.input == 0) return std::unexpected(ServiceError::invalid_request("voice input is 1-based"));
    const float fmin = request.fmin_hz.value_or(70.0f);
    const float fmax = request.fmax_hz.value_or(1000.0f);
    // Written as a negated "all hold" test so that NaN, which fails each comparison, is refused
    // too. The upper limit must lie at least 1 Hz above the lower: 70..71 passes, 70..70.5 does
    // not.
    if (!(fmin >= kVoiceLowestHz && fmin <= kVoiceHighestLowHz && fmax >= fmin + 1.0f && fmax <= kVoiceHighestHz))
        return std::unexpected(ServiceError::invalid_request("voice range " + float_text(fmin) + ".." +
                                                             float_text(fmax) + " Hz is outside 20..8000 Hz"));
    auto state = service::lock_service(service);
    const auto* track = live::find_track(*state, request.track);
    // A track that exists but has no instrument is answered as not found, just like an unknown id.
    if (track == nullptr || !track->instrument)
        return std::unexpected(
            ServiceError::not_found("instrument track " + std::to_string(request.track) + " not found"));
    if (!state->runtime || !state->runtime->capture) return std::unexpected(live::no_runtime());
    // Runs with the service lock still held, as stop_voice does, so a start and a stop cannot
    // overlap. The input number is handed on still 1-based.
    voice::start_detection(*state->runtime->capture->voice, request.track, fmin, fmax,
                           request.threshold_db.value_or(-45.0f), request.input);
    return {};
}

// With no runtime or no capture handle there is nothing to stop, and the call returns quietly.
void stop_voice(EngineService& service) {
    auto state = service::lock_service(service);
    if (state->runtime && state->runtime->capture) voice::stop_detection(*state->runtime->capture->voice);
}

ServiceResult<void> start_midi_capture(EngineService& service, const control::MidiCaptureRequest& request) {
    auto state = service::lock_service(service);
    // The whole list is checked before anything changes, so one unknown id leaves the current
    // capture as it was.
    for (const auto id : request.tracks)
        if (live::find_track(*state, id) == nullptr) return std::unexpected(live::unknown_track(id));
    state->midi_capture = true;
    if (!state->runtime) return std::unexpected(live::no_runtime());
    auto& runtime = *state->runtime;
    if (auto& shared = runtime.renderer.midi.shared) {
        // Clearing all flags first makes the request replace the earlier choice instead of adding
        // to it; an empty list therefore selects no track.
        for (auto& f : shared->capture) f.store(false, std::memory_order_relaxed);
        // Track ids index the flag array directly, and the bound keeps a larger id from writing
        // past its end.
        for (const auto id : request.tracks)
            if (id < shared->capture.size()) shared->capture[id].store(true, std::memory_order_relaxed);
        shared->dropped.store(0, std::memory_order_relaxed);
    }
    // Events and drop counts from before this start are thrown away, including those still queued
    // in the renderer, so that the next stop does not report them.
    runtime.midi_events.clear();
    runtime.midi_dropped->store(0, std::memory_order_relaxed);
    (void)midi_capture::drain_events(runtime.renderer.midi);
    return {};
}

ServiceResult<control::MidiCaptureResponse> stop_midi_capture(EngineService& service) {
    auto state = service::lock_service(service);
    state->midi_capture = false;
    if (!state->runtime) return std::unexpected(live::no_runtime());
    auto& runtime = *state->runtime;
    // The flags go off before the drain, so that the drain can pick up what was queued until then;
    // the other way round, events added in between would be left behind.
    if (auto& shared = runtime.renderer.midi.shared)
        for (auto& f : shared->capture) f.store(false, std::memory_order_relaxed);
    service::drain_midi_capture(runtime);
    control::MidiCaptureResponse out;
    out.events.reserve(runtime.midi_events.size());
    for (const auto& e : runtime.midi_events)
        out.events.push_back({e.track, static_cast<std::int64_t>(e.position), e.pitch, e.velocity, e.on});
    runtime.midi_events.clear();
    // exchange reads and zeroes in one step, so a drop counted at the same moment is not lost.
    // Both counters go into the answer: 3 here and 2 in the shared one give 5.
    out.dropped = runtime.midi_dropped->exchange(0, std::memory_order_relaxed);
    if (auto& shared = runtime.renderer.midi.shared) out.dropped += shared->dropped.exchange(0, std::memory_order_relaxed);
    return out;
}

}  // namespace capture_api

namespace operations {

namespace {
using service::ServiceError;
}

// Checks and converts the whole list before taking the lock, so one bad event refuses the request
// before any note has been sent.
service::ServiceResult<void> play_live_notes(service::EngineService& service, std::uint32_t track,
                                             const control::LiveNotesRequest& request) {
    if (request.events.size() > kMaxLiveNoteEvents)
        return std::unexpected(ServiceError::invalid_request("at most 64 live note events per request"));
    std::vector<renderer::LiveNoteEvent> events;
    events.reserve(request.events.size());
    for (std::size_t i = 0; i < request.events.size(); ++i) {
        const auto& e = request.events[i];
        if (e.pitch > 127 || e.velocity > 127 || e.channel > 15)
            return std::unexpected(ServiceError::invalid_request(
                "live event " + std::to_string(i) + ": pitch and velocity must be 0..=127, channel 0..=15"));
        events.push_back({e.pitch, e.velocity, e.channel, e.on});
    }
    auto state = service::lock_service(service);
    if (live::find_track(*state, track) == nullptr) return std::unexpected(live::unknown_track(track));
    // The limit is brought into 50..10000 ms and then turned into frames: at 48000 Hz, 500 ms
    // gives 24000 frames, and 20 ms is raised to 50 ms, or 2400 frames.
    const std::int64_t ms = std::clamp<std::int64_t>(request.max_ms, 50, 10000);
    const std::int64_t longest = ms * state->sample_rate / 1000;
    if (!state->runtime) return std::unexpected(live::no_runtime());
    // One command holds at most kLiveNoteEvents events, so longer lists go out in order in several
    // commands, the last perhaps shorter. If a send fails, the commands before it have already
    // gone out.
    for (std::size_t first = 0; first < events.size(); first += renderer::kLiveNoteEvents) {
        const std::size_t n = std::min(renderer::kLiveNoteEvents, events.size() - first);
        const auto cmd = renderer::command::live_notes(track, std::span(events).subspan(first, n), longest);
        if (auto sent = live::push_blocking(*state->runtime, cmd); !sent) return sent;
    }
    return {};
}

service::ServiceResult<void> preview_note(service::EngineService& service, std::uint32_t track,
                                          const control::NotePreviewRequest& request) {
    auto state = service::lock_service(service);
    if (live::find_track(*state, track) == nullptr) return std::unexpected(live::unknown_track(track));
    if (!state->runtime) return std::unexpected(live::no_runtime());
    // At least 1, because a MIDI note-on with velocity 0 means note-off.
    const auto velocity = static_cast<std::uint8_t>(std::clamp<int>(request.velocity, 1, 127));
    // Keeps the low four bits, so channel 17 becomes 1 instead of being refused.
    const auto channel = static_cast<std::uint8_t>(request.channel & 0x0F);
    // A duration of 0 counts as 1 ms, which is 48 frames at 48000 Hz. The cast comes before the
    // multiplication so that long durations do not overflow 32 bits.
    const std::int64_t length =
        static_cast<std::int64_t>(std::max<std::uint32_t>(request.duration_ms, 1)) * state->sample_rate / 1000;
    return live::push_blocking(*state->runtime,
                               renderer::command::preview_note(track, request.pitch, velocity, channel, length));
}

// The track's clips and the change count are updated only after the renderer has taken the list,
// so a refusal leaves the project as it was.
service::ServiceResult<void> set_midi_clips(service::EngineService& service, std::uint32_t track,
                                            const std::vector<control::MidiClipRequest>& clips) {
    auto state = service::lock_service(service);
    auto* entry = live::find_track(*state, track);
    if (entry == nullptr) return std::unexpected(live::unknown_track(track));
    // Built under the lock, so the tempo map and the sample rate cannot change halfway through the
    // conversion. Ownership of the list passes to the send call.
    auto list = std::make_unique<renderer::MidiClipList>(
        runtime::midi_clip_list(clips, state->tempo_map, state->sample_rate));
    if (!state->runtime) return std::unexpected(live::no_runtime());
    if (auto sent = renderer::commands::send_midi_clips(state->runtime->renderer, track, std::move(list)); !sent)
        return std::unexpected(live::refused(sent.error()));
    // The project follows, so that a rebuild after a device change plays them.
    entry->midi_clips = clips;
    state->live_changes += 1;
    return {};
}

}  // namespace operations
