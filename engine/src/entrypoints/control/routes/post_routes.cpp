// The POST routes with typed bodies: transport, recording, project,
// session writes, peaks, devices, metrics, plug-ins, mix, audition and the
// line tools.

#include "application/plevik/core/edit.hpp"
#include "application/recorder/input_channels.hpp"
#include "application/service/devices_api/devices_api.hpp"
#include "application/service/engine_metrics.hpp"
#include "application/service/line/line_service.hpp"
#include "application/service/live/audition.hpp"
#include "application/service/live/capture_api.hpp"
#include "application/service/live/mix_api.hpp"
#include "application/service/peaks_api.hpp"
#include "application/service/plugins/plugin_scan.hpp"
#include "application/service/project/project_load.hpp"
#include "application/service/project/project_sync.hpp"
#include "application/service/transport/operations.hpp"
#include "application/service/transport/session_writes.hpp"
#include "application/service/transport/song_pass.hpp"
#include "application/service/transport/transport_state.hpp"
#include "records/line_requests.hpp"
#include "records/line_results.hpp"
#include "entrypoints/control/routes/batch_routes.hpp"
#include "entrypoints/control/routes/exact_paths.hpp"
#include "entrypoints/control/routes/loose_routes.hpp"
#include "entrypoints/control/routes/route_support.hpp"
#include "entrypoints/control/routes/session_requests.hpp"
#include "entrypoints/control/routes/session_subroutes.hpp"
#include "entrypoints/control/routes/track_subroutes.hpp"

