/*
 * Describes a project as a tree of value types: the project holds tracks, and a track holds its
 * clips, inserts, sends, MIDI clips, pitch points and automation. The json::Record specialisations
 * below the types map JSON keys to members, so a new member needs an entry there before it can be
 * read. A pitch curve can also arrive on its own, as a bare list of points.
 */
#pragma once
// The project the engine loads, renders and synchronises: read from request
// text (POST /project, the `project` of render requests) and from the JSON
// value that describes a song's session, with the same rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/tempo.hpp"
#include "records/inserts.hpp"
#include "records/midi_automation.hpp"
#include "records/music.hpp"
#include "json/record.hpp"

namespace control {

struct ClipRequest {
    std::string file;
    // Counted at the project's sample rate: with sample_rate 48000, position 96000 puts the clip
    // two seconds in.
    std::int64_t position = 0;  // project frames
};

struct SendRequest {
    std::uint32_t target = 0;
    // In decibels, so the initial 0 means unchanged level, not silence; -6 is roughly half the
    // amplitude.
    float level_db = 0;
    bool pre_fader = false;
};

struct TrackRequest {
    std::uint32_t id = 0;
    std::string name;
    float gain_db = 0;
    float pan = 0;
    bool mute = false;
    bool solo = false;
    // A required key, unlike the other lists of a track: a track without audio clips, a bus
    // included, still has to send an empty list.
    std::vector<ClipRequest> clips;
    std::vector<InsertSpec> inserts;
    std::vector<MidiClipRequest> midi_clips;
    std::optional<InstrumentRequest> instrument;
    std::vector<PitchPoint> pitch;
    bool bus = false;
    // Optional because 0 is an ordinary value of this type: an absent output stays distinct from
    // output 0.
    std::optional<std::uint32_t> output;
    std::vector<SendRequest> sends;
    std::vector<AutomationLaneRequest> automation;
    bool session_clips = false;
};

struct ProjectRequest {
    // The zeros here and in bpm are only placeholders, as both keys are required in the text that
    // is read.
    std::uint32_t sample_rate = 0;
    double bpm = 0;
    // Left empty when the text gives none, so code using the project can tell a missing metre from
    // a stated one and has to handle both.
    std::optional<std::int32_t> beats_per_bar;
    std::optional<tempo::TempoMapSpec> tempo_map;
    std::optional<float> master_gain_db;
    std::vector<InsertSpec> master_inserts;
    std::vector<TrackRequest> tracks;
    std::optional<std::string> song_dir;
};

struct PitchRequest {
    std::vector<PitchPoint> points;
};

}  // namespace control

template <>
struct json::Record<control::ClipRequest> {
    using R = control::ClipRequest;
    static constexpr std::string_view name = "struct ClipRequest";
    static constexpr auto fields = std::tuple{
        field("file", &R::file, required),
        field("position", &R::position, required),
    };
};

template <>
struct json::Record<control::SendRequest> {
    using R = control::SendRequest;
    static constexpr std::string_view name = "struct SendRequest";
    static constexpr auto fields = std::tuple{
        field("target", &R::target, required),
        field("level_db", &R::level_db, required),
        field("pre_fader", &R::pre_fader, defaulted),
    };
};

template <>
struct json::Record<control::TrackRequest> {
    using R = control::TrackRequest;
    static constexpr std::string_view name = "struct TrackRequest";
    // A minimal track gives id, gain_db, pan, mute, solo and clips. Leaving out bus or
    // session_clips means false, and leaving out a defaulted list means an empty one.
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("name", &R::name, defaulted),
        field("gain_db", &R::gain_db, required),
        field("pan", &R::pan, required),
        field("mute", &R::mute, required),
        field("solo", &R::solo, required),
        field("clips", &R::clips, required),
        field("inserts", &R::inserts, defaulted),
        field("midi_clips", &R::midi_clips, defaulted),
        field("instrument", &R::instrument, optional),
        field("pitch", &R::pitch, defaulted),
        field("bus", &R::bus, defaulted),
        field("output", &R::output, optional),
        field("sends", &R::sends, defaulted),
        field("automation", &R::automation, defaulted),
        field("session_clips", &R::session_clips, defaulted),
    };
};

template <>
struct json::Record<control::ProjectRequest> {
    using R = control::ProjectRequest;
    static constexpr std::string_view name = "struct ProjectRequest";
    static constexpr auto fields = std::tuple{
        field("sample_rate", &R::sample_rate, required),
        field("bpm", &R::bpm, required),
        field("beats_per_bar", &R::beats_per_bar, optional),
        field("tempo_map", &R::tempo_map, optional),
        field("master_gain_db", &R::master_gain_db, optional),
        field("master_inserts", &R::master_inserts, defaulted),
        field("tracks", &R::tracks, required),
        field("song_dir", &R::song_dir, optional),
    };
};

template <>
struct json::Record<control::PitchRequest> {
    using R = control::PitchRequest;
    static constexpr std::string_view name = "struct PitchRequest";
    // The points key may be missing, which gives the same empty list as sending no points, just as
    // pitch does on a track.
    static constexpr auto fields = std::tuple{
        field("points", &R::points, defaulted),
    };
};
