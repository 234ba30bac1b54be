/*
 * Value types that carry the results of recording work out as JSON. Small records are nested in
 * larger ones: a finished pass holds a take, a song batch holds a plan, its batches and what was
 * written. Each type has a json::Record specialisation further down whose tuple decides which
 * members appear and how an empty one is treated, so a member added to a struct alone does not
 * reach the client. Engine-side answers name a track by number, while answers about session
 * content name it by text.
 */
#pragma once
// Answers of the recording side: captures, previews, takes, passes, punches,
// MIDI capture, the voice tracker, passages, song passes and batches, and the
// track order. Written only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "records/session_files.hpp"
#include "records/status.hpp"
#include "json/record.hpp"

namespace control {

struct CapturePreviewResponse {
    bool active = false;
    std::uint64_t capture_id = 0;
    std::int64_t first_session_frame = 0;
    std::int64_t start_session_frame = 0;
    std::uint32_t sample_rate = 0;
    // The one count that does not start at zero: an answer left at its defaults still states a
    // rate of 50, next to empty peak lists.
    std::uint32_t pps = 50;
    std::uint32_t since = 0;
    // Same unsigned type as since, so compare the two before subtracting: 100 - 120 would wrap to
    // 4294967276 instead of giving -20.
    std::uint32_t total_peaks = 0;
    std::vector<float> peaks;
    // One inner list per channel, beside the single flat list in peaks. Both keys are required and
    // so are present even when the lists are empty.
    std::vector<std::vector<float>> peaks_channels;
};

struct VoiceNote {
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    float cents = 0;
};

// The defaults are the snapshot of an engine without a runtime.
struct VoiceSnapshot {
    bool active = false;
    // Empty when no track is set, which keeps that case apart from track number 0.
    std::optional<std::uint32_t> track;
    std::uint8_t input = 1;
    std::uint32_t sample_rate = 0;
    // In decibels, -45 is an amplitude ratio of about 0.0056.
    float threshold_db = -45.0f;
    // With A4 at 440 Hz as MIDI note 69, the default limits of 70 and 1000 Hz span about note 37.2
    // to note 83.2.
    float fmin_hz = 70.0f;
    float fmax_hz = 1000.0f;
    // The readings from here to last_note are optional, so that having no reading is distinct from
    // a real value such as a level of 0 dB or note 0.
    std::optional<float> level_db;
    std::optional<float> pitch_hz;
    // A float, so it can lie between two notes, for example 69.3, where note holds only a whole
    // number.
    std::optional<float> pitch_midi;
    std::optional<std::uint8_t> note;
    std::optional<std::uint8_t> velocity;
    std::optional<VoiceNote> last_note;
    std::vector<VoiceNote> history;
};

struct CapturedNoteDto {
    std::uint32_t track = 0;
    std::int64_t frame = 0;
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    // Tells the start of a note from its end. A note therefore takes two events: on at frame 48000
    // and off at frame 72000 make a note of 24000 frames.
    bool on = false;
};

struct MidiCaptureResponse {
    std::vector<CapturedNoteDto> events;
    // Kept beside the events because a list alone cannot show that something is missing from it.
    std::uint64_t dropped = 0;
};

struct RecordStartResponse {
    std::int64_t first_session_frame = 0;
};

struct RecordResponse {
    std::string file;
    std::int64_t first_session_frame = 0;
    // Unsigned, while first_session_frame is signed. Convert before adding them: a start of -480
    // plus 240 frames should give -240, but the mixed sum is computed unsigned and comes out huge.
    std::uint64_t frames = 0;
    std::uint64_t dropped_frames = 0;
};

// `laps` is written only when it holds a lap.
struct RecordBatchResponse {
    // The files share one length, sample rate, start and drop count. Files that differ in any of
    // these need separate batches, as in SongBatchResponse::takes.
    std::vector<std::string> files;
    std::uint64_t frames = 0;
    std::uint32_t sample_rate = 0;
    std::int64_t first_session_frame = 0;
    std::uint64_t dropped_frames = 0;
    std::vector<Lap> laps;
};

struct CalibrationResponse {
    // Frames without a sample rate beside them, so the reader must know the rate: 480 frames are
    // 10 ms at 48000 Hz.
    std::int64_t latency_frames = 0;
};

struct WrittenClipResponse {
    std::string track;
    std::uint64_t clip = 0;
};

struct MidiTakesResponse {
    // Nested, so the clips stay grouped; SessionTakesResponse::clips is a flat list of the same
    // type.
    std::vector<std::vector<WrittenClipResponse>> groups;
    std::uint64_t dropped = 0;
};

// Every member is optional, so one type can describe both a take that was written and one that was
// skipped. Test a member before using it, and do not read an empty one as zero: clipped_samples 0
// is a measurement, an empty one is none.
struct WrittenTakeResponse {
    std::optional<std::uint64_t> take;
    std::optional<std::string> file;
    // The order of the pair is part of the format, because the reader tells the two values apart
    // by position alone.
    std::optional<std::pair<std::string, double>> skipped;  // [reason, seconds]
    // A number here, whereas RecordBatchResponse::laps is a list of Lap.
    std::optional<std::uint64_t> laps;
    std::optional<double> duration_bars;
    std::optional<double> peak_dbfs;
    std::optional<double> rms_dbfs;
    std::optional<std::uint64_t> clipped_samples;
    std::optional<bool> latency_calibrated;
    std::optional<double> grid_offset_ms;
    std::optional<double> grid_median_deviation_ms;
    // Text, unlike the decibel figures in peak_dbfs and rms_dbfs.
    std::optional<std::string> level;
};

struct SessionTakesResponse {
    std::vector<WrittenTakeResponse> takes;
    std::vector<WrittenClipResponse> clips;
    std::uint64_t dropped = 0;
};

// `takes` is written, last, only when the pass carries a list of takes.
struct FinishedPassResponse {
    std::uint64_t pass_id = 0;
    // The single recorded file with its frame counts; takes, further down, uses the other take
    // type, with levels and grid figures.
    std::optional<RecordResponse> take;
    std::vector<std::int64_t> punch_marks;
    std::int64_t stop_position = 0;
    // Sits beside the result instead of replacing it, so a pass with an error can still report its
    // punch marks and stop position.
    std::optional<std::string> error;
    std::optional<std::vector<WrittenTakeResponse>> takes;
};

struct PunchResponse {
    std::optional<PunchSide> punch;
    std::vector<std::int64_t> punch_marks;
};

struct PassageResponse {
    std::int64_t start = 0;
    std::int64_t record_start = 0;
    std::int64_t end = 0;
    // A double beside integer positions, so the passage may end inside a bar.
    double to_bar = 0;
};

// Repeats the four members of PassageResponse at its own top level, while SongBatchResponse nests
// them under plan. A change to the passage has to be made here as well to keep the two answers
// alike.
struct SongPassResponse {
    std::uint64_t pass_id = 0;
    std::int64_t start = 0;
    std::int64_t record_start = 0;
    std::int64_t end = 0;
    double to_bar = 0;
    bool instrument = false;
    bool reloaded = false;
    // Free JSON rather than a ProjectRequest, so this record does not spell out the keys inside
    // it.
    json::Value project;
};

struct SongBatchResponse {
    PassageResponse plan;
    // Required, unlike written: the recorded batches are reported even when there is no session
    // result to go with them.
    std::vector<RecordBatchResponse> takes;
    std::vector<std::uint32_t> instruments;
    std::optional<SessionTakesResponse> written;
    json::Value project;
};

struct TrackOrderResponseDto {
    std::vector<std::string> order;
    bool changed = false;
};

}  // namespace control

