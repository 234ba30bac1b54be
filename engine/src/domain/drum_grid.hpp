#pragma once
// The drum step grid over a MIDI clip: each row a drum sound played as a
// percussion note on channel index 9, each column a step of the clip. Setting
// or clearing one cell, and listing the cells a clip's notes occupy.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/clip_stack.hpp"
#include "json/value.hpp"

namespace drum_grid {

// A note in typed form; beats counted from the clip's start.
struct ClipNote {
    double start_beat = 0;
    double duration_beats = 0;
    std::int64_t pitch = 60;
    std::int64_t velocity = 100;
    std::int64_t channel = 0;
};

struct DrumSound {
    std::string_view sound;
    std::int64_t pitch;
};

// In display order.
inline constexpr std::array<DrumSound, 13> DRUM_SOUNDS{{
    {"crash", 49},     {"ride", 51},    {"open_hat", 46}, {"pedal_hat", 44}, {"closed_hat", 42},
    {"high_tom", 50},  {"mid_tom", 47}, {"low_tom", 45},  {"floor_tom", 43}, {"clap", 39},
    {"rimshot", 37},   {"snare", 38},   {"kick", 36},
}};

inline constexpr std::int64_t kDrumChannel = 9;
inline constexpr int kBeatsPerBar = 4;  // the grid counts 4 beats to a bar

struct DrumGridCell {
    std::string_view sound;
    std::int64_t step = 0;
    std::int64_t velocity = 0;
    friend bool operator==(const DrumGridCell&, const DrumGridCell&) = default;
};

using Refusal = clip_stack::Refusal;

// x to 4 decimals, ties to even.
double round4(double x);
// x converted to a 64-bit integer: NaN gives 0, values beyond the range the
// nearest end.
std::int64_t saturate_i64(double x);

// Notes from a "notes" array: starts and durations any number (0 otherwise),
// pitch 60, velocity 100 and channel 0 unless a 64-bit integer is given.
std::vector<ClipNote> notes_from_json(const json::Array& notes);
// Note objects {start_beat, duration_beats, pitch, velocity, channel}.
json::Array notes_to_json(const std::vector<ClipNote>& notes);

// steps_per_beat × length × 4 steps, truncated toward zero.
std::int64_t step_count(double length_bars, std::int64_t steps_per_beat);
// Where step k starts in the stored form: round4(k / steps_per_beat).
double step_start(std::int64_t step, std::int64_t steps_per_beat);

// The note of a sound, or "midi.drum_sound" {sound, known}.
std::expected<std::int64_t, Refusal> note_for_sound(std::string_view sound);
// The notes without the drum notes of pitch `note` that start within 0.000001 of start.
std::vector<ClipNote> without_cell(std::vector<ClipNote> notes, std::int64_t note, double start);
// The cell cleared (velocity 0) or set to velocity, replacing a note already
// there; "midi.drum_sound" or "midi.drum_cell" {step, velocity}.
std::expected<std::vector<ClipNote>, Refusal> set_cell(std::vector<ClipNote> notes, std::string_view sound,
                                                       std::int64_t step, std::int64_t velocity,
                                                       std::int64_t steps_per_beat);

// The cell a note of a drum pitch occupies: its start lies within 0.000001 of
// a step, or, on the drum channel, of the start the edit stores for that step.
std::optional<DrumGridCell> cell_for_note(const ClipNote& note, std::int64_t steps_per_beat);
// Sorted stably by step, then by sound name in byte order.
std::vector<DrumGridCell> collect_cells(std::vector<DrumGridCell> cells);

}  // namespace drum_grid
