/*
 * Gives audio clip requests a typed form and ties that form to JSON. The text under "op" picks one
 * alternative of ClipEdit::value, and that alternative's Record table pairs JSON keys with struct
 * members. Small types such as ClipRef, Laid and NewTake have tables of their own because they
 * appear inside the lists and optionals of the edits. The types hold no checks: a clip number of 0
 * or an unknown mode fits them and travels on to the code that applies the edit. Some positions
 * count from 1 and others from 0, so look at the type before passing a number on.
 */
#pragma once
// Clip edits (family "clips"): placing, moving, comping, zoning, pasting and
// joining audio clips, loudness targets, takes, warping, laps, pitch edits and
// the per-clip actions. The reader checks shape only; tracks, clips, takes,
// modes and ranges are judged when the edit is applied.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace plevik {

// One action on one clip; `action` says which of the optional values it uses.
// Clip and take numbers count from 1.
struct ClipAction {
    std::string track;
    std::string action;
    // A fresh object holds 0, which names no clip because numbering starts at 1. The signed type
    // can also hold a negative number, so the range has to be checked when the action is applied.
    std::int64_t clip = 0;
    std::optional<double> position_bar;
    std::optional<double> left_bar;
    std::optional<double> right_bar;
    std::optional<double> gain_db;
    std::optional<double> fade_in_ms;
    std::optional<double> fade_out_ms;
    // Counts from 1, unlike Laid::take: take 1 here is index 0 there.
    std::optional<std::int64_t> take;
    std::optional<std::int64_t> times;
    std::optional<std::string> clip_name;
    std::optional<std::string> target_track;
};

// A clip named by its track and its number from 1.
struct ClipRef {
    std::string track;
    std::int64_t n = 0;
};

// A copied clip; `kind` "midi" names a MIDI clip, any other text an audio clip.
struct Copied {
    std::string track;
    std::int64_t n = 0;
    // Track and number alone do not tell an audio clip from a MIDI clip. Since any text but "midi"
    // means audio, a misspelling such as "Midi" is taken as an audio clip and not as an unknown
    // kind.
    std::string kind;
};

// A pitch shift over a span of a clip; times in seconds from the clip's start.
struct PitchMove {
    double start_s = 0;
    double duration_s = 0;
    // 100 cents make a semitone, so -150 is one and a half semitones down.
    double cents = 0;
};

// A clip cut from a take; `take` is an index from 0 into the track's takes.
struct Laid {
    // Unsigned, so it can be used as an index directly; subtract 1 first when the number comes
    // from a type that counts from 1. With start_s 3.5 and duration_s 2, the clip uses the take
    // from 3.5 s to 5.5 s.
    std::uint64_t take = 0;
    double position_s = 0;
    double start_s = 0;
    double duration_s = 0;
};

// A take's audio file (relative to the song's studio folder), date and analysis.
struct NewTake {
    std::string file;
    std::string date;
    // Kept as plain JSON, so the table below names no keys inside it; whoever uses an entry must
    // check that it is there and has the expected type.
    json::Object analysis;
};

// Holds exactly one edit at a time. Nesting the alternatives lets short names such as Move be used
// again in InsertEdit and MidiEdit without a clash.
struct ClipEdit {
    struct Place {
        std::string track;
        // The take is named by this track and the new clip goes to the track above; the two may be
        // the same.
        std::string source_track;
        std::int64_t take = 0;
        double position_bar = 0;
        // Offset into the take, not into the song. For a 10 s take, start_s 3.5 with no duration
        // gives a clip of 6.5 s.
        double start_s = 0;
        std::optional<double> duration_s;  // none: to the end of the take
    };
    // Each ClipRef brings its own track, so one move can span several tracks, while the single
    // delta applies to the whole list.
    struct Move {
        std::vector<ClipRef> clips;
        double delta_bars = 0;
    };
    // Blocks need not fall on bar lines: (4.0, 6.5, "b") covers two and a half bars.
    struct Comp {
        std::string track;
        std::int64_t a = 0;
        std::int64_t b = 0;
        // (start bar, end bar, "a" or "b"): fractional bars of the song.
        std::vector<std::tuple<double, double, std::string>> blocks;
    };
    // Measured in bars of the song, whereas KeepRegions uses seconds from a clip's start; do not
    // pass values from one to the other without converting them.
    struct Zone {
        std::string track;
        double start_bar = 0;
        double end_bar = 0;
        std::string mode;  // "keep" or "erase"
    };
    // Carries references to the copied clips and none of their content, so the sources must still
    // be found when the paste is applied.
    struct Paste {
        std::vector<Copied> clips;
        double position_bar = 0;
        std::optional<std::string> target_track;
    };
    // The two empty states combine: a request with no clips and no target clears the target of
    // every clip on the track.
    struct Normalize {
        std::string track;
        std::vector<std::int64_t> clips;   // empty: every clip of the track
        std::optional<double> target_lufs;  // none clears the target
    };
    // Indexes count from 0 here, so clip number 3 of a ClipAction is index 2. An index may occur
    // more than once: (2, 0, 1.5) and (2, 3, 4) name two spans of the same clip.
    struct KeepRegions {
        std::string track;
        // (clip index from 0, start s, end s) from the clip's start.
        std::vector<std::tuple<std::uint64_t, double, double>> regions;
    };
    struct Join {
        std::string track;
        std::int64_t clip = 0;
        // Holds the file, date and analysis of a take when the sender supplies one; none is a
        // valid request too.
        std::optional<NewTake> mixed;
    };
    struct AdoptTake {
        std::string track;
        std::int64_t clip = 0;
        // A whole take description, unlike the take numbers in Place and ChooseLap.
        NewTake take;
        // Starts false, so pitch edits are cleared only on request.
        bool clear_pitch_edits = false;
    };
    struct Warp {
        std::string track;
        std::int64_t clip = 0;
        // A marker (2.0, 2.5) ties the moment at 2.0 s of the source to 2.5 s of the target.
        std::vector<std::pair<double, double>> markers;  // (source s, target s)
        // An empty list is not the same as none: it is a value in its own right and does not keep
        // the stored list. Test has_value(), not the length.
        std::optional<std::vector<double>> added;        // none keeps the stored list
        std::optional<std::vector<double>> ignored;
    };
    // Lays several clips on one track in one edit, in seconds; Place lays a single clip and
    // positions it in bars.
    struct LayTakes {
        std::string track;
        std::vector<Laid> clips;
    };
    struct ChooseLap {
        std::string track;
        std::int64_t take = 0;
        std::int64_t lap = 0;
    };
    // One key and scale serve the whole clip, while each entry of edits shifts its own span of it.
    struct Pitch {
        std::string track;
        std::int64_t clip = 0;
        std::int64_t key = 0;  // pitch class 0 to 11
        std::string scale;
        std::vector<PitchMove> edits;
    };

