/*
 * Plain structs carry the state of insert chains, instruments, plug-in editors and meters, and the
 * json::Record specialisations below them give the JSON key for each member. The structs nest:
 * ParameterInfo and MeterSample sit inside InsertInfo, which sits inside InsertsResponse, while
 * MixMetersResponse combines TrackMeter entries with whole MeterReadingResponse objects. A struct
 * and its Record must change together, because a member left out of the fields tuple still
 * compiles but has no key. The two editor keys stand apart: they have no Record here and become
 * text through editor_key_text.
 */
#pragma once
// Live views of inserts, instruments, editors and meters. Written only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "records/inserts.hpp"
#include "json/record.hpp"

namespace control {

struct ParameterInfo {
    std::string id;
    std::string name;
    double min = 0;
    double max = 0;
    // The word default is reserved in C++, so the member cannot share its key's name; the Record
    // below joins the two.
    double defaults = 0;  // written as "default"
    double value = 0;
    std::string unit;  // with its leading space, or empty
    std::string display;
};

struct MeterSample {
    // Zero here means no reduction, while the two levels start at -120 because 0 dB would look
    // like a strong signal in a sample nobody filled in.
    float gain_reduction_db = 0;
    float input_db = -120;
    float output_db = -120;
};

// `path` is written only when the description gave one.
struct InsertInfo {
    std::string id;
    InsertKind kind = InsertKind::eq;
    std::optional<std::string> path;
    bool bypass = false;
    std::vector<ParameterInfo> parameters;
    // A double, whereas MeterSample holds the same quantity as a float. Don't compare the two for
    // equality: 3.1f widened to double is about 3.0999999, not 3.1.
    double gain_reduction_db = 0;
    bool failed = false;
    // Nothing in the type ties this to failed, so code that fills the struct has to keep the two
    // consistent.
    std::optional<std::string> error;
    std::optional<std::string> key_track;
    bool key_fallback = false;
    std::vector<MeterSample> history;  // newest first
    // Optional, so that band 0 stays distinct from no band at all.
    std::optional<std::uint64_t> solo_band;
};

struct InsertsResponse {
    std::uint32_t track = 0;  // 0: the master chain
    std::vector<InsertInfo> inserts;
};

struct InstrumentResponse {
    std::uint32_t track = 0;
    // Free text, unlike the InsertKind enum in InsertInfo, so the compiler does not catch a
    // misspelt kind. The initial empty string is none of the four values and must be replaced.
    std::string kind;  // "vst3", "sampler", "builtin" or "silent"
    std::string path;
    std::vector<ParameterInfo> parameters;
};

struct InstrumentEditorResponse {
    std::uint32_t track = 0;
    bool open = false;
    bool has_editor = false;
    std::string preset;
    bool saved = false;
};

struct MeterReadingResponse {
    // The levels start at -120 and the flags at false, so a default reading describes silence
    // without clipping.
    float peak_db = -120;
    float rms_db = -120;
    float peak_hold_db = -120;
    bool pre_clip = false;
    bool clip = false;
    float peak_max_db = -120;
    float rms_max_db = -120;
    bool clip_ever = false;
};

// One flat object: `id`, then the meter's keys.
struct TrackMeter {
    // The members after id repeat those of MeterReadingResponse in the same order, which of()
    // depends on.
    std::uint32_t id = 0;
    float peak_db = -120;
    float rms_db = -120;
    float peak_hold_db = -120;
    bool pre_clip = false;
    bool clip = false;
    float peak_max_db = -120;
    float rms_max_db = -120;
    bool clip_ever = false;

    // Joins a track id with a reading, so that the keys end up side by side: id 3 with a peak_db
    // of -6 gives an object holding both "id" and "peak_db", with no nested meter object.
    static TrackMeter of(std::uint32_t id, const MeterReadingResponse& m) {
        // The values are matched by position, not by name. Swapping two neighbouring floats, such
        // as peak_db and rms_db, would still compile and silently report the wrong levels. A new
        // meter value needs a place in both structs, both Records and this list.
        return {id, m.peak_db, m.rms_db, m.peak_hold_db, m.pre_clip, m.clip, m.peak_max_db, m.rms_max_db, m.clip_ever};
    }
};

struct MixMetersResponse {
    std::vector<TrackMeter> tracks;
    // The master readings have no id, so they use the reading type directly and become nested
    // objects, unlike the flat entries in tracks.
    MeterReadingResponse master;
    MeterReadingResponse master_left;
    MeterReadingResponse master_right;
};

struct SpectrumResponse {
    std::uint32_t track = 0;
    std::string insert_id;
    std::uint32_t sample_rate = 0;
    // Three separate vectors whose lengths the type does not tie together; whoever fills them must
    // keep the entries aligned.
    std::vector<double> hz;
    std::vector<double> pre_db;
    std::vector<double> post_db;
};

// The key under which an open plug-in editor window is registered.
struct InsertEditorKey {
    std::uint32_t track = 0;
    // editor_key_text quotes and escapes this id, so a"b appears as "a\"b" and a quote inside it
    // cannot end the text early.
    std::string insert;
};
// A type of its own, so the variant keeps a track's instrument editor apart from the insert
// editors on that same track.
struct InstrumentEditorKey {
    std::uint32_t track = 0;
};
using EditorKey = std::variant<InsertEditorKey, InstrumentEditorKey>;

// `Insert { track: 3, insert: "eq1" }` or `Instrument(3)`.
std::string editor_key_text(const EditorKey& key);

}  // namespace control

