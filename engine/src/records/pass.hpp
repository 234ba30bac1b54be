/*
 * Describes how playback and recording are asked for, from single values such as a frame or a
 * folder up to whole song batches. The larger requests are built by nesting: a song pass may hold
 * an armed part, that part a capture, and the capture the session details for its recording. Some
 * requests place themselves in frames and others in bars, and the records do no conversion between
 * them. Paired json tables say which keys must be sent. Rules that span several members, such as
 * an end after its start or lists of equal length, are not expressed here.
 */
#pragma once
// Requests of playback, passes, captures, recording batches and takes.
// Frames are session frames at the session's sample rate; bars are positions
// on the loaded project's tempo map (bar 1 starts the timeline).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/session_files.hpp"
#include "json/record.hpp"

namespace control {

using FramePair = std::array<std::int64_t, 2>;  // [start, end]

// The session details that travel with a recording. The same record is used inside a capture, as
// the write part of a song batch and in a request for finished takes, so a change to its keys
// affects all three.
struct PassSessionRequest {
    std::string studio;
    std::string track;
    std::string snapping;
    // The braces matter: they set both frames to zero, where a plain std::array of integers would
    // start with indeterminate values.
    FramePair passage{};
    // Required in this record, but an optional in the batch requests, where a client may leave the
    // latency unstated.
    std::int64_t latency_frames = 0;
    bool calibrated = false;
    std::string engine;
    // A fixed array, so the number of texts is part of the type; adding a class means changing the
    // size and the clients together.
    std::array<std::string, 4> levels;  // texts of the four level classes
    // In seconds, so an offset of two hours is 7200. It is signed and can express offsets on both
    // sides of UTC.
    std::int64_t utc_offset_s = 0;
    // Has three states: unset, set but empty, and set with frame pairs. Check for presence before
    // looping, and do not take an empty list for a missing one.
    std::optional<std::vector<FramePair>> segments;
    bool loop_recording = false;
};

struct PassCaptureRequest {
    std::string channels;  // input-channel text
    std::string folder;
    // Optional, so a capture can name channels and a folder with no session details attached.
    std::optional<PassSessionRequest> session;
};

// Positions here are frames, in contrast to the song pass below, which uses bars. The flags and
// the capture are independent members: armed may be true with no capture, and a capture may be
// present with armed false, so test each one.
struct PlayRequest {
    std::int64_t from = 0;
    // Unset means that no end was given; 0 would be an actual frame, so the two must be kept
    // apart.
    std::optional<std::int64_t> to;
    // A loop has its own start and end, separate from from and to, and nothing here requires it to
    // lie within them.
    std::optional<FramePair> loop;
    std::optional<std::int64_t> silent_until;
    bool armed = false;
    bool punched_in = false;
    std::optional<PassCaptureRequest> capture;
};

// The recording side of a song pass. Its three flags start as false, so a request that names only
// the track switches none of them on.
struct ArmedPart {
    std::string track;
    bool hear_previous = false;
    bool punch_at_start = false;
    bool take = false;
    std::optional<PassCaptureRequest> capture;
};

struct SongPassRequest {
    std::string studio;
    // Bars are doubles, so a position between two bars, such as 2.5, can be given. The lowest
    // meaningful start is 1 and not 0, which is why the initializer is 1.
    double from_bar = 1;
    std::optional<double> to_bar;
    // A length in bars and not a position, hence the start value of 0 for no count-in, next to 1
    // for from_bar.
    double count_in_bars = 0;
    bool metronome = false;
    bool loop = false;
    std::optional<ArmedPart> armed;
};

// Repeats the three range members of a song pass without studio or armed part, with the same
// defaults and the same optional end.
struct PassageRequest {
    double from_bar = 1;
    std::optional<double> to_bar;
    double count_in_bars = 0;
};

struct BarsRequest {
    // Holds frames in spite of the record's name. One request can carry many positions, and the
    // list is required even when empty.
    std::vector<std::int64_t> frames;
};

struct RecordPassageBatchRequest {
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    // Kept apart from start_frame, so recording can begin at another frame than the passage
    // itself. The order of the three frames is not checked here.
    std::int64_t record_start_frame = 0;
    std::string folder;
    std::vector<std::string> outputs;  // input-channel texts
    // The initializer of 0 is not a default for clients, because the table requires the key; the
    // MIDI part below differs in starting from 1.
    std::uint64_t takes = 0;
    bool metronome = false;
    // Unset and 0 mean different things: 0 is a stated latency of no frames, while unset leaves
    // the choice to the reader of the request.
    std::optional<std::int64_t> latency_frames;
    bool loop_laps = false;
    bool silent_count_in = false;
};

// The snapping of a song batch when the request names none.
inline std::string default_snapping() { return "free"; }

struct SongBatchRequest {
    std::string studio;
    double from_bar = 1;
    // A plain value and required, whereas a song pass may leave its end open. A batch must always
    // name the bar where it ends, even when until_stop is set.
    double to_bar = 1;
    double count_in_bars = 0;
    // Tracks and outputs are two separate lists, and the record does not tie their lengths
    // together. Compare the sizes before pairing entries by index.
    std::vector<std::string> tracks;
    std::vector<std::string> outputs;
    std::string folder;
    std::uint64_t takes = 0;
    bool metronome = false;
    std::optional<std::int64_t> latency_frames;
    bool loop_laps = false;
    bool silent_count_in = false;
    bool until_stop = false;
    // Session details for the batch as a whole; when unset, the request brought none.
    std::optional<PassSessionRequest> write;
    // The initializer calls the function above, so a request without the key ends up with "free".
    // The session and MIDI records have no such default and require their snapping.
    std::string snapping = default_snapping();
};

// Carries both the number and the name of a track, and both are required; the record itself does
// not say which one wins if they disagree.
struct MidiTrackRef {
    std::uint32_t id = 0;
    std::string name;
};

struct MidiPartRequest {
    std::vector<MidiTrackRef> tracks;
    std::int64_t start = 0;
    std::int64_t end = 0;
    // A third position beside start and end, so the stop may differ from the end. All three are
    // required and share one signed type.
    std::int64_t stop = 0;
    // Starts at 1 and may be omitted, so a request that does not mention takes describes a single
    // one.
    std::uint64_t takes = 1;
    std::string snapping;
};

struct MidiTakesRequest {
    std::string studio;
    MidiPartRequest midi;
};

struct SessionTakeFile {
    std::string track;
    std::string file;
    // Each file has its own starting frame, so the files of one request need not begin together.
    // Signed, so a start before frame 0 can also be expressed.
    std::int64_t first_session_frame = 0;
};

// Brings one set of session details together with the files recorded for it. The MIDI part is
// optional here, while the request above consists of a studio and a MIDI part only.
struct SessionTakesRequest {
    PassSessionRequest session;
    std::vector<SessionTakeFile> files;
    // Unset and empty are different states: a request without laps is not the same as one that
    // lists none.
    std::optional<std::vector<Lap>> laps;
    std::optional<MidiPartRequest> midi;
};

struct ArmRequest {
    bool armed = false;
    // Can accompany either value of armed, as the record does not limit it to arming.
    std::optional<PassCaptureRequest> capture;
};

struct ListenRequest {
    bool listening = false;
};

struct FrameRequest {
    std::int64_t frame = 0;
};

struct ChannelsRequest {
    std::string channels;
    // Optional, so a missing start can be told apart from frame 0.
    std::optional<std::int64_t> from;
};

struct FolderRequest {
    std::string folder;
};

// The shortest recording request: a folder and channel texts, with no takes, range or latency.
struct RecordBatchRequest {
    std::string folder;
    std::vector<std::string> outputs;
};

struct LatencyRequest {
    // Signed and required; sending 0 is a stated value and not the same as sending nothing.
    std::int64_t frames = 0;
};

struct CalibrationRequest {
    // All samples arrive in one array as floats, so the request grows with the length of the
    // recording. It carries no sample rate, which the reader has to know from elsewhere.
    std::vector<float> input;
};

struct AuditionRequest {
    std::string path;
    bool play_loop = false;
};

// Only pitch is required. The object {"pitch": 60} gives velocity 100 on channel 0 for 600 ms,
// which is a full preview from one number.
struct NotePreviewRequest {
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 100;
    std::uint8_t channel = 0;
    std::uint32_t duration_ms = 600;
};

struct MetricsRequest {
    // A bool inside an optional has three states. Writing if (stages) asks whether the key was
    // given, not whether it is true, so read the inner value after that check.
    std::optional<bool> stages;  // none: left as it is
    std::optional<bool> trace;
};

}  // namespace control

