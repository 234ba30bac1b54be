// Quantising, controller lanes and drum cells.

#include <algorithm>
#include <cmath>
#include <limits>

#include "application/plevik/core/document.hpp"
#include "application/plevik/midi/midi.hpp"
#include "domain/clip_stack.hpp"

namespace plevik::midi {

namespace {

// Quantises note starts, replaces the points of one controller lane and sets drum steps in stored
// clips. Each edit resolves the track, works on a copy of its clips and writes the whole list
// back; lane and drum edits pass the clip check on the way. The member "played" ties them
// together: quantising keeps its source notes there and starts from them the next time, while lane
// and drum edits empty it, which makes the current notes the next source.
RefusalDto clip_refusal(std::string key, json::Object params) {
    return RefusalDto{"clip", std::move(key), json::Value(std::move(params))};
}

std::int64_t integer_or_zero(const json::Value& point, std::string_view key) {
    const json::Value* v = point.get(key);
    if (v && v->is_i64()) return v->number().i;
    // An unsigned value too large for the signed type falls through to 0 instead of being clamped,
    // so the cast below cannot change the number.
    if (v && v->is_u64() && v->number().u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->number().u);
    return 0;
}

// The result points into the clip, so it must not be used after that member has been replaced.
// Null stands for both a missing member and one that is not an array.
const json::Array* array_or_null(const json::Value& clip, std::string_view key) {
    const json::Value* v = clip.get(key);
    return v && v->is_array() ? &v->as_array() : nullptr;
}

// A controller kind with the inclusive range its values must lie in.
struct ControllerKind {
    std::string_view kind;
    double low;
    double high;
};
// replace_lane takes new points only for kinds listed here, so supporting another kind starts with
// a row in this table.
constexpr ControllerKind kKinds[] = {{"cc", 0, 127}, {"pitch_bend", -1, 1}, {"aftertouch", 0, 127}};

// The clip stored back at its place after the clip check.
EditOutcome store_checked(EditContext& ctx, std::size_t track, json::Array clips, std::size_t index) {
    // The index must already have passed check_clip_index. The checked clip returns to its slot
    // before the list is written, and a refusal leaves the stored list alone.
    auto checked = parse_midi_clip(std::move(clips[index]));
    if (!checked) return EditOutcome::refused(std::move(checked.error()));
    clips[index] = std::move(*checked);
    write_clips(ctx, track, std::move(clips));
    return EditOutcome::applied();
}

}  // namespace

// ---- quantising -----------------------------------------------------------

std::optional<double> grid_step(std::string_view grid, double beats_per_bar) {
    // Zero means a known grid without any pull, unlike the empty result for an unknown name.
    // Callers have to keep this zero away from quantize_notes, which divides by the step.
    if (grid == "free") return 0.0;
    if (grid == "beat") return 1.0;
    if (grid == "bar") return beats_per_bar;
    if (grid == "1/8") return 0.5;
    if (grid == "1/16") return 0.25;
    // Triplet steps put three, or for "1/16T" six, equal steps into one beat.
    if (grid == "1/8T") return 1.0 / 3.0;
    if (grid == "1/16T") return 1.0 / 6.0;
    return std::nullopt;
}

json::Array quantize_notes(const json::Array& notes, double clip_start, double step, double strength) {
    json::Array out = notes;
    for (json::Value& n : out) {
        if (!n.is_object()) continue;
        // The start is shifted into song beats so that notes snap to the song's grid even if the
        // clip begins between grid lines. With a clip start of 1.5, a note at 0.6, step 1 and
        // strength 0.5, a is 2.1, g is 2 and the new start is 2.05 - 1.5 = 0.55.
        const double a = clip_start + number_or(n, "start_beat", 0.0);
        // Under the default rounding mode a note exactly halfway goes to the even multiple: 2.5
        // steps becomes 2.
        const double g = std::nearbyint(a / step) * step;
        // The limit keeps a note from being pulled out in front of its clip. With a clip start of
        // 2.25, step 1 and full strength, a note at 0 would go to -0.25 and stays at 0 instead.
        n.as_object().set("start_beat", json::Value(round4(std::max(a + (g - a) * strength - clip_start, 0.0))));
    }
    return out;
}

EditOutcome apply_quantize(const MidiEdit::Quantize& edit, EditContext& ctx) {
    // The bar length comes from the document's time signature here, not from kBeatsPerBar, and
    // serves both the "bar" grid and the clip's song position.
    const double beats_per_bar = parse_time_signature(ctx.document).first;
    const auto step = grid_step(edit.grid, beats_per_bar);
    if (!step) {
        json::Object params;
        params.push_unique("grid", json::Value(edit.grid));
        params.push_unique("grids", json::Value("free, beat, bar, 1/8, 1/16, 1/8T, 1/16T"));
        return EditOutcome::refused(session_refusal("midi.quantize_grid", std::move(params)));
    }
    // Strength is a whole percentage, tested along with the grid before a track is touched, then
    // scaled to 0..1.
    if (edit.strength < 0 || edit.strength > 100) {
        json::Object params;
        params.push_unique("strength", json::Value(json::Number::from_i64(edit.strength)));
        return EditOutcome::refused(session_refusal("midi.quantize_strength", std::move(params)));
    }
    const double strength = static_cast<double>(edit.strength) / 100.0;
    // False for strength 0 and for "free"; it also guards the division by the step in
    // quantize_notes.
    const bool quantising = strength > 0 && *step > 0;
    for (const auto& [name, numbers] : clip_numbers_for_track(edit.clips)) {
        auto track = find_instrument_track(ctx, name);
        if (!track) return EditOutcome::refused(std::move(track.error()));
        json::Array clips = copy_clips(ctx, *track);
        for (std::uint64_t number : numbers) {
            auto index = check_clip_index(clips.size(), number);
            if (!index) return EditOutcome::refused(std::move(index.error()));
            json::Value& clip = clips[*index];
            if (!clip.is_object()) continue;
            const json::Array* played = array_or_null(clip, "played");
            const json::Array* notes = array_or_null(clip, "notes");
            // Kept source notes win over the current ones, so quantising to 1/8 and then to 1/16
            // pulls from the original starts both times instead of adding up. This has to be a
            // copy, because the members both pointers refer to are replaced below.
            json::Array source = played && !played->empty() ? *played : notes ? *notes : json::Array{};
            json::Object& o = clip.as_object();
            if (quantising) {
                const double start = number_or(clip, "position_bar", 0.0) * beats_per_bar;
                o.set("notes", json::Value(quantize_notes(source, start, *step, strength)));
                // The source may be moved only now, after quantize_notes has read it.
                o.set("played", json::Value(std::move(source)));
            } else {
                // Without a pull this acts as a reset: the source notes become the notes again and
                // nothing is kept for later.
                o.set("notes", json::Value(std::move(source)));
                o.set("played", json::Value(json::Array{}));
            }
        }
        write_clips(ctx, *track, std::move(clips));
    }
    return EditOutcome::applied();
}

// ---- controller lanes -----------------------------------------------------

LaneKey lane_key(const MidiEdit::Lane& edit) {
    LaneKey key;
    key.kind = edit.kind;
    // The number tells lanes apart only for "cc". For other kinds it is forced to 0, the value
    // replace_lane then stores with their points, so a later edit matches them again.
    key.number = edit.kind == "cc" && edit.number ? *edit.number : 0;
    key.channel = edit.channel.value_or(0);
    return key;
}

bool lane_differs(const json::Value& point, const LaneKey& key) {
    const json::Value* kind = point.get("kind");
    // A missing or non-string kind is compared as empty text, so such a point does not match a
    // kind from the table.
    const std::string_view text = kind && kind->is_string() ? std::string_view(kind->as_string()) : "";
    // All three parts must agree for a point to be in the lane: cc 1 on channel 0 and cc 1 on
    // channel 1 are separate. A missing number or channel counts as 0.
    return text != key.kind || integer_or_zero(point, "number") != key.number ||
           integer_or_zero(point, "channel") != key.channel;
}

json::Array other_lanes(const json::Value& clip, const LaneKey& key) {
    json::Array out;
    if (const json::Array* points = array_or_null(clip, "controllers"))
        for (const json::Value& p : *points)
            if (lane_differs(p, key)) out.push_back(p);
    return out;
}

std::expected<json::Array, RefusalDto> replace_lane(const json::Value& clip, const LaneKey& key,
                                                    const std::vector<std::pair<double, double>>& points) {
    // The kept points go in first, and their lower indices are what places them before new points
    // at equal starts.
    json::Array out = other_lanes(clip, key);
    const std::size_t kept = out.size();
    const ControllerKind* kind = nullptr;
    for (const ControllerKind& k : kKinds)
        if (k.kind == key.kind) kind = &k;
    out.reserve(kept + points.size());
    for (const auto& [beat, value] : points) {
        // The kind is tested per point, so an empty list of points simply clears the lane without
        // needing a known kind.
        if (!kind) {
            json::Object params;
            params.push_unique("kind", json::Value(key.kind));
            return std::unexpected(clip_refusal("midi.controller_kind", std::move(params)));
        }
        // Written as negated comparisons so that a NaN beat or value is refused as well.
        if (!(beat >= 0) || !(value >= kind->low && value <= kind->high) || key.number < 0 || key.number > 127 ||
            key.channel < 0 || key.channel > 15) {
            json::Object params;
            params.push_unique("kind", json::Value(key.kind));
            params.push_unique("value", json::Value(value));
            return std::unexpected(clip_refusal("midi.controller_range", std::move(params)));
        }
        json::Object p;
        p.reserve(5);
        p.push_unique("start_beat", json::Value(round4(beat)));
        p.push_unique("kind", json::Value(key.kind));
        p.push_unique("value", json::Value(round4(value)));
        p.push_unique("number", json::Value(json::Number::from_i64(key.number)));
        p.push_unique("channel", json::Value(json::Number::from_i64(key.channel)));
        out.push_back(json::Value(std::move(p)));
    }
    // The limit covers kept and new points together: 19,999 kept and 2 new ones make 20,001 and
    // are refused.
    if (out.size() > kMaxControllers) {
        json::Object params;
        params.push_unique("count", json::Value(static_cast<std::uint64_t>(out.size())));
        params.push_unique("max", json::Value(static_cast<std::uint64_t>(kMaxControllers)));
        return std::unexpected(clip_refusal("midi.too_many_controllers", std::move(params)));
    }
    // Stable by start; kept points stay before new ones at equal starts.
    std::vector<std::pair<std::int64_t, std::size_t>> keys;
    keys.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        keys.emplace_back(clip_stack::total_order_key(number_or(out[i], "start_beat", 0.0)), i);
    // Points that are already in order are returned without building a second array.
    if (std::is_sorted(keys.begin(), keys.end())) return out;
    std::sort(keys.begin(), keys.end());
    json::Array sorted;
    sorted.reserve(out.size());
    for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
    return sorted;
}

EditOutcome apply_lane(const MidiEdit::Lane& edit, EditContext& ctx) {
    auto track = find_instrument_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(std::move(track.error()));
    json::Array clips = copy_clips(ctx, *track);
    auto index = check_clip_index(clips.size(), edit.clip);
    if (!index) return EditOutcome::refused(std::move(index.error()));
    json::Value& clip = clips[*index];
    // The new list is built from copies before the clip is changed, so it does not depend on the
    // member it replaces.
    auto controllers = replace_lane(clip, lane_key(edit), edit.points);
    if (!controllers) return EditOutcome::refused(std::move(controllers.error()));
    if (clip.is_object()) {
        clip.as_object().set("controllers", json::Value(std::move(*controllers)));
        clip.as_object().set("played", json::Value(json::Array{}));
    }
    return store_checked(ctx, *track, std::move(clips), *index);
}

// ---- drum cells -----------------------------------------------------------

EditOutcome apply_drum_cell(const MidiEdit::DrumCell& edit, EditContext& ctx) {
    auto track = find_instrument_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(std::move(track.error()));
    json::Array clips = copy_clips(ctx, *track);
    auto index = check_clip_index(clips.size(), edit.clip);
    if (!index) return EditOutcome::refused(std::move(index.error()));
    json::Value& clip = clips[*index];
    const std::int64_t steps = drum_grid::step_count(number_or(clip, "length_bars", 0.0), edit.steps_per_beat);
    // Steps count from 0, so with 16 steps the last one accepted is 15. A clip without a numeric
    // length is measured as 0 bars.
    if (edit.step >= steps) {
        json::Object params;
        params.push_unique("step", json::Value(json::Number::from_i64(edit.step)));
        params.push_unique("steps", json::Value(json::Number::from_i64(steps)));
        return EditOutcome::refused(session_refusal("midi.drum_step", std::move(params)));
    }
    const json::Array* stored = array_or_null(clip, "notes");
    // The notes go through the domain's note type and back, and the returned list replaces the
    // stored one as a whole.
    auto notes = drum_grid::set_cell(clip_notes_from_json(stored ? *stored : json::Array{}), edit.sound, edit.step,
                                     edit.velocity, edit.steps_per_beat);
    if (!notes) return EditOutcome::refused(to_refusal(std::move(notes.error())));
    if (clip.is_object()) {
        clip.as_object().set("notes", json::Value(clip_notes_to_json(*notes)));
        // If kept source notes stayed here, the next quantise would start from them and drop this
        // drum change.
        clip.as_object().set("played", json::Value(json::Array{}));
    }
    return store_checked(ctx, *track, std::move(clips), *index);
}

}  // namespace plevik::midi
