/*
 * Turns MIDI requests into typed values: the "op" text chooses an alternative of MidiEdit::value,
 * and its Record table fills the members. Notes, controllers and laid clips stay raw JSON, so
 * their contents are checked by the code that applies the edit and not by these tables. Clip
 * numbers are unsigned here, while the audio clip edits mostly use signed ones. Where a list is
 * optional, none and an empty list are two different requests.
 */
#pragma once
// MIDI edits (family "midi"): clip creation and content, a track's instrument,
// laying and moving clips, clip actions, quantising, controller lanes and drum
// cells. The reader checks shape only; texts and ranges are judged when applied.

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

// Holds one edit. Its Instrument chooses a track's instrument by text, whereas
// InsertEdit::Instrument carries parameters and a preset.
struct MidiEdit {
    // No member initialisers in the first alternative: they would keep the
    // variant from being default-constructible inside this struct.
    struct Create {
        std::string track;
        // Without an initialiser, a local Create declared without braces has indeterminate numbers
        // here and in length_bars. Write Create{} to get 0; a default-constructed MidiEdit gets 0
        // as well, because std::variant value-initialises its first alternative.
        double position_bar;
        double length_bars;
        std::string name;
        std::vector<json::Value> notes;
        std::vector<json::Value> controllers;
    };
    // Each part that is none stays as it is.
    struct Content {
        std::string track;
        std::uint64_t clip = 0;
        // An empty list is a value and not none, so it asks for a clip without notes instead of
        // leaving the notes alone.
        std::optional<std::vector<json::Value>> notes;
        std::optional<std::vector<json::Value>> controllers;
        std::optional<double> length_bars;
    };
    struct Instrument {
        std::string track;
        std::string instrument;
    };
    struct Lay {
        std::string track;
        bool create = false;             // add the track as an instrument track first
        std::vector<json::Value> clips;  // MIDI clip objects, read by the handler
    };
    struct Move {
        // Numbers from 1 in an unsigned type: 0 can be held but names no clip, and subtracting 1
        // from it would wrap to a huge index. Check for 0 before converting.
        std::vector<std::pair<std::string, std::uint64_t>> clips;  // (track, clip number from 1)
        double delta_bars = 0;
    };
    // One type for all actions on a clip; the action text decides which of the optional values
    // matter. The new name is called name here and clip_name in ClipAction.
    struct Clip {
        std::string track;
        std::uint64_t clip = 0;
        std::string action;
        std::optional<double> position_bar;
        std::optional<double> left_bar;
        std::optional<double> right_bar;
        // Starts at 1, whereas ClipAction::times is an optional. A handler shared by both must
        // settle what none means for the audio side.
        std::int64_t times = 1;
        std::optional<std::string> target_track;
        std::optional<std::string> name;
    };
    struct Quantize {
        // Holds (track, clip number) pairs like Move, so one request can quantise clips on several
        // tracks with the same grid and strength.
        std::vector<std::pair<std::string, std::uint64_t>> clips;
        std::string grid;
        std::int64_t strength = 0;
    };
    struct Lane {
        std::string track;
        std::uint64_t clip = 0;
        std::string kind;
        // These two are optional because the lane is identified by kind first; a handler must test
        // them before use, as none is not 0.
        std::optional<std::int64_t> number;
        std::optional<std::int64_t> channel;
        std::vector<std::pair<double, double>> points;
    };
    struct DrumCell {
        std::string track;
        std::uint64_t clip = 0;
        std::string sound;
        // Means something only together with steps_per_beat: at 4 steps per beat, step 6 lies 6 /
        // 4 = 1.5 beats along the grid, and at 3 steps it lies on beat 2.
        std::int64_t step = 0;
        // Wider than a MIDI velocity, which ends at 127, so a value such as 200 arrives unchanged
        // and has to be judged when applied.
        std::int64_t velocity = 0;
        // Used as a divisor when a step is turned into beats, so 0 or a negative number must be
        // turned away before that.
        std::int64_t steps_per_beat = 4;
    };

    // Order must match json::Union<MidiEdit>::names. Create has to stay first or give way to
    // another type without member initialisers.
    std::variant<Create, Content, Instrument, Lay, Move, Clip, Quantize, Lane, DrumCell> value;
};

}  // namespace plevik

