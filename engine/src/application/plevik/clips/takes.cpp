// Rebuilding clips from takes: choose_lap, keep_regions, join and
// adopt_take, and the takes made outside an edit.

#include <cmath>
#include <limits>
#include <utility>

#include "application/plevik/clips/clips.hpp"
#include "application/plevik/clips/ops.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/tracks/track_helpers.hpp"
#include "application/plevik/tracks/track_layout.hpp"
#include "domain/tempo.hpp"

namespace plevik::processed {

// Appends a take record to the track and returns its zero-based index, the form Clip::take holds;
// answers to the user add one. The time at_s becomes a bar through the session's tempo map and is
// then rounded for start_bar. Neither the file nor the track index is checked here, so callers do
// that first.
std::uint64_t add_processed_take(EditContext& ctx, std::size_t track, const NewTake& take, double at_s) {
    json::Object t;
    t.push_unique("file", json::Value(take.file));
    t.push_unique("start_bar", json::Value(tracks::round_start_bar(tempo::seconds_to_bar(ctx.tempo_map, at_s))));
    t.push_unique("date", json::Value(take.date));
    t.push_unique("latency_samples", json::Value(0));
    t.push_unique("analysis", json::Value(take.analysis));
    t.push_unique("engine", json::Value(""));
    json::Array& takes = track_takes_mut(ctx, track);
    takes.push_back(json::Value(std::move(t)));
    return takes.size() - 1;
}

}  // namespace plevik::processed

