#pragma once
// Musical time of a song: a validated, immutable tempo map built from tempo
// and signature events, and every conversion between bars, beats, seconds and
// sample frames. Bars count from 1 (bar 1 is time 0) and may be fractional;
// beats count from 0 at bar 1; a bar holds `numerator` beats and the tempo
// counts those beats per minute. Conversions never fail and extrapolate
// beyond the events.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tempo {

struct TempoEvent {
    double bar = 1.0;   // bar where the tempo takes effect
    double bpm = 120.0;
    bool ramp = false;  // move linearly, per beat, to the next event's bpm
    friend bool operator==(const TempoEvent&, const TempoEvent&) = default;
};

struct SignatureEvent {
    std::int32_t bar = 1;  // whole bars
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;  // validated and kept, never used in conversions
    friend bool operator==(const SignatureEvent&, const SignatureEvent&) = default;
};

struct TempoMapSpec {
    std::vector<TempoEvent> tempos;
    std::vector<SignatureEvent> signatures;
    friend bool operator==(const TempoMapSpec&, const TempoMapSpec&) = default;
};

struct SignatureSegment {
    double bar = 1.0;
    double start_beat = 0.0;
    double beats_per_bar = 4.0;
};

struct TempoSegment {
    double start_beat = 0.0;
    double start_s = 0.0;
    double bpm = 120.0;
    double slope = 0.0;  // bpm gained per beat inside the segment
};

class TempoMap;

// The only ways to make a map. Building answers the first broken rule of the
// events, as text; the constant map falls back to 120 BPM, 4 beats per bar.
std::expected<TempoMap, std::string> build_tempo_map(const TempoMapSpec& spec);
TempoMap constant_tempo_map(double bpm, std::int32_t beats_per_bar);

class TempoMap {
public:
    // Both lists hold at least one segment; the first starts at bar 1, beat 0,
    // second 0; keys increase strictly along each list.
    std::span<const SignatureSegment> signature_segments() const { return signatures_; }
    std::span<const TempoSegment> tempo_segments() const { return tempos_; }
    const TempoMapSpec& spec() const { return spec_; }

private:
    TempoMap() = default;
    friend std::expected<TempoMap, std::string> build_tempo_map(const TempoMapSpec& spec);

    std::vector<SignatureSegment> signatures_;
    std::vector<TempoSegment> tempos_;
    TempoMapSpec spec_;
};

// Single steps.
double bar_to_beat(const TempoMap& map, double bar);
double beat_to_bar(const TempoMap& map, double beat);
double beat_to_seconds(const TempoMap& map, double beat);
double seconds_to_beat(const TempoMap& map, double seconds);

double bar_to_seconds(const TempoMap& map, double bar);
double seconds_to_bar(const TempoMap& map, double seconds);

// The time under `to` of the beat that `seconds` has under `from`. The beat is
// kept, not the bar.
double remap_seconds(const TempoMap& from, const TempoMap& to, double seconds);

// A span of a take re-timed from one map to another, with one key point per
// whole beat strictly inside it on both time lines.
struct RetimedSpan {
    // (offset from the span start under the old map, the same under the new)
    std::vector<std::pair<double, double>> key_points;
    std::uint64_t take = 0;       // carried through unchanged
    double source_start_s = 0.0;  // carried through unchanged
    double start_s = 0.0;
    double new_start_s = 0.0;
    double duration_s = 0.0;
    double new_duration_s = 0.0;
};
using RemappedSpan = RetimedSpan;

RetimedSpan remap_span(const TempoMap& old_map, const TempoMap& new_map, std::uint64_t take, double source_start_s,
                       double start_s, double duration_s);

// Scheduled MIDI.
struct MidiNoteEvent {
    std::int64_t frame = 0;
    std::int64_t length = 1;  // at least 1
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 1;
    std::uint8_t channel = 0;
    friend bool operator==(const MidiNoteEvent&, const MidiNoteEvent&) = default;
};

enum class ControllerKind : std::uint8_t { control_change = 0, pitch_bend = 1, aftertouch = 2 };

struct MidiControllerEvent {
    std::int64_t frame = 0;
    std::uint16_t value = 0;  // at most 16383
    std::uint8_t channel = 0;
    std::uint8_t kind = 0;    // a ControllerKind
    std::uint8_t number = 0;  // controller number; 0 for pitch bend and aftertouch
    friend bool operator==(const MidiControllerEvent&, const MidiControllerEvent&) = default;
};

struct ClipMidiEvents {
    std::vector<MidiNoteEvent> notes;              // in the clip's note order
    std::vector<MidiControllerEvent> controllers;  // ascending by frame, stable
    std::int64_t position = 0;
    std::int64_t length = 0;
};

// round(seconds × rate), halves away from zero, saturating at the 64-bit
// limits; NaN gives 0.
std::int64_t seconds_to_frame(double seconds, std::uint32_t rate);

// One note starting `start` beats and lasting `duration` beats after the clip
// start beat.
MidiNoteEvent note_event(const TempoMap& map, double clip_beat, double start, double duration, std::uint8_t pitch,
                         std::uint8_t velocity, std::uint8_t channel, std::uint32_t rate);

// One controller point; nothing for a kind other than "cc", "pitch_bend" and
// "aftertouch".
std::optional<MidiControllerEvent> controller_point_event(const TempoMap& map, double clip_beat, double start,
                                                          std::string_view kind, std::uint8_t number, double value,
                                                          std::uint8_t channel, std::uint32_t rate);

void sort_controller_events(std::vector<MidiControllerEvent>& events);

// The clip records are the control API's: a point has `start`, `kind`,
// `number`, `value`, `channel`; a note `start`, `duration`, `pitch`,
// `velocity`, `channel`; a clip `position`, `length`, `notes`, `controllers`.
template <class Point>
std::optional<MidiControllerEvent> controller_event(const Point& point, const TempoMap& map, double clip_beat,
                                                    std::uint32_t rate) {
    return controller_point_event(map, clip_beat, point.start, point.kind, point.number, point.value, point.channel,
                                  rate);
}

template <class Clip>
ClipMidiEvents midi_clip_events(const Clip& clip, const TempoMap& map, std::uint32_t rate) {
    ClipMidiEvents out;
    const double clip_beat = seconds_to_beat(map, static_cast<double>(clip.position) / static_cast<double>(rate));
    out.notes.reserve(clip.notes.size());
    for (const auto& n : clip.notes)
        out.notes.push_back(note_event(map, clip_beat, n.start, n.duration, n.pitch, n.velocity, n.channel, rate));
    out.controllers.reserve(clip.controllers.size());
    for (const auto& p : clip.controllers)
        if (auto e = controller_event(p, map, clip_beat, rate)) out.controllers.push_back(*e);
    sort_controller_events(out.controllers);
    out.controllers.shrink_to_fit();
    out.position = clip.position;
    out.length = clip.length;
    return out;
}

}  // namespace tempo
