/*
 * Routes a track edit to its operation and carries out the settings edit itself. That edit runs on
 * a copy of the track: kind and channel count first, then the simple fields, the input, colour,
 * folder, channel and finally the take, with the copy replacing the original only when nothing was
 * refused. A folder change is written afterwards, because it reorders the whole track array. Keys
 * with a reset value are dropped rather than stored at that value, through one shared setter.
 */
#include "application/plevik/tracks/tracks.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "application/plevik/clips/clip.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/tracks/track_arrangement.hpp"
#include "application/plevik/tracks/track_helpers.hpp"
#include "application/plevik/tracks/track_layout.hpp"
#include "application/plevik/tracks/track_media.hpp"
#include "application/plevik/tracks/track_rules.hpp"
#include "domain/tempo.hpp"
#include "json/compare.hpp"

namespace plevik::tracks {

namespace {

// Keys that set_track_field leaves out of the track when they hold their reset value; other keys
// are always written.
constexpr std::array<std::string_view, 7> kResetKeys{"sends",      "folder",      "output",     "frozen",
                                                     "automation", "freeze_file", "input_right"};

// A missing key or a value of another type counts as false.
bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

bool non_empty_array(const json::Value* v) { return v && v->is_array() && !v->as_array().empty(); }

// The copy's "kind" when it is a non-empty string, else "audio".
std::string_view kind_or_audio(const json::Object& track) {
    const json::Value* k = track.find("kind");
    return k && k->is_string() && !k->as_string().empty() ? std::string_view(k->as_string()) : "audio";
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> as_i64(const json::Value* v) {
    if (!v || !v->is_integer()) return std::nullopt;
    if (v->is_i64()) return v->number().i;
    // A larger unsigned value would not survive the cast below, so it is treated as no integer at
    // all.
    if (v->number().u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v->number().u);
}

RefusalDto kind_has_takes(const json::Object& track, std::string_view kind) {
    const json::Value* n = track.find("name");
    json::Object params;
    params.push_unique("track", json::Value(n && n->is_string() ? std::string_view(n->as_string()) : ""));
    params.push_unique("kind", json::Value(kind));
    return session_refusal("session.track_kind_has_takes", std::move(params));
}

// Sets kind and channel count together, since the kind limits which counts and inputs make sense.
// Without a kind in the request only the count is applied, and without either the copy is left
// alone.
std::expected<void, RefusalDto> apply_kind(json::Object& copy, const Settings& s) {
    if (s.kind) {
        auto kind = check_track_kind(*s.kind);
        if (!kind) return std::unexpected(kind.error());
        // A track with takes or MIDI clips must keep its kind. The comparison goes through
        // kind_or_audio, so asking for "audio" on a track that has takes but no stored kind is
        // still accepted.
        if (*kind != kind_or_audio(copy) && (non_empty_array(copy.find("takes")) || non_empty_array(copy.find("midi_clips"))))
            return std::unexpected(kind_has_takes(copy, *s.kind));
        // An instrument has a fixed count and input; a channel count in the same request is
        // ignored, not checked.
        if (*kind == "instrument") {
            copy.set("kind", json::Value("instrument"));
            copy.set("channels", json::Value(1));
            copy.set("input", json::Value(0));
            return {};
        }
        // Written before apply_channel_count, which reads the kind to decide the input.
        copy.set("kind", json::Value(*kind));
        std::int64_t n = 1;
        // The count comes from the request, else from the track, else from its input.
        if (s.channels) {
            auto checked = check_track_channels(*s.channels);
            if (!checked) return std::unexpected(checked.error());
            n = *checked;
        } else if (auto current = as_i64(copy.find("channels"))) {
            n = *current;
        } else {
            const json::Value* input = copy.find("input");
            // Input 0 stands for two channels, the same pairing apply_input uses; another or a
            // missing input gives one. The comparison as double covers signed and unsigned numbers
            // alike.
            n = input && input->is_integer() && input->number().as_double() == 0 ? 2 : 1;
        }
        return apply_channel_count(copy, n);
    }
    if (s.channels) return apply_channel_count(copy, *s.channels);
    return {};
}

std::expected<void, RefusalDto> apply_input(json::Object& copy, const Settings& s) {
    // The left input drives this step: input_right on its own changes nothing.
    if (!s.input) return {};
    const json::Value* k = copy.find("kind");
    // Reads the kind after apply_kind has run, so a kind changed in the same request counts. For a
    // non-audio track the input is passed over without a refusal; a missing or empty kind counts
    // as audio.
    if (k && k->is_string() && !k->as_string().empty() && k->as_string() != "audio") return {};
    const std::int64_t input = *s.input;
    // A non-zero right input makes a pair: inputs 3 and 4 are stored as input 3, input_right 4 and
    // two channels. Both must lie in 1 to 16 and differ.
    if (s.input_right && *s.input_right != 0) {
        if (auto r = check_input_channel(input); !r) return std::unexpected(r.error());
        if (auto r = check_input_channel(*s.input_right); !r) return std::unexpected(r.error());
        if (input == *s.input_right) {
            json::Object params;
            params.push_unique("input", json::Value(input));
            return std::unexpected(session_refusal("session.input_pair", std::move(params)));
        }
        copy.set("input", json::Value(input));
        set_track_field(copy, "input_right", json::Value(*s.input_right), json::Value(0));
        copy.set("channels", json::Value(2));
        return {};
    }
    // Zero is a valid choice here but lies outside the range the check accepts.
    if (input != 0)
        if (auto r = check_input_channel(input); !r) return std::unexpected(r.error());
    copy.set("input", json::Value(input));
    // Value and reset are equal, so this removes input_right and a former pair does not linger.
    set_track_field(copy, "input_right", json::Value(0), json::Value(0));
    // The input has the last word on the count: a request with channels 2 and input 3 ends with
    // one channel.
    copy.set("channels", json::Value(input == 0 ? 2 : 1));
    return {};
}

// The chosen take becomes the track's only clip, over the whole file.
std::expected<void, RefusalDto> choose_take(EditContext& ctx, json::Object& copy, const Settings& s) {
    // Gives the reference below something to bind to when the track has no takes; every take
    // number is then out of range and refused with count 0.
    static const json::Array kNone;
    const json::Value* takes_v = copy.find("takes");
    const json::Array& takes = takes_v && takes_v->is_array() ? takes_v->as_array() : kNone;
    const std::int64_t t = *s.take;
    if (t < 1 || static_cast<std::uint64_t>(t) > takes.size()) {
        json::Object params;
        params.push_unique("track", json::Value(s.name));
        params.push_unique("take", json::Value(t));
        params.push_unique("count", json::Value(static_cast<std::uint64_t>(takes.size())));
        return std::unexpected(session_refusal("session.take_unknown", std::move(params)));
    }
    const json::Value& take = takes[static_cast<std::size_t>(t - 1)];
    const json::Value* file = take.get("file");
    const json::Value* bar = take.get("start_bar");
    const std::string_view file_text = file && file->is_string() ? std::string_view(file->as_string()) : "";
    // A take without a usable start bar is placed at bar 1.
    const double start_bar = bar && bar->is_number() ? bar->number().as_double() : 1.0;
    // The clip spans the whole file, so its length has to be read from the audio; a failure there
    // refuses the edit.
    auto seconds = studio_wav_seconds(ctx, file_text);
    if (!seconds) return std::unexpected(broken_session_refusal(seconds.error()));
    Clip clip;
    // Take 3 of the request is stored as index 2.
    clip.take = static_cast<std::uint64_t>(t - 1);
    clip.position_s = tempo::bar_to_seconds(ctx.tempo_map, start_bar);
    clip.start_s = 0;
    clip.duration_s = *seconds;
    json::Array clips;
    clips.push_back(json::to_value(clip));
    // Replaces the whole list, so earlier clips and their cuts are gone.
    copy.set("clips", json::Value(std::move(clips)));
    return {};
}

// Applies the settings to copy and answers the normalised folder instead of writing it. The answer
// is empty both when no folder was requested and when it is being cleared, so the caller has to
// look at s.folder to tell them apart.
std::expected<std::string, RefusalDto> configure_copy(EditContext& ctx, json::Object& copy, const Settings& s) {
    // Has to precede apply_input, which depends on the kind and may overrule the channel count.
    if (auto r = apply_kind(copy, s); !r) return std::unexpected(r.error());
    if (s.mute) copy.set("mute", json::Value(*s.mute));
    if (s.solo) copy.set("solo", json::Value(*s.solo));
    if (s.gain_db) {
        // Written as a negated range so that NaN, which fails both comparisons, is refused as
        // well.
        if (!(*s.gain_db >= -100.0 && *s.gain_db <= 12.0)) return std::unexpected(range_refusal("gain_db", -100.0, 12.0));
        copy.set("gain_db", json::Value(*s.gain_db));
    }
    // Unlike the gain, an excessive pan is limited rather than refused: 1.7 becomes 1.0.
    if (s.pan) copy.set("pan", json::Value(std::clamp(*s.pan, -1.0, 1.0)));
    if (auto r = apply_input(copy, s); !r) return std::unexpected(r.error());
    if (s.color) {
        if (auto r = check_track_color(*s.color); !r) return std::unexpected(r.error());
        copy.set("color", json::Value(*s.color));
    }
    std::string folder;
    if (s.folder) {
        auto normalised = check_folder_name(*s.folder);
        if (!normalised) return std::unexpected(normalised.error());
        folder = std::move(*normalised);
    }
    if (s.channel) {
        if (auto r = check_track_channel(*s.channel); !r) return std::unexpected(r.error());
        copy.set("channel", json::Value(*s.channel));
    }
    if (s.take)
        if (auto r = choose_take(ctx, copy, s); !r) return std::unexpected(r.error());
    return folder;
}

}  // namespace

void set_track_field(json::Object& track, std::string_view key, json::Value value, const json::Value& reset) {
    const bool resettable = std::find(kResetKeys.begin(), kResetKeys.end(), key) != kResetKeys.end();
    // Both conditions are needed: folder "" with reset "" removes the key, while a key outside the
    // list is stored even when it equals reset.
    if (resettable && json::deep_equal(value, reset)) {
        track.remove(key);
        return;
    }
    track.set(std::string(key), std::move(value));
}

// Walks the tracks once and, at the first member of a folder, pulls up its later members. For A in
// folder x, B in none, C in x and D in y, the order becomes A, C, B, D.
void group_folder_members(EditContext& ctx) {
    json::Value* tracks_v = ctx.document.get("tracks");
    if (!tracks_v || !tracks_v->is_array()) return;
    json::Array& tracks = tracks_v->as_array();
    // The new order as indices first, so that no track is copied.
    std::vector<std::size_t> order;
    order.reserve(tracks.size());
    // These views point into the tracks themselves, so they may be used only until the tracks are
    // moved below.
    std::vector<std::string_view> placed;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const std::string_view folder = folder_of(tracks[i]);
        if (folder.empty()) {
            order.push_back(i);
            continue;
        }
        // Members of this folder were already taken along with its first one.
        if (std::find(placed.begin(), placed.end(), folder) != placed.end()) continue;
        placed.push_back(folder);
        // Starting at i is enough, since an earlier member would have put the folder into placed.
        for (std::size_t j = i; j < tracks.size(); ++j)
            if (folder_of(tracks[j]) == folder) order.push_back(j);
    }
    json::Array grouped;
    grouped.reserve(tracks.size());
    // Each index occurs exactly once in order, so no track is lost or moved from twice.
    for (std::size_t i : order) grouped.push_back(std::move(tracks[i]));
    tracks = std::move(grouped);
}

EditOutcome set_master_gain(EditContext& ctx, double gain_db) {
    // Out-of-range values are limited, not refused: -80 is stored as -60.
    ctx.document.as_object().set("master_gain_db", json::Value(std::clamp(gain_db, -60.0, 12.0)));
    return EditOutcome::applied();
}

EditOutcome configure_track(EditContext& ctx, const Settings& s) {
    auto index = find_track(ctx, s.name);
    if (!index) return EditOutcome::refused(index.error());
    // Mute, solo, gain and pan stay adjustable on a frozen track; the settings listed here do not.
    const bool guarded = s.take || s.input || s.channels || s.channel || s.color || s.kind || s.folder;
    if (guarded && is_true(track_at(ctx, *index).get("frozen"))) {
        json::Object params;
        params.push_unique("track", json::Value(s.name));
        return EditOutcome::refused(session_refusal("track.frozen", std::move(params)));
    }
    // A full copy, so that a refusal halfway through leaves the stored track as it was.
    json::Value copy = track_at(ctx, *index);
    auto folder = configure_copy(ctx, copy.as_object(), s);
    if (!folder) return EditOutcome::refused(folder.error());
    json::Value& track = track_at_mut(ctx, *index);
    track = std::move(copy);
    // The folder must be in the document before grouping, which reads it from there. Grouping
    // moves the tracks, so neither track nor index may be used after it.
    if (s.folder) {
        set_track_field(track.as_object(), "folder", json::Value(*folder), json::Value(""));
        group_folder_members(ctx);
    }
    return EditOutcome::applied();
}

// Picks the operation by the type held in the variant, at compile time for each alternative. The
// last branch takes whatever type is left, so a new kind of edit needs its own branch here and in
// describe_track_edit.
EditOutcome apply_track_edit(const TrackEdit& edit, EditContext& ctx) {
    return std::visit(
        [&](const auto& op) -> EditOutcome {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, TrackEdit::Add>)
                return add_track(ctx, op.name, op.kind, op.channels, op.input, op.take);
            else if constexpr (std::is_same_v<T, TrackEdit::Remove>)
                return remove_track(ctx, op.name);
            else if constexpr (std::is_same_v<T, TrackEdit::MasterGain>)
                return set_master_gain(ctx, op.gain_db);
            else if constexpr (std::is_same_v<T, Settings>)
                return configure_track(ctx, op);
            else if constexpr (std::is_same_v<T, TrackEdit::Action>)
                return apply_track_action(ctx, op.name, op.action, op.new_name, op.position);
            else if constexpr (std::is_same_v<T, TrackEdit::Reorder>)
                return reorder_tracks(ctx, op);
            else if constexpr (std::is_same_v<T, TrackEdit::Folder>)
                return apply_folder_edit(ctx, op);
            else if constexpr (std::is_same_v<T, TrackEdit::SplitStereo>)
                return split_stereo(ctx, op.name);
            else if constexpr (std::is_same_v<T, TrackEdit::Bounce>)
                return bounce_track(ctx, op);
            else if constexpr (std::is_same_v<T, TrackEdit::Freeze>)
                return freeze_track(ctx, op.name, op.file);
            else
                return replace_take(ctx, op);
        },
        edit.value);
}

