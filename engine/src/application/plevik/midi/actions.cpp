// The MIDI clip actions: cut, move (also to another track), trim, join,
// delete, repeat, rename and duplicate.

#include <algorithm>

#include "application/plevik/clips/clips.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/midi/midi.hpp"

namespace plevik::midi {

namespace {

// Cut refuses a point that would leave a piece this short or shorter; trim moves the edge instead.
inline constexpr double kShortest = 0.01;  // bars

RefusalDto clip_refusal(std::string key, json::Object params) {
    return RefusalDto{"clip", std::move(key), json::Value(std::move(params))};
}

// Elements of clip[key] with their starts shifted by delta beats.
void append_shifted(json::Array& out, const json::Value& clip, std::string_view key, double delta) {
    const json::Value* list = clip.get(key);
    if (!list || !list->is_array()) return;
    for (const json::Value& e : list->as_array()) {
        json::Value moved = e;
        // An element that is not an object is carried over unchanged, not dropped.
        if (moved.is_object()) moved.as_object().set("start_beat", json::Value(number_or(e, "start_beat", 0.0) + delta));
        out.push_back(std::move(moved));
    }
}

}  // namespace

// Picks events by their start alone: one that begins before the window is left out even if it
// sounds into it, and one that begins inside is kept whole. With offset 4 and length 8, a start at
// 4 becomes 0 and a start at 12 is left out.
json::Array events_in_window(const json::Value& clip, std::string_view key, double offset, double length) {
    json::Array out;
    const json::Value* list = clip.get(key);
    if (!list || !list->is_array()) return out;
    for (const json::Value& e : list->as_array()) {
        const double start = number_or(e, "start_beat", 0.0);
        // Written as a negated test so that a NaN start is left out too.
        if (!(offset <= start && start < offset + length)) continue;
        json::Value kept = e;
        if (kept.is_object()) kept.as_object().set("start_beat", json::Value(start - offset));
        out.push_back(std::move(kept));
    }
    return out;
}

// from and to are bars on the timeline, while events count beats from the clip's start. A from
// before the clip gives a negative offset, which moves the events later: for a clip at bar 2 and
// from 1, each event gains one bar of beats, so it sounds where it did.
json::Value slice_clip(const json::Value& clip, double from, double to) {
    if (!clip.is_object()) return clip;  // the clip check refuses it
    const double p = number_or(clip, "position_bar", 0.0);
    const double offset = (from - p) * kBeatsPerBar;
    const double length = (to - from) * kBeatsPerBar;
    json::Value piece = clip;
    json::Object& o = piece.as_object();
    o.set("position_bar", json::Value(from));
    o.set("length_bars", json::Value(to - from));
    o.set("notes", json::Value(events_in_window(clip, "notes", offset, length)));
    o.set("controllers", json::Value(events_in_window(clip, "controllers", offset, length)));
    o.set("played", json::Value(json::Array{}));
    return piece;
}

// Each clip's events move by its distance from the joined start: with clips at bars 4 and 2 and
// start 2, the first shifts by two bars of beats and the second by none. The result is the first
// clip's events, then the second's, not sorted by beat.
json::Array join_events(const json::Value& first, const json::Value& second, std::string_view key, double start) {
    json::Array out;
    append_shifted(out, first, key, (number_or(first, "position_bar", 0.0) - start) * kBeatsPerBar);
    append_shifted(out, second, key, (number_or(second, "position_bar", 0.0) - start) * kBeatsPerBar);
    return out;
}

json::Value copy_clip_at(const json::Value& clip, double bar) {
    json::Value copy = clip;
    if (copy.is_object()) copy.as_object().set("position_bar", json::Value(std::max(bar, 0.0)));
    return copy;
}

// Counts from 1 because the original stays: position 2, length 4 and three times give bars 6, 10
// and 14. The clip must not be an element of clips, since push_back may move the elements while it
// is still being read.
void append_repeats(json::Array& clips, const json::Value& clip, double position, double length, std::int64_t times) {
    for (std::int64_t k = 1; k <= times; ++k)
        clips.push_back(copy_clip_at(clip, position + static_cast<double>(k) * length));
}

// The index must be valid, and for "join" the one after it too; apply_clip checks both before
// calling.
std::expected<void, RefusalDto> apply_clip_action(json::Array& clips, std::size_t index, const ActionArgs& args) {
    // A copy, because the actions below overwrite, insert or erase elements while still reading
    // the old clip.
    const json::Value clip = clips[index];
    const double p = number_or(clip, "position_bar", 0.0);
    const double length = number_or(clip, "length_bars", 0.0);
    const double e = p + length;
    const std::string_view action = args.action;
    auto at = clips.begin() + static_cast<std::ptrdiff_t>(index);
    if (action == "cut") {
        const double c = args.position_bar.value_or(0.0);
        // Both bounds are strict: a clip from bar 2 to 6 can be cut only between 2.01 and 5.99.
        if (!(p + kShortest < c && c < e - kShortest)) {
            json::Object params;
            params.push_unique("bar", json::Value(c));
            params.push_unique("index", json::Value(json::Number::from_u64(args.number)));
            return std::unexpected(clip_refusal("midi.cut_point_outside", std::move(params)));
        }
        // Both pieces are made from the copy, and the first is stored before the insert, which may
        // invalidate the iterator.
        json::Value after = slice_clip(clip, c, e);
        *at = slice_clip(clip, p, c);
        clips.insert(at + 1, std::move(after));
    } else if (action == "move") {
        if (at->is_object())
            at->as_object().set("position_bar", json::Value(std::max(args.position_bar.value_or(0.0), 0.0)));
    } else if (action == "trim") {
        // The left edge is settled first and the right edge is then held against it. For a clip
        // from 2 to 6, a left edge of 7 becomes 5.99, and a right edge of 5 given with it becomes
        // 6.
        const double s = args.left_bar ? std::min(e - kShortest, std::max(*args.left_bar, 0.0)) : p;
        const double end = args.right_bar ? std::max(*args.right_bar, s + kShortest) : e;
        *at = slice_clip(clip, s, end);
        // At least 0.01 bar as the edges say, whatever the subtraction gives.
        if (at->is_object()) at->as_object().set("length_bars", json::Value(round4(end - s)));
    } else if (action == "join") {
        // The neighbour in list order, which may lie earlier in time, hence the min and max below.
        // A clip from 4 to 6 joined with one from 1 to 3 gives start 1 and length 5, with the gap
        // kept inside.
        const json::Value& next = clips[index + 1];
        if (!clip.is_object() || !next.is_object()) return {};  // left for the clip check to refuse
        const double q = number_or(next, "position_bar", 0.0);
        const double m = number_or(next, "length_bars", 0.0);
        const double start = std::min(p, q);
        json::Value joined = clip;
        json::Object& o = joined.as_object();
        o.set("position_bar", json::Value(start));
        o.set("length_bars", json::Value(std::max(e, q + m) - start));
        o.set("notes", json::Value(join_events(clip, next, "notes", start)));
        o.set("controllers", json::Value(join_events(clip, next, "controllers", start)));
        o.set("played", json::Value(json::Array{}));
        const json::Value* own = clip.get("name");
        // The first clip's name wins unless it is missing, empty or not text; then the neighbour's
        // is taken, or null.
        if (!(own && own->is_string() && !own->as_string().empty())) {
            const json::Value* other = next.get("name");
            o.set("name", other ? *other : json::Value());
        }
        *at = std::move(joined);
        // Erased last, since next refers to this element until the joined clip is built.
        clips.erase(clips.begin() + static_cast<std::ptrdiff_t>(index) + 1);
    } else if (action == "delete") {
        clips.erase(at);
    } else if (action == "repeat") {
        // Checked before the first copy is added, so a refusal leaves the list unchanged.
        if (args.times < 1 || args.times > 256) return std::unexpected(clip_refusal("clip.repeat_range", {}));
        append_repeats(clips, clip, p, length, args.times);
    } else if (action == "rename") {
        // Only a missing name is refused; an empty one is stored.
        if (!args.name) return std::unexpected(session_refusal("session.clip_name_required", {}));
        if (at->is_object()) at->as_object().set("name", json::Value(*args.name));
    } else if (action == "duplicate") {
        clips.push_back(copy_clip_at(clip, e));
    } else {
        json::Object params;
        params.push_unique("action", json::Value(action));
        return std::unexpected(session_refusal("session.midi_action_invalid", std::move(params)));
    }
    return {};
}

// Works on a copy of the track's clips. An action within the track is written back only after it
// has succeeded and the resulting list has passed the clip check.
EditOutcome apply_clip(const MidiEdit::Clip& edit, EditContext& ctx) {
    auto track = find_instrument_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(std::move(track.error()));
    json::Array clips = copy_clips(ctx, *track);
    // Join reads the following clip without a check of its own, so a clip with none after it has
    // to be refused here. With two clips, number 2 is already too high.
    if (edit.action == "join" && edit.clip >= clips.size()) {
        json::Object params;
        params.push_unique("clip", json::Value(json::Number::from_u64(edit.clip)));
        params.push_unique("track", json::Value(edit.track));
        return EditOutcome::refused(session_refusal("edit.no_clip_right", std::move(params)));
    }
    auto index = check_clip_index(clips.size(), edit.clip);
    if (!index) return EditOutcome::refused(std::move(index.error()));
    // A cut point or a new place must be given.
    if (edit.action == "cut" || edit.action == "move") {
        // The move to another track below dereferences the position and relies on this check.
        if (auto p = clips::require_position(edit.position_bar, edit.action); !p)
            return EditOutcome::refused(std::move(p.error()));
    }
    // A move that names no target, or the clip's own track, goes on to the ordinary action. The
    // target is looked up before the clip is taken out, so an unknown track loses nothing.
    if (edit.action == "move" && edit.target_track && *edit.target_track != edit.track) {
        auto target = find_instrument_track(ctx, *edit.target_track);
        if (!target) return EditOutcome::refused(std::move(target.error()));
        json::Value clip = std::move(clips[*index]);
        clips.erase(clips.begin() + static_cast<std::ptrdiff_t>(*index));
        if (clip.is_object())
            clip.as_object().set("position_bar", json::Value(round4(std::max(*edit.position_bar, 0.0))));
        write_clips(ctx, *track, std::move(clips));
        track_midi_clips_mut(ctx, *target).push_back(std::move(clip));
        return EditOutcome::applied();
    }
    // The clip number is passed as the caller gave it, so a refused cut reports that number and
    // not the list index.
    const ActionArgs args{edit.action, edit.clip,  edit.position_bar, edit.left_bar,
                          edit.right_bar, edit.times, edit.name};
    if (auto done = apply_clip_action(clips, *index, args); !done) return EditOutcome::refused(std::move(done.error()));
    auto checked = parse_midi_clips_owned(std::move(clips));
    if (!checked) return EditOutcome::refused(std::move(checked.error()));
    write_clips(ctx, *track, std::move(*checked));
    return EditOutcome::applied();
}

}  // namespace plevik::midi