// These specialisations stand outside namespace control because C++ requires a namespace that
// encloses json. Each must also be declared before any code that would instantiate Record for its
// type.
template <>
struct json::Record<control::ParameterInfo> {
    using R = control::ParameterInfo;
    static constexpr std::string_view name = "ParameterInfo";
    // The string is the key in the JSON and the pointer picks the member, so renaming a member
    // leaves the output alone, while editing a string changes it for every reader.
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("name", &R::name, required),
        field("min", &R::min, required),
        field("max", &R::max, required),
        field("default", &R::defaults, required),
        field("value", &R::value, required),
        field("unit", &R::unit, required),
        field("display", &R::display, required),
    };
};

template <>
struct json::Record<control::MeterSample> {
    using R = control::MeterSample;
    static constexpr std::string_view name = "MeterSample";
    static constexpr auto fields = std::tuple{
        field("gain_reduction_db", &R::gain_reduction_db, required),
        field("input_db", &R::input_db, required),
        field("output_db", &R::output_db, required),
    };
};

template <>
struct json::Record<control::InsertInfo> {
    using R = control::InsertInfo;
    static constexpr std::string_view name = "InsertInfo";
    // Only path asks for WhenNone::omit; error, key_track and solo_band leave the empty case to
    // field's default. The {} merely fills the fourth argument so that the fifth can be given.
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("kind", &R::kind, required),
        field("path", &R::path, optional, {}, WhenNone::omit),
        field("bypass", &R::bypass, required),
        field("parameters", &R::parameters, required),
        field("gain_reduction_db", &R::gain_reduction_db, required),
        field("failed", &R::failed, required),
        field("error", &R::error, optional),
        field("key_track", &R::key_track, optional),
        field("key_fallback", &R::key_fallback, required),
        field("history", &R::history, required),
        field("solo_band", &R::solo_band, optional),
    };
};

template <>
struct json::Record<control::InsertsResponse> {
    using R = control::InsertsResponse;
    static constexpr std::string_view name = "InsertsResponse";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("inserts", &R::inserts, required),
    };
};

template <>
struct json::Record<control::InstrumentResponse> {
    using R = control::InstrumentResponse;
    static constexpr std::string_view name = "InstrumentResponse";
    // Here path is a plain required string, so an instrument without one carries an empty path,
    // where InsertInfo drops the key.
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("kind", &R::kind, required),
        field("path", &R::path, required),
        field("parameters", &R::parameters, required),
    };
};

template <>
struct json::Record<control::InstrumentEditorResponse> {
    using R = control::InstrumentEditorResponse;
    static constexpr std::string_view name = "InstrumentEditorResponse";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("open", &R::open, required),
        field("has_editor", &R::has_editor, required),
        field("preset", &R::preset, required),
        field("saved", &R::saved, required),
    };
};

template <>
struct json::Record<control::MeterReadingResponse> {
    using R = control::MeterReadingResponse;
    static constexpr std::string_view name = "MeterReadingResponse";
    static constexpr auto fields = std::tuple{
        field("peak_db", &R::peak_db, required),
        field("rms_db", &R::rms_db, required),
        field("peak_hold_db", &R::peak_hold_db, required),
        field("pre_clip", &R::pre_clip, required),
        field("clip", &R::clip, required),
        field("peak_max_db", &R::peak_max_db, required),
        field("rms_max_db", &R::rms_max_db, required),
        field("clip_ever", &R::clip_ever, required),
    };
};

template <>
struct json::Record<control::TrackMeter> {
    using R = control::TrackMeter;
    static constexpr std::string_view name = "TrackMeter";
    // Apart from id, the keys match those of MeterReadingResponse, so a reader can treat a track
    // and the master alike; keep both lists in step.
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("peak_db", &R::peak_db, required),
        field("rms_db", &R::rms_db, required),
        field("peak_hold_db", &R::peak_hold_db, required),
        field("pre_clip", &R::pre_clip, required),
        field("clip", &R::clip, required),
        field("peak_max_db", &R::peak_max_db, required),
        field("rms_max_db", &R::rms_max_db, required),
        field("clip_ever", &R::clip_ever, required),
    };
};

template <>
struct json::Record<control::MixMetersResponse> {
    using R = control::MixMetersResponse;
    static constexpr std::string_view name = "MixMetersResponse";
    static constexpr auto fields = std::tuple{
        field("tracks", &R::tracks, required),
        field("master", &R::master, required),
        field("master_left", &R::master_left, required),
        field("master_right", &R::master_right, required),
    };
};

template <>
struct json::Record<control::SpectrumResponse> {
    using R = control::SpectrumResponse;
    static constexpr std::string_view name = "SpectrumResponse";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("insert_id", &R::insert_id, required),
        field("sample_rate", &R::sample_rate, required),
        field("hz", &R::hz, required),
        field("pre_db", &R::pre_db, required),
        field("post_db", &R::post_db, required),
    };
};
