#pragma once
// Captured note events of a pass into MIDI takes: grouping by pass, pairing
// note-ons with note-offs, and placing notes in beats from the clip's start.
// Snapping the notes to a grid is left to the caller.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "domain/tempo.hpp"
#include "json/value.hpp"

namespace midi_take {

struct Event {
    std::uint32_t track = 0;
    std::int64_t frame = 0;
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    bool on = false;
};

struct TrackRef {
    std::uint32_t id = 0;
    std::string name;
};

struct Part {
    std::vector<TrackRef> tracks;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t stop = 0;
    std::uint64_t takes = 1;
    std::vector<Event> events;
};

struct TakeNote {
    double start_beat = 0.0;
    double duration_beats = 0.0;
    std::uint8_t pitch = 60;
    std::uint8_t velocity = 100;
    friend bool operator==(const TakeNote&, const TakeNote&) = default;
};

struct MidiTakeClip {
    std::vector<TakeNote> notes;
    std::vector<TakeNote> played;  // empty without snapping
    double position_bar = 0.0;     // 0-based
    double length_bars = 0.0;
};

// One take's unsnapped notes per track, in the order of the part's tracks;
// tracks without notes are left out.
struct PlacedTake {
    std::vector<std::pair<std::string, std::vector<TakeNote>>> tracks;
};

struct Placement {
    double position_bar = 0.0;
    double length_bars = 0.0;
};

std::vector<std::vector<Event>> group_events_by_take(const std::vector<Event>& events, std::uint64_t takes);

Placement clip_placement(const Part& part, const tempo::TempoMap& map, std::uint32_t rate);

// Groups, pairs and places the notes; beats_per_bar is the session's.
std::vector<PlacedTake> place_recorded_notes(const Part& part, const tempo::TempoMap& map, std::uint32_t rate,
                                             double beats_per_bar);

json::Value clip_to_json(const MidiTakeClip& clip);

}  // namespace midi_take
