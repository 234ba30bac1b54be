/*
 * Declares the bodies of the track edits and the JSON descriptions that fill them. The tag `op`
 * picks an alternative of TrackEdit::value, and the Record for that type maps its keys to members.
 * Three bodies are built from shared pieces: an added or bounced track carries an ImportedTake,
 * and a replaced take carries the NewTake declared with the clip edits. Most of the rules between
 * members, such as which action words need a new name, are not expressed in these types, so code
 * that applies an edit has to check them.
 */
#pragma once
// Track edits (family "tracks"): adding, removing, configuring and moving
// tracks, folders, the master gain, stereo splits, bounces, freezing and
// replacing a take. The reader checks shape only; names, action words, kinds
// and numbers are judged when the edit is applied.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "application/plevik/requests/clip_edit.hpp"
#include "json/record.hpp"

namespace plevik {

// Settings of one track; each none leaves that setting as it is.
struct Settings {
    // The one required key; a body with nothing else reads well and leaves every setting none.
    std::string name;
    std::optional<bool> mute;
    std::optional<bool> solo;
    std::optional<double> gain_db;
    // Optional and without a default, so 0 is a value the caller really sent and not a sign of
    // absence.
    std::optional<std::int64_t> take;  // from 1
    std::optional<double> pan;
    std::optional<std::int64_t> input;  // with input_right: first channel of a stereo pair
    std::optional<std::string> color;
    std::optional<std::string> kind;
    std::optional<std::int64_t> channels;
    std::optional<std::string> folder;
    std::optional<std::int64_t> channel;
    // Means something only together with `input`, but the two keys are read independently, so
    // either can arrive alone.
    std::optional<std::int64_t> input_right;
};

// An audio file brought in as a take.
struct ImportedTake {
    std::string file;
    std::string date;
    // Kept as a free JSON object: its keys are not described here, and an absent key leaves it
    // empty.
    json::Object analysis;
    // The key is required although the member starts at 0, so a length of 0 comes from the caller
    // and not from a missing key.
    double duration_s = 0;
    double position_s = 0;  // timeline position of the audio's start
};

// The body of "add", declared here rather than inside TrackEdit: as the first
// alternative its member initialisers must be known where the variant is.
struct TrackAdd {
    std::string name;
    // Used when the key is absent; a body with only a name therefore asks for an audio track with
    // one channel, no input and no take.
    std::string kind = "audio";
    std::int64_t channels = 1;
    std::optional<std::int64_t> input;
    std::optional<ImportedTake> take;
};

// Holds one track edit. Add and Settings are declared outside, and the others are nested. Nested
// structs may have member initialisers as long as they are not the first alternative, which the
// variant must be able to default-construct while TrackEdit is still incomplete.
struct TrackEdit {
    using Add = TrackAdd;
    struct Remove {
        std::string name;
    };
    struct MasterGain {
        double gain_db = 0;
    };
    // The word in `action` decides what happens to the track. `new_name` and `position` stay none
    // unless sent, and nothing here ties either of them to a particular word.
    struct Action {
        std::string name;
        std::string action;
        std::optional<std::string> new_name;
        std::optional<std::int64_t> position;
    };
    // Moves the tracks of member_ids as one block before or after another track.
    struct Reorder {
        // Tracks are given by id here, while edits such as Remove and Freeze use the name; do not
        // pass one for the other.
        std::vector<std::string> member_ids;
        // Both anchors are optional on their own, so a body with both or with neither still has a
        // valid shape and must be dealt with when the edit is applied.
        std::optional<std::string> before_id;
        std::optional<std::string> after_id;
    };
    // `new_name` is optional because one body serves all folder actions, including those that need
    // no second name.
    struct Folder {
        std::string action;
        std::string name;
        std::optional<std::string> new_name;
    };
    struct SplitStereo {
        std::string name;
    };
    struct Bounce {
        std::string source;
        std::string name;
        // Unlike in TrackAdd, where an absent key gives 1, the key is required here; the 0 is only
        // an initial value.
        std::int64_t channels = 0;
        // Not optional: a bounce comes with the file, date and length of its audio, since those
        // keys are required inside ImportedTake.
        ImportedTake take;
    };
    struct Freeze {
        std::string name;
        std::optional<std::string> file;  // none unfreezes
    };
    struct ReplaceTake {
        std::string name;
        // An existing take's number, whereas `take` in Add and Bounce is a whole ImportedTake.
        std::int64_t take = 0;  // from 1
        NewTake new_take;
    };

    // Settings is the fourth alternative and answers to the word "configure", the one case where
    // type and word differ. The order must stay the same as in Union::names below.
    std::variant<Add, Remove, MasterGain, Settings, Action, Reorder, Folder, SplitStereo, Bounce, Freeze, ReplaceTake>
        value;
};

}  // namespace plevik

