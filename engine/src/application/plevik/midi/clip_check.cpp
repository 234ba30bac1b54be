// The MIDI clip check and the canonical form of clips and notes.

#include <algorithm>
#include <limits>

#include "application/plevik/midi/midi.hpp"
#include "application/plevik/tracks/track_layout.hpp"
#include "domain/clip_stack.hpp"
#include "json/utf8.hpp"

namespace plevik::midi {

namespace {

// Turns loosely shaped clip JSON into one canonical form, or into a refusal carrying a key and its
// parameters. The clip's range, name length and note count are tested before its notes are looked
// at; then "notes" and "played" pass the same per-note check and a sort by start, while
// "controllers" are just sorted. The single-clip check is the base, and the list forms run it clip
// by clip. Values are moved through rather than copied, so after a refusal the input counts as
// consumed.
RefusalDto clip_refusal(std::string key, json::Object params) {
    return RefusalDto{"clip", std::move(key), json::Value(std::move(params))};
}

// A JSON integer, saturated to 64 signed bits; fallback otherwise.
std::int64_t integer_or(const json::Value& note, std::string_view key, std::int64_t fallback) {
    const json::Value* v = note.get(key);
    if (v && v->is_i64()) return v->number().i;
    // Clamping before the cast keeps a huge unsigned value positive, so it fails a range check as
    // too high instead of wrapping to a negative number.
    if (v && v->is_u64())
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(v->number().u, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    return fallback;
}

std::expected<json::Value, RefusalDto> canonical_note(const json::Value& note) {
    // The fallback -1 lies outside the range, so a note without a pitch is refused, while a
    // missing velocity or channel gets a usable default.
    const std::int64_t pitch = integer_or(note, "pitch", -1);
    const std::int64_t velocity = integer_or(note, "velocity", 100);
    const std::int64_t channel = integer_or(note, "channel", 0);
    if (pitch < 0 || pitch > 127 || velocity < 1 || velocity > 127 || channel < 0 || channel > 15) {
        // The refusal reports the values after defaulting, so a missing pitch shows up as -1.
        json::Object params;
        params.push_unique("pitch", json::Value(json::Number::from_i64(pitch)));
        params.push_unique("velocity", json::Value(json::Number::from_i64(velocity)));
        params.push_unique("channel", json::Value(json::Number::from_i64(channel)));
        return std::unexpected(clip_refusal("midi.note_range", std::move(params)));
    }
    const double start = number_or(note, "start_beat", 0.0);
    const json::Value* duration = note.get("duration_beats");
    // A duration has no default, unlike the start. The negated comparison refuses a NaN duration
    // along with zero and negative ones.
    if (!duration || !duration->is_number() || start < 0 || !(duration->number().as_double() > 0))
        return std::unexpected(clip_refusal("midi.note_position", {}));
    // The note is rebuilt from nothing, so members beyond these five are dropped. The insertion
    // order must match kKeys in is_canonical, or rebuilt notes would never be recognised as
    // canonical.
    json::Object o;
    o.reserve(5);
    o.push_unique("start_beat", json::Value(round4(start)));
    o.push_unique("duration_beats", json::Value(round4(duration->number().as_double())));
    o.push_unique("pitch", json::Value(json::Number::from_i64(pitch)));
    o.push_unique("velocity", json::Value(json::Number::from_i64(velocity)));
    o.push_unique("channel", json::Value(json::Number::from_i64(channel)));
    return json::Value(std::move(o));
}

// Sorted stably by "start_beat" under the total order of doubles.
json::Array sorted_by_start(json::Array items) {
    // Each entry pairs the key of a start with the item's old index. Starts 2, 0, 2 sort to the
    // indices 1, 0, 2, which keeps the two equal starts in their old order.
    std::vector<std::pair<std::int64_t, std::size_t>> keys;
    keys.reserve(items.size());
    // Integer keys give the sort a consistent order that comparing raw doubles would not give with
    // NaN. An item without a numeric start sorts as 0.
    for (std::size_t i = 0; i < items.size(); ++i)
        keys.emplace_back(clip_stack::total_order_key(number_or(items[i], "start_beat", 0.0)), i);
    if (std::is_sorted(keys.begin(), keys.end())) return items;
    std::sort(keys.begin(), keys.end());  // the index breaks ties: stable
    json::Array out;
    out.reserve(items.size());
    // Each index occurs once in keys, so no item is moved from twice.
    for (const auto& k : keys) out.push_back(std::move(items[k.second]));
    return out;
}

// Moves the array out and leaves the member behind in a moved-from state, so the caller has to set
// that key again. A missing member or one of another type yields an empty array.
json::Array take_array(json::Object& clip, std::string_view key) {
    json::Value* v = clip.find(key);
    if (!v || !v->is_array()) return {};
    return std::move(v->as_array());
}

// Already in canonical form: the five keys in order, starts and durations
// rounded floats in range, the integers in range.
bool is_canonical(const json::Value& note) {
    // The size test comes first because it makes the positions 0 to 4 used below valid; together
    // with the key comparison it also rules out extra members.
    if (!note.is_object() || note.as_object().size() != 5) return false;
    const json::Object& o = note.as_object();
    static constexpr std::string_view kKeys[] = {"start_beat", "duration_beats", "pitch", "velocity", "channel"};
    for (std::size_t i = 0; i < 5; ++i)
        if (o.at(i).first != kKeys[i]) return false;
    const json::Value& start = o.at(0).second;
    const json::Value& duration = o.at(1).second;
    if (!start.is_f64() || !duration.is_f64()) return false;
    const double s = start.number().d, d = duration.number().d;
    // A start of 0.33333 differs from its rounded 0.3333, so such a note takes the rebuilding
    // path. The negated comparisons turn NaN away too.
    if (!(s >= 0) || !(d > 0) || round4(s) != s || round4(d) != d) return false;
    // Integers count as canonical just when held as unsigned values; a note with a number of
    // another kind is rebuilt by canonical_note.
    auto in = [](const json::Value& v, std::uint64_t low, std::uint64_t high) {
        return v.is_u64() && v.number().u >= low && v.number().u <= high;
    };
    return in(o.at(2).second, 0, 127) && in(o.at(3).second, 1, 127) && in(o.at(4).second, 0, 15);
}

std::expected<json::Array, RefusalDto> canonical_notes(json::Array notes) {
    for (json::Value& n : notes) {
        // Saves rebuilding notes that were checked before, as happens when a stored clip is
        // checked again after an edit to another part of it.
        if (is_canonical(n)) continue;
        auto c = canonical_note(n);
        if (!c) return std::unexpected(std::move(c.error()));
        n = std::move(*c);
    }
    return sorted_by_start(std::move(notes));
}

}  // namespace

// Beats share the rounding used for bar positions of tracks, so both land on the same values.
double round4(double x) { return tracks::round_start_bar(x); }

double number_or(const json::Value& object, std::string_view key, double fallback) {
    const json::Value* v = object.get(key);
    return v && v->is_number() ? v->number().as_double() : fallback;
}

RefusalDto to_refusal(drum_grid::Refusal refusal) {
    return RefusalDto{std::move(refusal.kind), std::move(refusal.key), json::Value(std::move(refusal.params))};
}

std::expected<json::Value, RefusalDto> parse_midi_clip(json::Value clip) {
    const double position = number_or(clip, "position_bar", 0.0);
    const json::Value* length_value = clip.get("length_bars");
    const bool has_length = length_value && length_value->is_number();
    // A missing length becomes 0 here so that the refusal has a number to report; a missing
    // position, in contrast, is accepted as 0.
    const double length = has_length ? length_value->number().as_double() : 0.0;
    if (!has_length || position < 0 || length < 0.01) {
        json::Object params;
        params.push_unique("position", json::Value(position));
        params.push_unique("length", json::Value(length));
        return std::unexpected(clip_refusal("midi.clip_range", std::move(params)));
    }
    json::Object& o = clip.as_object();
    const json::Value* name_value = o.find("name");
    // The name is normalised before it is measured, so the limit applies to the text that gets
    // stored. A name that is not a string is treated as empty.
    std::string name = clip_stack::normalize_name(name_value && name_value->is_string() ? name_value->as_string() : "");
    // The length is taken from the decoded text, not from its bytes, so a letter that needs two
    // bytes in UTF-8 does not count twice.
    if (const std::size_t chars = utf8::decode(name).size(); chars > clip_stack::kMaxNameLength) {
        json::Object params;
        params.push_unique("length", json::Value(static_cast<std::uint64_t>(chars)));
        params.push_unique("max", json::Value(static_cast<std::uint64_t>(clip_stack::kMaxNameLength)));
        return std::unexpected(clip_refusal("clip.name_too_long", std::move(params)));
    }
    json::Array notes = take_array(o, "notes");
    // Tested before canonical_notes so that an oversized list is turned down without checking and
    // sorting it.
    if (notes.size() > kMaxNotes) {
        json::Object params;
        params.push_unique("count", json::Value(static_cast<std::uint64_t>(notes.size())));
        params.push_unique("max", json::Value(static_cast<std::uint64_t>(kMaxNotes)));
        return std::unexpected(clip_refusal("midi.too_many_notes", std::move(params)));
    }
    auto checked_notes = canonical_notes(std::move(notes));
    if (!checked_notes) return std::unexpected(std::move(checked_notes.error()));
    auto played = canonical_notes(take_array(o, "played"));
    if (!played) return std::unexpected(std::move(played.error()));
    json::Array controllers = sorted_by_start(take_array(o, "controllers"));

    // These writes also replace the three members that take_array emptied. Members not named here
    // stay in the clip as they came.
    o.set("notes", json::Value(std::move(*checked_notes)));
    o.set("played", json::Value(std::move(*played)));
    o.set("controllers", json::Value(std::move(controllers)));
    o.set("position_bar", json::Value(round4(position)));
    o.set("length_bars", json::Value(round4(length)));
    o.set("name", json::Value(std::move(name)));
    return clip;
}

std::expected<void, RefusalDto> build_midi_clips(json::Array& clips) {
    for (json::Value& clip : clips) {
        // The element is moved out and put back after the check. On a refusal the clips before it
        // are already canonical and this one is moved from, so the list should not be used
        // further.
        auto checked = parse_midi_clip(std::move(clip));
        if (!checked) return std::unexpected(std::move(checked.error()));
        clip = std::move(*checked);
    }
    return {};
}

std::expected<json::Array, RefusalDto> parse_midi_clips_owned(json::Array clips) {
    if (auto built = build_midi_clips(clips); !built) return std::unexpected(std::move(built.error()));
    return clips;
}

std::expected<json::Array, RefusalDto> parse_midi_clips_cloned(std::span<const json::Value> clips) {
    // The span is read-only, so its clips are copied first and the caller's originals survive a
    // refusal.
    return parse_midi_clips_owned(json::Array(clips.begin(), clips.end()));
}

std::vector<ClipNote> clip_notes_from_json(const json::Array& notes) { return drum_grid::notes_from_json(notes); }
json::Array clip_notes_to_json(const std::vector<ClipNote>& notes) { return drum_grid::notes_to_json(notes); }

}  // namespace plevik::midi
