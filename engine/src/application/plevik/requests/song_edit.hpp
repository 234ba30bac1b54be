#pragma once
// Song edits (family "song"): create, duplicate, replace or delete a whole song.
// The reader checks kinds only; names, tempo and the document are judged when
// applied, and the by-song entry fills in empty `source`, `index` and `root`.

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

struct SongEdit {
    // No member initialisers in the first alternative: they would keep the
    // variant from being default-constructible inside this struct.
    struct Create {
        std::string name;
        double bpm;
        std::int64_t sample_rate;
        std::optional<std::string> location;    // folder in which the song's folder is made
        std::optional<Registration> register_;  // key "register"
    };
    struct Duplicate {
        std::string name;
        std::string source;                     // studio folder of the song to copy
        std::optional<Registration> register_;  // key "register"
    };
    struct Replace {
        json::Value session;  // the new session document, null included
    };
    struct Delete {
        std::string name;
        std::string index;  // registry file (projects.json)
        std::string root;   // studio root folder
    };

    std::variant<Create, Duplicate, Replace, Delete> value;
};

}  // namespace plevik

template <>
struct json::Union<plevik::SongEdit> {
    static constexpr std::string_view name = "SongEdit";
    static constexpr std::string_view tag = "op";
    static constexpr std::array<std::string_view, 4> names{"create", "duplicate", "replace", "delete"};
};

template <>
struct json::Record<plevik::SongEdit::Create> {
    using R = plevik::SongEdit::Create;
    static constexpr std::string_view name = "struct variant SongEdit::Create";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("bpm", &R::bpm, required),
        field("sample_rate", &R::sample_rate, required),
        field("location", &R::location, optional),
        field("register", &R::register_, optional),
    };
};

template <>
struct json::Record<plevik::SongEdit::Duplicate> {
    using R = plevik::SongEdit::Duplicate;
    static constexpr std::string_view name = "struct variant SongEdit::Duplicate";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("source", &R::source, required),
        field("register", &R::register_, optional),
    };
};

template <>
struct json::Record<plevik::SongEdit::Replace> {
    using R = plevik::SongEdit::Replace;
    static constexpr std::string_view name = "struct variant SongEdit::Replace";
    static constexpr auto fields = std::tuple{
        field("session", &R::session, required),
    };
};

template <>
struct json::Record<plevik::SongEdit::Delete> {
    using R = plevik::SongEdit::Delete;
    static constexpr std::string_view name = "struct variant SongEdit::Delete";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("index", &R::index, required),
        field("root", &R::root, required),
    };
};