// Builds the label from the request alone, without the document, so it says nothing about the
// outcome. A bounce shows its source, not the new track, and a reorder only its size, as in
// "reorder 3 track(s)".
std::string describe_track_edit(const TrackEdit& edit) {
    auto in_parens = [](std::string_view name) { return " (" + std::string(name) + ")"; };
    return std::visit(
        [&](const auto& op) -> std::string {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, TrackEdit::Add>)
                return "add" + in_parens(op.name);
            else if constexpr (std::is_same_v<T, TrackEdit::Remove>)
                return "remove" + in_parens(op.name);
            else if constexpr (std::is_same_v<T, TrackEdit::MasterGain>)
                return "master gain";
            else if constexpr (std::is_same_v<T, Settings>)
                return "configure" + in_parens(op.name);
            else if constexpr (std::is_same_v<T, TrackEdit::Action>)
                return op.action + in_parens(op.name);
            else if constexpr (std::is_same_v<T, TrackEdit::Reorder>)
                return "reorder " + std::to_string(op.member_ids.size()) + " track(s)";
            else if constexpr (std::is_same_v<T, TrackEdit::Folder>)
                return "folder " + op.action + in_parens(op.name);
            else if constexpr (std::is_same_v<T, TrackEdit::SplitStereo>)
                return "split stereo" + in_parens(op.name);
            else if constexpr (std::is_same_v<T, TrackEdit::Bounce>)
                return "bounce" + in_parens(op.source);
            else if constexpr (std::is_same_v<T, TrackEdit::Freeze>)
                return std::string(op.file ? "freeze" : "unfreeze") + in_parens(op.name);
            else
                return "replace take" + in_parens(op.name);
        },
        edit.value);
}

}  // namespace plevik::tracks
