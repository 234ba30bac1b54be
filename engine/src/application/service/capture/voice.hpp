/*
 * Declares the config, the jobs and the shared state that connect the control side, the capture
 * thread and the worker, and the tracker that the worker alone feeds. Jobs travel one way, through
 * a bounded channel; results come back through the locked state and the note ring.
 */
#pragma once
// Voice-to-MIDI: one input channel tracked on a worker thread; a stable
// pitch plays a note on an instrument track through the renderer's note ring.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "adapters/device/capture_ring.hpp"
#include "application/service/capture/channel.hpp"
#include "domain/renderer/renderer.hpp"
#include "records/recording.hpp"

namespace voice {

struct VoiceConfig {
    bool active = false;
    std::uint32_t track = 0;
    float fmin_hz = 70.0f;
    float fmax_hz = 1000.0f;
    float threshold_db = -45.0f;
    std::uint8_t input = 1;  // 1-based
};

using VoiceState = control::VoiceSnapshot;

struct StartJob {};
struct StopJob {};
// Holds one channel, already separated from the interleaved block, together with the settings in
// force when it was captured.
struct SamplesJob {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    std::uint32_t track = 0;
    float fmin_hz = 0, fmax_hz = 0, threshold_db = 0;
    std::uint8_t input = 1;
};
using VoiceJob = std::variant<StartJob, StopJob, SamplesJob>;

// Counted in jobs, not samples; it bounds how much audio can pile up when the worker falls behind.
inline constexpr std::size_t kVoiceChannelBound = 8;

// What the capture thread and the control side share.
struct Voice {
    // Guards config, which offer_block reads for each block; the separate state lock keeps a
    // snapshot from holding that up.
    std::mutex config_lock;
    VoiceConfig config;
    std::mutex state_lock;
    VoiceState state;
    capture::Sender<VoiceJob> jobs;
};

void start_detection(Voice& v, std::uint32_t track, float fmin_hz, float fmax_hz, float threshold_db,
                     std::uint8_t input);
void stop_detection(Voice& v);
VoiceState snapshot(Voice& v);
// Capture thread: never waits.
void offer_block(Voice& v, const float* samples, std::size_t sample_count, std::size_t channels,
                 std::uint32_t sample_rate);

}  // namespace voice

namespace voice_midi {

// Everything that has to survive from one block to the next. Build it with new_tracker, since the
// defaults hold no usable rate or pitch range.
struct VoiceTracker {
    std::vector<float> buffer;
    // Sum and count of the decimation group that is still being collected.
    float sum = 0.0f;
    std::uint64_t count = 0;
    bool pitch_present = false;
    float pitch_midi = 0.0f;
    float level_db = -180.0f;
    // Window, hop and hop_counter are in decimated samples, not input samples.
    std::uint64_t decimation = 1, window = 256, hop = 16, hop_counter = 0;
    float fmin_hz = 0, fmax_hz = 0, threshold_db = 0;
    float decimated_rate = 0;
    std::uint32_t track = 0;
    std::uint8_t input = 1;
    std::uint32_t sample_rate = 0;
    bool held = false;
    std::uint8_t held_note = 0;
    // A pitch heard once or twice but not yet played; candidate_note and candidate_count mean
    // something only while this is true.
    bool candidate = false;
    std::uint8_t candidate_note = 0;
    std::uint8_t candidate_count = 0;
    std::uint8_t quiet_count = 0;
};

VoiceTracker new_tracker(std::uint32_t rate, std::uint32_t track, float fmin_hz, float fmax_hz, float threshold_db,
                         std::uint8_t input);
std::vector<renderer::NoteEvent> feed_block(VoiceTracker& t, const float* samples, std::size_t count);
// Ends a held note and drops the tracker.
void finish_note(std::optional<VoiceTracker>& t, renderer::NoteRingProducer* ring);

}  // namespace voice_midi

namespace capture {

void run_worker_loop(Receiver<voice::VoiceJob> jobs, std::shared_ptr<renderer::NoteRingProducer> ring,
                     std::shared_ptr<voice::Voice> voice);

}  // namespace capture