template <>
struct json::Record<control::CapturePreviewResponse> {
    using R = control::CapturePreviewResponse;
    static constexpr std::string_view name = "CapturePreviewResponse";
    static constexpr auto fields = std::tuple{
        field("active", &R::active, required),
        field("capture_id", &R::capture_id, required),
        field("first_session_frame", &R::first_session_frame, required),
        field("start_session_frame", &R::start_session_frame, required),
        field("sample_rate", &R::sample_rate, required),
        field("pps", &R::pps, required),
        field("since", &R::since, required),
        field("total_peaks", &R::total_peaks, required),
        field("peaks", &R::peaks, required),
        field("peaks_channels", &R::peaks_channels, required),
    };
};

template <>
struct json::Record<control::VoiceNote> {
    using R = control::VoiceNote;
    static constexpr std::string_view name = "VoiceNote";
    static constexpr auto fields = std::tuple{
        field("pitch", &R::pitch, required),
        field("velocity", &R::velocity, required),
        field("cents", &R::cents, required),
    };
};

template <>
struct json::Record<control::VoiceSnapshot> {
    using R = control::VoiceSnapshot;
    static constexpr std::string_view name = "VoiceSnapshot";
    // Ten of the readings and settings could look alike to a reader, but the markers differ: the
    // settings are required, while track and the readings may be empty.
    static constexpr auto fields = std::tuple{
        field("active", &R::active, required),
        field("track", &R::track, optional),
        field("input", &R::input, required),
        field("sample_rate", &R::sample_rate, required),
        field("threshold_db", &R::threshold_db, required),
        field("fmin_hz", &R::fmin_hz, required),
        field("fmax_hz", &R::fmax_hz, required),
        field("level_db", &R::level_db, optional),
        field("pitch_hz", &R::pitch_hz, optional),
        field("pitch_midi", &R::pitch_midi, optional),
        field("note", &R::note, optional),
        field("velocity", &R::velocity, optional),
        field("last_note", &R::last_note, optional),
        field("history", &R::history, required),
    };
};

