// Putting clips on the timeline: place, move, paste and lay_takes, and the
// placing of a take's clip on a track.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "application/plevik/clips/clips.hpp"
#include "application/plevik/clips/ops.hpp"
#include "application/plevik/core/document.hpp"
#include "domain/tempo.hpp"

namespace plevik {

namespace {

// The pointer leads into the take itself, so it holds only while that take stays alive and
// unchanged. It is null when the file key is absent or is not text.
const std::string* file_text(const json::Value& take) {
    const json::Value* f = take.get("file");
    return f && f->is_string() ? &f->as_string() : nullptr;
}

RefusalDto empty_refusal(std::string key) { return session_refusal(std::move(key), json::Object{}); }

}  // namespace

namespace clips {

// The index on `track` of a take with the same "file" as `take` (two takes
// without a file text match), else of a copy appended to its "takes".
std::expected<std::uint64_t, RefusalDto> take_onto_track(EditContext& ctx, std::size_t track,
                                                         const json::Value& take) {
    const std::string* file = file_text(take);
    const json::Array& takes = track_takes(ctx, track);
    // A match returns before anything is written, so placing the same recording again adds no
    // second take.
    for (std::size_t i = 0; i < takes.size(); ++i) {
        const std::string* other = file_text(takes[i]);
        if ((!file && !other) || (file && other && *file == *other)) return i;
    }
    const json::Value* existing = track_at(ctx, track).get("takes");
    // A takes entry of the wrong type is refused before the mutable access below. A track with no
    // such entry passes and gets the take appended.
    if (existing && !existing->is_array()) return std::unexpected(broken_session_refusal("takes"));
    json::Array& out = track_takes_mut(ctx, track);
    out.push_back(take);
    return out.size() - 1;
}

}  // namespace clips

std::expected<std::uint64_t, RefusalDto> place_take_clip(EditContext& ctx, std::size_t track,
                                                         const json::Value& take, double start, double offset,
                                                         double duration) {
    // Refused before take_onto_track runs, so an empty clip does not leave a take behind on the
    // track.
    if (duration <= 0) return std::unexpected(empty_refusal("clip.min_duration"));
    auto index = clips::take_onto_track(ctx, track, take);
    if (!index) return index;
    auto list = parse_track_clips_at(ctx, track);
    if (!list) return std::unexpected(list.error());
    // Written as comparisons so that NaN becomes 0 just as a negative number does; std::max with
    // the value first would let NaN through.
    Clip clip = Clip::make(*index, start > 0 ? start : 0.0, offset > 0 ? offset : 0.0, duration);
    if (auto stored = store_track_clips_checked(ctx, track, clips::push_clip_sized(std::move(*list), std::move(clip)));
        !stored)
        return std::unexpected(stored.error());
    return *index;
}

}  // namespace plevik

