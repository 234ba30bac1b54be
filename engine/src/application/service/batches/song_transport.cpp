/*
 * Turns JSON bodies that name a song and a track into calls on the engine service, which works
 * with studio folders, track ids and frames. A request typically passes its member checks, then
 * has its studio folder found under the root, the session JSON loaded and the track looked up
 * there. The live pass view is the second source: it holds the song, armed track and audition, so
 * later requests can omit the song or resume. Errors return as soon as they occur, so the order of
 * the checks decides which refusal a caller sees.
 */
#include "application/service/batches/song_transport.hpp"

#include <cmath>
#include <limits>

#include "application/plevik/reads/info.hpp"
#include "application/service/engine_status.hpp"
#include "application/service/live/audition.hpp"
#include "application/service/live/capture_api.hpp"
#include "application/service/project/project_sync.hpp"
#include "application/service/batches/body_members.hpp"
#include "application/service/transport/operations.hpp"
#include "application/service/transport/session_writes.hpp"
#include "application/plevik/core/context.hpp"
#include "application/service/transport/song_addressing.hpp"
#include "application/service/transport/song_pass.hpp"
#include "application/service/transport/transport_state.hpp"

namespace by_song_transport {

using service::ServiceError;

namespace {

ServiceError refuse(std::string text) { return ServiceError::invalid_request(std::move(text)); }

// An absent member stays absent instead of becoming 0, so a body with only "pan" does not also ask
// for a gain of 0 dB.
std::optional<float> float_member(const json::Value& body, std::string_view key) {
    const auto d = number_member(body, key);
    if (!d) return std::nullopt;
    return static_cast<float>(*d);
}

// Null when "tracks" is missing or not an array. The pointer leads into `session`, so it must not
// be kept across find_or_add, which may replace that value.
const json::Array* tracks_of(const json::Value& session) {
    const json::Value* t = session.get("tracks");
    return t && t->is_array() ? &t->as_array() : nullptr;
}

// The 1-based place of the first track of that name.
std::optional<std::uint32_t> session_position(const json::Value& session, std::string_view name) {
    // Names must match exactly, and an entry without a string name never matches. With the tracks
    // Voix, Basse and Guitare, "Basse" gives 2.
    const json::Array* tracks = tracks_of(session);
    if (!tracks) return std::nullopt;
    for (std::size_t i = 0; i < tracks->size(); ++i)
        if (json_str_field((*tracks)[i], "name") == std::optional<std::string>(std::string(name)))
            return static_cast<std::uint32_t>(i + 1);
    return std::nullopt;
}

// A track without a "kind" matches no kind, so the callers here treat it like an audio track:
// neither bus nor instrument.
bool is_kind(const json::Value& track, std::string_view kind) {
    const auto k = json_str_field(track, "kind");
    return k && *k == kind;
}

std::int64_t track_input(const json::Value& track) { return plevik::info::track_input_channels(track).input; }

// Finds the track, adding it as an audio track first when it is missing.
ServiceResult<json::Value> find_or_add(const fs::path& studio, json::Value& session, std::string_view name,
                                       std::optional<std::int64_t> input) {
    // Returns a copy of the track, so the result stays valid when the session it came from is
    // replaced or goes away. Any lookup error counts as "missing" and leads to the add below.
    if (auto t = find_track_json(session, name)) return **t;
    if (auto added = add_audio_track(studio, name, input); !added) return std::unexpected(added.error());
    // The add works on the studio folder, not on the JSON in memory. Reloading brings the new
    // track into the caller's session, so that session_position can find it afterwards.
    auto again = load_session_json(studio);
    if (!again) return std::unexpected(again.error());
    // Overwrites the caller's session: pointers taken into it before this call no longer hold.
    session = std::move(*again);
    auto t = find_track_json(session, name);
    if (!t) return std::unexpected(t.error());
    return **t;
}

}  // namespace

// Gives the id by value, because the lock ends with this function. A project installed afterwards
// may number its tracks differently, so look the id up again for each request.
std::optional<std::uint32_t> installed_track_id(EngineService& service, std::string_view name) {
    auto st = service::lock_service(service);
    if (!st->project) return std::nullopt;
    for (const auto& t : st->project->tracks)
        if (t.name == name) return t.id;
    return std::nullopt;
}

// Starts voice-to-MIDI on an instrument track, or stops it. The session decides whether the track
// exists and is an instrument; the installed project is only asked for its id.
ServiceResult<void> voice_by_song(EngineService& service, const fs::path& root, const json::Value& body) {
    // Only an explicit false stops the voice. A missing or non-boolean "enabled" goes on to start
    // it, and stopping needs neither song nor track.
    if (bool_member(body, "enabled") == std::optional<bool>(false)) {
        capture_api::stop_voice(service);
        return {};
    }
    const auto song = json_str_field(body, "song");
    if (!song) return std::unexpected(refuse("voice: song is required"));
    const auto track_name = json_str_field(body, "track");
    if (!track_name) return std::unexpected(refuse("voice: track is required"));
    auto studio = existing_song_studio(root, *song);
    if (!studio) return std::unexpected(studio.error());
    auto session = load_session_json(*studio);
    if (!session) return std::unexpected(session.error());
    auto track = find_track_json(*session, *track_name);
    if (!track) return std::unexpected(track.error());
    if (!is_kind(**track, "instrument")) return std::unexpected(refuse("voice MIDI needs an instrument track"));
    auto id = installed_track_id(service, *track_name);
    // With no installed track of that name, the 1-based place in the session serves as the id.
    if (!id) id = session_position(*session, *track_name);
    if (!id) return std::unexpected(refuse("voice: track not found"));
    // A missing or negative input keeps channel 1; others are clamped to 1..16 before the
    // narrowing cast, so 0 gives 1 and 40 gives 16. Without the clamp, 257 would wrap to 1 in
    // eight bits.
    std::uint8_t input = 1;
    if (const auto in = integer_member(body, "input"); in && *in >= 0)
        input = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*in, 1, 16));
    return capture_api::start_voice(service, control::VoiceMidiRequest{*id, input, float_member(body, "fmin_hz"),
                                                                       float_member(body, "fmax_hz"),
                                                                       float_member(body, "threshold_db")});
}

