/*
 * Duplicates or moves what lies in a range of bars, cutting audio and MIDI clips at the edges.
 * apply_block_edit checks the request, then goes through the selected tracks one by one, working
 * in seconds from the tempo map for audio and in bars counted from 0 for MIDI. For each track it
 * computes both new clip lists first, and only if one of them exists does it check for a frozen
 * track and store the result. midi_block does the MIDI half on plain arrays, without the edit
 * context.
 */
#include "application/plevik/blocks/blocks.hpp"

#include <algorithm>

#include "application/plevik/clips/clips.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/midi/midi.hpp"
#include "domain/clip_stack.hpp"
#include "domain/tempo.hpp"

namespace plevik::blocks {

namespace {

constexpr double kShortestPiece = 0.01;  // bars

bool selected(const json::Value& track, const std::optional<std::vector<std::string>>& names) {
    // No list selects every track, whereas a list with no entries selects none.
    if (!names) return true;
    const json::Value* n = track.get("name");
    const std::string_view name = n && n->is_string() ? std::string_view(n->as_string()) : "";
    return std::find(names->begin(), names->end(), name) != names->end();
}

bool is_frozen(const json::Value& track) {
    const json::Value* f = track.get("frozen");
    return f && f->is_bool() && f->as_bool();
}

}  // namespace

std::optional<json::Array> midi_block(const json::Array& clips, double a, double b, double destination,
                                      bool duplicate) {
    json::Array kept;
    json::Array moved;
    kept.reserve(clips.size());
    for (const json::Value& clip : clips) {
        const double p = midi::number_or(clip, "position_bar", 0.0);
        const double e = p + midi::number_or(clip, "length_bars", 0.0);
        // A clip that merely touches the range is outside it: one ending exactly at a, or starting
        // exactly at b, is kept whole.
        if (p >= b || a >= e) {
            kept.push_back(clip);
            continue;
        }
        const double from = std::max(p, a);
        const double to = std::min(e, b);
        if (to - from >= kShortestPiece) {
            // The exact comparison works because from and to are copies of p and e when the range
            // does not cut the clip; such a clip needs no slicing.
            json::Value piece = p == from && e == to ? clip : midi::slice_clip(clip, from, to);
            // Keeps the piece's distance from the start of the range. With a range of 1 to 3 and
            // destination 8, a clip from 2 to 3 lands at 8 - 1 + 2 = 9.
            moved.push_back(midi::copy_clip_at(piece, std::max(midi::round4(destination - a + from), 0.0)));
        }
        if (duplicate) {
            kept.push_back(clip);
        } else {
            // A move leaves the parts outside the range in place: a clip from 0 to 4 with the
            // range 1 to 3 leaves 0 to 1 and 3 to 4. Remainders under 0.01 bar are dropped.
            if (a - p >= kShortestPiece) kept.push_back(midi::slice_clip(clip, p, a));
            if (e - b >= kShortestPiece) kept.push_back(midi::slice_clip(clip, b, e));
        }
    }
    if (moved.empty()) return std::nullopt;
    for (json::Value& m : moved) kept.push_back(std::move(m));
    return kept;
}

EditOutcome apply_block_edit(EditContext& ctx, std::string_view action, double from_bar, double to_bar,
                             double destination_bar, const std::optional<std::vector<std::string>>& tracks) {
    if (action != "duplicate" && action != "move") {
        json::Object params;
        params.push_unique("action", json::Value(action));
        return EditOutcome::refused(session_refusal("session.unknown_action", std::move(params)));
    }
    // The comparisons are negated so that NaN is refused too, as every comparison with it is
    // false.
    if (!(from_bar >= 1) || !(from_bar < to_bar) || !(destination_bar >= 1)) {
        json::Object params;
        params.push_unique("from", json::Value(from_bar));
        params.push_unique("to", json::Value(to_bar));
        params.push_unique("destination", json::Value(destination_bar));
        return EditOutcome::refused(session_refusal("session.block_range", std::move(params)));
    }
    const bool duplicate = action == "duplicate";
    // A move onto itself changes nothing, but a duplicate at the same bar still goes ahead and
    // adds copies.
    if (!duplicate && destination_bar == from_bar) return EditOutcome::applied();

    const double f = tempo::bar_to_seconds(ctx.tempo_map, from_bar);
    const double t = tempo::bar_to_seconds(ctx.tempo_map, to_bar);
    const double d = tempo::bar_to_seconds(ctx.tempo_map, destination_bar);
    const json::Value* all = ctx.document.get("tracks");
    const std::size_t count = all && all->is_array() ? all->as_array().size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!selected(track_at(ctx, i), tracks)) continue;
        auto audio = parse_track_clips_at(ctx, i);
        if (!audio) return EditOutcome::refused(std::move(audio.error()));
        std::optional<clip_stack::ClipList> new_audio = clip_stack::copy_block(*audio, f, t, d - f, duplicate);
        std::optional<json::Array> new_midi =
            midi_block(track_midi_clips(ctx, i), from_bar - 1, to_bar - 1, destination_bar - 1, duplicate);
        // Comes before the frozen check, so a frozen track with nothing in the range does not stop
        // the edit.
        if (!new_audio && !new_midi) continue;
        if (is_frozen(track_at(ctx, i))) {
            const json::Value* name = track_at(ctx, i).get("name");
            json::Object params;
            params.push_unique("track", name ? *name : json::Value());
            return EditOutcome::refused(session_refusal("track.frozen", std::move(params)));
        }
        if (new_audio) {
            if (auto stored = store_track_clips_checked(ctx, i, std::move(*new_audio)); !stored)
                return EditOutcome::refused(std::move(stored.error()));
        }
        if (new_midi) track_midi_clips_mut(ctx, i) = std::move(*new_midi);
    }
    return EditOutcome::applied();
}

}  // namespace plevik::blocks