namespace plevik::clips {

namespace {

// A missing member and one that is not a number both read as 0, so the caller cannot tell them
// from a stored 0.
double number_or_zero(const json::Value& object, std::string_view key) {
    const json::Value* v = object.get(key);
    return v && v->is_number() ? v->number().as_double() : 0.0;
}

// Numbers may be stored signed or unsigned. The n >= 0 test guards the cast: without it -1 would
// turn into the largest unsigned value and could match a stored one.
bool integer_equals(const json::Value& v, std::int64_t n) {
    if (!v.is_integer()) return false;
    const json::Number& x = v.number();
    return x.kind == json::Number::Kind::u64 ? n >= 0 && x.u == static_cast<std::uint64_t>(n) : x.i == n;
}

// Builds the answer's detail for join. The right index is zero-based in the list and goes out
// counted from one, so index 2 is reported as 3; without a right clip the member is left out.
json::Value method_detail(std::string_view method, std::optional<std::size_t> right) {
    json::Object d;
    d.push_unique("method", json::Value(method));
    if (right) d.push_unique("right", json::Value(static_cast<std::uint64_t>(*right + 1)));
    return json::Value(std::move(d));
}

// Common last step of the edits below: a refusal by the checked store becomes the outcome, so no
// edit reports success for clips that were not stored.
EditOutcome store(EditContext& ctx, std::size_t track, std::vector<Clip> clips) {
    if (auto stored = store_track_clips_checked(ctx, track, std::move(clips)); !stored)
        return EditOutcome::refused(stored.error());
    return EditOutcome::applied();
}

// The session's "sr"; one that is not a positive number counts as missing.
double session_rate(const json::Value& document) {
    const json::Value* sr = document.get("sr");
    const double rate = sr && sr->is_number() ? sr->number().as_double() : 0.0;
    // A rate above zero is required because join divides by it; NaN fails the comparison too and
    // ends up at the default.
    return rate > 0 ? rate : 48000.0;
}

}  // namespace

// Laps without a numeric start_s are skipped, so the result can be shorter than laps and its
// indexes must not be used as lap numbers.
std::vector<double> lap_starts(const json::Array& laps) {
    std::vector<double> out;
    for (const json::Value& lap : laps) {
        const json::Value* s = lap.get("start_s");
        if (s && s->is_number()) out.push_back(s->number().as_double());
    }
    return out;
}

// Drops the clips of this take whose start inside the take lies closer than kAlignment to one of
// the starts. The position on the track plays no part, so a lap clip that was moved still goes.
// The others keep their order.
std::vector<Clip> remove_clips_at(const std::vector<Clip>& clips, std::uint64_t take, std::span<const double> starts) {
    std::vector<Clip> out;
    out.reserve(clips.size());
    for (const Clip& c : clips) {
        bool shows_lap = false;
        if (c.take == take)
            for (double s : starts) shows_lap = shows_lap || std::abs(c.start_s - s) < clip_stack::kAlignment;
        if (!shows_lap) out.push_back(c);
    }
    return out;
}

// Shows one lap of a looped take: the clips already showing a lap of that take are removed and a
// new clip for the chosen lap is pushed. The take, the loop data, the lap and the clip list are
// checked before the store, so those refusals leave the document as it was.
EditOutcome choose_lap(const ClipEdit::ChooseLap& edit, EditContext& ctx) {
    auto track = find_unfrozen_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(track.error());
    const json::Array& takes = track_takes(ctx, *track);
    // Take numbers count from one and are signed. Testing for less than 1 first keeps the cast
    // valid; with 3 takes, number 3 passes and becomes index 2, while 0 and 4 are refused.
    if (edit.take < 1 || static_cast<std::uint64_t>(edit.take) > takes.size()) {
        json::Object params;
        params.push_unique("track", json::Value(edit.track));
        params.push_unique("take", json::Value(edit.take));
        params.push_unique("count", json::Value(static_cast<std::uint64_t>(takes.size())));
        return EditOutcome::refused(session_refusal("session.take_unknown", std::move(params)));
    }
    const std::uint64_t take = static_cast<std::uint64_t>(edit.take - 1);
    const json::Value* analysis = takes[take].get("analysis");
    const json::Value* loop = analysis ? analysis->get("loop") : nullptr;
    const json::Value* laps = loop ? loop->get("laps") : nullptr;
    // A take without analysis, without loop data or with an empty lap list ends in the same
    // refusal; the null checks above let each missing level fall through to here.
    if (!laps || !laps->is_array() || laps->as_array().empty()) {
        json::Object params;
        params.push_unique("take", json::Value(edit.take));
        return EditOutcome::refused(session_refusal("edit.not_a_loop", std::move(params)));
    }
    const json::Array& all = laps->as_array();
    const json::Value* chosen = nullptr;
    // The lap is found by its own "lap" number and not by its place in the array, which may have
    // gaps. If a number occurs twice, the first entry wins.
    for (const json::Value& lap : all) {
        const json::Value* n = lap.get("lap");
        if (n && integer_equals(*n, edit.lap)) {
            chosen = &lap;
            break;
        }
    }
    if (!chosen) {
        json::Object params;
        params.push_unique("lap", json::Value(edit.lap));
        params.push_unique("count", json::Value(static_cast<std::uint64_t>(all.size())));
        return EditOutcome::refused(session_refusal("edit.lap_unknown", std::move(params)));
    }
    const Clip shown = Clip::make(take, number_or_zero(*chosen, "position_s"), number_or_zero(*chosen, "start_s"),
                                  number_or_zero(*chosen, "duration_s"));
    const std::vector<double> starts = lap_starts(all);
    auto list = parse_track_clips_at(ctx, *track);
    if (!list) return EditOutcome::refused(list.error());
    // Removal comes before the push, so the new clip is not itself taken away for starting at a
    // lap. The new clip is built from the lap alone: gain, fades or a name set on a removed clip
    // are not carried over.
    return store(ctx, *track, push_clip_sized(remove_clips_at(*list, take, starts), shown));
}

// Replaces the track's whole clip list with the given regions of its visible clips. A visible clip
// that no region names disappears, and one named twice yields two clips. An empty region list
// therefore stores an empty track.
EditOutcome keep_regions(const ClipEdit::KeepRegions& edit, EditContext& ctx) {
    auto track = find_unfrozen_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(track.error());
    auto list = parse_track_clips_at(ctx, *track);
    if (!list) return EditOutcome::refused(list.error());
    // Region indexes refer to this collected list, not to the stored one, so the collecting must
    // happen before any index is looked up.
    const std::vector<Clip> visible = collect_sized_clips(std::move(*list));
    std::vector<Clip> out;
    out.reserve(edit.regions.size());
    for (const auto& [i, from, to] : edit.regions) {
        // These indexes count from zero, unlike the clip numbers in join and adopt_take. The
        // refusal comes before anything is stored.
        if (i >= visible.size())
            return EditOutcome::refused(broken_session_refusal("no visible clip " + std::to_string(i)));
        const Clip& v = visible[i];
        // The bounds from and to are seconds from the clip's own beginning, so position and start
        // shift together and the sound stays in place. A clip at 10 s that starts 2 s into its
        // take, with region 1 to 3, becomes position 11, start 3, duration 2.
        Clip c = Clip::make(v.take, v.position_s + from, v.start_s + from, to - from);
        c.gain_db = v.gain_db;
        // Each piece gets fresh 10 ms fades in place of the clip's own; only gain and name are
        // carried over.
        c.fade_in_s = 0.01;
        c.fade_out_s = 0.01;
        c.name = v.name;
        out.push_back(std::move(c));
    }
    return store(ctx, *track, collect_sized_clips(std::move(out)));
}

// Joins a clip with its next neighbour on the right, in up to two calls. If join_clips can merge
// them, the result is stored at once. Otherwise a call without a mixed take changes no clips and
// answers needs_mix with the neighbour's number, and a later call that brings the mixed take
// replaces both clips with it.
EditOutcome join(const ClipEdit::Join& edit, EditContext& ctx) {
    auto track = find_unfrozen_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(track.error());
    auto list = parse_track_clips_at(ctx, *track);
    if (!list) return EditOutcome::refused(list.error());
    const std::vector<Clip>& clips = *list;
    // Must come before the subtraction and cast, since 0 would wrap to a huge index. The upper end
    // is left to clip_at.
    if (edit.clip < 1) return EditOutcome::refused(unknown_clip_refusal(edit.clip, clips.size()));
    const std::size_t sel = static_cast<std::size_t>(edit.clip - 1);
    auto selected = clip_stack::clip_at(clips, sel);
    if (!selected) return EditOutcome::refused(to_refusal(std::move(selected.error())));
    const Clip& left = **selected;

    const std::int64_t after = clip_stack::total_order_key(left.position_s + clip_stack::kShortestClip);
    std::optional<std::size_t> right;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        if (i == sel) continue;
        const std::int64_t key = clip_stack::total_order_key(clips[i].position_s);
        // Picks the earliest clip that starts more than kShortestClip after the left one, so clips
        // stacked at nearly the same position are passed over. On equal positions the strict
        // comparison keeps the first in the list.
        if (key > after && (!right || key < clip_stack::total_order_key(clips[*right].position_s))) right = i;
    }
    if (!right) {
        json::Object params;
        params.push_unique("clip", json::Value(edit.clip));
        params.push_unique("track", json::Value(edit.track));
        return EditOutcome::refused(session_refusal("edit.no_clip_right", std::move(params)));
    }

