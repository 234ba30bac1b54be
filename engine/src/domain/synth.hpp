#pragma once
// The built-in synth: 16 voices of one oscillator each, a cosine tone that
// decays to a sustained level on melodic channels and a decaying sine "drum"
// on channel index 9. It follows control changes 7, 11 and 64 and pitch bend
// per channel and adds the same value to left and right. Fixed-size state; no
// call allocates.

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace synth {

// A note of a clip in frames.
struct SynthNote {
    std::int64_t start_frame = 0;
    std::int64_t length_frames = 1;
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;  // 0 .. 15
    friend bool operator==(const SynthNote&, const SynthNote&) = default;
};

// A clip's note as the instruments receive it.
using ClipNote = SynthNote;

enum class ControllerKind : std::uint8_t { control_change = 0, pitch_bend = 1, aftertouch = 2 };

struct ControllerEvent {
    std::int64_t frame = 0;
    std::uint16_t value = 0;  // 0..127, or 0..16383 (centre 8192) for pitch bend
    std::uint8_t channel = 0;
    ControllerKind kind = ControllerKind::control_change;
    std::uint8_t controller = 0;
};

// What the synth reads of one MIDI clip; controllers sorted by frame.
struct InstrumentClip {
    std::vector<SynthNote> notes;
    std::vector<ControllerEvent> controllers;
};

struct SynthChannel {
    double bend = 1.0;  // frequency ratio
    double volume = 1.0;
    double expression = 1.0;
    bool sustain = false;
};

// The end of a note held by the sustain pedal.
inline constexpr std::int64_t kHeld = std::numeric_limits<std::int64_t>::max();

struct SynthVoice {
    std::int64_t start = 0;
    std::int64_t end = 0;
    double phase = 0.0;  // radians
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;
    bool active = false;
};

struct BuiltinSynth {
    std::array<SynthChannel, 16> channels{};
    std::array<SynthVoice, 16> voices{};
    std::uint8_t next_voice = 0;
    std::uint32_t sample_rate = 0;
};

// All voices idle, every channel at its defaults.
BuiltinSynth make_synth(std::uint32_t sample_rate);

// Takes the first idle voice, else steals the voice at the counter.
void note_on(BuiltinSynth& synth, std::int64_t start, std::int64_t duration, std::uint8_t pitch,
             std::uint8_t velocity, std::uint8_t channel);
// Ends every active voice of that pitch and channel at max(its start, frame).
void note_off(BuiltinSynth& synth, std::uint8_t pitch, std::uint8_t channel, std::int64_t frame);
// Silences every voice and resets every channel.
void stop_all(BuiltinSynth& synth);

// Starts the clips' notes that begin in the block, applies their controller
// events at their frames and adds the voices into `block` (interleaved
// stereo, block.size() / 2 frames from `block_start`).
void render_block(BuiltinSynth& synth, std::span<float> block, std::int64_t block_start,
                  std::span<const InstrumentClip> clips);

// Adds every voice into the stereo frames of `segment` from absolute frame `first`.
void render_voices(BuiltinSynth& synth, std::span<float> segment, std::int64_t first);

}  // namespace synth
