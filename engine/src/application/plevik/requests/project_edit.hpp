#pragma once
// Project edits (family "project"): a song's settings, markers, periods (named
// bar ranges) and blocks of bars copied or moved across tracks. The reader
// checks shape only; the values are judged when the edit is applied.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace plevik {

struct ProjectEdit {
    // Only the values given are changed. No member initialisers in the first
    // alternative: they would keep the variant from being default-constructible.
    struct Settings {
        std::optional<double> bpm;
        std::optional<std::string> time_signature;  // "4/4"
        std::optional<std::string> key;
        std::optional<std::int64_t> sample_rate;  // Hz
        std::optional<double> auto_fade_in_ms;
        std::optional<double> auto_fade_out_ms;
        bool audio_follows;  // with a new bpm: stretch the audio to it; false when absent
    };
    struct Marker {
        std::string action;  // "add" or "remove"
        std::string name;
        std::optional<double> bar;  // fractional, bar 1 is the song's start
    };
    struct Period {
        std::string action;  // "create", "rename", "resize" or "delete"
        std::string name;
        std::optional<std::string> new_name;
        std::optional<double> start;
        std::optional<double> end;
    };
    // Bars from_bar up to, not including, to_bar.
    struct Block {
        std::string action;  // "duplicate" or "move"
        double from_bar = 0;
        double to_bar = 0;
        double destination_bar = 0;
        std::optional<std::vector<std::string>> tracks;  // none: every track
    };

    std::variant<Settings, Marker, Period, Block> value;
};

}  // namespace plevik

template <>
struct json::Union<plevik::ProjectEdit> {
    static constexpr std::string_view name = "ProjectEdit";
    static constexpr std::string_view tag = "op";
    static constexpr std::array<std::string_view, 4> names{"settings", "marker", "period", "block"};
};

template <>
struct json::Record<plevik::ProjectEdit::Settings> {
    using R = plevik::ProjectEdit::Settings;
    static constexpr std::string_view name = "struct variant ProjectEdit::Settings";
    static constexpr auto fields = std::tuple{
        field("bpm", &R::bpm, optional_element),
        field("time_signature", &R::time_signature, optional_element),
        field("key", &R::key, optional_element),
        field("sample_rate", &R::sample_rate, optional_element),
        field("auto_fade_in_ms", &R::auto_fade_in_ms, optional_element),
        field("auto_fade_out_ms", &R::auto_fade_out_ms, optional_element),
        field("audio_follows", &R::audio_follows, defaulted),
    };
};

template <>
struct json::Record<plevik::ProjectEdit::Marker> {
    using R = plevik::ProjectEdit::Marker;
    static constexpr std::string_view name = "struct variant ProjectEdit::Marker";
    static constexpr auto fields = std::tuple{
        field("action", &R::action, required),
        field("name", &R::name, required),
        field("bar", &R::bar, optional_element),
    };
};

template <>
struct json::Record<plevik::ProjectEdit::Period> {
    using R = plevik::ProjectEdit::Period;
    static constexpr std::string_view name = "struct variant ProjectEdit::Period";
    static constexpr auto fields = std::tuple{
        field("action", &R::action, required),
        field("name", &R::name, required),
        field("new_name", &R::new_name, optional_element),
        field("start", &R::start, optional_element),
        field("end", &R::end, optional_element),
    };
};

template <>
struct json::Record<plevik::ProjectEdit::Block> {
    using R = plevik::ProjectEdit::Block;
    static constexpr std::string_view name = "struct variant ProjectEdit::Block";
    static constexpr auto fields = std::tuple{
        field("action", &R::action, required),
        field("from_bar", &R::from_bar, required),
        field("to_bar", &R::to_bar, required),
        field("destination_bar", &R::destination_bar, required),
        field("tracks", &R::tracks, optional),
    };
};