template <>
struct json::Record<control::CapturedNoteDto> {
    using R = control::CapturedNoteDto;
    static constexpr std::string_view name = "CapturedNoteDto";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("frame", &R::frame, required),
        field("pitch", &R::pitch, required),
        field("velocity", &R::velocity, required),
        field("on", &R::on, required),
    };
};

template <>
struct json::Record<control::MidiCaptureResponse> {
    using R = control::MidiCaptureResponse;
    static constexpr std::string_view name = "MidiCaptureResponse";
    static constexpr auto fields = std::tuple{
        field("events", &R::events, required),
        field("dropped", &R::dropped, required),
    };
};

template <>
struct json::Record<control::RecordStartResponse> {
    using R = control::RecordStartResponse;
    static constexpr std::string_view name = "RecordStartResponse";
    static constexpr auto fields = std::tuple{
        field("first_session_frame", &R::first_session_frame, required),
    };
};

template <>
struct json::Record<control::RecordResponse> {
    using R = control::RecordResponse;
    static constexpr std::string_view name = "RecordResponse";
    static constexpr auto fields = std::tuple{
        field("file", &R::file, required),
        field("first_session_frame", &R::first_session_frame, required),
        field("frames", &R::frames, required),
        field("dropped_frames", &R::dropped_frames, required),
    };
};

template <>
struct json::Record<control::RecordBatchResponse> {
    using R = control::RecordBatchResponse;
    static constexpr std::string_view name = "RecordBatchResponse";
    // A vector has no state for none, so laps needs omit_empty, which goes by the list being
    // empty. With plain required it would appear as an empty list.
    static constexpr auto fields = std::tuple{
        field("files", &R::files, required),
        field("frames", &R::frames, required),
        field("sample_rate", &R::sample_rate, required),
        field("first_session_frame", &R::first_session_frame, required),
        field("dropped_frames", &R::dropped_frames, required),
        field("laps", &R::laps, defaulted, {}, WhenNone::omit_empty),
    };
};

template <>
struct json::Record<control::CalibrationResponse> {
    using R = control::CalibrationResponse;
    static constexpr std::string_view name = "CalibrationResponse";
    static constexpr auto fields = std::tuple{
        field("latency_frames", &R::latency_frames, required),
    };
};

template <>
struct json::Record<control::WrittenClipResponse> {
    using R = control::WrittenClipResponse;
    static constexpr std::string_view name = "WrittenClipResponse";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("clip", &R::clip, required),
    };
};

template <>
struct json::Record<control::MidiTakesResponse> {
    using R = control::MidiTakesResponse;
    static constexpr std::string_view name = "MidiTakesResponse";
    static constexpr auto fields = std::tuple{
        field("groups", &R::groups, required),
        field("dropped", &R::dropped, required),
    };
};