namespace plevik::clips {

namespace {

RefusalDto before_bar_1() { return empty_refusal("session.before_bar_1"); }

// A copied clip with where it goes from, in bars.
struct Entry {
    // Index of the track the clip was copied from, which is also where it is pasted when no other
    // target applies.
    std::size_t track = 0;
    // Tells which members are filled: midi_clip when true, clip and take when false.
    bool midi = false;
    json::Value midi_clip;
    Clip clip;
    json::Value take;
    // Counted from 1 for both kinds, so that MIDI and audio clips can be compared and shifted
    // together.
    double bar = 0;
};

}  // namespace

EditOutcome place(const ClipEdit::Place& edit, EditContext& ctx) {
    auto source = find_track(ctx, edit.source_track);
    if (!source) return EditOutcome::refused(source.error());
    const json::Array& takes = track_takes(ctx, *source);
    // Take numbers count from 1, so with two takes 1 and 2 pass and 0 and 3 are refused. The index
    // below is the number less one.
    if (edit.take < 1 || static_cast<std::uint64_t>(edit.take) > takes.size()) {
        json::Object params;
        params.push_unique("track", json::Value(edit.source_track));
        params.push_unique("take", json::Value(edit.take));
        params.push_unique("count", json::Value(static_cast<std::uint64_t>(takes.size())));
        return EditOutcome::refused(session_refusal("session.take_unknown", std::move(params)));
    }
    if (edit.position_bar < 1) return EditOutcome::refused(before_bar_1());
    if (edit.position_bar > kLastBar) return EditOutcome::refused(range_refusal("position_bar", 1.0, kLastBar));
    // A copy, so that neither the file pointer nor the take handed to place_take_clip depends on
    // the document while that call changes it.
    const json::Value take = takes[static_cast<std::size_t>(edit.take - 1)];
    const std::string* file = file_text(take);
    auto length = studio_wav_seconds(ctx, file ? *file : std::string());
    if (!length) return EditOutcome::refused(broken_session_refusal(length.error()));
    // Only the receiving track is looked up with find_unfrozen_track; the source is merely read.
    auto track = find_unfrozen_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(track.error());

    const double position = tempo::bar_to_seconds(ctx.tempo_map, edit.position_bar);
    // The start is held within the file and the duration within what is left. In a file of 8 s, a
    // start of 3 leaves 5, so a requested 10 becomes 5 and a requested 2 stays 2. A start of 9
    // becomes 8 and leaves 0, which place_take_clip refuses.
    const double start = std::min(std::max(edit.start_s, 0.0), *length);
    const double rest = *length - start;
    // A NaN start passes through both std::max and std::min and makes rest NaN. The requested
    // duration is then used, and place_take_clip sets the offset to 0.
    const double duration =
        edit.duration_s && (*edit.duration_s < rest || std::isnan(rest)) ? *edit.duration_s : rest;
    auto placed = place_take_clip(ctx, *track, take, position, start, duration);
    if (!placed) return EditOutcome::refused(placed.error());
    return EditOutcome::applied();
}

EditOutcome move(const ClipEdit::Move& edit, EditContext& ctx) {
    struct Group {
        std::string track;
        // A set, so a clip named twice moves once, and the smallest number comes first, which the
        // check before the move relies on.
        std::set<std::int64_t> numbers;
        std::size_t index = 0;
    };
    std::vector<Group> groups;
    for (const ClipRef& ref : edit.clips) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.track == ref.track; });
        if (it == groups.end()) it = groups.insert(groups.end(), Group{ref.track, {}, 0});
        it->numbers.insert(ref.n);
    }
    // Every track is resolved before any clip is moved, so an unknown or frozen one is refused
    // with the document unchanged.
    for (Group& g : groups) {
        auto index = find_unfrozen_track(ctx, g.track);
        if (!index) return EditOutcome::refused(index.error());
        g.index = *index;
    }
    const double beats = static_cast<double>(parse_time_signature(ctx.document).first);
    const double bpm = session_bpm(ctx.document);

    std::optional<double> earliest;
    // This pass only finds the earliest position over all tracks. Numbers outside a list are
    // skipped here and dealt with in the moving pass.
    for (const Group& g : groups) {
        auto list = parse_track_clips_at(ctx, g.index);
        if (!list) return EditOutcome::refused(list.error());
        for (std::int64_t n : g.numbers) {
            if (n < 1 || static_cast<std::uint64_t>(n) > list->size()) continue;
            const double p = (*list)[static_cast<std::size_t>(n - 1)].position_s;
            if (std::isnan(p)) continue;
            earliest = earliest ? std::min(*earliest, p) : p;
        }
    }
    // The negated comparison refuses NaN as well as values beyond the limit.
    if (!(std::fabs(edit.delta_bars) <= kLastBar))
        return EditOutcome::refused(range_refusal("delta_bars", -kLastBar, kLastBar));
    // One shift in seconds, taken from the session tempo and not the tempo map, applies to all the
    // clips, so the gaps between them stay the same. With 4 beats at 120 bpm, 1.5 bars are 1.5 * 4
    // * 60 / 120 = 3 s.
    double shift = edit.delta_bars * beats * 60.0 / bpm;
    // Stops the group at the start of the song as a whole. With the earliest clip at 2 s, a shift
    // of -3 becomes -2, and that clip lands on 0.
    if (earliest) shift = std::max(shift, -*earliest);

    for (const Group& g : groups) {
        auto list = parse_track_clips_at(ctx, g.index);
        if (!list) return EditOutcome::refused(list.error());
        // Must come before the cast below, where 0 would wrap to the largest std::size_t. Numbers
        // past the end go on to move_clips.
        if (!g.numbers.empty() && *g.numbers.begin() < 1)
            return EditOutcome::refused(unknown_clip_refusal(*g.numbers.begin(), list->size()));
        std::set<std::size_t> indexes;
        for (std::int64_t n : g.numbers) indexes.insert(static_cast<std::size_t>(n - 1));
        auto moved = clip_stack::move_clips(*list, indexes, shift);
        if (!moved) return EditOutcome::refused(to_refusal(std::move(moved.error())));
        if (auto stored = store_track_clips_checked(ctx, g.index, std::move(*moved)); !stored)
            return EditOutcome::refused(stored.error());
    }
    return EditOutcome::applied();
}

