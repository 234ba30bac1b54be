// Dispatch of the MIDI edits, their labels, the shared steps and the ops
// create, content, instrument, lay and move.

#include "application/plevik/midi/midi.hpp"

#include <algorithm>
#include <cctype>

#include "application/plevik/core/document.hpp"
#include "application/plevik/tracks/track_layout.hpp"

namespace plevik::midi {

namespace {

// Applies one MIDI edit to the document behind an edit context and answers with an applied or
// refused outcome. A visitor picks the handler by the type held in the edit, and a second visitor
// builds the matching label. Handlers that change clips resolve the instrument track, prepare the
// new clips apart from the stored ones and write them back last. The lookup, index, copy, write
// and grouping helpers further down also serve the quantise, lane and drum handlers.
template <class T>
std::string count_text(const std::vector<T>& v) {
    return std::to_string(v.size());
}

EditOutcome refused(RefusalDto r) { return EditOutcome::refused(std::move(r)); }

EditOutcome create(const MidiEdit::Create& edit, EditContext& ctx) {
    auto track = find_instrument_track(ctx, edit.track);
    if (!track) return refused(std::move(track.error()));
    // The request is first put into clip JSON so that parse_midi_clip applies the same range, name
    // and note rules as for stored clips.
    json::Object clip;
    clip.push_unique("position_bar", json::Value(edit.position_bar));
    clip.push_unique("length_bars", json::Value(edit.length_bars));
    clip.push_unique("name", json::Value(edit.name));
    clip.push_unique("notes", json::Value(json::Array(edit.notes)));
    clip.push_unique("controllers", json::Value(json::Array(edit.controllers)));
    // "played" starts empty, which makes a first quantise take its source from "notes".
    clip.push_unique("played", json::Value(json::Array{}));
    auto checked = parse_midi_clip(json::Value(std::move(clip)));
    if (!checked) return refused(std::move(checked.error()));
    // Reached only after the check has passed, so a refused clip leaves the track's list as it
    // was.
    track_midi_clips_mut(ctx, *track).push_back(std::move(*checked));
    return EditOutcome::applied();
}

EditOutcome content(const MidiEdit::Content& edit, EditContext& ctx) {
    auto track = find_instrument_track(ctx, edit.track);
    if (!track) return refused(std::move(track.error()));
    // All changes go to this copy; a refusal further down returns before write_clips and the
    // stored clips stay untouched.
    json::Array clips = copy_clips(ctx, *track);
    auto index = check_clip_index(clips.size(), edit.clip);
    if (!index) return refused(std::move(index.error()));
    json::Value& clip = clips[*index];
    if (clip.is_object()) {
        json::Object& o = clip.as_object();
        // Absent optionals keep the stored member. An empty list that is present is different: it
        // replaces the stored notes with none.
        if (edit.notes) {
            o.set("notes", json::Value(json::Array(*edit.notes)));
            // The kept source notes belong to the old content. If they stayed, the next quantise
            // would start from them and lose the new notes.
            o.set("played", json::Value(json::Array{}));
        }
        if (edit.controllers) o.set("controllers", json::Value(json::Array(*edit.controllers)));
        if (edit.length_bars) o.set("length_bars", json::Value(*edit.length_bars));
    }
    auto checked = parse_midi_clip(std::move(clip));
    if (!checked) return refused(std::move(checked.error()));
    // The reference taken above is still valid because the array is not resized between moving the
    // clip out and storing it back.
    clip = std::move(*checked);
    write_clips(ctx, *track, std::move(clips));
    return EditOutcome::applied();
}

EditOutcome instrument(const MidiEdit::Instrument& edit, EditContext& ctx) {
    auto track = find_instrument_track(ctx, edit.track);
    if (!track) return refused(std::move(track.error()));
    // Tested before the track is opened for writing, so an invalid text changes nothing.
    if (!instrument_valid(edit.instrument)) {
        json::Object params;
        params.push_unique("instrument", json::Value(edit.instrument));
        return refused(session_refusal("session.instrument_invalid", std::move(params)));
    }
    json::Object& t = track_at_mut(ctx, *track).as_object();
    const json::Value* current = t.find("instrument");
    // Parameters and preset are cleared just when the instrument really changes; setting the same
    // one again keeps them. A missing or non-string current value counts as a change.
    if (!(current && current->is_string() && current->as_string() == edit.instrument)) {
        t.set("instrument_params", json::Value(json::Object{}));
        t.set("instrument_preset", json::Value(""));
    }
    t.set("instrument", json::Value(edit.instrument));
    return EditOutcome::applied();
}

EditOutcome lay(const MidiEdit::Lay& edit, EditContext& ctx) {
    if (edit.create) {
        EditOutcome added = tracks::add_track(ctx, edit.track, "instrument", 1, std::nullopt, std::nullopt);
        if (!added.is_applied()) return added;
    }
    // The lookup has to follow the optional add, since the name may exist only from then on. It
    // also confirms that the track is an instrument track when none was added.
    auto track = find_instrument_track(ctx, edit.track);
    if (!track) return refused(std::move(track.error()));
    // The whole batch is checked before the first clip is appended, so a refusal of the third clip
    // does not leave the first two on the track. The edit is const, hence the cloning form.
    auto checked = parse_midi_clips_cloned(edit.clips);
    if (!checked) return refused(std::move(checked.error()));
    json::Array& clips = track_midi_clips_mut(ctx, *track);
    for (json::Value& c : *checked) clips.push_back(std::move(c));
    return EditOutcome::applied();
}

EditOutcome move(const MidiEdit::Move& edit, EditContext& ctx) {
    // Grouping lets each track be copied and written once, and it removes repeats: a clip listed
    // twice with a delta of 1 moves by 1 bar, not by 2.
    for (const auto& [name, numbers] : clip_numbers_for_track(edit.clips)) {
        auto track = find_instrument_track(ctx, name);
        if (!track) return refused(std::move(track.error()));
        json::Array clips = copy_clips(ctx, *track);
        for (std::uint64_t number : numbers) {
            auto index = check_clip_index(clips.size(), number);
            if (!index) return refused(std::move(index.error()));
            json::Value& clip = clips[*index];
            if (!clip.is_object()) continue;
            const double p = number_or(clip, "position_bar", 0.0);
            // Each clip is held at bar 0 on its own. With a delta of -3, clips at bars 1 and 4
            // land on 0 and 1, so their distance can shrink.
            clip.as_object().set("position_bar", json::Value(round4(std::max(p + edit.delta_bars, 0.0))));
        }
        write_clips(ctx, *track, std::move(clips));
    }
    return EditOutcome::applied();
}

}  // namespace

EditOutcome apply_midi_edit(const MidiEdit& edit, EditContext& ctx) {
    return std::visit(
        [&](const auto& op) -> EditOutcome {
            using T = std::decay_t<decltype(op)>;
            // T has const and reference stripped, without which these type tests would not match.
            // The final else takes whatever type is left, so a new kind of edit needs its own
            // branch before it.
            if constexpr (std::is_same_v<T, MidiEdit::Create>) return create(op, ctx);
            else if constexpr (std::is_same_v<T, MidiEdit::Content>) return content(op, ctx);
            else if constexpr (std::is_same_v<T, MidiEdit::Instrument>) return instrument(op, ctx);
            else if constexpr (std::is_same_v<T, MidiEdit::Lay>) return lay(op, ctx);
            else if constexpr (std::is_same_v<T, MidiEdit::Move>) return move(op, ctx);
            else if constexpr (std::is_same_v<T, MidiEdit::Clip>) return apply_clip(op, ctx);
            else if constexpr (std::is_same_v<T, MidiEdit::Quantize>) return apply_quantize(op, ctx);
            else if constexpr (std::is_same_v<T, MidiEdit::Lane>) return apply_lane(op, ctx);
            else return apply_drum_cell(op, ctx);
        },
        edit.value);
}

std::string describe_edit(const MidiEdit& edit) {
    auto track = [](const std::string& t) { return " (" + t + ")"; };
    return std::visit(
        [&](const auto& op) -> std::string {
            using T = std::decay_t<decltype(op)>;
            // The branches mirror those in apply_midi_edit and need extending together with them.
            // Labels for moving and quantising name no track because their clips may lie on
            // several; the count there is of listed pairs, repeats included, as in "quantize 2
            // clip(s) to 1/16".
            if constexpr (std::is_same_v<T, MidiEdit::Create>) return "create" + track(op.track);
            else if constexpr (std::is_same_v<T, MidiEdit::Content>)
                return "content " + std::to_string(op.clip) + track(op.track);
            else if constexpr (std::is_same_v<T, MidiEdit::Instrument>) return "instrument" + track(op.track);
            else if constexpr (std::is_same_v<T, MidiEdit::Lay>)
                return "lay " + count_text(op.clips) + " clip(s)" + track(op.track);
            else if constexpr (std::is_same_v<T, MidiEdit::Move>) return "move " + count_text(op.clips) + " clip(s)";
            else if constexpr (std::is_same_v<T, MidiEdit::Clip>)
                return op.action + " " + std::to_string(op.clip) + track(op.track);
            else if constexpr (std::is_same_v<T, MidiEdit::Quantize>)
                return "quantize " + count_text(op.clips) + " clip(s) to " + op.grid;
            else if constexpr (std::is_same_v<T, MidiEdit::Lane>)
                return "lane " + op.kind + " of clip " + std::to_string(op.clip) + track(op.track);
            else
                return "drum " + op.sound + "@" + std::to_string(op.step) + " of clip " + std::to_string(op.clip) +
                       track(op.track);
        },
        edit.value);
}

std::expected<std::size_t, RefusalDto> find_instrument_track(const EditContext& ctx, std::string_view name) {
    auto track = find_track(ctx, name);
    // An unknown track passes its own refusal on; the instrument test below needs a valid index.
    if (!track) return track;
    if (!track_is_instrument(ctx, *track)) {
        json::Object params;
        params.push_unique("track", json::Value(name));
        return std::unexpected(session_refusal("midi.track_not_instrument", std::move(params)));
    }
    return track;
}

std::expected<std::size_t, RefusalDto> check_clip_index(std::size_t count, std::uint64_t number) {
    // Zero has to be excluded before the subtraction, because an unsigned 0 - 1 would wrap to a
    // huge index. With 3 clips, 1 gives 0 and 3 gives 2, while 0 and 4 are refused.
    if (number >= 1 && number <= count) return static_cast<std::size_t>(number - 1);
    json::Object params;
    params.push_unique("index", json::Value(json::Number::from_u64(number)));
    params.push_unique("count", json::Value(static_cast<std::uint64_t>(count)));
    return std::unexpected(RefusalDto{"clip", "clip.unknown", json::Value(std::move(params))});
}

json::Array copy_clips(const EditContext& ctx, std::size_t track) { return track_midi_clips(ctx, track); }

void write_clips(EditContext& ctx, std::size_t track, json::Array clips) {
    // Replaces the track's whole list, so the array passed in should come from copy_clips on the
    // same track; clips missing from it are gone.
    track_midi_clips_mut(ctx, track) = std::move(clips);
}

std::vector<std::pair<std::string, std::vector<std::uint64_t>>> clip_numbers_for_track(const ClipPairs& pairs) {
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> out;
    for (const auto& [track, number] : pairs) {
        // A linear search over a vector keeps the tracks in order of first appearance, which a map
        // sorted by name would not.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.first == track; });
        // insert returns an iterator to the new group, so it stays usable even when the vector has
        // reallocated.
        if (it == out.end()) it = out.insert(out.end(), {track, {}});
        it->second.push_back(number);
    }
    for (auto& [track, numbers] : out) {
        // unique drops only neighbouring repeats, so the sort must come first. The pairs (A,3),
        // (B,1), (A,1), (A,3) end as A with 1, 3 and B with 1.
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    }
    return out;
}

bool instrument_valid(std::string_view instrument) {
    if (instrument.empty()) return false;
    constexpr std::string_view kSampler = "sampler:";
    // A text without the sampler prefix needs only to be non-empty; the path rules below do not
    // apply to it.
    if (!instrument.starts_with(kSampler)) return true;
    const std::string_view rest = instrument.substr(kSampler.size());
    // Both slash styles are tested on all platforms, so the same text is judged alike everywhere.
    if (rest.empty() || rest.front() == '/' || rest.front() == '\\') return false;
    // Refuses drive prefixes such as "C:". The cast is needed because isalpha is undefined for
    // negative char values.
    if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') return false;
    std::size_t start = 0;
    bool first = true;
    // The bound is inclusive so that the part after a trailing separator is visited too. When no
    // separator is left, end is clamped to the size and start becomes size + 1, which ends the
    // loop.
    while (start <= rest.size()) {
        const std::size_t end = std::min(rest.find_first_of("/\\", start), rest.size());
        const std::string_view part = rest.substr(start, end - start);
        // Whole parts are compared, so "kits/../a" fails while "a..b" passes.
        if (part == "..") return false;
        // A single dot is refused only at the front: "./kit" fails and "kit/./a" passes.
        if (first && part == ".") return false;
        if (!part.empty()) first = false;
        start = end + 1;
    }
    return true;
}

}  // namespace plevik::midi
