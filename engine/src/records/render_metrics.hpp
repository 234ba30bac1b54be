/*
 * Plain answer structs are paired here with json::Record specialisations, which tie each JSON key
 * to a member pointer so that generic code can walk a struct without knowing its type. The structs
 * hold values and no logic, so the code that fills them keeps their numbers consistent.
 * MetricsResponse nests the engine, stage and trace answers, and the engine answer nests the
 * callback times; each nested type has a table of its own. Nothing here ties a struct to its
 * table: a new member also needs a new field entry.
 */
#pragma once
// Answers of the offline render routes and of the engine metrics. Written only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace control {

// The answer for a render into a single file; the batch answer below differs in holding a list of
// files.
struct RenderResponse {
    std::string file;
    std::uint64_t frames = 0;
    std::uint32_t sample_rate = 0;
    // Left empty when there is no reading, because 0 dB is itself a valid reading that means no
    // reduction.
    std::optional<float> gain_reduction_db;
};

// One frame count, one rate and one gain reduction stand for the whole list, so files of different
// lengths cannot be told apart in this answer.
struct RenderBatchResponse {
    std::vector<std::string> files;
    std::uint64_t frames = 0;
    std::uint32_t sample_rate = 0;
    std::optional<float> gain_reduction_db;
};

// A snapshot of one job. The state is a plain string that the type does not check, so the code
// that sets it must keep to the four spellings.
struct RenderJobStatus {
    std::string id;
    std::string state;  // "queued", "done", "failed" or "cancelled"
    std::uint32_t track = 0;
    std::string file;
    float progress = 0;
    // Signed, unlike the frame counts of the two answers above. Comparing it with one of those
    // converts it to unsigned, where -1 becomes the largest 64-bit value.
    std::int64_t frames = 0;
    // Zero until it is filled in, so a share worked out from frames and this total has to test for
    // zero before dividing.
    std::int64_t total_frames = 0;
    std::optional<std::uint64_t> eta_ms;
    std::string message;
    std::optional<std::string> error;
};

struct CallbackUsResponse {
    std::uint32_t p50 = 0;
    std::uint32_t p95 = 0;
    std::uint32_t p99 = 0;
    std::uint32_t max = 0;
    std::uint32_t last = 0;
};

struct EngineMetricsResponse {
    std::uint32_t buffer_frames = 0;
    std::uint32_t sample_rate = 0;
    // With 480 buffer frames at a rate of 48000 a block lasts 480 / 48000 s = 10 ms, and that is
    // the time the load is measured against.
    double load_pct = 0;  // a fraction of the block time
    CallbackUsResponse callback_us;
    std::uint64_t xruns = 0;
    std::uint64_t overruns = 0;
    // Sent beside xruns under its own key. Neither count is derived from the other here, so both
    // must be filled in.
    std::uint64_t xruns_total = 0;
    std::uint64_t overruns_total = 0;
    std::uint64_t blocks = 0;
    // The one number here that does not start at 0: 512 goes out unless the code filling the
    // answer overwrites it.
    std::uint32_t window_blocks = 512;
};

// The figures start at 0, so the enabled flag is what lets a reader tell a measured zero from
// values that were not filled in.
struct StageMetricsResponse {
    bool enabled = false;
    std::uint32_t sources = 0;
    std::uint32_t pitch = 0;
    std::uint32_t inserts = 0;
    std::uint32_t master = 0;
    std::uint32_t plugins = 0;
};

struct TraceResponse {
    bool enabled = false;
    std::string file;  // empty when no trace file is set
};

// The three parts are held by value, so a default-constructed answer is already complete, with
// zeros and disabled flags.
struct MetricsResponse {
    EngineMetricsResponse engine;
    StageMetricsResponse stages;
    TraceResponse trace;
};

}  // namespace control