    auto joined = clip_stack::join_clips(clips, sel, *right);
    if (!joined) return EditOutcome::refused(to_refusal(std::move(joined.error())));
    // The result has three states: an error was refused above, a list means the clips were merged
    // without new audio, and an empty value means they need a mix.
    if (*joined) {
        ctx.detail = method_detail("aligned", std::nullopt);
        return store(ctx, *track, std::move(**joined));
    }
    if (!edit.mixed) {
        ctx.detail = method_detail("needs_mix", right);
        // Counts as applied although the track is unchanged; the caller learns from the detail
        // that a mix is needed.
        return EditOutcome::applied();
    }

    // The mixed take is read later: it must stay inside the song.
    if (auto inside = tracks::check_file_inside_song(edit.track, edit.mixed->file); !inside)
        return EditOutcome::refused(inside.error());
    const Clip& other = clips[*right];
    const double rate = session_rate(ctx.document);
    // Both ends are rounded to whole samples separately, not the length. At 48000 Hz, 1.00001 s to
    // 2.00002 s gives samples 48000 and 96001, so 48001 samples; rounding the length of 1.00001 s
    // would give 48000.
    const double first = std::round(left.position_s * rate);
    // The left clip can reach past the right one, so the later of the two ends counts.
    const double end = std::max(left.end(), other.end());
    const double last = std::round(end * rate);
    const std::string name = left.name.empty() ? other.name : left.name;
    const std::uint64_t take = processed::add_processed_take(ctx, *track, *edit.mixed, left.position_s);
    Clip mixed = Clip::make(take, left.position_s, 0.0, (last - first) / rate);
    mixed.name = name;
    // Both indexes refer to the list as it was read, so the two clips are removed together before
    // anything is added or collected.
    std::vector<Clip> out = clip_stack::remove_clips(clips, sel, *right);
    out.push_back(std::move(mixed));
    ctx.detail = method_detail("mixed", right);
    return store(ctx, *track, collect_sized_clips(std::move(out)));
}

// Puts a new take under an existing clip, which keeps its position, gain, fades and name but now
// plays the whole file from its beginning. The path check and the length probe come before
// add_processed_take, so a file that cannot be used leaves no take behind.
EditOutcome adopt_take(const ClipEdit::AdoptTake& edit, EditContext& ctx) {
    auto track = find_unfrozen_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(track.error());
    auto list = parse_track_clips_at(ctx, *track);
    if (!list) return EditOutcome::refused(list.error());
    auto index = resolve_clip_ref(list->size(), edit.clip, edit.track);
    if (!index) return EditOutcome::refused(index.error());
    // Has to precede studio_wav_seconds, which opens the file.
    if (auto inside = tracks::check_file_inside_song(edit.track, edit.take.file); !inside)
        return EditOutcome::refused(inside.error());
    auto length = studio_wav_seconds(ctx, edit.take.file);
    if (!length) return EditOutcome::refused(broken_session_refusal(length.error()));

    Clip& clip = (*list)[*index];
    const std::uint64_t take = processed::add_processed_take(ctx, *track, edit.take, clip.position_s);
    clip.take = take;
    clip.start_s = 0;
    clip.duration_s = *length;
    // A pitch value that is not an object has no edits to clear; it stays.
    if (edit.clear_pitch_edits && clip.pitch && clip.pitch->is_object())
        clip.pitch->as_object().set("edits", json::Value(json::Array{}));
    json::Object detail;
    detail.push_unique("take", json::Value(take + 1));
    ctx.detail = json::Value(std::move(detail));
    return store(ctx, *track, std::move(*list));
}

}  // namespace plevik::clips
