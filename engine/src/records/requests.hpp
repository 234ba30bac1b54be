/*
 * Each request is a plain struct with a json::Record table that names its keys and marks each one
 * as required, optional, optional_element or defaulted. The structs keep "not given" apart from a
 * real value through std::optional, and give plain members an initial value. Apart from the member
 * types nothing is checked here, so ranges, known modes and existing tracks are matters for the
 * code that receives a request. RenderBatchRequest and TrackOrderMoveRequestDto hold lists of
 * smaller records, whose tables stand before theirs.
 */
#pragma once
// Requests of rendering, devices and metering, the mix of one track, the
// master gain, the click, project synchronisation, track order and mute
// overrides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/project.hpp"
#include "json/record.hpp"

namespace control {

// The range is signed and the type accepts from greater than to, so the order of the two ends is
// not guaranteed to a user of this struct.
struct RenderRequest {
    std::int64_t from = 0;
    std::int64_t to = 0;
    // Optional here, while the track render and every batch output must name their file.
    std::optional<std::string> file;
    // Held by value inside the optional, so the complete ProjectRequest type is needed; a forward
    // declaration in place of the records/project.hpp include would not compile.
    std::optional<ProjectRequest> project;  // none: the held project
    std::optional<std::uint32_t> track;     // whose gain reduction is reported
    std::optional<std::string> insert_id;
};

// Unlike RenderRequest, this one always names a track and a file, so neither is a std::optional.
struct RenderTrackRequest {
    std::int64_t from = 0;  // also read as `start`
    std::int64_t to = 0;    // also read as `end`
    std::string file;
    std::uint32_t track = 0;
    bool centre_pan = false;
    std::optional<ProjectRequest> project;
};

struct RenderOutputRequest {
    std::string file;
    // Track 0 and no track are different requests, so test whether a value is present and not
    // whether the number is zero.
    std::optional<std::uint32_t> stem_track;  // none: the whole mix
    bool centre_pan = false;
};

// All outputs share one range and one project. A mix and the stem of track 3 over the same frames
// are two entries in outputs, the first without stem_track and the second with stem_track 3.
struct RenderBatchRequest {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::vector<RenderOutputRequest> outputs;
    std::optional<ProjectRequest> project;
    // Separate from stem_track in the outputs: this value belongs to the whole batch, while that
    // one belongs to a single file.
    std::optional<std::uint32_t> track;
    std::optional<std::string> insert_id;
};

struct InputMeterRequest {
    // A plain string, so its format is not enforced by this type.
    std::string channels;
};

struct DeviceRequest {
    std::string host;
    std::string name;
    // No input and an input with an empty name are distinct states here; code that copies the
    // choice has to keep them apart.
    std::optional<std::string> input;
};

struct ResetClipRequest {
    std::optional<std::uint32_t> track;  // none: every meter
};

// Each value given is applied; none leaves it as it is.
struct TrackUpdate {
    // Optional because 0 dB is a real setting. A request with only mute = false unmutes the track
    // and leaves gain, pan and solo alone; plain members with initial values would reset them too.
    std::optional<float> gain_db;
    std::optional<float> pan;
    std::optional<bool> mute;
    std::optional<bool> solo;
};

// There is only one value to set, so it is required, in contrast to the optional gain of a track
// update.
struct MasterGainRequest {
    float gain_db = 0;
};

struct ClickRequest {
    std::string mode;
    std::optional<std::int64_t> frame;
};

// With only the studio given, the initial values describe a real run with reloading permitted. The
// table passes no fallback values of its own, so changing an initialiser here changes the meaning
// of short requests.
struct ProjectSyncRequest {
    std::string studio;
    bool dry_run = false;
    bool reload = true;
};

struct TrackOrderEntryDto {
    std::string id;
    std::string folder;  // empty for a root track
};

// The type permits both anchors, one of them or neither, so code using it has to handle each
// combination.
struct TrackOrderMoveRequestDto {
    std::vector<TrackOrderEntryDto> tracks;
    std::vector<std::string> member_ids;
    std::optional<std::string> before_id;
    std::optional<std::string> after_id;
};

// Three states are needed: true and false both set an override, and no value removes it. A plain
// bool could not tell false from removal.
struct MuteOverrideRequest {
    std::optional<bool> muted;  // none: the override is removed
};

}  // namespace control

template <>
struct json::Record<control::RenderRequest> {
    using R = control::RenderRequest;
    // The name is text of its own, here with the word struct in front, while the answer records
    // use the bare type name. Renaming the C++ type does not change it.
    static constexpr std::string_view name = "struct RenderRequest";
    static constexpr auto fields = std::tuple{
        field("from", &R::from, required),
        field("to", &R::to, required),
        field("file", &R::file, optional),
        field("project", &R::project, optional),
        field("track", &R::track, optional),
        field("insert_id", &R::insert_id, optional),
    };
};

