/*
 * Carries a track's musical data in two styles: clips and lanes arrive as nested lists, while live
 * notes, capture, voice input and send levels arrive as short commands. Clips hold notes and
 * controllers, and lanes hold points, so a reader walks from the outer request down to the single
 * event. Units change along the way: clips and automation points are placed in frames, but the
 * notes inside a clip are placed in beats. The json tables decide what a client may omit, and the
 * initializers supply those values.
 */
#pragma once
// A track's MIDI clips and automation lanes as requests describe them, and the
// live MIDI, voice and send requests of a track.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace control {

struct MidiNoteRequest {
    double start = 0;  // beats from the clip's start
    double duration = 0;
    // The eight-bit types hold 0 to 255, whereas MIDI data values end at 127 and channels, counted
    // from zero, at 15. The type alone does not show that a value fits a MIDI message.
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;
};

struct MidiControllerRequest {
    double start = 0;
    // Free text, so the set of kinds is not fixed by this record; number falls back to 0 when a
    // request leaves it out.
    std::string kind;
    std::uint8_t number = 0;
    double value = 0;
    std::uint8_t channel = 0;
};

struct MidiClipRequest {
    // Note starts are relative to the clip, so moving the clip changes this frame and leaves its
    // notes as they are. Turning a note's start into a frame needs the tempo map as well as this
    // position.
    std::int64_t position = 0;  // project frames
    std::int64_t length = 0;
    std::vector<MidiNoteRequest> notes;
    std::vector<MidiControllerRequest> controllers;
};

struct AutomationPointRequest {
    std::int64_t frame = 0;
    float value = 0;
};

struct AutomationLaneRequest {
    std::string target;
    // Both insert_id and param may be missing, so a lane can be described by its target alone.
    // Check each optional before use; having one does not imply the other.
    std::optional<std::string> insert_id;
    std::optional<std::string> param;
    std::vector<AutomationPointRequest> points;
};

struct MidiClipsRequest {
    std::vector<MidiClipRequest> clips;
};

struct AutomationRequest {
    std::vector<AutomationLaneRequest> lanes;
};

// Pitch and on are required, so on and off are always stated outright. The object {"pitch": 60,
// "on": true} gives velocity 100 on channel 0.
struct LiveNoteEvent {
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 100;
    std::uint8_t channel = 0;
    bool on = false;
};

struct LiveNotesRequest {
    std::vector<LiveNoteEvent> events;
    // Unsigned milliseconds, so the default is four seconds and a negative limit cannot be held.
    std::uint32_t max_ms = 4000;
};

struct MidiCaptureRequest {
    // Empty when the key is missing, so an absent list and an empty one cannot be told apart.
    std::vector<std::uint32_t> tracks;
};

struct VoiceMidiRequest {
    std::uint32_t track = 0;
    // Starts at 1, unlike the channel members above, which start at 0; do not treat the two
    // numberings as the same.
    std::uint8_t input = 1;
    // Each tuning value may be left out on its own; unset means that the request gave none, not
    // that it is zero.
    std::optional<float> fmin_hz;
    std::optional<float> fmax_hz;
    std::optional<float> threshold_db;
};

struct SendLevelRequest {
    std::uint64_t send = 0;
    // In decibels, where 0 is unity gain and not silence; a client that wants no signal cannot
    // send 0 for it.
    float level_db = 0;
};

}  // namespace control

// All five keys are required, channel included, while a controller may omit its channel. Making
// the two alike would change which requests are accepted.
template <>
struct json::Record<control::MidiNoteRequest> {
    using R = control::MidiNoteRequest;
    static constexpr std::string_view name = "struct MidiNoteRequest";
    static constexpr auto fields = std::tuple{
        field("start", &R::start, required),
        field("duration", &R::duration, required),
        field("pitch", &R::pitch, required),
        field("velocity", &R::velocity, required),
        field("channel", &R::channel, required),
    };
};