// Hands back the sync response without waiting here for a load it may name; audition_by_song sends
// the same request but does wait.
ServiceResult<control::ProjectSyncResponse> prepare_by_song(const std::shared_ptr<EngineService>& service,
                                                            const fs::path& root, const json::Value& body) {
    const auto song = json_str_field(body, "song");
    if (!song) return std::unexpected(refuse("missing song"));
    auto studio = existing_song_studio(root, *song);
    if (!studio) return std::unexpected(studio.error());
    return project_sync::sync_project(service, control::ProjectSyncRequest{studio->string(), false, true});
}

// Starts a pass over bars, with or without an armed track. Without "arm" the request carries no
// armed part, and "input", "snapping", "hear_previous" and "punch_at_start" have no effect.
ServiceResult<control::SongPassResponse> pass_by_song(const std::shared_ptr<EngineService>& service,
                                                      const fs::path& root, const json::Value& body) {
    const auto song = json_str_field(body, "song");
    if (!song) return std::unexpected(refuse("session.invalid_name"));
    auto studio = existing_song_studio(root, *song);
    if (!studio) return std::unexpected(studio.error());
    const auto input = integer_member(body, "input");
    const auto arm = json_str_field(body, "arm");
    auto session = load_session_json(*studio);
    if (!session) return std::unexpected(session.error());
    // Stays empty for an instrument track, which is still armed further down but has no audio
    // input to record. Only other tracks get an input, a cache folder and a session request.
    std::optional<control::PassCaptureRequest> capture;
    if (arm) {
        auto track = find_or_add(*studio, *session, *arm, input);
        if (!track) return std::unexpected(track.error());
        // Only a track already in the session can be refused here, since find_or_add creates audio
        // tracks.
        if (is_kind(*track, "bus")) return std::unexpected(refuse("track.bus_no_record"));
        if (!is_kind(*track, "instrument")) {
            auto folder = take_cache_dir(*studio);
            if (!folder) return std::unexpected(folder.error());
            // An "input" in the body wins over the one stored with the track; the stored one is
            // used only when the body has none.
            capture = control::PassCaptureRequest{
                output_label(input.value_or(track_input(*track))), folder->string(),
                new_pass_session_request(*studio, *arm, json_str_field(body, "snapping").value_or("beat"),
                                         transport_state::latency_frames(*service))};
        }
    }
    control::SongPassRequest request;
    request.studio = studio->string();
    // A missing start means bar 1. A missing end stays absent rather than getting a default bar.
    request.from_bar = number_member(body, "start_bar").value_or(1.0);
    request.to_bar = number_member(body, "end_bar");
    // Written as a negated range so that NaN is refused as well: every comparison with NaN is
    // false. Bar 0.5 is refused, bar 1.0 is accepted.
    if (!(request.from_bar >= 1.0 && request.from_bar <= plevik::kLastBar))
        return std::unexpected(range_error("start_bar", 1.0, plevik::kLastBar));
    if (request.to_bar && !(*request.to_bar <= plevik::kLastBar))
        return std::unexpected(range_error("end_bar", 1.0, plevik::kLastBar));
    // Passes started by song have no count-in; the body is not asked for one.
    request.count_in_bars = 0;
    request.metronome = bool_member(body, "metronome").value_or(false);
    request.loop = bool_member(body, "loop").value_or(false);
    // Defaults for an armed pass: earlier takes are not heard, and punching in at the start is on
    // unless the body says false.
    if (arm)
        request.armed = control::ArmedPart{*arm, bool_member(body, "hear_previous").value_or(false),
                                           bool_member(body, "punch_at_start").value_or(true), false, capture};
    return song_pass::start_song_pass(service, request);
}

