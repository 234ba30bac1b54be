/*
 * Pairs request structs with json tables that bind each key to a member. An insert chain arrives
 * as one list of specs, each spec holding its own parameter values, so the tables nest just as the
 * structs do. Smaller requests carry a single change and no insert id or track, so the target has
 * to come from outside the record. Members held in std::optional are tagged optional or
 * optional_element, and other omittable members are tagged defaulted and start from their
 * initializers. A new member needs both a declaration and a table entry.
 */
#pragma once
// Insert chains and instruments as requests describe them, and the requests
// that change one insert or the instrument of a track.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace control {

// Read as "eq" or as {"eq": null}; written as the name.
enum class InsertKind : std::uint8_t { eq, compressor, delay, reverb, limiter, convolver, vst3 };

// The value is a double whatever the parameter, so switches and choices also travel as numbers.
struct InsertParamValue {
    std::string param;
    double value = 0;
};

// The table requires id and kind, so eq is what a spec built in code starts with, not a fallback
// for a request that leaves the kind out.
struct InsertSpec {
    std::string id;
    InsertKind kind = InsertKind::eq;
    std::optional<std::string> path;  // impulse response or plug-in module
    bool bypass = false;
    std::vector<InsertParamValue> params;
    // The text and the number are separate optionals; nothing here ensures that both are present
    // or that they agree.
    std::optional<std::string> key_track;       // reported only
    std::optional<std::uint32_t> key_track_id;  // finds the key track
};

// Empty kind and path: the built-in synth.
struct InstrumentRequest {
    // Plain text rather than InsertKind, so the name list of that enum does not limit it.
    std::string kind;
    std::string path;
    std::vector<InsertParamValue> params;
    std::string preset;
};

struct InstrumentEditorRequest {
    std::string action;  // "open", "close", "status", "capture"
    // Not an optional, so a missing preset and an empty one look the same to the reader.
    std::string preset;
};

struct InstrumentParamRequest {
    std::string param;
    double value = 0;
};

// The key is required, so an empty chain has to be written as an empty array and not by leaving
// the key out.
struct InsertsRequest {
    std::vector<InsertSpec> inserts;
};

struct InsertParamRequest {
    std::string param;
    double value = 0;
};

struct InsertBypassRequest {
    bool bypass = false;
};

struct InsertSoloRequest {
    // Band 0 is a set value; test the optional itself, not the number in it.
    std::optional<std::uint64_t> band;  // none: no band soloed
};

struct InsertWatchRequest {
    bool watch = false;
};

}  // namespace control

// The names stand in the order of the enumerators: delay has the value 2 and sits at index 2. Add
// a kind at the same position in both and raise the array size, since a size left too large fills
// the end with empty names.
template <>
struct json::Enum<control::InsertKind> {
    static constexpr bool two_forms = true;
    static constexpr std::array<std::string_view, 7> names = {"eq",      "compressor", "delay", "reverb",
                                                              "limiter", "convolver",  "vst3"};
};

template <>
struct json::Record<control::InsertParamValue> {
    using R = control::InsertParamValue;
    static constexpr std::string_view name = "struct InsertParamValue";
    static constexpr auto fields = std::tuple{
        field("param", &R::param, required),
        field("value", &R::value, required),
    };
};

template <>
struct json::Record<control::InsertSpec> {
    using R = control::InsertSpec;
    static constexpr std::string_view name = "struct InsertSpec";
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("kind", &R::kind, required),
        field("path", &R::path, optional),
        field("bypass", &R::bypass, defaulted),
        field("params", &R::params, defaulted),
        field("key_track", &R::key_track, optional),
        field("key_track_id", &R::key_track_id, optional),
    };
};

// No key is required here, so an empty object leaves kind and path empty, which stands for the
// built-in synth.
template <>
struct json::Record<control::InstrumentRequest> {
    using R = control::InstrumentRequest;
    static constexpr std::string_view name = "struct InstrumentRequest";
    static constexpr auto fields = std::tuple{
        field("kind", &R::kind, defaulted),
        field("path", &R::path, defaulted),
        field("params", &R::params, defaulted),
        field("preset", &R::preset, defaulted),
    };
};

template <>
struct json::Record<control::InstrumentEditorRequest> {
    using R = control::InstrumentEditorRequest;
    static constexpr std::string_view name = "struct InstrumentEditorRequest";
    static constexpr auto fields = std::tuple{
        field("action", &R::action, required),
        field("preset", &R::preset, defaulted),
    };
};

template <>
struct json::Record<control::InstrumentParamRequest> {
    using R = control::InstrumentParamRequest;
    static constexpr std::string_view name = "struct InstrumentParamRequest";
    static constexpr auto fields = std::tuple{
        field("param", &R::param, required),
        field("value", &R::value, required),
    };
};

template <>
struct json::Record<control::InsertsRequest> {
    using R = control::InsertsRequest;
    static constexpr std::string_view name = "struct InsertsRequest";
    static constexpr auto fields = std::tuple{
        field("inserts", &R::inserts, required),
    };
};

template <>
struct json::Record<control::InsertParamRequest> {
    using R = control::InsertParamRequest;
    static constexpr std::string_view name = "struct InsertParamRequest";
    static constexpr auto fields = std::tuple{
        field("param", &R::param, required),
        field("value", &R::value, required),
    };
};

template <>
struct json::Record<control::InsertBypassRequest> {
    using R = control::InsertBypassRequest;
    static constexpr std::string_view name = "struct InsertBypassRequest";
    static constexpr auto fields = std::tuple{
        field("bypass", &R::bypass, required),
    };
};

template <>
struct json::Record<control::InsertSoloRequest> {
    using R = control::InsertSoloRequest;
    static constexpr std::string_view name = "struct InsertSoloRequest";
    static constexpr auto fields = std::tuple{
        field("band", &R::band, optional_element),
    };
};

template <>
struct json::Record<control::InsertWatchRequest> {
    using R = control::InsertWatchRequest;
    static constexpr std::string_view name = "struct InsertWatchRequest";
    static constexpr auto fields = std::tuple{
        field("watch", &R::watch, required),
    };
};
