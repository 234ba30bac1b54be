// The op "clip": one action on one clip of a track.

#include <utility>

#include "application/plevik/clips/clips.hpp"
#include "application/plevik/clips/ops.hpp"
#include "application/plevik/core/document.hpp"
#include "domain/tempo.hpp"

namespace plevik::clips {

namespace {

using Answer = clip_stack::Result<clip_stack::ClipList>;

RefusalDto empty_refusal(std::string key) { return session_refusal(std::move(key), json::Object{}); }

// The take's start in seconds: its "start_bar" (any number; else bar 1).
double take_start_seconds(const EditContext& ctx, const json::Value& take) {
    const json::Value* bar = take.get("start_bar");
    return tempo::bar_to_seconds(ctx.tempo_map, bar && bar->is_number() ? bar->number().as_double() : 1.0);
}

}  // namespace

// Resolves the track, the optional target track, the clip and the position, then lets one branch
// compute a new clip list into answer. The shared end turns an error into a refusal or stores the
// list, so a refused action leaves the track's clips as they were. Only a move to another track
// returns early, because move_clip_to_track stores both tracks itself.
EditOutcome apply_action(const ClipAction& edit, EditContext& ctx) {
    auto track = find_unfrozen_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(track.error());
    std::optional<std::size_t> target;
    // Naming the clip's own track as the target is the same as naming none, so such a move stays
    // an ordinary move within the track.
    if (edit.target_track && *edit.target_track != edit.track) {
        auto t = find_unfrozen_track(ctx, *edit.target_track);
        if (!t) return EditOutcome::refused(t.error());
        target = *t;
    }
    auto clips = parse_track_clips_at(ctx, *track);
    if (!clips) return EditOutcome::refused(clips.error());
    // Settled before the branches, because trim indexes the clip list with the result directly.
    auto index = resolve_clip_ref(clips->size(), edit.clip, edit.track);
    if (!index) return EditOutcome::refused(index.error());
    std::optional<double> position;
    if (edit.position_bar && *edit.position_bar > kLastBar)
        return EditOutcome::refused(range_refusal("position_bar", 1.0, kLastBar));
    // Stays empty when no bar was given. Only cut and move insist on a position, through
    // require_position; the other actions ignore it.
    if (edit.position_bar) position = tempo::bar_to_seconds(ctx.tempo_map, *edit.position_bar);

    const std::string& action = edit.action;
    const std::size_t i = *index;
    Answer answer;
    if (action == "top") {
        answer = clip_stack::bring_to_top(*clips, i);
    } else if (action == "cut") {
        auto at = require_position(position, "cut");
        if (!at) return EditOutcome::refused(at.error());
        answer = clip_stack::cut_clip(*clips, i, *at);
    } else if (action == "move") {
        auto to = require_position(position, "move");
        if (!to) return EditOutcome::refused(to.error());
        if (target) return move_clip_to_track(ctx, *track, *target, i, *to);
        answer = clip_stack::move_clip(*clips, i, *to);
    } else if (action == "trim") {
        // One edge is enough; the other is passed on as empty, which is distinct from an edge at
        // zero seconds.
        if (!edit.left_bar && !edit.right_bar) return EditOutcome::refused(empty_refusal("session.trim_edges_required"));
        auto file = take_file_of(ctx, *track, (*clips)[i].take);
        if (!file) return EditOutcome::refused(file.error());
        auto length = take_file_seconds(ctx, *file);
        if (!length) return EditOutcome::refused(length.error());
        std::optional<double> left, right;
        if (edit.left_bar) left = tempo::bar_to_seconds(ctx.tempo_map, *edit.left_bar);
        if (edit.right_bar) right = tempo::bar_to_seconds(ctx.tempo_map, *edit.right_bar);
        answer = clip_stack::trim_clip(*clips, i, left, right, *length);
    } else if (action == "name") {
        if (!edit.clip_name) return EditOutcome::refused(empty_refusal("session.clip_name_required"));
        answer = clip_stack::rename_clip(*clips, i, *edit.clip_name);
    } else if (action == "take") {
        const json::Array& takes = track_takes(ctx, *track);
        // Takes are numbered from 1 in the request and from 0 in the array: with three takes, 3 is
        // accepted and becomes index 2. The test for less than 1 must precede the cast, which
        // would turn a negative number into a huge one.
        if (!edit.take || *edit.take < 1 || static_cast<std::uint64_t>(*edit.take) > takes.size()) {
            json::Object params;
            params.push_unique("count", json::Value(static_cast<std::uint64_t>(takes.size())));
            return EditOutcome::refused(session_refusal("session.take_range", std::move(params)));
        }
        const std::uint64_t take = static_cast<std::uint64_t>(*edit.take - 1);
        const json::Value* file = takes[take].get("file");
        auto length = take_file_seconds(ctx, file && file->is_string() ? file->as_string() : std::string());
        if (!length) return EditOutcome::refused(length.error());
        answer = clip_stack::switch_take(*clips, i, take, take_start_seconds(ctx, takes[take]), *length);
    } else if (action == "delete") {
        answer = clip_stack::delete_clip(*clips, i);
    } else if (action == "repeat") {
        // A missing count and a count of 0 both mean one repeat.
        answer = clip_stack::repeat_clip(*clips, i, edit.times && *edit.times != 0 ? *edit.times : 1);
    } else if (action == "duplicate") {
        answer = clip_stack::duplicate_clip(*clips, i);
    } else if (action == "configure") {
        std::optional<double> fade_in, fade_out;
        // Requests give fades in milliseconds, clip_stack takes seconds: 250 becomes 0.25. A fade
        // that was not given stays empty instead of becoming 0.
        if (edit.fade_in_ms) fade_in = *edit.fade_in_ms / 1000.0;
        if (edit.fade_out_ms) fade_out = *edit.fade_out_ms / 1000.0;
        answer = clip_stack::configure_clip(*clips, i, edit.gain_db, fade_in, fade_out);
    } else {
        // Reached only after the track and clip were resolved, so a request with both a bad track
        // and an unknown action is refused for the track.
        json::Object params;
        params.push_unique("action", json::Value(action));
        return EditOutcome::refused(session_refusal("session.unknown_action", std::move(params)));
    }
    if (!answer) return EditOutcome::refused(to_refusal(std::move(answer.error())));
    if (auto stored = store_track_clips_checked(ctx, *track, std::move(*answer)); !stored)
        return EditOutcome::refused(stored.error());
    return EditOutcome::applied();
}

// Moves a clip together with its take: the take is placed on the target track, the new clip there
// receives the old one's properties, and the source clip is removed last.
EditOutcome move_clip_to_track(EditContext& ctx, std::size_t from, std::size_t to, std::size_t index, double p) {
    auto source = parse_track_clips_at(ctx, from);
    if (!source) return EditOutcome::refused(source.error());
    auto found = clip_stack::clip_at(*source, index);
    if (!found) return EditOutcome::refused(to_refusal(std::move(found.error())));
    const Clip moved = **found;
    const json::Array& takes = track_takes(ctx, from);
    // The clip's take number comes from the document and may lie past the end of the list, so it
    // is checked before it is used as an index.
    if (moved.take >= takes.size())
        return EditOutcome::refused(missing_take_refusal(moved.take));
    // A copy, not a reference, because place_take_clip gets the context to edit and a reference
    // into the takes array might not survive that.
    const json::Value take = takes[moved.take];
    const double duration = moved.length();
    auto take_index = place_take_clip(ctx, to, take, p, moved.start_s, duration);
    if (!take_index) return EditOutcome::refused(take_index.error());

    // Parsed only after place_take_clip has run, so that the list includes what it added.
    auto target = parse_track_clips_at(ctx, to);
    if (!target) return EditOutcome::refused(target.error());
    if (duration > clip_stack::kShortestClip && !target->empty()) {
        Clip& last = target->back();
        // Copying the whole clip carries over all its properties; only the take number, which
        // differs on the target track, and the position are then set anew, the latter no lower
        // than 0. With a duration of kShortestClip or less this is skipped, leaving the last clip
        // as it is.
        last = moved;
        last.take = *take_index;
        last.position_s = p > 0 ? p : 0.0;
    }
    if (auto stored = store_track_clips_checked(ctx, to, std::move(*target)); !stored)
        return EditOutcome::refused(stored.error());
    // The source is changed only once the target has been stored, so a refusal there cannot lose
    // the clip.
    if (auto stored = store_track_clips_checked(ctx, from, clip_stack::remove_clip(*source, index)); !stored)
        return EditOutcome::refused(stored.error());
    return EditOutcome::applied();
}

}  // namespace plevik::clips