// Changes the armed track while the transport is armed or playing. A body without "track" disarms.
// The steps run in a fixed order: write out the MIDI of an instrument being left, disarm where
// needed, arm the new track, then record the result in the pass view.
ServiceResult<void> arm_by_song(EngineService& service, const fs::path& root, const json::Value& body) {
    const auto status = status::engine_status(service);
    if (status.mode != control::TransportMode::armed && status.mode != control::TransportMode::playing)
        return std::unexpected(refuse("transport.no_playback"));
    const auto track_name = json_str_field(body, "track");
    // Punch marks mean a take has begun, so no other track may be armed now. Disarming is still
    // allowed, as it names no track.
    if (track_name && !status.punch_marks.empty()) return std::unexpected(refuse("transport.take_in_progress"));
    // One snapshot serves the whole request, so the previous track, its passage and its snapping
    // belong together even if the transport changes meanwhile.
    const transport::PassView view = transport_state::transport_snapshot(service);
    auto song = json_str_field(body, "song");
    if (!song) song = view.song;
    if (!song) return std::unexpected(refuse("transport.no_playback"));
    auto studio = existing_song_studio(root, *song);
    if (!studio) return std::unexpected(studio.error());
    auto session = load_session_json(*studio);
    if (!session) return std::unexpected(session.error());
    // Decided from the session's kind. A previous track no longer found there counts as not an
    // instrument, and then no MIDI takes are written below.
    bool previous_instrument = false;
    if (view.armed_track)
        if (auto prev = find_track_json(*session, *view.armed_track)) previous_instrument = is_kind(**prev, "instrument");
    bool new_instrument = false;
    std::uint32_t position = 1;
    std::int64_t input = 1;
    if (track_name) {
        auto track = find_or_add(*studio, *session, *track_name, std::nullopt);
        if (!track) return std::unexpected(track.error());
        new_instrument = is_kind(*track, "instrument");
        // Looked up only after find_or_add, because a track it has just added has a place only in
        // the reloaded session.
        position = tracks_of(*session) ? session_position(*session, *track_name).value_or(1) : 0;
        input = track_input(*track);
    }
    // Leaving an instrument for an audio track or for nothing writes its MIDI first, before any
    // arm call below; if that fails, the request ends with the arming untouched. Going from one
    // instrument to another skips this step.
    if (previous_instrument && !new_instrument) {
        control::MidiTakesRequest midi;
        midi.studio = studio->string();
        midi.midi.tracks = {{session_position(*session, *view.armed_track).value_or(1), *view.armed_track}};
        // Missing bounds fall back to frame 0 for the start and the current position for the end.
        // With a start of 96000, no end and the transport at 120000, both end and stop are 120000.
        midi.midi.snapping = view.snapping.value_or("free");
        midi.midi.start = view.start_frame.value_or(0);
        midi.midi.end = view.end_frame.value_or(status.position);
        midi.midi.stop = status.position;
        midi.midi.takes = 1;
        if (auto w = service::write_midi_takes(service, midi); !w) return std::unexpected(w.error());
    }
    // Disarms when no track is named, and also before an instrument is armed, which therefore goes
    // off and on again. An audio track skips this and is armed directly with its new capture.
    if (!track_name || new_instrument)
        if (auto ok = operations::arm(service, false, std::nullopt); !ok) return std::unexpected(ok.error());
    if (track_name) {
        if (new_instrument) {
            // An instrument is armed without an audio capture; its notes come through the MIDI
            // capture started next, which takes a list holding this one track.
            if (auto ok = operations::arm(service, true, std::nullopt); !ok) return std::unexpected(ok.error());
            if (auto ok = capture_api::start_midi_capture(service, control::MidiCaptureRequest{{position}}); !ok)
                return std::unexpected(ok.error());
        } else {
            auto folder = take_cache_dir(*studio);
            if (!folder) return std::unexpected(folder.error());
            auto session_request = new_pass_session_request(*studio, *track_name, view.snapping.value_or("beat"),
                                                            transport_state::latency_frames(service));
            // The new capture inherits the running pass: its passage, with 0 for an unset bound,
            // and its loop setting, so takes armed midway use the same range.
            session_request.passage = {view.start_frame.value_or(0), view.end_frame.value_or(0)};
            session_request.loop_recording = view.loop.value_or(false);
            control::PassCaptureRequest capture{output_label(input), folder->string(), session_request};
            if (auto ok = operations::arm(service, true, capture); !ok) return std::unexpected(ok.error());
            // Unset counts like false: the track is muted unless the view says outright that the
            // earlier takes are to be heard.
            if (view.hear_previous != std::optional<bool>(true))
                if (auto ok = operations::set_mute_override(service, position, true); !ok)
                    return std::unexpected(ok.error());
        }
    }
    // Reached only after every step above has succeeded, so a failed arm leaves the old track in
    // the view. Disarming clears the armed track but keeps the last listen input.
    auto st = service::lock_service(service);
    st->pass_view.armed_track = track_name;
    if (track_name) st->pass_view.listen_input = input;
    return {};
}