// Specialised from outside namespace control, since a specialisation must stand in a namespace
// that encloses json::Record. It must also be declared before any code makes the compiler
// instantiate the general template for this type.
template <>
struct json::Record<control::RenderResponse> {
    using R = control::RenderResponse;
    static constexpr std::string_view name = "RenderResponse";
    // A tuple and not an array, because the member pointers have different types and an array
    // needs one element type.
    static constexpr auto fields = std::tuple{
        field("file", &R::file, required),
        field("frames", &R::frames, required),
        field("sample_rate", &R::sample_rate, required),
        field("gain_reduction_db", &R::gain_reduction_db, optional),
    };
};

template <>
struct json::Record<control::RenderBatchResponse> {
    using R = control::RenderBatchResponse;
    static constexpr std::string_view name = "RenderBatchResponse";
    static constexpr auto fields = std::tuple{
        field("files", &R::files, required),
        field("frames", &R::frames, required),
        field("sample_rate", &R::sample_rate, required),
        field("gain_reduction_db", &R::gain_reduction_db, optional),
    };
};

template <>
struct json::Record<control::RenderJobStatus> {
    using R = control::RenderJobStatus;
    static constexpr std::string_view name = "RenderJobStatus";
    // Only eta_ms and error are marked optional, matching the std::optional members. The file and
    // the message are required, so having none is expressed by an empty string.
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("state", &R::state, required),
        field("track", &R::track, required),
        field("file", &R::file, required),
        field("progress", &R::progress, required),
        field("frames", &R::frames, required),
        field("total_frames", &R::total_frames, required),
        field("eta_ms", &R::eta_ms, optional),
        field("message", &R::message, required),
        field("error", &R::error, optional),
    };
};

template <>
struct json::Record<control::CallbackUsResponse> {
    using R = control::CallbackUsResponse;
    static constexpr std::string_view name = "CallbackUsResponse";
    static constexpr auto fields = std::tuple{
        field("p50", &R::p50, required),
        field("p95", &R::p95, required),
        field("p99", &R::p99, required),
        field("max", &R::max, required),
        field("last", &R::last, required),
    };
};

template <>
struct json::Record<control::EngineMetricsResponse> {
    using R = control::EngineMetricsResponse;
    static constexpr std::string_view name = "EngineMetricsResponse";
    // callback_us is itself a struct and is described by the CallbackUsResponse table above.
    static constexpr auto fields = std::tuple{
        field("buffer_frames", &R::buffer_frames, required),
        field("sample_rate", &R::sample_rate, required),
        field("load_pct", &R::load_pct, required),
        field("callback_us", &R::callback_us, required),
        field("xruns", &R::xruns, required),
        field("overruns", &R::overruns, required),
        field("xruns_total", &R::xruns_total, required),
        field("overruns_total", &R::overruns_total, required),
        field("blocks", &R::blocks, required),
        field("window_blocks", &R::window_blocks, required),
    };
};

template <>
struct json::Record<control::StageMetricsResponse> {
    using R = control::StageMetricsResponse;
    static constexpr std::string_view name = "StageMetricsResponse";
    static constexpr auto fields = std::tuple{
        field("enabled", &R::enabled, required),
        field("sources", &R::sources, required),
        field("pitch", &R::pitch, required),
        field("inserts", &R::inserts, required),
        field("master", &R::master, required),
        field("plugins", &R::plugins, required),
    };
};

template <>
struct json::Record<control::TraceResponse> {
    using R = control::TraceResponse;
    static constexpr std::string_view name = "TraceResponse";
    static constexpr auto fields = std::tuple{
        field("enabled", &R::enabled, required),
        field("file", &R::file, required),
    };
};

template <>
struct json::Record<control::MetricsResponse> {
    using R = control::MetricsResponse;
    static constexpr std::string_view name = "MetricsResponse";
    // Each of the three keys holds a nested record, so renaming a key in one of those tables also
    // changes this answer.
    static constexpr auto fields = std::tuple{
        field("engine", &R::engine, required),
        field("stages", &R::stages, required),
        field("trace", &R::trace, required),
    };
};
