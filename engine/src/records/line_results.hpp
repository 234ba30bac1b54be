/*
 * Shapes the answers for a melodic line by wrapping domain results in small structs and giving
 * both kinds their json tables. Analysis, isolation, notes and preview are the outer records;
 * suggestions, report, curve, beats and grid notes are nested inside them. The using declarations
 * bring four domain types into control, yet their tables are specialised under the full domain
 * names, as it is the same type either way. The record names here carry no "struct " prefix,
 * unlike those of the request records. Each field is tagged required, so a value that is zero or
 * empty still has its key.
 */
#pragma once
// Answers of the melodic-line routes. Written only; every key always present.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/line/beats.hpp"
#include "domain/line/grid.hpp"
#include "domain/line/mask.hpp"
#include "domain/line/suggest.hpp"
#include "records/music.hpp"
#include "json/record.hpp"

namespace control {

using line::beats::LineBeats;
using line::grid::GridNoteDto;
using line::mask::IsolationReportDto;
using line::suggest::LineSuggestion;

struct LineAnalysis {
    // One flat array, so a client needs the two counts to split it: 2 rows by 3 columns is 6
    // values. Whoever fills it must keep its size equal to rows times cols.
    std::vector<std::uint8_t> spectrogram;  // rows x cols, highest row first
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    // An empty list is the way to say that no line was suggested; there is no separate flag.
    std::vector<LineSuggestion> suggestions;
    double duration_s = 0;
    std::uint32_t sample_rate = 0;
};

struct LineCurve {
    double hop_s = 0;
    // Zero is a marker and not a frequency, so skip it before averaging or taking a logarithm. For
    // 0, 220, 220 the mean of the voiced values is 220, while a plain mean would give about 147.
    std::vector<float> f0_hz;  // 0 where unvoiced
};

struct LineIsolation {
    std::string output;
    IsolationReportDto report;
    // A float in semitones, so it can hold an offset smaller than one step; the same member
    // appears in LineNotes.
    float tuning_semitones = 0;
    LineCurve curve;
};

// Seven members are whole counts, while sounding_without_note and voiced_without_note are floats
// and must not be added to them. All start at zero, so a step that does not run can leave its
// member alone.
struct LineNotesReport {
    std::uint64_t notes_in = 0;
    std::uint64_t notes_out = 0;
    std::uint64_t repitched = 0;
    std::uint64_t merged = 0;
    std::uint64_t filled = 0;
    float sounding_without_note = 0;
    std::uint64_t repeated_kept = 0;
    std::uint64_t ornaments = 0;
    float voiced_without_note = 0;
};

// The same answer holds notes in two lists: notes has seconds only, while each grid entry has
// seconds and beats. Nothing in the struct ties the lengths or order of the two lists together, so
// do not pair them by index without checking the code that fills them.
struct LineNotes {
    std::vector<Note> notes;
    std::vector<GridNoteDto> grid;
    LineBeats beats;
    float tuning_semitones = 0;
    LineNotesReport report;
};

struct LinePreview {
    std::string output;
    double duration_s = 0;
};

}  // namespace control

// This table and the three after it describe types declared in the domain headers. Renaming a
// member there breaks the member pointer here at compile time, but the quoted key stays as it is
// until changed by hand.
template <>
struct json::Record<line::suggest::LineSuggestion> {
    using R = line::suggest::LineSuggestion;
    static constexpr std::string_view name = "LineSuggestion";
    static constexpr auto fields = std::tuple{
        field("low_hz", &R::low_hz, required),
        field("high_hz", &R::high_hz, required),
        field("median_hz", &R::median_hz, required),
        field("share", &R::share, required),
    };
};

template <>
struct json::Record<line::mask::IsolationReportDto> {
    using R = line::mask::IsolationReportDto;
    static constexpr std::string_view name = "IsolationReportDto";
    static constexpr auto fields = std::tuple{
        field("line_present", &R::line_present, required),
        field("gap_filled", &R::gap_filled, required),
        field("low_hz", &R::low_hz, required),
        field("high_hz", &R::high_hz, required),
    };
};