template <>
struct json::Record<control::WrittenTakeResponse> {
    using R = control::WrittenTakeResponse;
    static constexpr std::string_view name = "WrittenTakeResponse";
    static constexpr auto fields = std::tuple{
        field("take", &R::take, optional),
        field("file", &R::file, optional),
        field("skipped", &R::skipped, optional),
        field("laps", &R::laps, optional),
        field("duration_bars", &R::duration_bars, optional),
        field("peak_dbfs", &R::peak_dbfs, optional),
        field("rms_dbfs", &R::rms_dbfs, optional),
        field("clipped_samples", &R::clipped_samples, optional),
        field("latency_calibrated", &R::latency_calibrated, optional),
        field("grid_offset_ms", &R::grid_offset_ms, optional),
        field("grid_median_deviation_ms", &R::grid_median_deviation_ms, optional),
        field("level", &R::level, optional),
    };
};

template <>
struct json::Record<control::SessionTakesResponse> {
    using R = control::SessionTakesResponse;
    static constexpr std::string_view name = "SessionTakesResponse";
    static constexpr auto fields = std::tuple{
        field("takes", &R::takes, required),
        field("clips", &R::clips, required),
        field("dropped", &R::dropped, required),
    };
};

template <>
struct json::Record<control::FinishedPassResponse> {
    using R = control::FinishedPassResponse;
    static constexpr std::string_view name = "FinishedPassResponse";
    // Only takes passes WhenNone::omit; take and error keep the default handling of an empty
    // optional. Since the test is on the optional and not on the list, a takes list that is
    // present but empty is still written.
    static constexpr auto fields = std::tuple{
        field("pass_id", &R::pass_id, required),
        field("take", &R::take, optional),
        field("punch_marks", &R::punch_marks, required),
        field("stop_position", &R::stop_position, required),
        field("error", &R::error, optional),
        field("takes", &R::takes, optional, {}, WhenNone::omit),
    };
};

template <>
struct json::Record<control::PunchResponse> {
    using R = control::PunchResponse;
    static constexpr std::string_view name = "PunchResponse";
    // With no punch set, the marks are still written as a list, so a reader can loop over them
    // without a check.
    static constexpr auto fields = std::tuple{
        field("punch", &R::punch, optional),
        field("punch_marks", &R::punch_marks, required),
    };
};

template <>
struct json::Record<control::PassageResponse> {
    using R = control::PassageResponse;
    static constexpr std::string_view name = "PassageResponse";
    static constexpr auto fields = std::tuple{
        field("start", &R::start, required),
        field("record_start", &R::record_start, required),
        field("end", &R::end, required),
        field("to_bar", &R::to_bar, required),
    };
};

template <>
struct json::Record<control::SongPassResponse> {
    using R = control::SongPassResponse;
    static constexpr std::string_view name = "SongPassResponse";
    static constexpr auto fields = std::tuple{
        field("pass_id", &R::pass_id, required),
        field("start", &R::start, required),
        field("record_start", &R::record_start, required),
        field("end", &R::end, required),
        field("to_bar", &R::to_bar, required),
        field("instrument", &R::instrument, required),
        field("reloaded", &R::reloaded, required),
        field("project", &R::project, required),
    };
};

template <>
struct json::Record<control::SongBatchResponse> {
    using R = control::SongBatchResponse;
    static constexpr std::string_view name = "SongBatchResponse";
    static constexpr auto fields = std::tuple{
        field("plan", &R::plan, required),
        field("takes", &R::takes, required),
        field("instruments", &R::instruments, required),
        field("written", &R::written, optional),
        field("project", &R::project, required),
    };
};

template <>
struct json::Record<control::TrackOrderResponseDto> {
    using R = control::TrackOrderResponseDto;
    static constexpr std::string_view name = "TrackOrderResponseDto";
    // The order is written whether or not it changed, so a reader can take it as it stands and use
    // changed just to learn if anything moved.
    static constexpr auto fields = std::tuple{
        field("order", &R::order, required),
        field("changed", &R::changed, required),
    };
};
