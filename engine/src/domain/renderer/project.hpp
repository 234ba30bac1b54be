#pragma once
// The render project the renderer installs: tracks with their shared clip
// buffers and mix settings, one instrument per track, the sample rate and
// the tempo map. Built off the audio thread.

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "domain/renderer/instrument_vst3.hpp"
#include "domain/renderer/sampler_kit.hpp"
#include "domain/synth.hpp"
#include "domain/tempo.hpp"
#include "stretch/stretch_shim.hpp"

namespace renderer {

// A shared, read-only interleaved sample buffer: its own samples, or, when
// `shared` is set, samples held elsewhere (a decoded file of the cache),
// read in place instead of copied.
struct AudioBuffer;

// Samples read from where they are kept, a window at a time (offline
// renders of takes on disk). One track's rendering reads it, in frame
// order as a rule; an earlier frame costs a fresh read from the start.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    // The interleaved samples of frames [first, first + count), all within
    // the source, valid until the next call; nullptr when they cannot be read.
    virtual const float* read(std::int64_t first, std::size_t count) = 0;
};

struct AudioBuffer {
    std::vector<float> samples;
    std::uint32_t channels = 1;
    std::shared_ptr<const std::vector<float>> shared;
    // When set, the samples are read through it, and `source_frames` is their length.
    std::shared_ptr<BlockSource> source;
    std::int64_t source_frames = 0;
    const std::vector<float>& values() const { return shared ? *shared : samples; }
    std::int64_t frames() const {
        if (source) return source_frames;
        return static_cast<std::int64_t>(values().size() / (channels == 0 ? 1 : channels));
    }
};
using SharedBuffer = std::shared_ptr<const AudioBuffer>;

struct SharedClip {
    SharedBuffer buffer;
    std::int64_t start = 0;
};

struct RenderTrack {
    std::uint32_t id = 0;
    float gain_db = 0.0f;
    float pan = 0.0f;
    bool mute = false;
    bool solo = false;
    std::vector<SharedClip> clips;
};

using MidiClipList = std::vector<synth::InstrumentClip>;

// None (monostate), the built-in synth, a hosted instrument or a kit.
using InstrumentSlot =
    std::variant<std::monostate, synth::BuiltinSynth, instrument::Vst3Instrument, sampler::SamplerKit>;

struct InstrumentEntry {
    InstrumentSlot slot;
    std::unique_ptr<MidiClipList> clips = std::make_unique<MidiClipList>();
};

struct RenderProject {
    std::vector<RenderTrack> tracks;
    std::vector<InstrumentEntry> instruments;  // by track-table index
    std::uint32_t sample_rate = 48000;
    tempo::TempoMap tempo = tempo::constant_tempo_map(120.0, 4);
};

struct PitchPoint {
    std::int64_t frame = 0;
    float semitones = 0.0f;
};
using PitchPointList = std::vector<PitchPoint>;

// A live pitch shifter with its points. A null handle passes audio through
// (and still reports `latency`), which tests use as a stand-in.
struct LivePitchShifter {
    LivePitchShifter() = default;
    LivePitchShifter(stretch_shim::LiveShifter* h, std::int64_t lat, PitchPointList pts)
        : handle(h), latency(lat), points(std::make_unique<PitchPointList>(std::move(pts))) {}
    LivePitchShifter(const LivePitchShifter&) = delete;
    LivePitchShifter& operator=(const LivePitchShifter&) = delete;
    ~LivePitchShifter() { stretch_shim::destroy_live_shifter(handle); }
    stretch_shim::LiveShifter* handle = nullptr;
    std::int64_t latency = 0;
    std::unique_ptr<PitchPointList> points = std::make_unique<PitchPointList>();
};

// A shared audition buffer in its own box, so that it travels as one pointer.
struct AuditionSource {
    SharedBuffer buffer;
};

}  // namespace renderer