template <>
struct json::Record<control::MidiControllerRequest> {
    using R = control::MidiControllerRequest;
    static constexpr std::string_view name = "struct MidiControllerRequest";
    static constexpr auto fields = std::tuple{
        field("start", &R::start, required),
        field("kind", &R::kind, required),
        field("number", &R::number, defaulted),
        field("value", &R::value, required),
        field("channel", &R::channel, defaulted),
    };
};

// Notes and controllers are defaulted separately, so a clip may hold just one sort of event or be
// empty. Only its place and length are required.
template <>
struct json::Record<control::MidiClipRequest> {
    using R = control::MidiClipRequest;
    static constexpr std::string_view name = "struct MidiClipRequest";
    static constexpr auto fields = std::tuple{
        field("position", &R::position, required),
        field("length", &R::length, required),
        field("notes", &R::notes, defaulted),
        field("controllers", &R::controllers, defaulted),
    };
};

template <>
struct json::Record<control::AutomationPointRequest> {
    using R = control::AutomationPointRequest;
    static constexpr std::string_view name = "struct AutomationPointRequest";
    static constexpr auto fields = std::tuple{
        field("frame", &R::frame, required),
        field("value", &R::value, required),
    };
};

template <>
struct json::Record<control::AutomationLaneRequest> {
    using R = control::AutomationLaneRequest;
    static constexpr std::string_view name = "struct AutomationLaneRequest";
    static constexpr auto fields = std::tuple{
        field("target", &R::target, required),
        field("insert_id", &R::insert_id, optional),
        field("param", &R::param, optional),
        field("points", &R::points, required),
    };
};

template <>
struct json::Record<control::MidiClipsRequest> {
    using R = control::MidiClipsRequest;
    static constexpr std::string_view name = "struct MidiClipsRequest";
    static constexpr auto fields = std::tuple{
        field("clips", &R::clips, required),
    };
};

// Lanes is defaulted, so an empty object reads as no lanes. The clips request differs: its list is
// required and must be sent even when empty.
template <>
struct json::Record<control::AutomationRequest> {
    using R = control::AutomationRequest;
    static constexpr std::string_view name = "struct AutomationRequest";
    static constexpr auto fields = std::tuple{
        field("lanes", &R::lanes, defaulted),
    };
};

template <>
struct json::Record<control::LiveNoteEvent> {
    using R = control::LiveNoteEvent;
    static constexpr std::string_view name = "struct LiveNoteEvent";
    static constexpr auto fields = std::tuple{
        field("pitch", &R::pitch, required),
        field("velocity", &R::velocity, defaulted),
        field("channel", &R::channel, defaulted),
        field("on", &R::on, required),
    };
};

template <>
struct json::Record<control::LiveNotesRequest> {
    using R = control::LiveNotesRequest;
    static constexpr std::string_view name = "struct LiveNotesRequest";
    static constexpr auto fields = std::tuple{
        field("events", &R::events, defaulted),
        field("max_ms", &R::max_ms, defaulted),
    };
};

template <>
struct json::Record<control::MidiCaptureRequest> {
    using R = control::MidiCaptureRequest;
    static constexpr std::string_view name = "struct MidiCaptureRequest";
    static constexpr auto fields = std::tuple{
        field("tracks", &R::tracks, defaulted),
    };
};

template <>
struct json::Record<control::VoiceMidiRequest> {
    using R = control::VoiceMidiRequest;
    static constexpr std::string_view name = "struct VoiceMidiRequest";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("input", &R::input, defaulted),
        field("fmin_hz", &R::fmin_hz, optional),
        field("fmax_hz", &R::fmax_hz, optional),
        field("threshold_db", &R::threshold_db, optional),
    };
};

template <>
struct json::Record<control::SendLevelRequest> {
    using R = control::SendLevelRequest;
    static constexpr std::string_view name = "struct SendLevelRequest";
    static constexpr auto fields = std::tuple{
        field("send", &R::send, required),
        field("level_db", &R::level_db, required),
    };
};
