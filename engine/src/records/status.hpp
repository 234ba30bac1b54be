/*
 * Gathers what a client sees of the running engine into plain structs, with json::Record tables
 * for the structs and json::Enum tables for the two enums. StatusResponse is the centre: it nests
 * the remembered device and the project progress, which in turn holds a list of instrument
 * entries. Devices and scanned plug-ins have records of their own, and LastDevice describes the
 * choice kept on disk. An absent value is a std::optional, so zero, false and an empty string keep
 * their own meaning.
 */
#pragma once
// The engine's own state: the status answer, transport mode and punch side,
// load progress, the device list, the plug-in list, and the remembered device
// choice in its file (device.json) and in the status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace control {

// The enumerators count from 0 in this order, and the json::Enum table below lists its names in
// the same order. Insert or move a mode in both places together.
enum class TransportMode : std::uint8_t { stopped, playing, armed, recording, listening };
enum class PunchSide : std::uint8_t { in, out };

// The remembered choice as the status shows it.
struct RememberedDevice {
    // LastDevice has the same four members and adds presence, so turning the stored choice into
    // this form drops that one value.
    std::string host;
    std::string output;
    std::optional<std::string> input;
    std::string label;
};

struct InstrumentProgress {
    std::string track;
    std::string name;
    bool loading = false;
    // No value is distinct from 0, which would be a real but very short time.
    std::optional<std::uint64_t> ms;
};

struct ProjectProgress {
    std::uint64_t audio_tracks = 0;
    std::optional<std::uint64_t> audio_ms;
    std::vector<InstrumentProgress> instruments;
};

// A flat snapshot whose initial values describe an idle engine: stopped, at position 0, with no
// device text and no optional set. The code filling it can therefore set only what applies.
struct StatusResponse {
    std::string host;
    std::string device;
    std::string input_device;
    std::string device_id;
    std::string input_device_id;
    std::uint32_t sample_rate = 0;
    std::uint32_t buffer_frames = 0;
    // Optional because a latency of 0 frames would be a statement about the device, not a missing
    // reading.
    std::optional<std::int64_t> latency_frames;
    bool playing = false;
    std::int64_t position = 0;
    bool recording = false;
    // On the dBFS scale 0 is full scale, so 0 cannot stand for silence or for a missing reading;
    // an empty optional does that.
    std::optional<float> input_level_dbfs;
    std::uint64_t input_channels = 0;
    // Each element may be empty on its own, which keeps the later ones in place: in -12, none, -20
    // the last reading stays at index 2.
    std::vector<std::optional<float>> input_levels_dbfs;
    std::uint64_t dropped_frames = 0;
    bool opening = false;
    std::optional<std::uint64_t> device_open_ms;
    std::optional<std::string> fallback_reason;
    // This key and lost_device below differ only in word order and have the same type, so swapping
    // them compiles without a complaint.
    std::optional<std::string> device_lost;
    std::optional<std::string> lost_device;
    bool device_back = false;
    std::optional<RememberedDevice> remembered;
    std::optional<std::string> waiting_for;
    // A plain bool that is also false while waiting_for is empty, so read it together with that
    // member.
    bool waiting_listed = false;
    bool project_loading = false;
    std::uint64_t project_load_id = 0;
    std::optional<ProjectProgress> project_progress;
    std::optional<std::string> project_error;
    bool audition_playing = false;
    // The audition has its own position and length, apart from the transport's position above.
    std::int64_t audition_position = 0;
    std::int64_t audition_frames = 0;
    // Stored beside the playing and recording flags and not derived from them, so code that sets
    // one has to set the others to match.
    TransportMode mode = TransportMode::stopped;
    std::optional<PunchSide> punch;
    std::vector<std::int64_t> punch_marks;
    // Starts at 1.0 while position starts at 0, because bars are counted from 1: the beginning of
    // the song is bar 1.
    double position_bar = 1.0;
    // Its length is not tied to punch_marks by the type, so code that pairs the two lists must
    // fill both together.
    std::vector<double> punch_mark_bars;
    std::optional<std::int64_t> take_start;
    std::uint64_t pass_id = 0;
    std::uint64_t finished_pass_id = 0;
};

struct DeviceResponse {
    std::string host;
    std::string id;
    std::string name;
    std::uint16_t input_channels = 0;
    std::uint16_t output_channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t buffer_frames = 0;
    bool busy = false;
};

// One scanned VST3 module; an empty reason is written as null.
struct PluginScan {
    // The reason further down is the only optional member; scan_reason below makes its value from
    // a plain string.
    std::string name;
    std::string vendor;
    std::string path;
    std::string kind;
    std::string status;
    std::optional<std::string> reason;
};

// device.json: the sound-device choice kept between runs.
struct LastDevice {
    std::string host;
    std::string output;
    std::optional<std::string> input;
    std::string label;
    std::optional<std::string> presence;
};

// The reason of a scan entry as the plug-in list writes it.
inline std::optional<std::string> scan_reason(const std::string& reason) {
    // The explicit std::optional is needed, since std::nullopt and a bare string have no common
    // type for the conditional. An empty string gives no value; "not found" gives an optional
    // holding a copy of that text.
    return reason.empty() ? std::nullopt : std::optional<std::string>(reason);
}

}  // namespace control

