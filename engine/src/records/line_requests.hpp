/*
 * Describes the steps of working on a melodic line as separate requests, each with a json table
 * for its keys. The requests share no state: files are passed on by name and notes by value, so a
 * caller repeats what a later step needs. The isolation mode and Note are domain types used
 * directly; the mode's tables are specialised here, while Note's table comes in through
 * records/music.hpp. The option enums are read by name, and their initializers in LineNotesOptions
 * are the defaults.
 */
#pragma once
// Requests of the melodic-line routes: analysis, isolation, transcription and
// preview, with the isolation mode and the note options.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/line/mask.hpp"
#include "records/music.hpp"
#include "json/record.hpp"

namespace control {

// {"follow": {...}} or {"band": {...}}; the body an object or an array.
using LineMode = line::mask::LineMode;

// Each read as "name" or {"name": null}.
enum class TranscriptionMethod : std::uint8_t { basic_pitch, curve, both };
// The first enumerator of each of the three enums from here on is also the default in
// LineNotesOptions, but the defaults are set there by name, so reordering an enum would not move
// them.
enum class TuningReference : std::uint8_t { measured, a440 };
enum class RepeatedNoteHandling : std::uint8_t { keep, merge };
enum class OrnamentHandling : std::uint8_t { grace, drop };

// All seven fields are tagged defaulted, so an empty options object gives both, measured, keep,
// grace, legato on, division 4 and strength 1. Changing an initializer here changes what such a
// request means.
struct LineNotesOptions {
    TranscriptionMethod method = TranscriptionMethod::both;
    TuningReference tuning = TuningReference::measured;
    RepeatedNoteHandling repeated = RepeatedNoteHandling::keep;
    OrnamentHandling ornaments = OrnamentHandling::grace;
    bool legato = true;
    std::uint32_t division = 4;
    float strength = 1;
};

struct LineAnalyseRequest {
    std::string file;
    double from_s = 0;
    // Unset is distinct from 0: a reader must handle a missing duration by itself instead of
    // taking it as a length of zero.
    std::optional<double> duration_s;
    // Rows and columns are independent optionals, so one may be given without the other.
    std::optional<std::uint64_t> rows;
    std::optional<std::uint64_t> cols;
};

struct LineIsolateRequest {
    std::string file;
    std::string output;
    // The only domain type among these members that the request must supply; the key chosen inside
    // it decides which set of frequencies follows.
    LineMode mode;
    double from_s = 0;
    std::optional<double> duration_s;
    // An empty list covers both a missing key and an explicit empty array.
    std::vector<Note> fallback;
};

struct LineNotesRequest {
    std::string isolated;
    std::string beats_source;
    // Either bound may arrive alone, and nothing here puts low below high.
    std::optional<float> low_hz;
    std::optional<float> high_hz;
    std::vector<Note> raw_notes;
    LineNotesOptions options;
};

// Only output is required. A request may therefore carry notes, a line file, both or neither, and
// the two gains start at 1 whether or not their source is present.
struct LinePreviewRequest {
    std::vector<Note> notes;
    std::optional<std::string> line_file;
    float line_gain = 1;
    float midi_gain = 1;
    std::string output;
    std::optional<std::uint32_t> sample_rate;
};

}  // namespace control

// The key picks the alternative and the body is read by that alternative's own table: "follow"
// goes with FollowMode and "band" with BandMode. Keep the names in step with the alternatives of
// LineMode.
template <>
struct json::External<line::mask::LineMode> {
    static constexpr std::array<std::string_view, 2> names = {"follow", "band"};
};

// Follow needs three frequencies where band needs two; a body with only low_hz and high_hz lacks
// the required gap_low_hz.
template <>
struct json::Record<line::mask::FollowMode> {
    using R = line::mask::FollowMode;
    static constexpr std::string_view name = "struct variant LineMode::Follow";
    static constexpr auto fields = std::tuple{
        field("low_hz", &R::low_hz, required),
        field("high_hz", &R::high_hz, required),
        field("gap_low_hz", &R::gap_low_hz, required),
    };
};