template <>
struct json::Union<plevik::MidiEdit> {
    static constexpr std::string_view name = "MidiEdit";
    static constexpr std::string_view tag = "op";
    // Paired with the variant by index: "create" at 0 is Create and "drum_cell" at 8 is DrumCell.
    // Swapping two names still compiles but reads requests into the wrong type.
    static constexpr std::array<std::string_view, 9> names{
        "create", "content", "instrument", "lay", "move", "clip", "quantize", "lane", "drum_cell"};
};

template <>
struct json::Record<plevik::MidiEdit::Create> {
    using R = plevik::MidiEdit::Create;
    static constexpr std::string_view name = "struct variant MidiEdit::Create";
    // Track, position and length are enough for a clip; without the other keys it has no name,
    // notes or controllers.
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("position_bar", &R::position_bar, required),
        field("length_bars", &R::length_bars, required),
        field("name", &R::name, defaulted),
        field("notes", &R::notes, defaulted),
        field("controllers", &R::controllers, defaulted),
    };
};

template <>
struct json::Record<plevik::MidiEdit::Content> {
    using R = plevik::MidiEdit::Content;
    static constexpr std::string_view name = "struct variant MidiEdit::Content";
    // A request with only track and clip is well formed and leaves the clip's content as it is.
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clip", &R::clip, required),
        field("notes", &R::notes, optional_element),
        field("controllers", &R::controllers, optional_element),
        field("length_bars", &R::length_bars, optional_element),
    };
};

template <>
struct json::Record<plevik::MidiEdit::Instrument> {
    using R = plevik::MidiEdit::Instrument;
    static constexpr std::string_view name = "struct variant MidiEdit::Instrument";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("instrument", &R::instrument, required),
    };
};

template <>
struct json::Record<plevik::MidiEdit::Lay> {
    using R = plevik::MidiEdit::Lay;
    static constexpr std::string_view name = "struct variant MidiEdit::Lay";
    // The clips list is required even when create is true, so adding a bare track still means
    // sending an empty list.
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("create", &R::create, defaulted),
        field("clips", &R::clips, required),
    };
};

template <>
struct json::Record<plevik::MidiEdit::Move> {
    using R = plevik::MidiEdit::Move;
    static constexpr std::string_view name = "struct variant MidiEdit::Move";
    static constexpr auto fields = std::tuple{
        field("clips", &R::clips, required),
        field("delta_bars", &R::delta_bars, required),
    };
};

template <>
struct json::Record<plevik::MidiEdit::Clip> {
    using R = plevik::MidiEdit::Clip;
    static constexpr std::string_view name = "struct variant MidiEdit::Clip";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clip", &R::clip, required),
        field("action", &R::action, required),
        field("position_bar", &R::position_bar, optional_element),
        field("left_bar", &R::left_bar, optional_element),
        field("right_bar", &R::right_bar, optional_element),
        field("times", &R::times, defaulted),
        field("target_track", &R::target_track, optional_element),
        field("name", &R::name, optional_element),
    };
};

template <>
struct json::Record<plevik::MidiEdit::Quantize> {
    using R = plevik::MidiEdit::Quantize;
    static constexpr std::string_view name = "struct variant MidiEdit::Quantize";
    static constexpr auto fields = std::tuple{
        field("clips", &R::clips, required),
        field("grid", &R::grid, required),
        field("strength", &R::strength, required),
    };
};

template <>
struct json::Record<plevik::MidiEdit::Lane> {
    using R = plevik::MidiEdit::Lane;
    static constexpr std::string_view name = "struct variant MidiEdit::Lane";
    // The number and channel use the marker optional, unlike the optional_element members
    // elsewhere in this header; keep the difference when editing the table.
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clip", &R::clip, required),
        field("kind", &R::kind, required),
        field("number", &R::number, optional),
        field("channel", &R::channel, optional),
        field("points", &R::points, defaulted),
    };
};

template <>
struct json::Record<plevik::MidiEdit::DrumCell> {
    using R = plevik::MidiEdit::DrumCell;
    static constexpr std::string_view name = "struct variant MidiEdit::DrumCell";
    // Velocity is required and has no fallback, while steps_per_beat may be left out; a sender
    // working on another grid must send it, or its step numbers land elsewhere.
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clip", &R::clip, required),
        field("sound", &R::sound, required),
        field("step", &R::step, required),
        field("velocity", &R::velocity, required),
        field("steps_per_beat", &R::steps_per_beat, defaulted),
    };
};