template <>
struct json::Enum<control::TransportMode> {
    // Listed in enumerator order: recording has the value 3 and its name is names[3]. The array
    // size is fixed at 5, so a sixth name does not compile until the size is raised, but a sixth
    // enumerator without a name does.
    static constexpr std::array<std::string_view, 5> names = {"stopped", "playing", "armed", "recording", "listening"};
};

template <>
struct json::Enum<control::PunchSide> {
    // Same rule as above: in is 0 and out is 1, so swapping the names would report the wrong side.
    static constexpr std::array<std::string_view, 2> names = {"in", "out"};
};

template <>
struct json::Record<control::RememberedDevice> {
    using R = control::RememberedDevice;
    static constexpr std::string_view name = "RememberedDevice";
    static constexpr auto fields = std::tuple{
        field("host", &R::host, required),
        field("output", &R::output, required),
        field("input", &R::input, optional),
        field("label", &R::label, required),
    };
};

template <>
struct json::Record<control::InstrumentProgress> {
    using R = control::InstrumentProgress;
    static constexpr std::string_view name = "InstrumentProgress";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("name", &R::name, required),
        field("loading", &R::loading, required),
        field("ms", &R::ms, optional),
    };
};

template <>
struct json::Record<control::ProjectProgress> {
    using R = control::ProjectProgress;
    static constexpr std::string_view name = "ProjectProgress";
    // The elements of instruments use the InstrumentProgress table above.
    static constexpr auto fields = std::tuple{
        field("audio_tracks", &R::audio_tracks, required),
        field("audio_ms", &R::audio_ms, optional),
        field("instruments", &R::instruments, required),
    };
};

template <>
struct json::Record<control::StatusResponse> {
    using R = control::StatusResponse;
    static constexpr std::string_view name = "StatusResponse";
    // The entries marked optional are exactly the std::optional members. input_levels_dbfs is
    // required although its elements may be empty, because the list itself is always there, if
    // need be with no elements.
    static constexpr auto fields = std::tuple{
        field("host", &R::host, required),
        field("device", &R::device, required),
        field("input_device", &R::input_device, required),
        field("device_id", &R::device_id, required),
        field("input_device_id", &R::input_device_id, required),
        field("sample_rate", &R::sample_rate, required),
        field("buffer_frames", &R::buffer_frames, required),
        field("latency_frames", &R::latency_frames, optional),
        field("playing", &R::playing, required),
        field("position", &R::position, required),
        field("recording", &R::recording, required),
        field("input_level_dbfs", &R::input_level_dbfs, optional),
        field("input_channels", &R::input_channels, required),
        field("input_levels_dbfs", &R::input_levels_dbfs, required),
        field("dropped_frames", &R::dropped_frames, required),
        field("opening", &R::opening, required),
        field("device_open_ms", &R::device_open_ms, optional),
        field("fallback_reason", &R::fallback_reason, optional),
        field("device_lost", &R::device_lost, optional),
        field("lost_device", &R::lost_device, optional),
        field("device_back", &R::device_back, required),
        field("remembered", &R::remembered, optional),
        field("waiting_for", &R::waiting_for, optional),
        field("waiting_listed", &R::waiting_listed, required),
        field("project_loading", &R::project_loading, required),
        field("project_load_id", &R::project_load_id, required),
        field("project_progress", &R::project_progress, optional),
        field("project_error", &R::project_error, optional),
        field("audition_playing", &R::audition_playing, required),
        field("audition_position", &R::audition_position, required),
        field("audition_frames", &R::audition_frames, required),
        field("mode", &R::mode, required),
        field("punch", &R::punch, optional),
        field("punch_marks", &R::punch_marks, required),
        field("position_bar", &R::position_bar, required),
        field("punch_mark_bars", &R::punch_mark_bars, required),
        field("take_start", &R::take_start, optional),
        field("pass_id", &R::pass_id, required),
        field("finished_pass_id", &R::finished_pass_id, required),
    };
};

template <>
struct json::Record<control::DeviceResponse> {
    using R = control::DeviceResponse;
    static constexpr std::string_view name = "DeviceResponse";
    static constexpr auto fields = std::tuple{
        field("host", &R::host, required),
        field("id", &R::id, required),
        field("name", &R::name, required),
        field("input_channels", &R::input_channels, required),
        field("output_channels", &R::output_channels, required),
        field("sample_rate", &R::sample_rate, required),
        field("buffer_frames", &R::buffer_frames, required),
        field("busy", &R::busy, required),
    };
};

template <>
struct json::Record<control::PluginScan> {
    using R = control::PluginScan;
    static constexpr std::string_view name = "PluginScan";
    // Only the reason may be missing; the other texts are required and can at most be empty.
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("vendor", &R::vendor, required),
        field("path", &R::path, required),
        field("kind", &R::kind, required),
        field("status", &R::status, required),
        field("reason", &R::reason, optional),
    };
};

template <>
struct json::Record<control::LastDevice> {
    using R = control::LastDevice;
    static constexpr std::string_view name = "struct LastDevice";
    // The label is marked defaulted here but required in RememberedDevice, so the stored form is
    // less strict about it than the status answer.
    static constexpr auto fields = std::tuple{
        field("host", &R::host, required),
        field("output", &R::output, required),
        field("input", &R::input, optional),
        field("label", &R::label, defaulted),
        field("presence", &R::presence, optional),
    };
};