    // The order must match json::Union<ClipEdit>::names, as position is all that links a type to
    // its "op" text. ClipAction comes first and is defined outside this struct, so its member
    // initialisers are complete here and a ClipEdit can be default-constructed. A nested type with
    // initialisers, such as Place, could not take the first position.
    std::variant<ClipAction, Place, Move, Comp, Zone, Paste, Normalize, KeepRegions, Join, AdoptTake, Warp,
                 LayTakes, ChooseLap, Pitch>
        value;
};

}  // namespace plevik

// A template of namespace json cannot be specialised inside plevik, so the tables stand after that
// namespace closes.
template <>
struct json::Record<plevik::ClipAction> {
    using R = plevik::ClipAction;
    static constexpr std::string_view name = "struct ClipAction";
    // Pairs each JSON key with a member pointer and a marker for how the key is treated. A member
    // added to the struct needs an entry here as well, since nothing else in this header links it
    // to JSON.
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("action", &R::action, required),
        field("clip", &R::clip, required),
        field("position_bar", &R::position_bar, optional_element),
        field("left_bar", &R::left_bar, optional_element),
        field("right_bar", &R::right_bar, optional_element),
        field("gain_db", &R::gain_db, optional_element),
        field("fade_in_ms", &R::fade_in_ms, optional_element),
        field("fade_out_ms", &R::fade_out_ms, optional_element),
        field("take", &R::take, optional_element),
        field("times", &R::times, optional_element),
        field("clip_name", &R::clip_name, optional_element),
        field("target_track", &R::target_track, optional_element),
    };
};

template <>
struct json::Record<plevik::ClipRef> {
    using R = plevik::ClipRef;
    static constexpr std::string_view name = "struct ClipRef";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("n", &R::n, required),
    };
};

template <>
struct json::Record<plevik::Copied> {
    using R = plevik::Copied;
    static constexpr std::string_view name = "struct Copied";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("n", &R::n, required),
        field("kind", &R::kind, required),
    };
};

template <>
struct json::Record<plevik::PitchMove> {
    using R = plevik::PitchMove;
    static constexpr std::string_view name = "struct PitchMove";
    static constexpr auto fields = std::tuple{
        field("start_s", &R::start_s, required),
        field("duration_s", &R::duration_s, required),
        field("cents", &R::cents, required),
    };
};

template <>
struct json::Record<plevik::Laid> {
    using R = plevik::Laid;
    static constexpr std::string_view name = "struct Laid";
    static constexpr auto fields = std::tuple{
        field("take", &R::take, required),
        field("position_s", &R::position_s, required),
        field("start_s", &R::start_s, required),
        field("duration_s", &R::duration_s, required),
    };
};

// Only the analysis is marked defaulted, so a take without one has an empty object there.
template <>
struct json::Record<plevik::NewTake> {
    using R = plevik::NewTake;
    static constexpr std::string_view name = "struct NewTake";
    static constexpr auto fields = std::tuple{
        field("file", &R::file, required),
        field("date", &R::date, required),
        field("analysis", &R::analysis, defaulted),
    };
};