// Seven of the eleven keys are required, latency and calibration among them. Their initializers of
// 0 and false therefore never stand in silently for a client that forgot them.
template <>
struct json::Record<control::PassSessionRequest> {
    using R = control::PassSessionRequest;
    static constexpr std::string_view name = "struct PassSessionRequest";
    static constexpr auto fields = std::tuple{
        field("studio", &R::studio, required),
        field("track", &R::track, required),
        field("snapping", &R::snapping, required),
        field("passage", &R::passage, required),
        field("latency_frames", &R::latency_frames, required),
        field("calibrated", &R::calibrated, required),
        field("engine", &R::engine, defaulted),
        field("levels", &R::levels, required),
        field("utc_offset_s", &R::utc_offset_s, defaulted),
        field("segments", &R::segments, optional),
        field("loop_recording", &R::loop_recording, defaulted),
    };
};

template <>
struct json::Record<control::PassCaptureRequest> {
    using R = control::PassCaptureRequest;
    static constexpr std::string_view name = "struct PassCaptureRequest";
    static constexpr auto fields = std::tuple{
        field("channels", &R::channels, required),
        field("folder", &R::folder, required),
        field("session", &R::session, optional),
    };
};

// Two tags are in use for optional members here: to and loop have optional_element, silent_until
// and capture have optional. They are not interchangeable labels, so keep each one when editing.
template <>
struct json::Record<control::PlayRequest> {
    using R = control::PlayRequest;
    static constexpr std::string_view name = "struct PlayRequest";
    static constexpr auto fields = std::tuple{
        field("from", &R::from, required),
        field("to", &R::to, optional_element),
        field("loop", &R::loop, optional_element),
        field("silent_until", &R::silent_until, optional),
        field("armed", &R::armed, defaulted),
        field("punched_in", &R::punched_in, defaulted),
        field("capture", &R::capture, optional),
    };
};

