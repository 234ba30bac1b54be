// Changing clips in place: comp, zone, normalize and pitch.

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "application/plevik/clips/clips.hpp"
#include "application/plevik/clips/ops.hpp"
#include "application/plevik/core/document.hpp"
#include "domain/tempo.hpp"

namespace plevik::clips {

namespace {

// The scale names pitch accepts, matched exactly and with case. The size in the type must follow
// the list: too few names would leave empty entries that an empty scale would match.
constexpr std::array<std::string_view, 16> kScales{
    "major",        "minor",          "blues",           "chromatic",        "dorian",           "phrygian",
    "lydian",       "mixolydian",     "locrian",         "melodic_minor",    "harmonic_minor",   "double_harmonic",
    "hungarian_minor", "major_pentatonic", "minor_pentatonic", "phrygian_dominant"};

// x × scale rounded to an integer, ties to even, divided by scale.
double round_even(double x, double scale) { return std::nearbyint(x * scale) / scale; }

EditOutcome store(EditContext& ctx, std::size_t track, std::vector<Clip> clips) {
    if (auto stored = store_track_clips_checked(ctx, track, std::move(clips)); !stored)
        return EditOutcome::refused(stored.error());
    return EditOutcome::applied();
}

}  // namespace

std::vector<clip_stack::CompBlock> comp_blocks_in_seconds(
    const std::vector<std::tuple<double, double, std::string>>& blocks, const tempo::TempoMap& map) {
    std::vector<clip_stack::CompBlock> out;
    out.reserve(blocks.size());
    // Both ends go through the tempo map separately, because the length of a bar in seconds can
    // depend on where it lies.
    for (const auto& [start, end, source] : blocks)
        out.push_back({tempo::bar_to_seconds(map, start), tempo::bar_to_seconds(map, end), source});
    return out;
}

json::Array pitch_moves_json(const std::vector<PitchMove>& moves) {
    json::Array out;
    out.reserve(moves.size());
    for (const PitchMove& m : moves) {
        json::Object o;
        // std::fmax returns the other operand for NaN, so a NaN start becomes 0, as -0.2 does. A
        // start of 1.23456 is stored as 1.2346.
        o.push_unique("start_s", json::Value(round_even(std::fmax(m.start_s, 0.0), 10000.0)));
        // The lower limit is itself a multiple of the rounding step, so rounding cannot bring a
        // duration back to 0.
        o.push_unique("duration_s", json::Value(round_even(std::fmax(m.duration_s, 0.001), 10000.0)));
        o.push_unique("cents", json::Value(round_even(m.cents, 100.0)));
        out.push_back(json::Value(std::move(o)));
    }
    return out;
}

EditOutcome comp(const ClipEdit::Comp& edit, EditContext& ctx) {
    auto track = find_unfrozen_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(track.error());
    auto list = parse_track_clips_at(ctx, *track);
    if (!list) return EditOutcome::refused(list.error());
    // Both numbers are resolved against the same unchanged list, so the two indexes stay valid
    // together until the removal below.
    auto a = resolve_clip_ref(list->size(), edit.a, edit.track);
    if (!a) return EditOutcome::refused(a.error());
    auto b = resolve_clip_ref(list->size(), edit.b, edit.track);
    if (!b) return EditOutcome::refused(b.error());
    // Compared after resolving, so a number that does not exist is reported ahead of this refusal.
    if (*a == *b) return EditOutcome::refused(session_refusal("comp.same_clip", json::Object{}));
    auto pieces = clip_stack::comp_clips((*list)[*a], (*list)[*b], comp_blocks_in_seconds(edit.blocks, ctx.tempo_map));
    if (!pieces) return EditOutcome::refused(to_refusal(std::move(pieces.error())));
    // Both clips leave in one call, since removing one first would shift the index of the other.
    // The pieces were built beforehand from the list that still held them, and they go after the
    // remaining clips.
    std::vector<Clip> out = clip_stack::remove_clips(*list, *a, *b);
    for (Clip& piece : *pieces) out.push_back(std::move(piece));
    return store(ctx, *track, collect_sized_clips(std::move(out)));
}

EditOutcome zone(const ClipEdit::Zone& edit, EditContext& ctx) {
    // Equal bars are refused too, so a zone from bar 5 to bar 5 counts as empty.
    if (edit.start_bar >= edit.end_bar) return EditOutcome::refused(session_refusal("session.empty_zone", json::Object{}));
    auto track = find_unfrozen_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(track.error());
    auto list = parse_track_clips_at(ctx, *track);
    if (!list) return EditOutcome::refused(list.error());
    const double from = tempo::bar_to_seconds(ctx.tempo_map, edit.start_bar);
    const double to = tempo::bar_to_seconds(ctx.tempo_map, edit.end_bar);
    // The mode is looked at last, so a track that cannot be edited is reported before an unknown
    // mode.
    if (edit.mode == "erase") return store(ctx, *track, clip_stack::erase_range(*list, from, to));
    if (edit.mode == "keep") return store(ctx, *track, clip_stack::keep_range(*list, from, to));
    json::Object params;
    params.push_unique("mode", json::Value(edit.mode));
    return EditOutcome::refused(session_refusal("session.unknown_zone_mode", std::move(params)));
}

EditOutcome normalize(const ClipEdit::Normalize& edit, EditContext& ctx) {
    auto track = find_unfrozen_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(track.error());
    auto list = parse_track_clips_at(ctx, *track);
    if (!list) return EditOutcome::refused(list.error());
    std::vector<std::int64_t> numbers = edit.clips;
    // No numbers means every clip on the track, so a list of three is filled in as 1, 2, 3. On a
    // track without clips the empty list is stored again.
    if (numbers.empty())
        for (std::size_t n = 1; n <= list->size(); ++n) numbers.push_back(static_cast<std::int64_t>(n));
    auto indexes = resolve_clip_refs(numbers, list->size(), edit.track);
    if (!indexes) return EditOutcome::refused(indexes.error());
    // Both ends of the range are allowed, and the negated form refuses NaN.
    if (edit.target_lufs && !(*edit.target_lufs >= -70.0 && *edit.target_lufs <= 0.0))
        return EditOutcome::refused(range_refusal("target_lufs", -70.0, 0.0));
    // An edit without a target clears the value, which removes the normalization from the chosen
    // clips.
    for (std::size_t i : *indexes) (*list)[i].normalization_lufs = edit.target_lufs;
    return store(ctx, *track, std::move(*list));
}

EditOutcome pitch(const ClipEdit::Pitch& edit, EditContext& ctx) {
    auto track = find_unfrozen_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(track.error());
    auto list = parse_track_clips_at(ctx, *track);
    if (!list) return EditOutcome::refused(list.error());
    auto index = resolve_clip_ref(list->size(), edit.clip, edit.track);
    if (!index) return EditOutcome::refused(index.error());
    if (std::find(kScales.begin(), kScales.end(), edit.scale) == kScales.end()) {
        json::Object params;
        params.push_unique("scale", json::Value(edit.scale));
        return EditOutcome::refused(session_refusal("pitch.scale_unknown", std::move(params)));
    }
    // Keys run from 0 to 11, so 12 is refused and not wrapped round to 0.
    if (edit.key < 0 || edit.key >= 12) {
        json::Object params;
        params.push_unique("key", json::Value(edit.key));
        return EditOutcome::refused(session_refusal("pitch.key_range", std::move(params)));
    }
    // The moves are limited and rounded to their stored form before set_pitch sees them. It
    // answers a changed list, which is what gets stored.
    auto changed = clip_stack::set_pitch(*list, *index, edit.key, edit.scale, pitch_moves_json(edit.edits));
    if (!changed) return EditOutcome::refused(to_refusal(std::move(changed.error())));
    return store(ctx, *track, std::move(*changed));
}

}  // namespace plevik::clips
