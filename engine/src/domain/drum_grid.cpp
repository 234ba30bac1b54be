/*
 * Turns drum cells, addressed by sound name and step, into notes of a MIDI clip, and notes back
 * into cells. An edit looks up the sound's pitch, computes the step's stored start, drops whatever
 * drum note already sits there and appends the new one. Reading goes the other way, from a note's
 * pitch to a sound and from its start to a step. Both directions go through step_start and one
 * tolerance, which lets a written cell be found again; no state is kept between calls.
 */
#include "domain/drum_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace drum_grid {

namespace {

// Neighbouring results of round4 lie 0.0001 apart, a hundred times this, so it absorbs
// floating-point noise without merging two stored starts.
constexpr double kSameStart = 0.000001;

std::int64_t integer_or(const json::Value& note, std::string_view key, std::int64_t fallback) {
    const json::Value* v = note.get(key);
    if (v && v->is_i64()) return v->number().i;
    // A larger unsigned value would turn negative in the cast, so it gets the fallback instead.
    if (v && v->is_u64() && v->number().u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->number().u);
    return fallback;
}

double number_or(const json::Value& note, std::string_view key) {
    const json::Value* v = note.get(key);
    return v && v->is_number() ? v->number().as_double() : 0.0;
}

Refusal refusal(std::string kind, std::string key, json::Object params) {
    return Refusal{std::move(kind), std::move(key), std::move(params)};
}

}  // namespace

double round4(double x) { return std::nearbyint(x * 10000.0) / 10000.0; }

std::int64_t saturate_i64(double x) {
    if (std::isnan(x)) return 0;
    // The int64 maximum has no exact double, so the bound is 2^63 itself and needs >=; casting
    // that value would be undefined. -2^63 is exact and may reach the cast.
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// Each element yields one note, so positions match the input array. Just these five fields are
// read, so a trip back through notes_to_json carries nothing else along.
std::vector<ClipNote> notes_from_json(const json::Array& notes) {
    std::vector<ClipNote> out;
    out.reserve(notes.size());
    for (const json::Value& n : notes) {
        ClipNote c;
        c.start_beat = number_or(n, "start_beat");
        c.duration_beats = number_or(n, "duration_beats");
        c.pitch = integer_or(n, "pitch", 60);
        c.velocity = integer_or(n, "velocity", 100);
        c.channel = integer_or(n, "channel", 0);
        out.push_back(c);
    }
    return out;
}

json::Array notes_to_json(const std::vector<ClipNote>& notes) {
    json::Array out;
    out.reserve(notes.size());
    for (const ClipNote& n : notes) {
        json::Object o;
        o.reserve(5);
        o.push_unique("start_beat", json::Value(n.start_beat));
        o.push_unique("duration_beats", json::Value(n.duration_beats));
        o.push_unique("pitch", json::Value(json::Number::from_i64(n.pitch)));
        o.push_unique("velocity", json::Value(json::Number::from_i64(n.velocity)));
        o.push_unique("channel", json::Value(json::Number::from_i64(n.channel)));
        out.push_back(json::Value(std::move(o)));
    }
    return out;
}

std::int64_t step_count(double length_bars, std::int64_t steps_per_beat) {
    // Two bars at 4 steps per beat give 4 * 2 * 4 = 32 steps; 0.3 bars give 4.8, cut to 4.
    return saturate_i64(std::trunc(static_cast<double>(steps_per_beat) * length_bars * kBeatsPerBar));
}

double step_start(std::int64_t step, std::int64_t steps_per_beat) {
    return round4(static_cast<double>(step) / static_cast<double>(steps_per_beat));
}

std::expected<std::int64_t, Refusal> note_for_sound(std::string_view sound) {
    for (const DrumSound& s : DRUM_SOUNDS)
        if (s.sound == sound) return s.pitch;
    // No sound matched: the refusal lists the known names in table order, starting "crash, ride".
    std::string known;
    for (const DrumSound& s : DRUM_SOUNDS) {
        if (!known.empty()) known += ", ";
        known += s.sound;
    }
    json::Object params;
    params.push_unique("sound", json::Value(sound));
    params.push_unique("known", json::Value(std::move(known)));
    return std::unexpected(refusal("clip", "midi.drum_sound", std::move(params)));
}

std::vector<ClipNote> without_cell(std::vector<ClipNote> notes, std::int64_t note, double start) {
    std::erase_if(notes, [&](const ClipNote& n) {
        return n.channel == kDrumChannel && n.pitch == note && std::fabs(n.start_beat - start) <= kSameStart;
    });
    return notes;
}

std::expected<std::vector<ClipNote>, Refusal> set_cell(std::vector<ClipNote> notes, std::string_view sound,
                                                       std::int64_t step, std::int64_t velocity,
                                                       std::int64_t steps_per_beat) {
    auto note = note_for_sound(sound);
    if (!note) return std::unexpected(std::move(note.error()));
    // This must come before step_start, which divides by steps_per_beat.
    if (step < 0 || velocity < 0 || velocity > 127 || steps_per_beat < 1) {
        json::Object params;
        params.push_unique("step", json::Value(json::Number::from_i64(step)));
        params.push_unique("velocity", json::Value(json::Number::from_i64(velocity)));
        return std::unexpected(refusal("clip", "midi.drum_cell", std::move(params)));
    }
    const double start = step_start(step, steps_per_beat);
    // Clearing first keeps a cell from holding two notes, and makes velocity 0 a plain erase.
    notes = without_cell(std::move(notes), *note, start);
    if (velocity > 0) {
        const double step_length = 1.0 / static_cast<double>(steps_per_beat);
        // A hit lasts at most an eighth of a beat: 4 steps per beat give 0.25, shortened to 0.125,
        // while 16 keep their full 0.0625.
        notes.push_back(ClipNote{start, std::min(step_length, 0.125), *note, velocity, kDrumChannel});
    }
    return notes;
}

std::optional<DrumGridCell> cell_for_note(const ClipNote& note, std::int64_t steps_per_beat) {
    if (note.channel != kDrumChannel) return std::nullopt;
    auto sound = std::find_if(DRUM_SOUNDS.begin(), DRUM_SOUNDS.end(),
                              [&](const DrumSound& s) { return s.pitch == note.pitch; });
    if (sound == DRUM_SOUNDS.end()) return std::nullopt;
    const double at = note.start_beat * static_cast<double>(steps_per_beat);
    const double k = std::nearbyint(at);
    const std::int64_t step = saturate_i64(k);
    // The edit stores round4 of the step's start, which misses the exact step
    // when a step is no whole number of 0.0001 beats.
    const bool on_step = std::fabs(at - k) < kSameStart;
    // With 3 steps per beat, step 1 is stored as 0.3333. That is 0.9999 steps, too far from 1 for
    // on_step, but it equals step_start(1, 3).
    const bool on_stored_start = steps_per_beat > 0 && std::fabs(note.start_beat - step_start(step, steps_per_beat)) < kSameStart;
    if (!on_step && !on_stored_start) return std::nullopt;
    return DrumGridCell{sound->sound, step, note.velocity};
}

// Nothing is merged: two notes on one cell stay two entries, in the order they came.
std::vector<DrumGridCell> collect_cells(std::vector<DrumGridCell> cells) {
    std::stable_sort(cells.begin(), cells.end(), [](const DrumGridCell& a, const DrumGridCell& b) {
        if (a.step != b.step) return a.step < b.step;
        return a.sound < b.sound;
    });
    return cells;
}

}  // namespace drum_grid