template <>
struct json::Record<control::RenderTrackRequest> {
    using R = control::RenderTrackRequest;
    static constexpr std::string_view name = "struct RenderTrackRequest";
    // The last argument of the first two entries gives the second accepted key. No other table in
    // these requests has one, so start and end are not accepted names for the plain or the batch
    // render.
    static constexpr auto fields = std::tuple{
        field("from", &R::from, required, "start"),
        field("to", &R::to, required, "end"),
        field("file", &R::file, required),
        field("track", &R::track, required),
        field("centre_pan", &R::centre_pan, defaulted),
        field("project", &R::project, optional),
    };
};

template <>
struct json::Record<control::RenderOutputRequest> {
    using R = control::RenderOutputRequest;
    static constexpr std::string_view name = "struct RenderOutputRequest";
    static constexpr auto fields = std::tuple{
        field("file", &R::file, required),
        field("stem_track", &R::stem_track, optional),
        field("centre_pan", &R::centre_pan, defaulted),
    };
};

template <>
struct json::Record<control::RenderBatchRequest> {
    using R = control::RenderBatchRequest;
    static constexpr std::string_view name = "struct RenderBatchRequest";
    // The elements of outputs are described by the RenderOutputRequest table above, so a key added
    // for one output belongs there.
    static constexpr auto fields = std::tuple{
        field("from", &R::from, required),
        field("to", &R::to, required),
        field("outputs", &R::outputs, required),
        field("project", &R::project, optional),
        field("track", &R::track, optional),
        field("insert_id", &R::insert_id, optional),
    };
};

template <>
struct json::Record<control::InputMeterRequest> {
    using R = control::InputMeterRequest;
    static constexpr std::string_view name = "struct InputMeterRequest";
    static constexpr auto fields = std::tuple{
        field("channels", &R::channels, required),
    };
};

template <>
struct json::Record<control::DeviceRequest> {
    using R = control::DeviceRequest;
    static constexpr std::string_view name = "struct DeviceRequest";
    static constexpr auto fields = std::tuple{
        field("host", &R::host, required),
        field("name", &R::name, required),
        field("input", &R::input, optional),
    };
};

template <>
struct json::Record<control::ResetClipRequest> {
    using R = control::ResetClipRequest;
    static constexpr std::string_view name = "struct ResetClipRequest";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, optional),
    };
};

template <>
struct json::Record<control::TrackUpdate> {
    using R = control::TrackUpdate;
    static constexpr std::string_view name = "struct TrackUpdate";
    // These entries use optional_element, while the render requests use optional. The two are
    // separate markers, so a new member should take the one its neighbours have.
    static constexpr auto fields = std::tuple{
        field("gain_db", &R::gain_db, optional_element),
        field("pan", &R::pan, optional_element),
        field("mute", &R::mute, optional_element),
        field("solo", &R::solo, optional_element),
    };
};

template <>
struct json::Record<control::MasterGainRequest> {
    using R = control::MasterGainRequest;
    static constexpr std::string_view name = "struct MasterGainRequest";
    static constexpr auto fields = std::tuple{
        field("gain_db", &R::gain_db, required),
    };
};

template <>
struct json::Record<control::ClickRequest> {
    using R = control::ClickRequest;
    static constexpr std::string_view name = "struct ClickRequest";
    static constexpr auto fields = std::tuple{
        field("mode", &R::mode, required),
        field("frame", &R::frame, optional_element),
    };
};

template <>
struct json::Record<control::ProjectSyncRequest> {
    using R = control::ProjectSyncRequest;
    static constexpr std::string_view name = "struct ProjectSyncRequest";
    // Only the studio must be given; the other two are marked defaulted and are plain bools, so
    // after reading nothing shows whether the client sent them.
    static constexpr auto fields = std::tuple{
        field("studio", &R::studio, required),
        field("dry_run", &R::dry_run, defaulted),
        field("reload", &R::reload, defaulted),
    };
};

template <>
struct json::Record<control::TrackOrderEntryDto> {
    using R = control::TrackOrderEntryDto;
    static constexpr std::string_view name = "struct TrackOrderEntryDto";
    // The folder key is required even for a root track, which gives an empty string and does not
    // leave the key out.
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("folder", &R::folder, required),
    };
};

template <>
struct json::Record<control::TrackOrderMoveRequestDto> {
    using R = control::TrackOrderMoveRequestDto;
    static constexpr std::string_view name = "struct TrackOrderMoveRequestDto";
    // The two lists are required, while the anchors may be absent, in line with their
    // std::optional members.
    static constexpr auto fields = std::tuple{
        field("tracks", &R::tracks, required),
        field("member_ids", &R::member_ids, required),
        field("before_id", &R::before_id, optional_element),
        field("after_id", &R::after_id, optional_element),
    };
};

template <>
struct json::Record<control::MuteOverrideRequest> {
    using R = control::MuteOverrideRequest;
    static constexpr std::string_view name = "struct MuteOverrideRequest";
    static constexpr auto fields = std::tuple{
        field("muted", &R::muted, optional_element),
    };
};