template <>
struct json::Record<control::ArmedPart> {
    using R = control::ArmedPart;
    static constexpr std::string_view name = "struct ArmedPart";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("hear_previous", &R::hear_previous, defaulted),
        field("punch_at_start", &R::punch_at_start, defaulted),
        field("take", &R::take, defaulted),
        field("capture", &R::capture, optional),
    };
};

// The start is required though the struct sets it to 1, so a client cannot rely on playing from
// the top by leaving it out. The end may be missing.
template <>
struct json::Record<control::SongPassRequest> {
    using R = control::SongPassRequest;
    static constexpr std::string_view name = "struct SongPassRequest";
    static constexpr auto fields = std::tuple{
        field("studio", &R::studio, required),
        field("from_bar", &R::from_bar, required),
        field("to_bar", &R::to_bar, optional),
        field("count_in_bars", &R::count_in_bars, defaulted),
        field("metronome", &R::metronome, defaulted),
        field("loop", &R::loop, defaulted),
        field("armed", &R::armed, optional),
    };
};

template <>
struct json::Record<control::PassageRequest> {
    using R = control::PassageRequest;
    static constexpr std::string_view name = "struct PassageRequest";
    static constexpr auto fields = std::tuple{
        field("from_bar", &R::from_bar, required),
        field("to_bar", &R::to_bar, optional),
        field("count_in_bars", &R::count_in_bars, defaulted),
    };
};

template <>
struct json::Record<control::BarsRequest> {
    using R = control::BarsRequest;
    static constexpr std::string_view name = "struct BarsRequest";
    static constexpr auto fields = std::tuple{
        field("frames", &R::frames, required),
    };
};

// Metronome is required here but defaulted for a song batch. A client that moves from one request
// to the other cannot assume the same set of keys.
template <>
struct json::Record<control::RecordPassageBatchRequest> {
    using R = control::RecordPassageBatchRequest;
    static constexpr std::string_view name = "struct RecordPassageBatchRequest";
    static constexpr auto fields = std::tuple{
        field("start_frame", &R::start_frame, required),
        field("end_frame", &R::end_frame, required),
        field("record_start_frame", &R::record_start_frame, required),
        field("folder", &R::folder, required),
        field("outputs", &R::outputs, required),
        field("takes", &R::takes, required),
        field("metronome", &R::metronome, required),
        field("latency_frames", &R::latency_frames, optional_element),
        field("loop_laps", &R::loop_laps, defaulted),
        field("silent_count_in", &R::silent_count_in, defaulted),
    };
};

// The count-in, the flags and snapping may be omitted, but range, tracks, outputs, folder and
// takes may not. The tuple follows the order of the struct, which makes a forgotten member easy to
// spot.
template <>
struct json::Record<control::SongBatchRequest> {
    using R = control::SongBatchRequest;
    static constexpr std::string_view name = "struct SongBatchRequest";
    static constexpr auto fields = std::tuple{
        field("studio", &R::studio, required),
        field("from_bar", &R::from_bar, required),
        field("to_bar", &R::to_bar, required),
        field("count_in_bars", &R::count_in_bars, defaulted),
        field("tracks", &R::tracks, required),
        field("outputs", &R::outputs, required),
        field("folder", &R::folder, required),
        field("takes", &R::takes, required),
        field("metronome", &R::metronome, defaulted),
        field("latency_frames", &R::latency_frames, optional_element),
        field("loop_laps", &R::loop_laps, defaulted),
        field("silent_count_in", &R::silent_count_in, defaulted),
        field("until_stop", &R::until_stop, defaulted),
        field("write", &R::write, optional),
        field("snapping", &R::snapping, defaulted),
    };
};

template <>
struct json::Record<control::MidiTrackRef> {
    using R = control::MidiTrackRef;
    static constexpr std::string_view name = "struct MidiTrackRef";
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("name", &R::name, required),
    };
};

