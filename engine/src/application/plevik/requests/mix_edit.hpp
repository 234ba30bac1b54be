/*
 * Describes the three mix edits as plain structs and tells the JSON layer how to read each one.
 * The tag `op` selects an alternative of MixEdit::value, and that alternative's Record pairs each
 * key with a member and marks it required, optional or defaulted. Optional members stay none when
 * their key is absent, while defaulted ones keep a plain value, so only an optional member shows
 * whether the caller sent it.
 */
#pragma once
// Mix edits (family "mix"): a channel's routing, its automation lanes, and
// tempo changes. The reader checks shape only; actions are checked when applied.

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

struct MixEdit {
    // No member initialisers here: in a first alternative they would keep the variant from being
    // default-constructible inside MixEdit. Automation and Tempo come later, so Tempo may have
    // them.
    struct Routing {
        std::string name;
        std::string action;
        std::optional<std::string> output;
        std::optional<std::string> target;
        std::optional<std::int64_t> index;
        std::optional<double> level_db;
        std::optional<bool> pre_fader;
    };
    struct Automation {
        std::string name;
        std::string action;
        std::optional<std::string> target;
        // An absent key leaves this empty, so a missing list and an empty one look the same once
        // read.
        std::vector<std::pair<double, double>> points;
    };
    struct Tempo {
        std::string action;
        std::optional<double> bar;
        std::optional<double> bpm;
        bool ramp = false;
        std::optional<std::int64_t> numerator;
        // A body with `numerator` 3 and no `denominator` reads as 3/4. The 4 is also there when no
        // signature was sent, so look at `numerator` to see whether one was.
        std::int64_t denominator = 4;
        bool audio_follows = false;
    };

    std::variant<Routing, Automation, Tempo> value;
};

}  // namespace plevik

template <>
struct json::Union<plevik::MixEdit> {
    static constexpr std::string_view name = "MixEdit";
    static constexpr std::string_view tag = "op";
    // Same order as the variant's alternatives; a new edit takes the same place in both.
    static constexpr std::array<std::string_view, 3> names{"routing", "automation", "tempo"};
};

template <>
struct json::Record<plevik::MixEdit::Routing> {
    using R = plevik::MixEdit::Routing;
    static constexpr std::string_view name = "struct variant MixEdit::Routing";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("action", &R::action, required),
        field("output", &R::output, optional_element),
        field("target", &R::target, optional_element),
        field("index", &R::index, optional_element),
        field("level_db", &R::level_db, optional_element),
        field("pre_fader", &R::pre_fader, optional_element),
    };
};

template <>
struct json::Record<plevik::MixEdit::Automation> {
    using R = plevik::MixEdit::Automation;
    static constexpr std::string_view name = "struct variant MixEdit::Automation";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("action", &R::action, required),
        field("target", &R::target, optional_element),
        field("points", &R::points, defaulted),
    };
};

template <>
struct json::Record<plevik::MixEdit::Tempo> {
    using R = plevik::MixEdit::Tempo;
    static constexpr std::string_view name = "struct variant MixEdit::Tempo";
    static constexpr auto fields = std::tuple{
        field("action", &R::action, required),
        field("bar", &R::bar, optional_element),
        field("bpm", &R::bpm, optional_element),
        field("ramp", &R::ramp, defaulted),
        field("numerator", &R::numerator, optional_element),
        field("denominator", &R::denominator, defaulted),
        field("audio_follows", &R::audio_follows, defaulted),
    };
};