// Settings lives at namespace level, so its name text has no "variant TrackEdit::" part, unlike
// the nested bodies.
template <>
struct json::Record<plevik::Settings> {
    using R = plevik::Settings;
    static constexpr std::string_view name = "struct Settings";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("mute", &R::mute, optional_element),
        field("solo", &R::solo, optional_element),
        field("gain_db", &R::gain_db, optional_element),
        field("take", &R::take, optional_element),
        field("pan", &R::pan, optional_element),
        field("input", &R::input, optional_element),
        field("color", &R::color, optional_element),
        field("kind", &R::kind, optional_element),
        field("channels", &R::channels, optional_element),
        field("folder", &R::folder, optional_element),
        field("channel", &R::channel, optional_element),
        field("input_right", &R::input_right, optional_element),
    };
};

// `analysis` and `position_s` may be left out, giving an empty object and 0, a take that starts at
// the beginning of the timeline.
template <>
struct json::Record<plevik::ImportedTake> {
    using R = plevik::ImportedTake;
    static constexpr std::string_view name = "struct ImportedTake";
    static constexpr auto fields = std::tuple{
        field("file", &R::file, required),
        field("date", &R::date, required),
        field("analysis", &R::analysis, defaulted),
        field("duration_s", &R::duration_s, required),
        field("position_s", &R::position_s, defaulted),
    };
};

template <>
struct json::Union<plevik::TrackEdit> {
    static constexpr std::string_view name = "TrackEdit";
    static constexpr std::string_view tag = "op";
    // Eleven words for eleven alternatives, matched by position. To add an edit, extend the
    // variant, this list and its size, and write a Record for the new type.
    static constexpr std::array<std::string_view, 11> names{
        "add", "remove", "master_gain", "configure", "action", "reorder",
        "folder", "split_stereo", "bounce", "freeze", "replace_take"};
};

// TrackEdit::Add is an alias, so this specialisation is the one for TrackAdd; a second one for
// TrackAdd would be a redefinition.
template <>
struct json::Record<plevik::TrackEdit::Add> {
    using R = plevik::TrackEdit::Add;
    static constexpr std::string_view name = "struct variant TrackEdit::Add";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("kind", &R::kind, defaulted),
        field("channels", &R::channels, defaulted),
        field("input", &R::input, optional_element),
        field("take", &R::take, optional_element),
    };
};

template <>
struct json::Record<plevik::TrackEdit::Remove> {
    using R = plevik::TrackEdit::Remove;
    static constexpr std::string_view name = "struct variant TrackEdit::Remove";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
    };
};

template <>
struct json::Record<plevik::TrackEdit::MasterGain> {
    using R = plevik::TrackEdit::MasterGain;
    static constexpr std::string_view name = "struct variant TrackEdit::MasterGain";
    static constexpr auto fields = std::tuple{
        field("gain_db", &R::gain_db, required),
    };
};

template <>
struct json::Record<plevik::TrackEdit::Action> {
    using R = plevik::TrackEdit::Action;
    static constexpr std::string_view name = "struct variant TrackEdit::Action";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("action", &R::action, required),
        field("new_name", &R::new_name, optional_element),
        field("position", &R::position, optional_element),
    };
};

// `member_ids` must be present, but an empty list still has a valid shape.
template <>
struct json::Record<plevik::TrackEdit::Reorder> {
    using R = plevik::TrackEdit::Reorder;
    static constexpr std::string_view name = "struct variant TrackEdit::Reorder";
    static constexpr auto fields = std::tuple{
        field("member_ids", &R::member_ids, required),
        field("before_id", &R::before_id, optional_element),
        field("after_id", &R::after_id, optional_element),
    };
};

template <>
struct json::Record<plevik::TrackEdit::Folder> {
    using R = plevik::TrackEdit::Folder;
    static constexpr std::string_view name = "struct variant TrackEdit::Folder";
    static constexpr auto fields = std::tuple{
        field("action", &R::action, required),
        field("name", &R::name, required),
        field("new_name", &R::new_name, optional_element),
    };
};

template <>
struct json::Record<plevik::TrackEdit::SplitStereo> {
    using R = plevik::TrackEdit::SplitStereo;
    static constexpr std::string_view name = "struct variant TrackEdit::SplitStereo";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
    };
};

template <>
struct json::Record<plevik::TrackEdit::Bounce> {
    using R = plevik::TrackEdit::Bounce;
    static constexpr std::string_view name = "struct variant TrackEdit::Bounce";
    static constexpr auto fields = std::tuple{
        field("source", &R::source, required),
        field("name", &R::name, required),
        field("channels", &R::channels, required),
        field("take", &R::take, required),
    };
};

// A body with a name and no `file` is a complete request to unfreeze, so the missing key must not
// be made an error.
template <>
struct json::Record<plevik::TrackEdit::Freeze> {
    using R = plevik::TrackEdit::Freeze;
    static constexpr std::string_view name = "struct variant TrackEdit::Freeze";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("file", &R::file, optional_element),
    };
};

// All three keys are required, as there is no sensible take number or new take to assume.
template <>
struct json::Record<plevik::TrackEdit::ReplaceTake> {
    using R = plevik::TrackEdit::ReplaceTake;
    static constexpr std::string_view name = "struct variant TrackEdit::ReplaceTake";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("take", &R::take, required),
        field("new_take", &R::new_take, required),
    };
};
