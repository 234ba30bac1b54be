/*
 * Derives tracks from existing ones by chaining the operations of the neighbouring track headers:
 * copy and remove for a split, add and place for a bounce. Freezing and take replacement change a
 * single track in place. Tracks are addressed by array index, so an index is kept only across
 * steps that leave earlier positions alone, and the split halves are looked up again by name.
 * Refusals from the called operations are handed on to the caller.
 */
#include "application/plevik/tracks/track_media.hpp"

#include <utility>
#include <vector>

#include "application/plevik/clips/clip.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/tracks/track_arrangement.hpp"
#include "application/plevik/tracks/track_helpers.hpp"
#include "application/plevik/tracks/track_layout.hpp"

namespace plevik::tracks {

namespace {

RefusalDto track_refusal(std::string key, std::string_view track) {
    json::Object params;
    params.push_unique("track", json::Value(track));
    return session_refusal(std::move(key), std::move(params));
}

// One half of a split: mono on its channel, panned hard to its side.
void make_half(EditContext& ctx, const std::string& name, std::int64_t channel, double pan) {
    // The lookup result is used unchecked, so this may only run once the copy called name exists.
    json::Object& half = track_at_mut(ctx, *find_track(ctx, name)).as_object();
    (void)apply_channel_count(half, 1);  // 1 always passes the check
    half.set("channel", json::Value(channel));
    half.set("pan", json::Value(pan));
}

}  // namespace

EditOutcome split_stereo(EditContext& ctx, std::string_view name) {
    // Refuses an unknown or frozen track before any copy is made.
    if (auto index = find_unfrozen_track(ctx, name); !index) return EditOutcome::refused(index.error());
    const std::string left = std::string(name) + "_L";
    const std::string right = std::string(name) + "_R";
    // Each copy lands directly after the source, so the later one pushes the earlier one down:
    // source, _R, _L. Removing the source leaves _R above _L.
    if (auto copy = duplicate_track(ctx, name, left); !copy) return EditOutcome::refused(copy.error());
    if (auto copy = duplicate_track(ctx, name, right); !copy) return EditOutcome::refused(copy.error());
    make_half(ctx, left, 1, -1.0);
    make_half(ctx, right, 2, 1.0);
    // The source goes last because both halves are copied from it.
    if (auto removed = remove_track(ctx, name); !removed.is_applied()) return removed;
    json::Object detail;
    detail.push_unique("left", json::Value(left));
    detail.push_unique("right", json::Value(right));
    ctx.detail = json::Value(std::move(detail));
    return EditOutcome::applied();
}

EditOutcome bounce_track(EditContext& ctx, const TrackEdit::Bounce& edit) {
    auto source = find_track(ctx, edit.source);
    if (!source) return EditOutcome::refused(source.error());
    // Stays valid after add_track, which appends at the end and so does not shift the source.
    const std::size_t s = *source;
    // Folder and colour are copied into own strings because appending a track can move the array's
    // elements in memory.
    const std::string folder(folder_of(track_at(ctx, s)));
    const json::Value* c = track_at(ctx, s).get("color");
    const std::string color = c && c->is_string() ? c->as_string() : "";

    if (auto added = add_track(ctx, edit.name, "audio", edit.channels, std::nullopt, edit.take); !added.is_applied())
        return added;
    json::Object& bounced = tracks_array_mut(ctx).back().as_object();
    if (!folder.empty()) bounced.set("folder", json::Value(folder));
    bounced.set("color", json::Value(color));
    // Positions count from 1, so the source at index s has position s + 1 and the place after it
    // is s + 2. With the source at index 2, the bounce goes to position 4.
    return apply_track_action(ctx, edit.name, "place", std::nullopt, static_cast<std::int64_t>(s) + 2);
}

EditOutcome freeze_track(EditContext& ctx, std::string_view name, const std::optional<std::string>& file) {
    auto index = find_track(ctx, name);
    if (!index) return EditOutcome::refused(index.error());
    const json::Value* kind = track_at(ctx, *index).get("kind");
    // Tested before file is looked at, so a bus is refused for unfreezing as well.
    if (kind && kind->is_string() && kind->as_string() == "bus")
        return EditOutcome::refused(track_refusal("track.bus_not_freezable", name));
    json::Object& track = track_at_mut(ctx, *index).as_object();
    // Both keys go together; a track that was not frozen is accepted too.
    if (!file) {
        track.remove("frozen");
        track.remove("freeze_file");
        return EditOutcome::applied();
    }
    if (file->empty()) return EditOutcome::refused(track_refusal("track.freeze_file_required", name));
    if (auto r = check_file_inside_song(name, *file); !r) return EditOutcome::refused(r.error());
    track.set("frozen", json::Value(true));
    track.set("freeze_file", json::Value(*file));
    return EditOutcome::applied();
}

EditOutcome replace_take(EditContext& ctx, const TrackEdit::ReplaceTake& edit) {
    auto index = find_unfrozen_track(ctx, edit.name);
    if (!index) return EditOutcome::refused(index.error());
    // Counted before the append, so n is also the zero-based index the new take will get.
    const std::size_t n = track_takes(ctx, *index).size();
    // The lower bound is tested first, so the cast never sees a negative number.
    if (edit.take < 1 || static_cast<std::uint64_t>(edit.take) > n) {
        json::Object params;
        params.push_unique("track", json::Value(edit.name));
        params.push_unique("take", json::Value(edit.take));
        params.push_unique("count", json::Value(static_cast<std::uint64_t>(n)));
        return EditOutcome::refused(session_refusal("session.take_unknown", std::move(params)));
    }
    if (auto r = check_file_inside_song(edit.name, edit.new_take.file); !r) return EditOutcome::refused(r.error());

    json::Object take;
    take.push_unique("file", json::Value(edit.new_take.file));
    take.push_unique("start_bar", json::Value(1));
    take.push_unique("date", json::Value(edit.new_take.date));
    take.push_unique("latency_samples", json::Value(0));
    take.push_unique("analysis", json::Value(edit.new_take.analysis));
    take.push_unique("engine", json::Value(""));
    track_takes_mut(ctx, *index).push_back(json::Value(std::move(take)));

    auto clips = parse_track_clips_at(ctx, *index);
    if (!clips) return EditOutcome::refused(clips.error());
    // Requests count takes from 1, clips from 0. With three takes and edit.take 2, clips holding
    // index 1 are changed to index 3; their other fields stay as they were.
    const std::uint64_t replaced = static_cast<std::uint64_t>(edit.take - 1);
    for (Clip& clip : *clips)
        if (clip.take == replaced) clip.take = n;
    if (auto stored = store_track_clips(ctx, *index, std::move(*clips)); !stored)
        return EditOutcome::refused(push_display_text(stored.error()));
    return EditOutcome::applied();
}

}  // namespace plevik::tracks