EditOutcome paste(const ClipEdit::Paste& edit, EditContext& ctx) {
    std::vector<std::string> sources;
    for (const Copied& c : edit.clips)
        if (std::find(sources.begin(), sources.end(), c.track) == sources.end()) sources.push_back(c.track);
    // Every source must pass this check, even when a target track later receives all the copies.
    for (const std::string& name : sources)
        if (auto t = find_unfrozen_track(ctx, name); !t) return EditOutcome::refused(t.error());
    if (edit.target_track)
        if (auto t = find_unfrozen_track(ctx, *edit.target_track); !t) return EditOutcome::refused(t.error());
    if (edit.clips.empty()) return EditOutcome::refused(empty_refusal("session.paste_empty"));
    if (edit.position_bar < 1) return EditOutcome::refused(before_bar_1());
    if (edit.position_bar > kLastBar) return EditOutcome::refused(range_refusal("position_bar", 1.0, kLastBar));

    // Clips and takes are copied out before the first write. Each number thus refers to the list
    // as it was before the paste, and a bad one is refused while the document is still unchanged.
    std::vector<Entry> entries;
    entries.reserve(edit.clips.size());
    for (const Copied& copied : edit.clips) {
        auto track = find_track(ctx, copied.track);
        if (!track) return EditOutcome::refused(track.error());
        Entry e;
        e.track = *track;
        if (copied.kind == "midi") {
            e.midi = true;
            if (!track_is_instrument(ctx, *track)) {
                json::Object params;
                params.push_unique("track", json::Value(copied.track));
                return EditOutcome::refused(session_refusal("midi.track_not_instrument", std::move(params)));
            }
            const json::Array& midi = track_midi_clips(ctx, *track);
            if (copied.n < 1 || static_cast<std::uint64_t>(copied.n) > midi.size())
                return EditOutcome::refused(unknown_clip_refusal(copied.n, midi.size()));
            e.midi_clip = midi[static_cast<std::size_t>(copied.n - 1)];
            if (!e.midi_clip.is_object())
                return EditOutcome::refused(broken_session_refusal("MIDI clip " + std::to_string(copied.n) + " of " +
                                                                   copied.track + " is not an object"));
            // MIDI clips store their bar counted from 0, so a stored 4 becomes bar 5. A missing or
            // non-numeric value counts as bar 1.
            const json::Value* bar = e.midi_clip.get("position_bar");
            e.bar = bar && bar->is_number() ? bar->number().as_double() + 1.0 : 1.0;
        } else {
            auto list = parse_track_clips_at(ctx, *track);
            if (!list) return EditOutcome::refused(list.error());
            auto i = resolve_clip_ref(list->size(), copied.n, copied.track);
            if (!i) return EditOutcome::refused(i.error());
            e.clip = (*list)[*i];
            const json::Array& takes = track_takes(ctx, *track);
            if (e.clip.take >= takes.size())
                return EditOutcome::refused(missing_take_refusal(e.clip.take));
            e.take = takes[e.clip.take];
            // Audio positions are stored in seconds and become bars here, so that spacing is kept
            // in bars even where the tempo differs at the new place.
            e.bar = tempo::seconds_to_bar(ctx.tempo_map, e.clip.position_s);
        }
        entries.push_back(std::move(e));
    }

    // The target applies only when all copies come from one track and it is a different one.
    // Otherwise each copy goes back to its own track and the target is ignored.
    const bool target_mode = edit.target_track && sources.size() == 1 && *edit.target_track != sources.front();
    std::optional<std::size_t> target;
    if (target_mode) {
        auto t = find_track(ctx, *edit.target_track);
        if (!t) return EditOutcome::refused(t.error());
        const bool instrument = track_is_instrument(ctx, *t);
        for (const Entry& e : entries) {
            // An instrument track takes only MIDI clips and another track only audio, so a single
            // clip of the wrong kind refuses the whole paste.
            if (e.midi != instrument) {
                json::Object params;
                params.push_unique("track", json::Value(*edit.target_track));
                return EditOutcome::refused(session_refusal("session.paste_kind_mismatch", std::move(params)));
            }
        }
        target = *t;
    }

    // The leftmost copy lands on position_bar and the others keep their distance. Copies from bars
    // 3 and 5 pasted at bar 10 land on 10 and 12.
    double earliest = std::numeric_limits<double>::infinity();
    for (const Entry& e : entries)
        if (!std::isnan(e.bar)) earliest = std::min(earliest, e.bar);

    for (Entry& e : entries) {
        const std::size_t to = target ? *target : e.track;
        if (e.midi) {
            // The extra 1 goes back to the stored count from 0, so a copy landing on bar 10 is
            // written as 9.
            const double bar = std::max(e.bar + edit.position_bar - earliest - 1.0, 0.0);
            e.midi_clip.as_object().set("position_bar", json::Value(bar));
            track_midi_clips_mut(ctx, to).push_back(std::move(e.midi_clip));
            continue;
        }
        // The same take can have another index on the receiving track, so the clip's take is
        // replaced with this one before it is stored.
        auto take = take_onto_track(ctx, to, e.take);
        if (!take) return EditOutcome::refused(take.error());
        const double at = tempo::bar_to_seconds(ctx.tempo_map, e.bar + edit.position_bar - earliest);
        // Read anew on each pass, so that copies stored on the same track by earlier passes are
        // included and not overwritten.
        auto list = parse_track_clips_at(ctx, to);
        if (!list) return EditOutcome::refused(list.error());
        e.clip.take = *take;
        e.clip.position_s = at > 0 ? at : 0.0;
        if (auto stored = store_track_clips_checked(ctx, to, push_clip_sized(std::move(*list), std::move(e.clip)));
            !stored)
            return EditOutcome::refused(stored.error());
    }
    return EditOutcome::applied();
}

EditOutcome lay_takes(const ClipEdit::LayTakes& edit, EditContext& ctx) {
    auto track = find_unfrozen_track(ctx, edit.track);
    if (!track) return EditOutcome::refused(track.error());
    const std::size_t count = track_takes(ctx, *track).size();
    auto list = parse_track_clips_at(ctx, *track);
    if (!list) return EditOutcome::refused(list.error());
    std::vector<Clip> clips = std::move(*list);
    // The clips gather in a local list that is stored once after the loop, so a bad take index
    // refuses the edit without laying the ones before it.
    for (const Laid& laid : edit.clips) {
        // With three takes, index 3 is refused and reported as take 4, because the text counts
        // from 1.
        if (laid.take >= count)
            return EditOutcome::refused(broken_session_refusal("no take " + std::to_string(laid.take + 1) + " to lay"));
        clips = push_clip_sized(std::move(clips), Clip::make(laid.take, laid.position_s, laid.start_s, laid.duration_s));
    }
    if (auto stored = store_track_clips_checked(ctx, *track, std::move(clips)); !stored)
        return EditOutcome::refused(stored.error());
    return EditOutcome::applied();
}

}  // namespace plevik::clips