namespace routes {
namespace {

// Maps a POST path to its handler and runs it. match_post looks the path up in three constant
// tables and then tries the render-job, session and track path patterns, ending in the
// unknown-endpoint answer. Most handlers here parse the body into a typed request, pass it to one
// service call and wrap the outcome as an empty reply, a JSON record or a failure, so a body that
// does not parse never reaches the service. The handlers hold no state of their own: what they
// change lies in the engine and the services reached through the request.
RouteAnswer post_play(const RouteRequest& r) {
    return with_body<control::PlayRequest>(r, [&](const control::PlayRequest& body) -> RouteAnswer {
        auto pass = operations::play(r.engine(), body);
        if (!pass) return failed(std::move(pass.error()));
        json::Object o;
        o.push_unique("pass_id", json::Value(*pass));
        return value_reply(json::Value(std::move(o)));
    });
}

// The body is not read, and stop_transport reports nothing back, so the answer is the same empty
// reply each time.
RouteAnswer post_stop(const RouteRequest& r) {
    operations::stop_transport(r.engine());
    return empty_reply();
}

RouteAnswer post_arm(const RouteRequest& r) {
    return with_body<control::ArmRequest>(
        r, [&](const auto& body) { return empty_or_error(operations::arm(r.engine(), body.armed, body.capture)); });
}

// Sets only the listen flag. Unlike hardware_listen it neither checks for a running transport nor
// touches the input or its meter.
RouteAnswer post_listen(const RouteRequest& r) {
    return with_body<control::ListenRequest>(r, [&](const auto& body) {
        transport_state::set_listen(r.engine(), body.listening);
        return empty_reply();
    });
}

RouteAnswer post_locate(const RouteRequest& r) {
    return with_body<control::FrameRequest>(
        r, [&](const auto& body) { return empty_or_error(operations::locate(r.engine(), body.frame)); });
}

// Needs no body: the punch works from the engine alone and its result is sent back as a record.
RouteAnswer post_punch(const RouteRequest& r) { return record_or_error(transport_state::punch(r.engine())); }

RouteAnswer post_pass(const RouteRequest& r) {
    return with_body<control::SongPassRequest>(
        r, [&](const auto& body) { return record_or_error(song_pass::start_song_pass(r.services.engine, body)); });
}

RouteAnswer post_passage(const RouteRequest& r) {
    return with_body<control::PassageRequest>(r, [&](const auto& body) {
        // The count-in goes between the two bar numbers in this call, so the arguments do not
        // follow the from-to order a reader may expect.
        return record_or_error(song_pass::plan_passage(r.engine(), body.from_bar, body.count_in_bars, body.to_bar));
    });
}

RouteAnswer post_click(const RouteRequest& r) {
    return with_body<control::ClickRequest>(
        r, [&](const auto& body) { return empty_or_error(operations::set_click(r.engine(), body.mode, body.frame)); });
}

RouteAnswer post_master_gain(const RouteRequest& r) {
    return with_body<control::MasterGainRequest>(
        r, [&](const auto& body) { return empty_or_error(operations::set_master_gain(r.engine(), body.gain_db)); });
}

RouteAnswer post_bars(const RouteRequest& r) {
    return with_body<control::BarsRequest>(r, [&](const auto& body) {
        // The conversion has no error branch here: once the body parses, its result is written
        // straight into the reply.
        return control::json_reply(service::bars_at_frames(r.engine(), body.frames));
    });
}

// Turns the parser's plain error text into a 400 that carries it. Recording and the input meter
// share this, so the same bad channel text gets the same answer from both.
std::expected<capture::InputChannels, ControlApiError> channels_of(std::string_view text) {
    auto input = parse_input_channels(text);
    if (!input) return std::unexpected(control::api_error_with_message(400, "invalid_request", std::move(input.error())));
    return *input;
}

RouteAnswer post_record_start(const RouteRequest& r) {
    return with_body<control::ChannelsRequest>(r, [&](const auto& body) -> RouteAnswer {
        // The channels are parsed before start_record is called, so bad text is refused with no
        // recording started.
        auto input = channels_of(body.channels);
        if (!input) return failed(std::move(input.error()));
        auto first = operations::start_record(r.engine(), *input, body.from);
        if (!first) return failed(std::move(first.error()));
        // The reply carries the value start_record returned, not the "from" of the request.
        return control::json_reply(control::RecordStartResponse{*first});
    });
}

RouteAnswer post_record_stop(const RouteRequest& r) {
    return with_body<control::FolderRequest>(
        r, [&](const auto& body) { return record_or_error(operations::stop_record(r.engine(), body.folder)); });
}

RouteAnswer post_input_meter(const RouteRequest& r) {
    return with_body<control::InputMeterRequest>(r, [&](const auto& body) -> RouteAnswer {
        auto input = channels_of(body.channels);
        // Returns before the meter is touched, so the current metering stays when the text cannot
        // be read.
        if (!input) return failed(std::move(input.error()));
        return empty_or_error(capture_api::set_input_meter(r.engine(), *input));
    });
}

RouteAnswer post_calibrate(const RouteRequest& r) {
    // The parsed body is left unnamed because nothing in it is used, yet it must still parse
    // before the calibration runs.
    return with_body<control::CalibrationRequest>(r, [&](const auto&) -> RouteAnswer {
        auto frames = operations::calibrate_latency(r.engine());
        if (!frames) return failed(std::move(frames.error()));
        return control::json_reply(control::CalibrationResponse{*frames});
    });
}

RouteAnswer post_latency(const RouteRequest& r) {
    return with_body<control::LatencyRequest>(
        r, [&](const auto& body) { return empty_or_error(operations::set_latency(r.engine(), body.frames)); });
}

RouteAnswer post_midi_capture_start(const RouteRequest& r) {
    return with_body<control::MidiCaptureRequest>(
        r, [&](const auto& body) { return empty_or_error(capture_api::start_midi_capture(r.engine(), body)); });
}

// Takes no body and answers with what the capture returned, whereas the start route answers with
// an empty reply.
RouteAnswer post_midi_capture_stop(const RouteRequest& r) {
    return record_or_error(capture_api::stop_midi_capture(r.engine()));
}

RouteAnswer post_voice_start(const RouteRequest& r) {
    return with_body<control::VoiceMidiRequest>(
        r, [&](const auto& body) { return empty_or_error(capture_api::start_voice(r.engine(), body)); });
}

// Stopping reports no result, so there is no failure to answer, unlike the start route.
RouteAnswer post_voice_stop(const RouteRequest& r) {
    capture_api::stop_voice(r.engine());
    return empty_reply();
}

RouteAnswer post_session_takes(const RouteRequest& r) {
    return with_body<control::SessionTakesRequest>(
        r, [&](const auto& body) { return record_or_error(service::write_session_takes(r.engine(), body)); });
}

RouteAnswer post_midi_takes(const RouteRequest& r) {
    return with_body<control::MidiTakesRequest>(
        r, [&](const auto& body) { return record_or_error(service::write_midi_takes(r.engine(), body)); });
}

RouteAnswer post_project(const RouteRequest& r) {
    // Parsed into a local here so that the request can be moved into the load.
    auto body = control::parse_json_body<control::ProjectRequest>(r.body);
    if (!body) return failed(std::move(body.error()));
    auto id = project_load::request_project_load(r.services.engine, std::move(*body));
    if (!id) return failed(std::move(id.error()));
    json::Object o;
    o.push_unique("load_id", json::Value(*id));
    // Status 202 because the load has only been requested at this point. The caller gets its id
    // and must not take the reply to mean that the project is loaded.
    return value_reply(json::Value(std::move(o)), 202);
}

RouteAnswer post_project_sync(const RouteRequest& r) {
    return with_body<control::ProjectSyncRequest>(
        r, [&](const auto& body) { return record_or_error(project_sync::sync_project(r.services.engine, body)); });
}

// The one handler with a typed body in this group that passes no engine: the new order is worked
// out from the request alone.
RouteAnswer post_reorder(const RouteRequest& r) {
    return with_body<control::TrackOrderMoveRequestDto>(
        r, [&](const auto& body) { return record_or_error(service::reorder_tracks(body)); });
}

// The counterpart of apply_song_edit for a body that names the studio itself, so no registry
// lookup is needed before the synchronisation.
RouteAnswer post_session_edit(const RouteRequest& r) {
    auto body = control::parse_json_body<plevik::EditRequest>(r.body);
    if (!body) return failed(std::move(body.error()));
    // Copied before the body is moved into the run, because the synchronisation after it still
    // needs the studio.
    std::string studio = body->studio;
    // The family is tested first so that std::get never meets another alternative, which would
    // make it throw.
    const bool info_read = body->edit.family() == plevik::Edit::Family::read &&
                           std::holds_alternative<plevik::SongRead::Info>(
                               std::get<plevik::SongRead>(body->edit.value).value);
    auto ran = service::run_edit_request(std::move(*body));
    if (!ran) return failed(std::move(ran.error()));
    // Only an info read that was not refused synchronises the engine. Other reads, writes and
    // refused edits go straight to the answer, and a refusal is sent as a normal response, not as
    // a failure.
    if (info_read && !ran->refused) sync_if_session_changed(r.services.engine, studio);
    return value_reply(plevik::response_to_value(*ran));
}

RouteAnswer post_peaks(const RouteRequest& r) {
    return with_body<control::PeaksRequestDto>(r, [&](const auto& body) -> RouteAnswer {
        // The peaks service is held by pointer and dereferenced unchecked, so it must be set
        // before this route is served.
        auto answer = peaks_api::peaks(*r.services.peaks, body);
        // The service returns its error as text, so every failure it reports is answered as an
        // invalid request.
        if (!answer) return failed(service::ServiceError::invalid_request(std::move(answer.error())));
        return control::json_reply(std::move(*answer));
    });
}

// Makes the same service call as hardware_device, but from a typed body and with an empty reply in
// place of the echoed choice.
RouteAnswer post_device(const RouteRequest& r) {
    return with_body<control::DeviceRequest>(
        r, [&](const auto& body) { return empty_or_error(devices_api::select_device(r.engine(), body)); });
}

RouteAnswer post_metrics(const RouteRequest& r) {
    return with_body<control::MetricsRequest>(r, [&](const auto& body) {
        metrics::set_metrics_options(r.engine(), body.stages, body.trace);
        return empty_reply();
    });
}

RouteAnswer post_rescan(const RouteRequest& r) {
    // The folders come from the query string, not from the body, which is not read.
    return control::json_reply(plugins::rescan_plugins(r.engine(), folder_query_values(r.query)));
}

RouteAnswer post_clear_mute_overrides(const RouteRequest& r) {
    return empty_or_error(operations::clear_mute_overrides(r.engine()));
}

RouteAnswer post_meters_reset(const RouteRequest& r) {
    return with_body<control::ResetClipRequest>(
        r, [&](const auto& body) { return empty_or_error(mix_api::reset_meter_clips(r.engine(), body)); });
}

RouteAnswer post_audition_play(const RouteRequest& r) {
    return with_body<control::AuditionRequest>(
        r, [&](const auto& body) { return empty_or_error(audition::play_audition(r.engine(), body)); });
}
// The stop, pause and resume routes act on the engine's audition and read no body. Only play takes
// a request.
RouteAnswer post_audition_stop(const RouteRequest& r) { return empty_or_error(audition::stop_audition(r.engine())); }
RouteAnswer post_audition_pause(const RouteRequest& r) { return empty_or_error(audition::pause_audition(r.engine())); }
RouteAnswer post_audition_resume(const RouteRequest& r) {
    return empty_or_error(audition::resume_audition(r.engine()));
}

// The service is a template argument, so each pairing becomes a plain function of the Route type
// that can sit in a constant table. R has to be the request type that the service accepts. No
// engine is passed, so these tools work from the body alone.
template <class R, auto Service>
RouteAnswer post_line(const RouteRequest& r) {
    return with_body<R>(r, [](const R& body) { return record_or_error(Service(body)); });
}

// The size is written twice and both numbers have to change with the entries. More entries than
// the size do not compile.
constexpr ExactTable<Route, 4> kLinePosts{std::array<ExactPath<Route>, 4>{{
    {"/line/analyse", post_line<control::LineAnalyseRequest, line_service::analyse>},
    {"/line/isolate", post_line<control::LineIsolateRequest, line_service::isolate>},
    {"/line/preview", post_line<control::LinePreviewRequest, line_service::preview>},
    {"/line/notes", post_line<control::LineNotesRequest, line_service::transcribe_notes>},
}}};

// Holds the handlers above together with those from the batch and loose routes. An exact path
// listed here wins over the prefix rules in match_post, so "/session/edit" goes to its own handler
// and not to session_subroute. The 52 in both places must follow the number of entries.
constexpr ExactTable<Route, 52> kTypedPosts{std::array<ExactPath<Route>, 52>{{
    {"/transport/play", post_play},
    {"/transport/stop", post_stop},
    {"/transport/arm", post_arm},
    {"/transport/listen", post_listen},
    {"/transport/locate", post_locate},
    {"/transport/punch", post_punch},
    {"/transport/pass", post_pass},
    {"/transport/passage", post_passage},
    {"/click", post_click},
    {"/tempo/bars", post_bars},
    {"/record/start", post_record_start},
    {"/record/stop", post_record_stop},
    {"/input/meter", post_input_meter},
    {"/calibrate", post_calibrate},
    {"/latency", post_latency},
    {"/midi_capture/start", post_midi_capture_start},
    {"/midi_capture/stop", post_midi_capture_stop},
    {"/voice/start", post_voice_start},
    {"/voice/stop", post_voice_stop},
    {"/session/takes", post_session_takes},
    {"/session/midi_takes", post_midi_takes},
    {"/project", post_project},
    {"/project/sync", post_project_sync},
    {"/project/reorder", post_reorder},
    {"/session/edit", post_session_edit},
    {"/render", render_range},
    {"/render_batch", render_batch},
    {"/peaks", post_peaks},
    {"/device", post_device},
    {"/metrics", post_metrics},
    {"/plugins/rescan", post_rescan},
    {"/tracks/mute_overrides/clear", post_clear_mute_overrides},
    {"/sessions", create_song},
    {"/session/edit_by_song", edit_by_song},
    {"/session/line_apply", line_apply},
    {"/hardware/click", hardware_click},
    {"/hardware/device", hardware_device},
    {"/hardware/listen", hardware_listen},
    {"/hardware/input-device", hardware_input_device},
    {"/record/stop_batch", stop_batch},
    {"/record/song_batch", song_batch},
    {"/record/passage_batch", passage_batch},
    {"/render_track", render_track},
    {"/transport/prepare_by_song", prepare_by_song},
    {"/transport/arm_by_song", arm_by_song},
    {"/transport/pass_by_song", pass_by_song},
    {"/transport/batch_by_song", batch_by_song},
    {"/transport/voice_by_song", voice_by_song},
    {"/transport/export_by_song", export_by_song},
    {"/transport/track_live_by_song", track_live_by_song},
    {"/audition/play_by_song", audition_by_song},
    {"/audition/resume_by_song", resume_audition_by_song},
}}};

// Searched after the other two tables. The size of 6 is again given twice and must match the
// entries.
constexpr ExactTable<Route, 6> kLatePosts{std::array<ExactPath<Route>, 6>{{
    {"/master/gain", post_master_gain},
    {"/audition/play", post_audition_play},
    {"/audition/stop", post_audition_stop},
    {"/audition/pause", post_audition_pause},
    {"/audition/resume", post_audition_resume},
    {"/mix/meters/reset", post_meters_reset},
}}};

}  // namespace

// The first table that knows the path decides, so a path entered in two tables would silently use
// the earlier one. A null result means no exact match, and callers must test it before calling.
Route find_exact_post(std::string_view path) noexcept {
    if (const Route* route = kLinePosts.find(path)) return *route;
    if (const Route* route = kTypedPosts.find(path)) return *route;
    if (const Route* route = kLatePosts.find(path)) return *route;
    return nullptr;
}

RouteAnswer match_post(const RouteRequest& r) {
    // Exact paths go first because several of them also begin with "/session/" and would otherwise
    // be caught by the prefix rule below.
    if (Route route = find_exact_post(r.path)) return route(r);
    // The length test is needed because prefix and suffix can share a slash. "/render/job/cancel"
    // has 18 characters and passes both text tests, but it has no place for a job id and falls
    // below the 19 of "/render/job//cancel". With exactly 19 the id is empty and is left to
    // cancel_render_job.
    if (starts_with(r.path, "/render/job/") && ends_with(r.path, "/cancel") &&
        r.path.size() >= std::string_view("/render/job//cancel").size())
        return cancel_render_job(r);
    // This subroute gets the root, path and body but not the services, so it cannot reach the
    // engine through its arguments. The track subroute below gets the whole request.
    if (starts_with(r.path, "/session/")) return session_subroute(r.studio_root, r.path, r.body);
    if (starts_with(r.path, "/track/")) return track_subroute(r);
    // Also the end for near misses such as "/render/job/cancel", which fit none of the rules
    // above.
    return failed(unknown_endpoint());
}

}  // namespace routes
