/*
 * Changes the order, names and folder membership of the tracks in the session document, and keeps
 * references between tracks consistent. Tracks are addressed by name, and outputs and sends point
 * at them by name too, so renaming or removing one means walking all the others. Folders exist
 * only as a text on each track; their members are meant to sit side by side, which is why moves
 * regroup before they compute an index and again afterwards. Each edit makes its checks first, so
 * a refused one leaves the document as it was.
 */
#include "application/plevik/tracks/track_arrangement.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "application/plevik/core/document.hpp"
#include "application/plevik/tracks/track_helpers.hpp"
#include "application/plevik/tracks/track_layout.hpp"
#include "application/plevik/tracks/track_rules.hpp"
#include "application/plevik/tracks/tracks.hpp"
#include "domain/track_order.hpp"

namespace plevik::tracks {

namespace {

RefusalDto one_param(std::string key, std::string_view param, std::string_view value) {
    json::Object params;
    params.push_unique(std::string(param), json::Value(value));
    return session_refusal(std::move(key), std::move(params));
}

// Null when "tracks" is missing or is not an array. The folder edits dereference the result only
// after folder_in_use has found a track, which proves the array is there; reorder_tracks tests it
// before reading.
json::Array* tracks_of(EditContext& ctx) {
    json::Value* t = ctx.document.get("tracks");
    return t && t->is_array() ? &t->as_array() : nullptr;
}

bool is_string(const json::Value* v, std::string_view text) { return v && v->is_string() && v->as_string() == text; }

// Turns a wanted position into a valid index: with 4 tracks, -1 gives 0 and 9 gives 3. The early
// return also keeps a negative number out of the unsigned cast and stops count - 1 from wrapping
// when there are no tracks.
std::size_t clamp_index(std::int64_t wanted, std::size_t count) {
    if (wanted <= 0 || count == 0) return 0;
    return std::min(static_cast<std::size_t>(wanted), count - 1);
}

// Points every "output" and send target naming from at to instead.
void rename_references(EditContext& ctx, std::string_view from, std::string_view to) {
    for (json::Value& t : *tracks_of(ctx)) {
        if (json::Value* out = t.get("output"); is_string(out, from)) *out = json::Value(to);
        json::Value* sends = t.get("sends");
        if (!sends || !sends->is_array()) continue;
        for (json::Value& send : sends->as_array())
            if (json::Value* target = send.get("target"); is_string(target, from)) *target = json::Value(to);
    }
}

EditOutcome rename_track(EditContext& ctx, std::string_view name, const std::optional<std::string>& new_name) {
    if (!new_name || new_name->empty()) return EditOutcome::refused(one_param("session.new_name_required", "action", "rename"));
    if (auto r = check_name(*new_name, "track"); !r) return EditOutcome::refused(r.error());
    // A track may be renamed to its current name; without the first test it would collide with
    // itself.
    if (*new_name != name && find_track(ctx, *new_name))
        return EditOutcome::refused(one_param("session.track_exists", "track", *new_name));
    auto index = find_track(ctx, name);
    if (!index) return EditOutcome::refused(index.error());
    const std::string old_name(name);  // name may view the track's own text
    track_at_mut(ctx, *index).as_object().set("name", json::Value(*new_name));
    // Needs the old name, which the track itself no longer carries at this point.
    rename_references(ctx, old_name, *new_name);
    return EditOutcome::applied();
}

// Moves by one place in the grouped order. A step past either end is clamped, so the edit still
// counts as applied.
EditOutcome step_track(EditContext& ctx, std::string_view name, int step) {
    if (auto index = find_track(ctx, name); !index) return EditOutcome::refused(index.error());
    group_folder_members(ctx);
    // Looked up again because grouping may have shifted the track since the first lookup, which
    // served only to refuse an unknown name.
    const std::size_t i = *find_track(ctx, name);
    const std::size_t count = tracks_of(ctx)->size();
    move_track(ctx, name, clamp_index(static_cast<std::int64_t>(i) + step, count));
    return EditOutcome::applied();
}

EditOutcome place_track(EditContext& ctx, std::string_view name, std::optional<std::int64_t> position) {
    if (!position) return EditOutcome::refused(one_param("session.position_required", "action", "place"));
    if (auto index = find_track(ctx, name); !index) return EditOutcome::refused(index.error());
    group_folder_members(ctx);
    // Positions count from 1, so 3 means index 2. Testing for values below 1 before subtracting
    // also avoids overflow at the smallest integer.
    const std::int64_t wanted = *position < 1 ? 0 : *position - 1;
    move_track(ctx, name, clamp_index(wanted, tracks_of(ctx)->size()));
    return EditOutcome::applied();
}

// Empties the audio and MIDI clips but leaves "takes" alone, so the recordings stay listed on the
// track.
EditOutcome clear_track(EditContext& ctx, std::string_view name) {
    auto index = find_track(ctx, name);
    if (!index) return EditOutcome::refused(index.error());
    json::Object& track = track_at_mut(ctx, *index).as_object();
    track.set("clips", json::Value(json::Array{}));
    track.set("midi_clips", json::Value(json::Array{}));
    return EditOutcome::applied();
}

}  // namespace

EditOutcome remove_track(EditContext& ctx, std::string_view name) {
    auto index = find_track(ctx, name);
    if (!index) return EditOutcome::refused(index.error());
    // Copied before the erase, since name may view text inside the track that is about to go.
    const std::string removed(name);
    json::Array& tracks = *tracks_of(ctx);
    tracks.erase(tracks.begin() + static_cast<std::ptrdiff_t>(*index));
    for (json::Value& t : tracks) {
        if (!t.is_object()) continue;
        json::Object& track = t.as_object();
        if (is_string(track.find("output"), removed)) set_track_field(track, "output", json::Value(""), json::Value(""));
        // Fetched after "output" has been set, because setting a field may move the object's
        // members and leave an earlier pointer dangling.
        const json::Value* sends = track.find("sends");
        if (!sends || !sends->is_array()) continue;
        // The surviving sends are copied to a new array, so the old one stays intact while the
        // cursor walks it and is replaced only afterwards.
        json::Array kept;
        std::size_t cursor = 0;
        while (auto send = next_send_not_targeting(sends->as_array(), cursor, removed)) kept.push_back(std::move(*send));
        set_track_field(track, "sends", json::Value(std::move(kept)), json::Value(json::Array{}));
    }
    return EditOutcome::applied();
}

// A folder counts as existing only while some track names it; there is no separate folder list to
// consult.
bool folder_in_use(const EditContext& ctx, std::string_view folder) {
    const json::Value* t = ctx.document.get("tracks");
    if (!t || !t->is_array()) return false;
    return std::any_of(t->as_array().begin(), t->as_array().end(),
                       [&](const json::Value& track) { return is_string(track.get("folder"), folder); });
}

// Needs an existing track and folders that are already grouped. In A, F1, F2, B, where F1 and F2
// share a folder, moving F1 to index 2 stays inside the block and merely swaps the two, while
// moving F2 to index 3 carries the whole folder and gives A, B, F1, F2.
void move_track(EditContext& ctx, std::string_view name, std::size_t target) {
    json::Array& tracks = *tracks_of(ctx);
    const std::size_t i = *find_track(ctx, name);
    const std::string folder(folder_of(tracks[i]));
    std::size_t first = 0;
    std::size_t k = 0;
    if (!folder.empty()) {
        while (first < tracks.size() && folder_of(tracks[first]) != folder) ++first;
        for (const json::Value& t : tracks) k += folder_of(t) == folder ? 1 : 0;
    }
    // With k members side by side from first, the block ends at first + k - 1. Were the members
    // scattered, this range would be wrong, so step_track and place_track group them beforehand.
    if (!folder.empty() && (target < first || target > first + k - 1)) {
        FolderSplit split = split_folder_members(std::move(tracks), folder);
        // Subtracting the track's offset within its folder makes the named track, not the block's
        // first member, land on target. For F2 above that is 3 - (2 - 1) = 2, the insertion point
        // among A and B. The result can be negative or too large, hence the clamp on the next
        // line.
        const std::int64_t wanted = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(i - first);
        const std::size_t start = wanted < 0 ? 0 : std::min(static_cast<std::size_t>(wanted), split.others.size());
        json::Array moved = std::move(split.others);
        moved.insert(moved.begin() + static_cast<std::ptrdiff_t>(start), std::make_move_iterator(split.members.begin()),
                     std::make_move_iterator(split.members.end()));
        tracks = std::move(moved);
    } else {
        json::Value track = std::move(tracks[i]);
        tracks.erase(tracks.begin() + static_cast<std::ptrdiff_t>(i));
        // The target is the final index, so it needs no correction after the erase, and count - 1
        // is then a valid insertion point at the end.
        tracks.insert(tracks.begin() + static_cast<std::ptrdiff_t>(target), std::move(track));
    }
    group_folder_members(ctx);
}

EditOutcome apply_track_action(EditContext& ctx, std::string_view name, std::string_view action,
                               const std::optional<std::string>& new_name, std::optional<std::int64_t> position) {
    if (action == "up") return step_track(ctx, name, -1);
    if (action == "down") return step_track(ctx, name, +1);
    if (action == "place") return place_track(ctx, name, position);
    if (action == "clear") return clear_track(ctx, name);
    if (action == "rename") return rename_track(ctx, name, new_name);
    if (action == "remove") return remove_track(ctx, name);
    if (action == "duplicate") {
        // The name chosen for the copy is dropped here. Unlike "rename", "duplicate" works without
        // new_name, because duplicate_track then generates one.
        auto copy = duplicate_track(ctx, name, new_name);
        return copy ? EditOutcome::applied() : EditOutcome::refused(copy.error());
    }
    return EditOutcome::refused(one_param("session.unknown_action", "action", action));
}

EditOutcome apply_folder_edit(EditContext& ctx, const TrackEdit::Folder& edit) {
    if (edit.action == "dissolve") {
        if (!folder_in_use(ctx, edit.name)) return EditOutcome::refused(one_param("session.folder_unknown", "folder", edit.name));
        for (json::Value& t : *tracks_of(ctx))
            if (is_string(t.get("folder"), edit.name))
                set_track_field(t.as_object(), "folder", json::Value(""), json::Value(""));
        group_folder_members(ctx);
        return EditOutcome::applied();
    }
    if (edit.action == "rename") {
        // Only the new name is normalised; edit.name has to match the stored folder text exactly.
        auto normalised = check_folder_name(edit.new_name.value_or(""));
        if (!normalised) return EditOutcome::refused(normalised.error());
        if (normalised->empty())
            return EditOutcome::refused(one_param("session.new_name_required", "action", "rename_folder"));
        if (!folder_in_use(ctx, edit.name)) return EditOutcome::refused(one_param("session.folder_unknown", "folder", edit.name));
        // Renaming a folder to its present name is refused here too, whereas a track may keep its
        // own name.
        if (folder_in_use(ctx, *normalised))
            return EditOutcome::refused(one_param("session.folder_exists", "folder", *normalised));
        for (json::Value& t : *tracks_of(ctx))
            if (json::Value* f = t.get("folder"); is_string(f, edit.name)) *f = json::Value(*normalised);
        group_folder_members(ctx);
        return EditOutcome::applied();
    }
    return EditOutcome::refused(one_param("session.unknown_action", "action", edit.action));
}

EditOutcome reorder_tracks(EditContext& ctx, const TrackEdit::Reorder& edit) {
    // The ordering rules work on copies of names and folders, so the document stays untouched
    // until they have accepted the move.
    std::vector<track_order::OrderEntry> entries;
    if (const json::Array* tracks = tracks_of(ctx))
        for (const json::Value& t : *tracks) entries.push_back({std::string(name_of(t)), std::string(folder_of(t))});
    auto moved = track_order::move_block(entries, {edit.member_ids, edit.before_id, edit.after_id});
    if (!moved) {
        json::Object params;
        params.push_unique("path", json::Value("/session/edit"));
        params.push_unique("reason", json::Value(track_order::error_text(moved.error())));
        return EditOutcome::refused(session_refusal("engine.request", std::move(params)));
    }
    if (!moved->changed) return EditOutcome::applied();
    json::Array& tracks = *tracks_of(ctx);
    std::vector<bool> taken(tracks.size(), false);
    json::Array reordered;
    reordered.reserve(tracks.size());
    for (const std::string& id : moved->order) {
        // Turns the returned names back into tracks. The taken flags let two tracks with equal
        // names each be used once, and they are tested first so that a track already moved out
        // isn't read again. The order must list every track, since one left out would not reach
        // the new array.
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            if (taken[i] || name_of(tracks[i]) != id) continue;
            taken[i] = true;
            reordered.push_back(std::move(tracks[i]));
            break;
        }
    }
    tracks = std::move(reordered);
    return EditOutcome::applied();
}

}  // namespace plevik::tracks
