// The POST routes with loosely read bodies: creating a song, the edit by
// song, the line application, and the hardware page's click, device,
// monitoring input and input device.

#include "application/plevik/songs/registry.hpp"
#include "application/recorder/input_channels.hpp"
#include "application/service/batches/batch_by_song.hpp"
#include "application/service/batches/export_by_song.hpp"
#include "application/service/batches/song_transport.hpp"
#include "application/service/devices_api/devices_api.hpp"
#include "application/service/engine_status.hpp"
#include "application/service/line/line_apply.hpp"
#include "application/service/live/capture_api.hpp"
#include "application/service/transport/operations.hpp"
#include "application/service/transport/transport_state.hpp"
#include "entrypoints/control/routes/loose_routes.hpp"
#include "entrypoints/control/routes/route_support.hpp"
#include "entrypoints/control/routes/session_requests.hpp"
#include "entrypoints/control/transport_view.hpp"

namespace routes {
namespace {

// Answers requests whose bodies are read as free JSON. A typical handler parses the body, picks
// out members with small readers that treat a missing and a mistyped member alike, calls one
// service and turns its result or error into a reply. Most of the handlers that work on a song go
// through by_song, which settles the studio root and the body before the service runs. Creating a
// song and an accepted info read of a named song also resolve the song's studio through the
// registry and let the engine catch up with a changed session file.
const json::Value* member(const json::Value& body, std::string_view key) { return body.get(key); }

// Gives nullopt both for an absent member and for one of another type, so {"device": 5} reads the
// same as {}. An empty string is still a value.
std::optional<std::string> string_member(const json::Value& body, std::string_view key) {
    const json::Value* v = member(body, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
}

// An integer member that fits i64.
std::optional<std::int64_t> i64_member(const json::Value& body, std::string_view key) {
    const json::Value* v = member(body, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_i64()) return v->number().i;
    // The bound keeps the cast below from wrapping: 9223372036854775807 passes, while
    // 9223372036854775808 falls through to nullopt.
    if (v->is_u64() && v->number().u <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->number().u);
    // Any other kind of value ends here, so a quoted number such as "1" counts as absent and the
    // caller's default applies.
    return std::nullopt;
}

// The answer for handlers that cannot work without a studio root. apply_song_edit gives the same
// status and code when the edit itself reports that text.
ControlApiError root_missing() {
    return control::api_error(503, "engine.root_missing", plevik::kNoEngineRoot);
}

// Does nothing when there is no root or the song does not resolve, and reports neither case, so
// the caller's answer does not depend on it.
void sync_song(const RouteRequest& r, const std::string& song) {
    if (!r.studio_root) return;
    auto studio = plevik::resolve_song_studio(*r.studio_root, *r.studio_root / plevik::kRegistryFile, song);
    if (studio) sync_if_session_changed(r.services.engine, *studio);
}

}  // namespace

// Runs two session requests in turn, the creation and then an info read of the new song, and
// answers with what the read returned. An error in either one ends the handler before the engine
// is synchronised.
RouteAnswer create_song(const RouteRequest& r) {
    auto body = control::parse_json_body<json::Value>(r.body);
    if (!body) return failed(std::move(body.error()));
    const json::Value* named = member(*body, "song");
    // "name" is consulted only when "song" is absent. A mistyped "song" is not rescued by it:
    // {"song": 1, "name": "a"} is answered 400.
    if (named == nullptr) named = member(*body, "name");
    if (named == nullptr || !named->is_string()) return failed(control::api_error(400, "invalid_json", "missing song"));
    const std::string song = named->as_string();
    const json::Value* bpm = member(*body, "bpm");
    // A missing or mistyped tempo or rate takes its default instead of failing, so {"song": "a",
    // "bpm": "90"} asks for 120.0 at 48000. A missing location stays nullopt. No range is checked
    // here.
    plevik::SongEdit::Create create{song, bpm && bpm->is_number() ? bpm->number().as_double() : 120.0,
                                    i64_member(*body, "sample_rate").value_or(48000),
                                    string_member(*body, "location"), std::nullopt};
    plevik::SongEditRequest make;
    make.song = song;
    make.edit.value = plevik::SongEdit{std::move(create)};
    auto made = run_session_request(r.studio_root, std::move(make));
    if (!made) return failed(std::move(made.error()));
    plevik::SongEditRequest info;
    info.song = song;
    info.edit.value = plevik::SongRead{plevik::SongRead::Info{}};
    auto read = run_session_request(r.studio_root, std::move(info));
    if (!read) return failed(std::move(read.error()));
    sync_song(r, song);
    return value_reply(std::move(read->detail));
}

RouteAnswer apply_song_edit(const Services& services, const std::optional<std::filesystem::path>& studio_root,
                            plevik::SongEditRequest request) {
    // The name and the kind of edit are taken now because the request is moved into the run below
    // and cannot be relied on afterwards.
    const std::optional<std::string> song = request.song;
    // The family test has to come first: std::get throws when the variant holds another
    // alternative, and && keeps it from running for edits that are not reads.
    const bool info_read = request.edit.family() == plevik::Edit::Family::read &&
                           std::holds_alternative<plevik::SongRead::Info>(
                               std::get<plevik::SongRead>(request.edit.value).value);
    auto ran = plevik::run_edit_by_song(studio_root, std::move(request));
    if (!ran) {
        // The run reports errors as plain text, so a missing root is told apart by comparing with
        // the constant. Any other text becomes a 500.
        if (ran.error() == plevik::kNoEngineRoot)
            return failed(control::api_error_with_message(503, "engine.root_missing", std::move(ran.error())));
        return failed(control::api_error_with_message(500, "internal", std::move(ran.error())));
    }
    // Only an info read that was not refused gets here, and it needs both a name and a root to
    // find the studio. A song that does not resolve is skipped and the read is still answered.
    if (info_read && !ran->refused && song && studio_root) {
        auto studio = plevik::resolve_song_studio(*studio_root, *studio_root / plevik::kRegistryFile, *song);
        if (studio) sync_if_session_changed(services.engine, *studio);
    }
    return value_reply(plevik::response_to_value(*ran));
}

RouteAnswer edit_by_song(const RouteRequest& r) {
    auto body = control::parse_json_body<plevik::SongEditRequest>(r.body);
    if (!body) return failed(std::move(body.error()));
    return apply_song_edit(r.services, r.studio_root, std::move(*body));
}

RouteAnswer line_apply(const RouteRequest& r) {
    // The root is checked before the body is parsed, as in by_song, so a request with no root and
    // broken JSON gets the 503 and not the parse error.
    if (!r.studio_root) return failed(root_missing());
    auto body = control::parse_json_body<json::Value>(r.body);
    if (!body) return failed(std::move(body.error()));
    auto applied = by_song_transport::line_apply(*r.studio_root, *body);
    if (!applied) return failed(std::move(applied.error()));
    return value_reply(std::move(*applied));
}

RouteAnswer hardware_click(const RouteRequest& r) {
    auto body = control::parse_json_body<json::Value>(r.body);
    if (!body) return failed(std::move(body.error()));
    const json::Value* v = member(*body, "during_take");
    // Only a JSON true switches the click on. An absent member, 1 or "true" all give false, so an
    // empty object switches it off.
    const bool during = v != nullptr && v->is_bool() && v->as_bool();
    (void)operations::set_click_during_take(r.engine(), during);
    json::Object o;
    o.push_unique("click_during_take", json::Value(during));
    return value_reply(json::Value(std::move(o)));
}

RouteAnswer hardware_device(const RouteRequest& r) {
    auto body = control::parse_json_body<json::Value>(r.body);
    if (!body) return failed(std::move(body.error()));
    // A missing host or output becomes an empty string, while a missing input stays nullopt and is
    // answered as null below.
    control::DeviceRequest request{string_member(*body, "host").value_or(""),
                                   string_member(*body, "output").value_or(""), string_member(*body, "input")};
    // The request is passed without a move because the answer is built from it afterwards.
    if (auto chosen = devices_api::select_device(r.engine(), request); !chosen) return failed(std::move(chosen.error()));
    json::Object o;
    o.push_unique("host", json::Value(request.host));
    o.push_unique("output", json::Value(request.name));
    o.push_unique("input", request.input ? json::Value(*request.input) : json::Value());
    return value_reply(json::Value(std::move(o)));
}

RouteAnswer hardware_listen(const RouteRequest& r) {
    auto body = control::parse_json_body<json::Value>(r.body);
    if (!body) return failed(std::move(body.error()));
    // Zero stands for the stereo input and other numbers go to the parser as text: 0 gives
    // "stereo", 2 gives "2", and a missing or mistyped member gives "1".
    const std::int64_t input = i64_member(*body, "input").value_or(1);
    const auto status = status::engine_status(r.engine());
    // Checked before anything is changed, so a request made during playback or recording leaves
    // the meter, the listen flag and the input as they were.
    if (status.playing || status.recording)
        return failed(control::api_error(400, "transport.busy", "transport.busy"));
    auto channels = parse_input_channels(input == 0 ? std::string("stereo") : std::to_string(input));
    if (!channels) return failed(control::api_error_with_message(400, "invalid_request", std::move(channels.error())));
    // The meter comes first because it can fail. The two settings after it are then left
    // untouched.
    if (auto metered = capture_api::set_input_meter(r.engine(), *channels); !metered)
        return failed(std::move(metered.error()));
    transport_state::set_listen(r.engine(), true);
    // Takes the number from the request, with 0 for stereo, not the parsed channels.
    operations::set_listen_input(r.engine(), input);
    return value_reply(transport_state_view(r.engine()));
}

RouteAnswer hardware_input_device(const RouteRequest& r) {
    auto body = control::parse_json_body<json::Value>(r.body);
    if (!body) return failed(std::move(body.error()));
    // A missing or mistyped "device" is passed on as nullopt, not rejected.
    auto used = devices_api::set_input_device(r.engine(), string_member(*body, "device"));
    if (!used) return failed(std::move(used.error()));
    json::Object o;
    // The first star opens the result and the second the optional device inside it. No device is
    // answered as null.
    o.push_unique("input_device", *used ? json::Value(**used) : json::Value());
    return value_reply(json::Value(std::move(o)));
}

namespace {

// The root check before the body, then the body as any JSON value.
template <class Call>
RouteAnswer by_song(const RouteRequest& r, Call&& call) {
    if (!r.studio_root) return failed(root_missing());
    auto body = control::parse_json_body<json::Value>(r.body);
    if (!body) return failed(std::move(body.error()));
    // Reached only with a root and a parsed body, so the handlers below use both without checking
    // again.
    return call(*r.studio_root, *body);
}

// The operation has already run when its result arrives here, so the view shows the transport
// after it.
RouteAnswer transport_state_or_error(const RouteRequest& r, service::ServiceResult<void> done) {
    if (!done) return failed(std::move(done.error()));
    return value_reply(transport_state_view(r.engine()));
}

}  // namespace

RouteAnswer prepare_by_song(const RouteRequest& r) {
    return by_song(r, [&](const auto& root, const json::Value& body) -> RouteAnswer {
        // A mistyped song fails here too, so {"song": 3} gets the same 400 as {}.
        if (!string_member(body, "song")) return failed(control::api_error(400, "invalid_json", "missing song"));
        return record_or_error(by_song_transport::prepare_by_song(r.services.engine, root, body));
    });
}
RouteAnswer arm_by_song(const RouteRequest& r) {
    return by_song(r, [&](const auto& root, const json::Value& body) {
        return transport_state_or_error(r, by_song_transport::arm_by_song(r.engine(), root, body));
    });
}
RouteAnswer pass_by_song(const RouteRequest& r) {
    return by_song(r, [&](const auto& root, const json::Value& body) {
        return record_or_error(by_song_transport::pass_by_song(r.services.engine, root, body));
    });
}
RouteAnswer batch_by_song(const RouteRequest& r) {
    return by_song(r, [&](const auto& root, const json::Value& body) {
        return record_or_error(by_song_transport::batch_by_song(r.services.engine, root, body));
    });
}
RouteAnswer voice_by_song(const RouteRequest& r) {
    return by_song(r, [&](const auto& root, const json::Value& body) {
        return empty_or_error(by_song_transport::voice_by_song(r.engine(), root, body));
    });
}
RouteAnswer export_by_song(const RouteRequest& r) {
    return by_song(r, [&](const auto& root, const json::Value& body) -> RouteAnswer {
        auto done = by_song_transport::export_by_song(r.engine(), root, body);
        if (!done) return failed(std::move(done.error()));
        return value_reply(std::move(*done));
    });
}
RouteAnswer track_live_by_song(const RouteRequest& r) {
    return by_song(r, [&](const auto& root, const json::Value& body) {
        return empty_or_error(by_song_transport::track_live_by_song(r.engine(), root, body));
    });
}
RouteAnswer audition_by_song(const RouteRequest& r) {
    return by_song(r, [&](const auto& root, const json::Value& body) {
        return transport_state_or_error(r, by_song_transport::audition_by_song(r.services.engine, root, body));
    });
}
// Reads neither the body nor the studio root, so it does not go through by_song.
RouteAnswer resume_audition_by_song(const RouteRequest& r) {
    return transport_state_or_error(r, by_song_transport::resume_audition_by_song(r.engine()));
}

RouteAnswer preview_by_name(const RouteRequest& r) {
    // Zero is used when the query has no "since" or its value does not read as a decimal.
    std::uint32_t since = 0;
    for_each_query_piece(r.query, [&](std::string_view key, std::string_view value) {
        if (key != "since") return true;
        since = read_decimal<std::uint32_t>(value).value_or(0);
        // Ends the walk at the first "since", even an unreadable one: "since=5&since=9" gives 5
        // and "since=x&since=9" gives 0.
        return false;
    });
    auto preview = by_song_transport::preview_by_name(r.engine(), since);
    if (!preview) return failed(std::move(preview.error()));
    return value_reply(std::move(*preview));
}

}  // namespace routes