template <>
struct json::Union<plevik::ClipEdit> {
    static constexpr std::string_view name = "ClipEdit";
    static constexpr std::string_view tag = "op";
    // Same order as the alternatives of ClipEdit::value: "clip" at index 0 is ClipAction and
    // "pitch" at index 13 is Pitch. Raise the count along with the list: too many names do not
    // compile, but too few leave empty names at the end.
    static constexpr std::array<std::string_view, 14> names{
        "clip", "place", "move", "comp", "zone", "paste", "normalize",
        "keep_regions", "join", "adopt_take", "warp", "lay_takes", "choose_lap", "pitch"};
};

template <>
struct json::Record<plevik::ClipEdit::Place> {
    using R = plevik::ClipEdit::Place;
    static constexpr std::string_view name = "struct variant ClipEdit::Place";
    // Without start_s and duration_s the clip covers the whole take: it starts at 0 and runs to
    // the end.
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("source_track", &R::source_track, required),
        field("take", &R::take, required),
        field("position_bar", &R::position_bar, required),
        field("start_s", &R::start_s, defaulted),
        field("duration_s", &R::duration_s, optional_element),
    };
};

template <>
struct json::Record<plevik::ClipEdit::Move> {
    using R = plevik::ClipEdit::Move;
    static constexpr std::string_view name = "struct variant ClipEdit::Move";
    static constexpr auto fields = std::tuple{
        field("clips", &R::clips, required),
        field("delta_bars", &R::delta_bars, required),
    };
};

template <>
struct json::Record<plevik::ClipEdit::Comp> {
    using R = plevik::ClipEdit::Comp;
    static constexpr std::string_view name = "struct variant ClipEdit::Comp";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("a", &R::a, required),
        field("b", &R::b, required),
        field("blocks", &R::blocks, required),
    };
};

template <>
struct json::Record<plevik::ClipEdit::Zone> {
    using R = plevik::ClipEdit::Zone;
    static constexpr std::string_view name = "struct variant ClipEdit::Zone";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("start_bar", &R::start_bar, required),
        field("end_bar", &R::end_bar, required),
        field("mode", &R::mode, required),
    };
};

template <>
struct json::Record<plevik::ClipEdit::Paste> {
    using R = plevik::ClipEdit::Paste;
    static constexpr std::string_view name = "struct variant ClipEdit::Paste";
    static constexpr auto fields = std::tuple{
        field("clips", &R::clips, required),
        field("position_bar", &R::position_bar, required),
        field("target_track", &R::target_track, optional_element),
    };
};

template <>
struct json::Record<plevik::ClipEdit::Normalize> {
    using R = plevik::ClipEdit::Normalize;
    static constexpr std::string_view name = "struct variant ClipEdit::Normalize";
    // Leaving out clips widens the edit to the whole track, so a sender that means certain clips
    // must list them.
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clips", &R::clips, defaulted),
        field("target_lufs", &R::target_lufs, optional_element),
    };
};

template <>
struct json::Record<plevik::ClipEdit::KeepRegions> {
    using R = plevik::ClipEdit::KeepRegions;
    static constexpr std::string_view name = "struct variant ClipEdit::KeepRegions";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("regions", &R::regions, required),
    };
};

template <>
struct json::Record<plevik::ClipEdit::Join> {
    using R = plevik::ClipEdit::Join;
    static constexpr std::string_view name = "struct variant ClipEdit::Join";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clip", &R::clip, required),
        field("mixed", &R::mixed, optional_element),
    };
};

template <>
struct json::Record<plevik::ClipEdit::AdoptTake> {
    using R = plevik::ClipEdit::AdoptTake;
    static constexpr std::string_view name = "struct variant ClipEdit::AdoptTake";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clip", &R::clip, required),
        field("take", &R::take, required),
        field("clear_pitch_edits", &R::clear_pitch_edits, defaulted),
    };
};

template <>
struct json::Record<plevik::ClipEdit::Warp> {
    using R = plevik::ClipEdit::Warp;
    static constexpr std::string_view name = "struct variant ClipEdit::Warp";
    // The added and ignored lists use the marker optional, while the other optional members in
    // this header use optional_element. The markers are separate, so do not swap one for the other
    // to make the tables look alike.
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clip", &R::clip, required),
        field("markers", &R::markers, defaulted),
        field("added", &R::added, optional),
        field("ignored", &R::ignored, optional),
    };
};

template <>
struct json::Record<plevik::ClipEdit::LayTakes> {
    using R = plevik::ClipEdit::LayTakes;
    static constexpr std::string_view name = "struct variant ClipEdit::LayTakes";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clips", &R::clips, required),
    };
};

template <>
struct json::Record<plevik::ClipEdit::ChooseLap> {
    using R = plevik::ClipEdit::ChooseLap;
    static constexpr std::string_view name = "struct variant ClipEdit::ChooseLap";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("take", &R::take, required),
        field("lap", &R::lap, required),
    };
};

template <>
struct json::Record<plevik::ClipEdit::Pitch> {
    using R = plevik::ClipEdit::Pitch;
    static constexpr std::string_view name = "struct variant ClipEdit::Pitch";
    // The edits list is required, so a request without pitch moves still has to send it, empty.
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clip", &R::clip, required),
        field("key", &R::key, required),
        field("scale", &R::scale, required),
        field("edits", &R::edits, required),
    };
};