// The beat times go out beside a single bpm value, so a client can place beats from the list
// instead of deriving them from an even tempo.
template <>
struct json::Record<line::beats::LineBeats> {
    using R = line::beats::LineBeats;
    static constexpr std::string_view name = "LineBeats";
    static constexpr auto fields = std::tuple{
        field("bpm", &R::bpm, required),
        field("times_s", &R::times_s, required),
    };
};

// The first four keys match those of Note, so code that reads a note finds the same names here,
// with start_beat and end_beat added.
template <>
struct json::Record<line::grid::GridNoteDto> {
    using R = line::grid::GridNoteDto;
    static constexpr std::string_view name = "GridNoteDto";
    static constexpr auto fields = std::tuple{
        field("start_s", &R::start_s, required),
        field("end_s", &R::end_s, required),
        field("pitch", &R::pitch, required),
        field("velocity", &R::velocity, required),
        field("start_beat", &R::start_beat, required),
        field("end_beat", &R::end_beat, required),
    };
};

// These outer tables rely on the ones above for their nested members; keep a nested type's table
// ahead of any code that makes use of it, as a specialisation must be declared before it would be
// instantiated.
template <>
struct json::Record<control::LineAnalysis> {
    using R = control::LineAnalysis;
    static constexpr std::string_view name = "LineAnalysis";
    static constexpr auto fields = std::tuple{
        field("spectrogram", &R::spectrogram, required),
        field("rows", &R::rows, required),
        field("cols", &R::cols, required),
        field("suggestions", &R::suggestions, required),
        field("duration_s", &R::duration_s, required),
        field("sample_rate", &R::sample_rate, required),
    };
};

template <>
struct json::Record<control::LineCurve> {
    using R = control::LineCurve;
    static constexpr std::string_view name = "LineCurve";
    static constexpr auto fields = std::tuple{
        field("hop_s", &R::hop_s, required),
        field("f0_hz", &R::f0_hz, required),
    };
};

template <>
struct json::Record<control::LineIsolation> {
    using R = control::LineIsolation;
    static constexpr std::string_view name = "LineIsolation";
    static constexpr auto fields = std::tuple{
        field("output", &R::output, required),
        field("report", &R::report, required),
        field("tuning_semitones", &R::tuning_semitones, required),
        field("curve", &R::curve, required),
    };
};

// A new counter has to be added both to the struct and to this list; a member missing from the
// list compiles without complaint but gets no key.
template <>
struct json::Record<control::LineNotesReport> {
    using R = control::LineNotesReport;
    static constexpr std::string_view name = "LineNotesReport";
    static constexpr auto fields = std::tuple{
        field("notes_in", &R::notes_in, required),
        field("notes_out", &R::notes_out, required),
        field("repitched", &R::repitched, required),
        field("merged", &R::merged, required),
        field("filled", &R::filled, required),
        field("sounding_without_note", &R::sounding_without_note, required),
        field("repeated_kept", &R::repeated_kept, required),
        field("ornaments", &R::ornaments, required),
        field("voiced_without_note", &R::voiced_without_note, required),
    };
};

template <>
struct json::Record<control::LineNotes> {
    using R = control::LineNotes;
    static constexpr std::string_view name = "LineNotes";
    static constexpr auto fields = std::tuple{
        field("notes", &R::notes, required),
        field("grid", &R::grid, required),
        field("beats", &R::beats, required),
        field("tuning_semitones", &R::tuning_semitones, required),
        field("report", &R::report, required),
    };
};

template <>
struct json::Record<control::LinePreview> {
    using R = control::LinePreview;
    static constexpr std::string_view name = "LinePreview";
    static constexpr auto fields = std::tuple{
        field("output", &R::output, required),
        field("duration_s", &R::duration_s, required),
    };
};
