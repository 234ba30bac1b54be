/*
 * Declares one struct per read, and the JSON descriptions that turn a request's `what` into an
 * alternative of SongRead::value. Reads without a body are empty structs whose Record says only
 * `unit`; the others list their keys with pointers to members. The runner takes the finished value
 * out of the edit, runs it without taking the studio lock and answers with the changed flag false.
 */
#pragma once
// Song reads (family "read", tag "what"): views of a song or of the studio's
// songs. Six reads have no body and ignore every other key; the rest name a
// track and clip, the studio root and registry, or the held project.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "application/plevik/songs/song_records.hpp"
#include "json/record.hpp"

namespace plevik {

struct SongRead {
    // An empty struct is enough, because the chosen alternative is the whole request.
    struct Session {};
    struct Counts {};
    struct History {};
    struct Project {};
    struct Info {};
    struct Sync {
        std::optional<Held> held;  // none: the caller holds no project
    };
    // Empty `root` and `index` are completed by the by-song entry.
    struct Songs {
        // Both keys are defaulted, so a request may leave them out and this member is then an
        // empty string.
        std::string root;
        std::string index;
    };
    // Same shape as Songs but a type of its own, since the chosen alternative is what tells the
    // two reads apart.
    struct Summaries {
        std::string root;
        std::string index;
    };
    struct ClipLevels {
        std::string track;
    };
    struct ClipWarp {
        std::string track;
        // The 0 only keeps the member initialised. The key is required, so a request cannot leave
        // it out to mean clip 0.
        std::uint64_t clip = 0;
    };
    struct MidiControllers {
        std::string track;
        std::uint64_t clip = 0;
    };
    struct DrumGrid {
        std::string track;
        std::uint64_t clip = 0;
        // With the key absent a step is a quarter of a beat, so four beats make 16 steps.
        std::int64_t steps_per_beat = 4;
    };
    struct Kits {};
    struct ExportCheck {
        // Required here, unlike `root` in Songs and Summaries, so the caller has to name it.
        std::string root;
        std::optional<std::string> destination;
        std::optional<std::string> name;
        // A plain bool with a defaulted key: absent and false cannot be told apart after reading.
        bool stems = false;
        std::optional<std::string> mix_format;
    };

    // The position of each alternative matches the position of its word in Union::names below, so
    // insert, remove or reorder in both places together.
    std::variant<Session, Counts, History, Project, Info, Sync, Songs, Summaries, ClipLevels, ClipWarp,
                 MidiControllers, DrumGrid, Kits, ExportCheck>
        value;
};

}  // namespace plevik

template <>
struct json::Union<plevik::SongRead> {
    static constexpr std::string_view name = "SongRead";
    static constexpr std::string_view tag = "what";
    // The size is written out by hand. Too many words fail to compile, but raising the size
    // without adding a word leaves an empty name at the end, with no compile error.
    static constexpr std::array<std::string_view, 14> names{
        "session", "counts",    "history",   "project",          "info",      "sync", "songs",
        "summaries", "clip_levels", "clip_warp", "midi_controllers", "drum_grid", "kits", "export_check"};
};

// A unit record has no `fields` tuple. Giving one of these reads a parameter means adding the
// member and replacing `unit` with a name and a field list.
template <>
struct json::Record<plevik::SongRead::Session> {
    static constexpr bool unit = true;
};
template <>
struct json::Record<plevik::SongRead::Counts> {
    static constexpr bool unit = true;
};
template <>
struct json::Record<plevik::SongRead::History> {
    static constexpr bool unit = true;
};
template <>
struct json::Record<plevik::SongRead::Project> {
    static constexpr bool unit = true;
};
template <>
struct json::Record<plevik::SongRead::Info> {
    static constexpr bool unit = true;
};
// Kits stands with the other unit records although it comes late in the variant; a specialisation
// is found by its type, so its place here has no effect.
template <>
struct json::Record<plevik::SongRead::Kits> {
    static constexpr bool unit = true;
};

template <>
struct json::Record<plevik::SongRead::Sync> {
    using R = plevik::SongRead::Sync;
    static constexpr std::string_view name = "struct variant SongRead::Sync";
    static constexpr auto fields = std::tuple{
        field("held", &R::held, optional),
    };
};

template <>
struct json::Record<plevik::SongRead::Songs> {
    using R = plevik::SongRead::Songs;
    static constexpr std::string_view name = "struct variant SongRead::Songs";
    static constexpr auto fields = std::tuple{
        field("root", &R::root, defaulted),
        field("index", &R::index, defaulted),
    };
};

template <>
struct json::Record<plevik::SongRead::Summaries> {
    using R = plevik::SongRead::Summaries;
    static constexpr std::string_view name = "struct variant SongRead::Summaries";
    static constexpr auto fields = std::tuple{
        field("root", &R::root, defaulted),
        field("index", &R::index, defaulted),
    };
};

template <>
struct json::Record<plevik::SongRead::ClipLevels> {
    using R = plevik::SongRead::ClipLevels;
    static constexpr std::string_view name = "struct variant SongRead::ClipLevels";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
    };
};

template <>
struct json::Record<plevik::SongRead::ClipWarp> {
    using R = plevik::SongRead::ClipWarp;
    static constexpr std::string_view name = "struct variant SongRead::ClipWarp";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clip", &R::clip, required),
    };
};

template <>
struct json::Record<plevik::SongRead::MidiControllers> {
    using R = plevik::SongRead::MidiControllers;
    static constexpr std::string_view name = "struct variant SongRead::MidiControllers";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clip", &R::clip, required),
    };
};

// Track and clip must be given, while `steps_per_beat` may be left out and is then 4.
template <>
struct json::Record<plevik::SongRead::DrumGrid> {
    using R = plevik::SongRead::DrumGrid;
    static constexpr std::string_view name = "struct variant SongRead::DrumGrid";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clip", &R::clip, required),
        field("steps_per_beat", &R::steps_per_beat, defaulted),
    };
};

// A body with only `root` is complete: no destination, name or mix format, and `stems` false.
template <>
struct json::Record<plevik::SongRead::ExportCheck> {
    using R = plevik::SongRead::ExportCheck;
    static constexpr std::string_view name = "struct variant SongRead::ExportCheck";
    static constexpr auto fields = std::tuple{
        field("root", &R::root, required),
        field("destination", &R::destination, optional),
        field("name", &R::name, optional),
        field("stems", &R::stems, defaulted),
        field("mix_format", &R::mix_format, optional),
    };
};
