/*
 * Turns the recorded note events of a part into notes per take and per track, and works out where
 * the resulting clip sits in bars. Placing first splits the events into takes, then pairs note-ons
 * with note-offs inside each take, so a note does not carry over from one take to the next. Times
 * go from frames to seconds to bars through the tempo map, and note positions are beats counted
 * from the part's start. The JSON helpers write a finished clip.
 */
#include "domain/midi_take/midi_take.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

#include "domain/drum_grid.hpp"

namespace midi_take {

namespace {

using drum_grid::round4;

// Note-ons still waiting for their note-off, for one track name and pitch; the oldest is at the
// front.
struct Held {
    std::string track;
    std::uint8_t pitch;
    std::deque<std::pair<std::int64_t, std::uint8_t>> ons;  // frame, velocity
};

json::Value note_json(const TakeNote& n) {
    json::Object o;
    o.push_unique("start_beat", n.start_beat);
    o.push_unique("duration_beats", n.duration_beats);
    o.push_unique("pitch", static_cast<unsigned>(n.pitch));
    o.push_unique("velocity", static_cast<unsigned>(n.velocity));
    o.push_unique("channel", 0);
    return o;
}

json::Value notes_json(const std::vector<TakeNote>& notes) {
    json::Array a;
    a.reserve(notes.size());
    for (const auto& n : notes) a.push_back(note_json(n));
    return a;
}

}  // namespace

std::vector<std::vector<Event>> group_events_by_take(const std::vector<Event>& events, std::uint64_t takes) {
    const std::size_t count = static_cast<std::size_t>(std::max<std::uint64_t>(takes, 1));
    std::vector<std::vector<Event>> groups(count);
    std::size_t g = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // A frame lower than the one before means the transport looped, so the next take begins;
        // once the last group is reached, later jumps back stay in it. The events must therefore
        // come in recording order, not sorted by frame.
        if (i > 0 && events[i].frame < events[i - 1].frame && g + 1 < count) ++g;
        groups[g].push_back(events[i]);
    }
    return groups;
}

Placement clip_placement(const Part& part, const tempo::TempoMap& map, std::uint32_t rate) {
    const double r = rate;
    const double s = tempo::seconds_to_bar(map, part.start / r);
    double e = tempo::seconds_to_bar(map, part.end / r);
    const std::int64_t stopped = std::max(part.start, part.stop);
    const std::int64_t held_end = std::min(stopped, part.end);
    // Only a single take is shortened to the stop; with several takes the clip keeps the whole
    // part.
    if (part.takes == 1 && stopped < part.end) {
        // The small subtraction keeps a stop that lies on a bar line from being rounded up a whole
        // bar. A stop at bar 5.5 ends the clip at bar 6.
        const double c = std::ceil(tempo::seconds_to_bar(map, held_end / r) - 1e-9);
        if (!std::isnan(c)) e = std::min(e, c);
    }
    return {std::max(s - 1.0, 0.0), std::max(e - s, 0.01)};
}

std::vector<PlacedTake> place_recorded_notes(const Part& part, const tempo::TempoMap& map, std::uint32_t rate,
                                             double beats_per_bar) {
    const double r = rate;
    const double s = tempo::seconds_to_bar(map, part.start / r);
    auto rel = [&](std::int64_t f) { return round4(std::max((tempo::seconds_to_bar(map, f / r) - s) * beats_per_bar, 0.0)); };
    const std::int64_t held_end = std::min(std::max(part.start, part.stop), part.end);
    std::vector<PlacedTake> out;
    for (const auto& group : group_events_by_take(part.events, part.takes)) {
        std::vector<std::vector<TakeNote>> notes(part.tracks.size());
        std::vector<Held> held;
        auto track_of = [&](std::uint32_t id) -> std::ptrdiff_t {
            for (std::size_t i = 0; i < part.tracks.size(); ++i)
                if (part.tracks[i].id == id) return static_cast<std::ptrdiff_t>(i);
            return -1;
        };
        auto make = [&](std::int64_t on, std::int64_t end, std::uint8_t pitch, std::uint8_t velocity) {
            const double start = rel(on);
            return TakeNote{start, std::max(rel(end) - start, 0.0001), pitch, velocity};
        };
        std::vector<std::size_t> held_track;
        for (const auto& ev : group) {
            const auto t = track_of(ev.track);
            // A note-off at or past the part's end is dropped here too, so its note stays open and
            // is closed after the loop.
            if (t < 0 || ev.frame < part.start || ev.frame >= part.end) continue;
            const std::string& name = part.tracks[t].name;
            auto it = std::find_if(held.begin(), held.end(),
                                   [&](const Held& h) { return h.track == name && h.pitch == ev.pitch; });
            if (it == held.end()) {
                held.push_back({name, ev.pitch, {}});
                held_track.push_back(static_cast<std::size_t>(t));
                it = held.end() - 1;
            }
            if (ev.on) {
                it->ons.emplace_back(ev.frame, ev.velocity);
            } else if (!it->ons.empty()) {
                // First in, first out: with two note-ons of one pitch open, the first note-off
                // ends the earlier one.
                const auto [n, vel] = it->ons.front();
                it->ons.pop_front();
                // A note lasts at least one frame, even when its note-off shares its frame.
                const std::int64_t d = ev.frame - n >= 2 ? ev.frame - n : 1;
                notes[t].push_back(make(n, n + d, ev.pitch, vel));
            }
        }
        // Notes without a note-off last until the stop, or until the part's end if that comes
        // first.
        for (std::size_t h = 0; h < held.size(); ++h)
            for (const auto& [n, vel] : held[h].ons) notes[held_track[h]].push_back(make(n, held_end, held[h].pitch, vel));
        PlacedTake take;
        for (std::size_t i = 0; i < part.tracks.size(); ++i)
            if (!notes[i].empty()) take.tracks.emplace_back(part.tracks[i].name, std::move(notes[i]));
        // A take without notes is added as well, so the index in the result remains the take
        // number.
        out.push_back(std::move(take));
    }
    return out;
}

json::Value clip_to_json(const MidiTakeClip& clip) {
    json::Object o;
    o.push_unique("position_bar", clip.position_bar);
    o.push_unique("length_bars", clip.length_bars);
    o.push_unique("notes", notes_json(clip.notes));
    o.push_unique("name", "");
    if (!clip.played.empty()) o.push_unique("played", notes_json(clip.played));
    return o;
}

}  // namespace midi_take