ServiceResult<json::Value> preview_by_name(EngineService& service, std::uint32_t since) {
    // The reply when there is nothing to show. Id 0 stands for the cases where no capture was
    // consulted; otherwise the preview's own id is passed on.
    auto inactive = [](std::uint64_t id) {
        json::Object o;
        o.push_unique("active", json::Value(false));
        o.push_unique("capture_id", json::Value(json::Number::from_u64(id)));
        return json::Value(std::move(o));
    };
    const auto status = status::engine_status(service);
    const auto view = transport_state::transport_snapshot(service);
    if (!view.armed_track) return inactive(0);
    std::optional<std::int64_t> from;
    if (status.mode == control::TransportMode::armed) {
        // Walks the even places only, so the last one wins: marks 96000, 120000, 144000 give
        // 144000, while 96000, 120000 give 96000. No marks leave `from` empty and the preview
        // inactive.
        for (std::size_t i = 0; i < status.punch_marks.size(); i += 2) from = status.punch_marks[i];
    } else if (status.mode == control::TransportMode::recording) {
        from = status.take_start;
    }
    if (!from) return inactive(0);
    // The lock lasts for this statement only, so it is no longer held while the preview is built.
    const capture::InputChannels channels = service::lock_service(service)->take_channels;
    auto preview = capture_api::capture_preview(service, since, from, channels);
    if (!preview) return std::unexpected(preview.error());
    if (!preview->active) return inactive(preview->capture_id);
    json::Object o;
    o.push_unique("active", json::Value(true));
    o.push_unique("track", json::Value(*view.armed_track));
    o.push_unique("pps", json::Value(50u));
    o.push_unique("since", json::Value(since));
    // Guards the division below against a rate of 0. Normally frame 96000 at 48000 Hz gives a
    // start_s of 2.0.
    const double rate = preview->sample_rate == 0 ? 1.0 : static_cast<double>(preview->sample_rate);
    o.push_unique("start_s", json::Value(static_cast<double>(preview->start_session_frame) / rate));
    json::Array peaks;
    for (float p : preview->peaks) peaks.push_back(json::Value(p));
    o.push_unique("peaks", json::Value(std::move(peaks)));
    json::Array per_channel;
    for (const auto& ch : preview->peaks_channels) {
        json::Array a;
        for (float p : ch) a.push_back(json::Value(p));
        per_channel.push_back(json::Value(std::move(a)));
    }
    o.push_unique("peaks_channels", json::Value(std::move(per_channel)));
    o.push_unique("capture_id", json::Value(json::Number::from_u64(preview->capture_id)));
    return json::Value(std::move(o));
}