template <>
struct json::Record<line::mask::BandMode> {
    using R = line::mask::BandMode;
    static constexpr std::string_view name = "struct variant LineMode::Band";
    static constexpr auto fields = std::tuple{
        field("low_hz", &R::low_hz, required),
        field("high_hz", &R::high_hz, required),
    };
};

// As with the other enum tables, the position carries the meaning: curve is enumerator 1 and
// names[1]. Swapping two names would still compile but would change which method a request
// selects.
template <>
struct json::Enum<control::TranscriptionMethod> {
    static constexpr bool two_forms = true;
    static constexpr std::array<std::string_view, 3> names = {"basic_pitch", "curve", "both"};
};

template <>
struct json::Enum<control::TuningReference> {
    static constexpr bool two_forms = true;
    static constexpr std::array<std::string_view, 2> names = {"measured", "a440"};
};

template <>
struct json::Enum<control::RepeatedNoteHandling> {
    static constexpr bool two_forms = true;
    static constexpr std::array<std::string_view, 2> names = {"keep", "merge"};
};

template <>
struct json::Enum<control::OrnamentHandling> {
    static constexpr bool two_forms = true;
    static constexpr std::array<std::string_view, 2> names = {"grace", "drop"};
};

template <>
struct json::Record<control::LineNotesOptions> {
    using R = control::LineNotesOptions;
    static constexpr std::string_view name = "struct LineNotesOptions";
    static constexpr auto fields = std::tuple{
        field("method", &R::method, defaulted),
        field("tuning", &R::tuning, defaulted),
        field("repeated", &R::repeated, defaulted),
        field("ornaments", &R::ornaments, defaulted),
        field("legato", &R::legato, defaulted),
        field("division", &R::division, defaulted),
        field("strength", &R::strength, defaulted),
    };
};

template <>
struct json::Record<control::LineAnalyseRequest> {
    using R = control::LineAnalyseRequest;
    static constexpr std::string_view name = "struct LineAnalyseRequest";
    static constexpr auto fields = std::tuple{
        field("file", &R::file, required),
        field("from_s", &R::from_s, defaulted),
        field("duration_s", &R::duration_s, optional),
        field("rows", &R::rows, optional),
        field("cols", &R::cols, optional),
    };
};

template <>
struct json::Record<control::LineIsolateRequest> {
    using R = control::LineIsolateRequest;
    static constexpr std::string_view name = "struct LineIsolateRequest";
    static constexpr auto fields = std::tuple{
        field("file", &R::file, required),
        field("output", &R::output, required),
        field("mode", &R::mode, required),
        field("from_s", &R::from_s, defaulted),
        field("duration_s", &R::duration_s, optional),
        field("fallback", &R::fallback, defaulted),
    };
};

// The options object is itself defaulted, so leaving it out gives the same result as sending it
// empty: the initializers of LineNotesOptions apply at both levels.
template <>
struct json::Record<control::LineNotesRequest> {
    using R = control::LineNotesRequest;
    static constexpr std::string_view name = "struct LineNotesRequest";
    static constexpr auto fields = std::tuple{
        field("isolated", &R::isolated, required),
        field("beats_source", &R::beats_source, required),
        field("low_hz", &R::low_hz, optional),
        field("high_hz", &R::high_hz, optional),
        field("raw_notes", &R::raw_notes, defaulted),
        field("options", &R::options, defaulted),
    };
};

template <>
struct json::Record<control::LinePreviewRequest> {
    using R = control::LinePreviewRequest;
    static constexpr std::string_view name = "struct LinePreviewRequest";
    static constexpr auto fields = std::tuple{
        field("notes", &R::notes, defaulted),
        field("line_file", &R::line_file, optional),
        field("line_gain", &R::line_gain, defaulted),
        field("midi_gain", &R::midi_gain, defaulted),
        field("output", &R::output, required),
        field("sample_rate", &R::sample_rate, optional),
    };
};
