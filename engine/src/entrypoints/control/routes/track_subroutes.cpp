/*
 * Picks the live operation for a track URL and runs it on the engine. track_subroute reads the
 * track id, then compares the remaining path with one route after another; a matching route parses
 * its body into a request type and hands it to the operation. Paths under "insert/" go on to
 * insert_route, which splits off the insert id and an action, and the instrument editor has its
 * own handler. Most operations answer with an empty reply or their error, while the editor actions
 * answer with a record or the editor's status.
 */
#include "entrypoints/control/routes/track_subroutes.hpp"

#include "application/service/live/capture_api.hpp"
#include "application/service/live/inserts_api.hpp"
#include "application/service/live/instrument_api.hpp"
#include "application/service/live/pitch.hpp"
#include "application/service/plugins/editor_operations.hpp"
#include "application/service/plugins/ostrel_client.hpp"
#include "application/service/transport/operations.hpp"
#include "records/inserts.hpp"
#include "records/midi_automation.hpp"
#include "records/project.hpp"
#include "entrypoints/control/routes/route_support.hpp"

namespace routes {
namespace {

// For an action named in the body, where the URL itself was right: hence 400, while an unknown
// action in the URL is a 404.
RouteAnswer unknown_editor_action(const std::string& action) {
    return failed(control::api_error(400, "invalid_request", "unknown editor action " + action));
}

// The body's action chooses the step. Close and capture answer with the status read after they
// ran, so the client sees the new state without asking again.
RouteAnswer instrument_editor(const RouteRequest& r, std::uint32_t track) {
    return with_body<control::InstrumentEditorRequest>(r, [&](const auto& body) -> RouteAnswer {
        auto& engine = r.engine();
        if (body.action == "open")
            return record_or_error(inserts_api::open_instrument_editor(r.services.engine, track, body.preset));
        if (body.action == "close") {
            ostrel_client::close_editor(
                engine, {ostrel_client::EditorTarget::Kind::Instrument, track, {}});
            return control::json_reply(inserts_api::instrument_editor_status(engine, track));
        }
        if (body.action == "status") return control::json_reply(inserts_api::instrument_editor_status(engine, track));
        if (body.action == "capture") {
            // A failed capture returns its error and no status.
            if (auto done = inserts_api::capture_instrument_preset(engine, track, body.preset); !done)
                return failed(std::move(done.error()));
            return control::json_reply(inserts_api::instrument_editor_status(engine, track));
        }
        return unknown_editor_action(body.action);
    });
}

// Takes "<id>" or "<id>/<action>". The text "eq/bypass" gives id "eq" and action "bypass"; "eq"
// alone means "param".
RouteAnswer insert_route(const RouteRequest& r, std::uint32_t track, std::string_view rest) {
    auto slash = rest.find('/');
    const std::string id(rest.substr(0, slash));
    // Everything after the first slash is the action, so "eq/bypass/x" yields "bypass/x", which
    // matches nothing and ends in the 404.
    const std::string_view action = slash == std::string_view::npos ? "param" : rest.substr(slash + 1);
    auto& engine = r.engine();
    if (action == "param")
        return with_body<control::InsertParamRequest>(
            r, [&](const auto& body) { return empty_or_error(inserts_api::set_insert_param(engine, track, id, body)); });
    if (action == "live")
        return with_body<control::InsertWatchRequest>(
            r, [&](const auto& body) { return empty_or_error(inserts_api::watch_spectrum(engine, track, id, body)); });
    if (action == "solo")
        return with_body<control::InsertSoloRequest>(
            r, [&](const auto& body) { return empty_or_error(inserts_api::solo_band(engine, track, id, body)); });
    if (action == "bypass")
        return with_body<control::InsertBypassRequest>(
            r, [&](const auto& body) { return empty_or_error(inserts_api::set_insert_bypass(engine, track, id, body)); });
    // Shares the instrument editor's request type but reads only its action; capture is not
    // offered for inserts and is refused as unknown.
    if (action == "editor")
        return with_body<control::InstrumentEditorRequest>(r, [&](const auto& body) -> RouteAnswer {
            if (body.action == "open")
                return record_or_error(inserts_api::open_insert_editor(r.services.engine, track, id));
            if (body.action == "close") {
                inserts_api::close_insert_editor(engine, track, id);
                return control::json_reply(inserts_api::insert_editor_status(engine, track, id));
            }
            if (body.action == "status") return control::json_reply(inserts_api::insert_editor_status(engine, track, id));
            return unknown_editor_action(body.action);
        });
    return failed(control::api_error(404, "not_found", "unknown insert action"));
}

}  // namespace

// The path must begin with "/track/", as the prefix is cut off without a check.
// "/track/3/insert/eq/bypass" gives track 3 and the sub-route "insert/eq/bypass".
RouteAnswer track_subroute(const RouteRequest& r) {
    constexpr std::string_view prefix = "/track/";
    std::string_view rest = r.path.substr(prefix.size());
    auto slash = rest.find('/');
    auto track = read_decimal<std::uint32_t>(rest.substr(0, slash));
    // Text that is no 32-bit decimal is an unknown track, not a bad request. The minus sign is
    // tested separately so that "-0" cannot pass for track 0.
    if (!track || rest.substr(0, slash).starts_with('-'))
        return failed(control::api_error(404, "not_found", "unknown track"));
    // "/track/3" and "/track/3/" both leave this empty and so both mean the track update below.
    const std::string_view sub = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    auto& engine = r.engine();
    const std::uint32_t t = *track;

    if (sub.empty())
        return with_body<control::TrackUpdate>(
            r, [&](const auto& body) { return empty_or_error(operations::update_track(engine, t, body)); });
    if (sub == "send")
        return with_body<control::SendLevelRequest>(r, [&](const auto& body) {
            return empty_or_error(operations::set_send_level(engine, t, body.send, body.level_db));
        });
    if (sub == "midi")
        return with_body<control::MidiClipsRequest>(
            r, [&](const auto& body) { return empty_or_error(operations::set_midi_clips(engine, t, body.clips)); });
    if (sub == "pitch")
        return with_body<control::PitchRequest>(
            r, [&](const auto& body) { return empty_or_error(operations::set_track_pitch(engine, t, body.points)); });
    // Arming takes no data, so the request body is not read.
    if (sub == "pitch/arm") return empty_or_error(operations::arm_pitch(engine, t));
    if (sub == "inserts")
        return with_body<control::InsertsRequest>(
            r, [&](const auto& body) { return empty_or_error(inserts_api::set_track_inserts(engine, t, body)); });
    if (sub == "preview")
        return with_body<control::NotePreviewRequest>(
            r, [&](const auto& body) { return empty_or_error(operations::preview_note(engine, t, body)); });
    if (sub == "automation")
        return with_body<control::AutomationRequest>(r, [&](const auto& body) {
            return empty_or_error(operations::set_track_automation(engine, t, body.lanes));
        });
    if (sub == "live_notes")
        return with_body<control::LiveNotesRequest>(
            r, [&](const auto& body) { return empty_or_error(operations::play_live_notes(engine, t, body)); });
    if (sub == "mute_override")
        return with_body<control::MuteOverrideRequest>(
            r, [&](const auto& body) { return empty_or_error(operations::set_mute_override(engine, t, body.muted)); });
    if (sub == "instrument/param")
        return with_body<control::InstrumentParamRequest>(
            r, [&](const auto& body) { return empty_or_error(inserts_api::set_instrument_param(engine, t, body)); });
    if (sub == "instrument/editor") return instrument_editor(r, t);
    // The slash belongs to the prefix: "inserts" was compared whole above, and a bare "insert"
    // falls through to the unknown endpoint.
    if (sub.starts_with("insert/")) return insert_route(r, t, sub.substr(std::string_view("insert/").size()));
    return failed(unknown_endpoint());
}

}  // namespace routes
