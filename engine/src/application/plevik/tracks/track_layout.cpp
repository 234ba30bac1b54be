/*
 * Creates tracks, changes their channel count and duplicates them, writing straight into the
 * session document. New and copied names must satisfy the name rules and be unused, because other
 * tracks refer to a track by its name. Checks run before the first write, so a refusal leaves the
 * document as it was. An imported take enters along with its new track, as a take record plus,
 * when long enough, one clip that plays it.
 */
#include "application/plevik/tracks/track_layout.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "application/plevik/clips/clip.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/tracks/track_helpers.hpp"
#include "application/plevik/tracks/track_rules.hpp"
#include "domain/drum_grid.hpp"
#include "domain/tempo.hpp"

namespace plevik::tracks {

namespace {

bool name_taken(const EditContext& ctx, std::string_view name) { return find_track(ctx, name).has_value(); }

RefusalDto track_exists(std::string_view name) {
    json::Object params;
    params.push_unique("track", json::Value(name));
    return session_refusal("session.track_exists", std::move(params));
}

json::Value take_record(const ImportedTake& take, const tempo::TempoMap& map) {
    json::Object t;
    t.push_unique("file", json::Value(take.file));
    t.push_unique("start_bar", json::Value(round_start_bar(tempo::seconds_to_bar(map, take.position_s))));
    t.push_unique("date", json::Value(take.date));
    t.push_unique("latency_samples", json::Value(0));
    t.push_unique("analysis", json::Value(take.analysis));
    t.push_unique("engine", json::Value(""));
    return json::Value(std::move(t));
}

// The clips of an imported take: one, unless it is 0.01 s or shorter.
json::Array take_clips(const ImportedTake& take) {
    json::Array clips;
    if (take.duration_s > 0.01) {
        Clip clip;
        clip.take = 0;
        // A take placed before the start of the song has its clip put at 0, with the full duration
        // kept: position -0.5 and duration 3 give a clip from 0 to 3 seconds.
        clip.position_s = take.position_s < 0 ? 0.0 : take.position_s;
        clip.start_s = 0;
        clip.duration_s = take.duration_s;
        clips.push_back(json::to_value(clip));
    }
    return clips;
}

}  // namespace

double round_start_bar(double bar) { return drum_grid::round4(bar); }

// Creates an empty "tracks" array when there is none and replaces a value of another type, so
// unlike tracks_of it can't come back empty-handed. The reference lasts only until the document's
// keys or that value change.
json::Array& tracks_array_mut(EditContext& ctx) {
    json::Object& doc = ctx.document.as_object();
    json::Value* tracks = doc.find("tracks");
    if (!tracks || !tracks->is_array()) tracks = &doc.set("tracks", json::Value(json::Array{}));
    return tracks->as_array();
}

EditOutcome add_track(EditContext& ctx, std::string_view name, std::string_view kind, std::int64_t channels,
                      std::optional<std::int64_t> input, const std::optional<ImportedTake>& take) {
    if (auto r = check_name(name, "track"); !r) return EditOutcome::refused(r.error());
    if (name_taken(ctx, name)) return EditOutcome::refused(track_exists(name));
    auto canonical = check_track_kind(kind);
    if (!canonical) return EditOutcome::refused(canonical.error());
    // The count is checked for every kind, even though a bus or an instrument track doesn't use it
    // below.
    if (auto r = check_track_channels(channels); !r) return EditOutcome::refused(r.error());
    if (take)
        if (auto r = check_file_inside_song(name, take->file); !r) return EditOutcome::refused(r.error());

    // One channel and no input are the values an instrument track keeps; a bus gets two channels
    // and no input.
    std::int64_t layout_channels = 1;
    std::int64_t layout_input = 0;
    if (*canonical == "bus") {
        layout_channels = 2;
    } else if (*canonical == "audio") {
        layout_channels = channels;
        // An input that is absent or outside 1 to 16 falls back to 1 instead of being refused, so
        // 20 becomes 1. Two-channel audio keeps input 0.
        if (channels == 1) layout_input = input && *input >= 1 && *input <= 16 ? *input : 1;
    }

    json::Object t;
    t.push_unique("name", json::Value(name));
    t.push_unique("mute", json::Value(false));
    t.push_unique("solo", json::Value(false));
    t.push_unique("gain_db", json::Value(0.0));
    t.push_unique("pan", json::Value(0.0));
    t.push_unique("highpass_hz", json::Value(0.0));
    t.push_unique("lowpass_hz", json::Value(0.0));
    t.push_unique("eq_hz", json::Value(0.0));
    t.push_unique("eq_gain_db", json::Value(0.0));
    t.push_unique("eq_q", json::Value(1.0));
    t.push_unique("comp_threshold_db", json::Value(0.0));
    t.push_unique("comp_ratio", json::Value(3.0));
    t.push_unique("input", json::Value(layout_input));
    t.push_unique("channel", json::Value(0));
    json::Array takes;
    json::Array clips;
    if (take) {
        // Goes in as the first take, the one that the clip refers to by index 0.
        takes.push_back(take_record(*take, ctx.tempo_map));
        clips = take_clips(*take);
    }
    t.push_unique("takes", json::Value(std::move(takes)));
    t.push_unique("clips", json::Value(std::move(clips)));
    t.push_unique("color", json::Value(""));
    t.push_unique("inserts", json::Value(json::Array{}));
    t.push_unique("kind", json::Value(*canonical));
    t.push_unique("channels", json::Value(layout_channels));
    t.push_unique("instrument", json::Value("builtin"));
    t.push_unique("midi_clips", json::Value(json::Array{}));
    t.push_unique("instrument_params", json::Value(json::Object{}));
    t.push_unique("instrument_preset", json::Value(""));

    tracks_array_mut(ctx).push_back(json::Value(std::move(t)));
    return EditOutcome::applied();
}

// Sets the count and then brings the input into line. A one-channel audio track keeps a stored
// input of 5, and a stored 0, as left by a spell with two channels, becomes 1. Two channels, a bus
// or an instrument track give 0.
std::expected<void, RefusalDto> apply_channel_count(json::Object& track, std::int64_t channels) {
    if (auto r = check_track_channels(channels); !r) return std::unexpected(r.error());
    const json::Value* k = track.find("kind");
    const std::string kind = k && k->is_string() ? k->as_string() : "audio";  // a copy: setting keys may move them
    std::int64_t input = 1;
    if (channels == 1) {
        // Read before "channels" is set, since the pointer may not survive that change.
        const json::Value* i = track.find("input");
        if (i && i->is_i64()) input = i->number().i;
        // An unsigned value too large for a signed integer is passed over, leaving the default of
        // 1.
        if (i && i->is_u64() && i->number().u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            input = static_cast<std::int64_t>(i->number().u);
    }
    track.set("channels", json::Value(channels));
    const bool no_input = kind == "bus" || kind == "instrument" || channels == 2;
    track.set("input", json::Value(no_input ? 0 : (input >= 1 && input <= 16 ? input : 1)));
    return {};
}

// The copy keeps everything but the name, including folder, clips, output and sends, and the name
// it received is returned to the caller.
std::expected<std::string, RefusalDto> duplicate_track(EditContext& ctx, std::string_view name,
                                                       const std::optional<std::string>& new_name) {
    auto index = find_track(ctx, name);
    if (!index) return std::unexpected(index.error());
    std::string copy_name;
    if (new_name) {
        copy_name = *new_name;
    } else {
        // Numbering starts at 2 and takes the first free suffix: "Bass" gives "Bass_2", or
        // "Bass_3" if that is taken. Copying "Bass_2" gives "Bass_2_2".
        for (std::uint64_t n = 2;; ++n) {
            copy_name = std::string(name) + "_" + std::to_string(n);
            if (!name_taken(ctx, copy_name)) break;
        }
    }
    // Generated names are checked as well, because the suffix can exceed the limit: 39 characters
    // plus "_2" make 41 and are refused. An empty new_name also ends here.
    if (auto r = check_name(copy_name, "track"); !r) return std::unexpected(r.error());
    if (name_taken(ctx, copy_name)) return std::unexpected(track_exists(copy_name));

    // A full copy is taken before the insertion, which may relocate the original.
    json::Value copy = track_at(ctx, *index);
    copy.as_object().set("name", json::Value(copy_name));
    json::Array& tracks = tracks_array_mut(ctx);
    // Placed directly behind the original, so the copy stays within the same folder block.
    tracks.insert(tracks.begin() + static_cast<std::ptrdiff_t>(*index) + 1, std::move(copy));
    return copy_name;
}

}  // namespace plevik::tracks