template <>
struct json::Record<control::MidiPartRequest> {
    using R = control::MidiPartRequest;
    static constexpr std::string_view name = "struct MidiPartRequest";
    static constexpr auto fields = std::tuple{
        field("tracks", &R::tracks, required),
        field("start", &R::start, required),
        field("end", &R::end, required),
        field("stop", &R::stop, required),
        field("takes", &R::takes, defaulted),
        field("snapping", &R::snapping, required),
    };
};

template <>
struct json::Record<control::MidiTakesRequest> {
    using R = control::MidiTakesRequest;
    static constexpr std::string_view name = "struct MidiTakesRequest";
    static constexpr auto fields = std::tuple{
        field("studio", &R::studio, required),
        field("midi", &R::midi, required),
    };
};

template <>
struct json::Record<control::SessionTakeFile> {
    using R = control::SessionTakeFile;
    static constexpr std::string_view name = "struct SessionTakeFile";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("file", &R::file, required),
        field("first_session_frame", &R::first_session_frame, required),
    };
};

// Session and files must be present, though the file list may be empty. Laps and the MIDI part can
// be added independently of each other.
template <>
struct json::Record<control::SessionTakesRequest> {
    using R = control::SessionTakesRequest;
    static constexpr std::string_view name = "struct SessionTakesRequest";
    static constexpr auto fields = std::tuple{
        field("session", &R::session, required),
        field("files", &R::files, required),
        field("laps", &R::laps, optional),
        field("midi", &R::midi, optional),
    };
};

template <>
struct json::Record<control::ArmRequest> {
    using R = control::ArmRequest;
    static constexpr std::string_view name = "struct ArmRequest";
    static constexpr auto fields = std::tuple{
        field("armed", &R::armed, required),
        field("capture", &R::capture, optional),
    };
};

template <>
struct json::Record<control::ListenRequest> {
    using R = control::ListenRequest;
    static constexpr std::string_view name = "struct ListenRequest";
    static constexpr auto fields = std::tuple{
        field("listening", &R::listening, required),
    };
};

template <>
struct json::Record<control::FrameRequest> {
    using R = control::FrameRequest;
    static constexpr std::string_view name = "struct FrameRequest";
    static constexpr auto fields = std::tuple{
        field("frame", &R::frame, required),
    };
};

template <>
struct json::Record<control::ChannelsRequest> {
    using R = control::ChannelsRequest;
    static constexpr std::string_view name = "struct ChannelsRequest";
    static constexpr auto fields = std::tuple{
        field("channels", &R::channels, required),
        field("from", &R::from, optional),
    };
};

template <>
struct json::Record<control::FolderRequest> {
    using R = control::FolderRequest;
    static constexpr std::string_view name = "struct FolderRequest";
    static constexpr auto fields = std::tuple{
        field("folder", &R::folder, required),
    };
};

template <>
struct json::Record<control::RecordBatchRequest> {
    using R = control::RecordBatchRequest;
    static constexpr std::string_view name = "struct RecordBatchRequest";
    static constexpr auto fields = std::tuple{
        field("folder", &R::folder, required),
        field("outputs", &R::outputs, required),
    };
};

template <>
struct json::Record<control::LatencyRequest> {
    using R = control::LatencyRequest;
    static constexpr std::string_view name = "struct LatencyRequest";
    static constexpr auto fields = std::tuple{
        field("frames", &R::frames, required),
    };
};

template <>
struct json::Record<control::CalibrationRequest> {
    using R = control::CalibrationRequest;
    static constexpr std::string_view name = "struct CalibrationRequest";
    static constexpr auto fields = std::tuple{
        field("input", &R::input, required),
    };
};

template <>
struct json::Record<control::AuditionRequest> {
    using R = control::AuditionRequest;
    static constexpr std::string_view name = "struct AuditionRequest";
    static constexpr auto fields = std::tuple{
        field("path", &R::path, required),
        field("play_loop", &R::play_loop, defaulted),
    };
};

template <>
struct json::Record<control::NotePreviewRequest> {
    using R = control::NotePreviewRequest;
    static constexpr std::string_view name = "struct NotePreviewRequest";
    static constexpr auto fields = std::tuple{
        field("pitch", &R::pitch, required),
        field("velocity", &R::velocity, defaulted),
        field("channel", &R::channel, defaulted),
        field("duration_ms", &R::duration_ms, defaulted),
    };
};

// Both keys are optional, so an empty object is a valid request that changes neither setting, and
// a client can switch one without knowing the state of the other.
template <>
struct json::Record<control::MetricsRequest> {
    using R = control::MetricsRequest;
    static constexpr std::string_view name = "struct MetricsRequest";
    static constexpr auto fields = std::tuple{
        field("stages", &R::stages, optional),
        field("trace", &R::trace, optional),
    };
};