// Plays one recorded take. The project is synced and its load awaited before playback starts, and
// the pass view is told last, so resume_audition_by_song only finds an audition that did start.
ServiceResult<void> audition_by_song(const std::shared_ptr<EngineService>& service, const fs::path& root,
                                     const json::Value& body) {
    const auto status = status::engine_status(*service);
    if (status.playing || status.recording) return std::unexpected(refuse("transport.busy"));
    const auto song = json_str_field(body, "song");
    if (!song) return std::unexpected(refuse("session.invalid_name"));
    const auto track_name = json_str_field(body, "track");
    if (!track_name) return std::unexpected(refuse("session.track_unknown"));
    // Takes count from 1. A missing, negative or fractional "take" stays 0 and is refused by the
    // range check below.
    std::uint64_t take = 0;
    if (const json::Value* t = body.get("take"); t && t->is_u64()) take = t->number().u;
    auto studio = existing_song_studio(root, *song);
    if (!studio) return std::unexpected(studio.error());
    auto session = load_session_json(*studio);
    if (!session) return std::unexpected(session.error());
    auto track = find_track_json(*session, *track_name);
    if (!track) return std::unexpected(track.error());
    const json::Value* takes = (*track)->get("takes");
    // A missing or non-array "takes" counts as 0 takes, so every number is refused and `takes` is
    // never dereferenced as null. Take 3 of 2 on Voix gives "session.take_unknown track=Voix
    // take=3 count=2".
    const std::size_t count = takes && takes->is_array() ? takes->as_array().size() : 0;
    if (take < 1 || take > count)
        return std::unexpected(refuse("session.take_unknown track=" + *track_name + " take=" + std::to_string(take) +
                                      " count=" + std::to_string(count)));
    const std::string file = json_str_field(takes->as_array()[take - 1], "file").value_or("");
    auto synced = project_sync::sync_project(service, control::ProjectSyncRequest{studio->string(), false, true});
    if (!synced) return std::unexpected(synced.error());
    // A load id is present only when the sync has a load to wait for; without one, playback
    // follows at once.
    if (synced->load_id)
        if (auto ok = song_pass::wait_project_load(*service, *synced->load_id); !ok) return std::unexpected(ok.error());
    const fs::path path = *studio / file;
    // An unreadable duration is stored as 0 and does not by itself stop the audition.
    const double duration = plevik::info::wav_duration_seconds(path).value_or(0.0);
    if (auto ok = audition::play_audition(*service, control::AuditionRequest{path.string(), false}); !ok)
        return std::unexpected(ok.error());
    service::lock_service(*service)->pass_view.audition = transport::PassAudition{*song, *track_name, take, duration};
    return {};
}

// Changes gain or pan of a running track. The installed project is asked first, so the usual case
// reads no file; only a name unknown there needs a song, from the body or else from the pass view,
// and its session.
ServiceResult<void> track_live_by_song(EngineService& service, const fs::path& root, const json::Value& body) {
    const auto track_name = json_str_field(body, "track");
    if (!track_name) return std::unexpected(refuse("missing track"));
    auto id = installed_track_id(service, *track_name);
    if (!id) {
        auto song = json_str_field(body, "song");
        if (!song) song = transport_state::transport_snapshot(service).song;
        if (!song) return std::unexpected(refuse("transport.no_playback"));
        auto studio = existing_song_studio(root, *song);
        if (!studio) return std::unexpected(studio.error());
        auto session = load_session_json(*studio);
        if (!session) return std::unexpected(session.error());
        id = session_position(*session, *track_name);
        if (!id) return std::unexpected(refuse("session.track_unknown track=" + *track_name));
    }
    // Members missing from the body are passed on as absent, and the last two fields of the update
    // are not offered by this request at all.
    return operations::update_track(service, *id,
                                    control::TrackUpdate{float_member(body, "gain_db"), float_member(body, "pan"),
                                                         std::nullopt, std::nullopt});
}

ServiceResult<void> resume_audition_by_song(EngineService& service) {
    // Depends on the audition that audition_by_song stored in the pass view; without one there is
    // nothing to resume.
    if (!transport_state::transport_snapshot(service).audition)
        return std::unexpected(refuse("transport.no_audition"));
    return audition::resume_audition(service);
}

}  // namespace by_song_transport
