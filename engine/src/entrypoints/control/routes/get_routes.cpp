// The GET routes: status, transport, capture preview, meters, devices,
// plug-ins, song reads and the insert and instrument state of a track.

#include "application/plevik/songs/registry.hpp"
#include "application/recorder/input_channels.hpp"
#include "application/service/devices_api/devices_api.hpp"
#include "application/service/engine_metrics.hpp"
#include "application/service/engine_status.hpp"
#include "application/service/live/capture_api.hpp"
#include "application/service/live/inserts_api.hpp"
#include "application/service/live/instrument_api.hpp"
#include "application/service/live/mix_api.hpp"
#include "application/service/plugins/editor_operations.hpp"
#include "application/service/plugins/plugin_scan.hpp"
#include "application/service/project/project_load.hpp"
#include "application/service/transport/transport_state.hpp"
#include "entrypoints/control/route_helpers.hpp"
#include "entrypoints/control/routes/batch_routes.hpp"
#include "entrypoints/control/routes/exact_paths.hpp"
#include "entrypoints/control/routes/hardware_routes.hpp"
#include "entrypoints/control/routes/loose_routes.hpp"
#include "entrypoints/control/routes/route_conversions.hpp"
#include "entrypoints/control/routes/route_support.hpp"
#include "entrypoints/control/routes/session_requests.hpp"
#include "entrypoints/control/transport_view.hpp"
#include "entrypoints/control/url_decode.hpp"

namespace routes {
namespace {

// Wraps a read in the same request type that song edits use, so reads and edits share one path.
// nullopt is for the reads that concern no single song.
plevik::SongEditRequest song_read(std::optional<std::string> song, plevik::SongRead read) {
    plevik::SongEditRequest request;
    request.song = std::move(song);
    request.edit.value = std::move(read);
    return request;
}

RouteAnswer get_status(const RouteRequest& r) { return control::json_reply(status::engine_status(r.engine())); }

RouteAnswer get_sessions(const RouteRequest& r) {
    auto read = run_session_request(r.studio_root, song_read(std::nullopt, {plevik::SongRead::Songs{}}));
    if (!read) return failed(std::move(read.error()));
    // Only the "found" member of the detail is sent, and a detail without it becomes an empty
    // array, so a successful read replies with a list even when nothing is there.
    if (const json::Value* found = read->detail.get("found")) return value_reply(*found);
    return value_reply(json::Value(json::Array{}));
}

RouteAnswer get_summaries(const RouteRequest& r) {
    auto read = run_session_request(r.studio_root, song_read(std::nullopt, {plevik::SongRead::Summaries{}}));
    if (!read) return failed(std::move(read.error()));
    // Unlike get_sessions, the whole detail is the reply.
    return value_reply(std::move(read->detail));
}

RouteAnswer get_transport(const RouteRequest& r) { return value_reply(transport_state_view(r.engine())); }

RouteAnswer get_voice_state(const RouteRequest& r) { return control::json_reply(capture_api::voice_state(r.engine())); }

// Reads the query in two stages: the walk collects the values and the first bad number, then the
// channels text is parsed. Without a query the preview starts at since 0, has no from_frame and
// uses "stereo". Unknown keys are passed over, and a repeated key takes its last value.
RouteAnswer get_record_preview(const RouteRequest& r) {
    std::uint32_t since = 0;
    std::optional<std::int64_t> from_frame;
    std::string_view channels = "stereo";
    std::optional<ControlApiError> bad;
    for_each_query_piece(r.query, [&](std::string_view key, std::string_view value) {
        if (key == "since") {
            auto n = read_decimal<std::uint32_t>(value);
            if (!n) bad = control::api_error(400, "invalid_request", "since must be u32");
            else since = *n;
        } else if (key == "from_frame") {
            auto n = read_decimal<std::int64_t>(value);
            if (!n) bad = control::api_error(400, "invalid_request", "from_frame must be i64");
            else from_frame = *n;
        } else if (key == "channels") {
            channels = value;
        }
        // Turns false after the first bad number, so that a later piece does not replace the error
        // already found.
        return !bad;
    });
    if (bad) return failed(std::move(*bad));
    // Parsed after the walk, so a bad number is reported ahead of a bad channels text whatever
    // their order in the query: "channels=x&since=y" answers with the since error.
    auto input = parse_input_channels(channels);
    if (!input) return failed(control::api_error_with_message(400, "invalid_request", std::move(input.error())));
    return record_or_error(capture_api::capture_preview(r.engine(), since, from_frame, *input));
}

RouteAnswer get_held(const RouteRequest& r) { return control::json_reply(project_load::held_project(r.engine())); }
RouteAnswer get_finished(const RouteRequest& r) {
    return control::json_reply(transport_state::finished_pass(r.engine()));
}
RouteAnswer get_metrics(const RouteRequest& r) { return control::json_reply(metrics::engine_metrics(r.engine())); }
RouteAnswer get_devices(const RouteRequest& r) { return control::json_reply(devices_api::list_devices(r.engine())); }
RouteAnswer get_plugins(const RouteRequest& r) {
    return control::json_reply(plugins::list_plugins(r.engine(), folder_query_values(r.query)));
}
RouteAnswer get_mix_meters(const RouteRequest& r) { return record_or_error(mix_api::mix_meters(r.engine())); }

// The number in the type must equal the number of entries. Too many do not compile, but too few
// leave entries with an empty path and a null route, which match_get would call for an empty path.
// The entries may stand in any order, since the table sorts them by length.
constexpr ExactTable<Route, 7> kFirstGets{std::array<ExactPath<Route>, 7>{{
    {"/status", get_status},
    {"/sessions", get_sessions},
    {"/transport", get_transport},
    {"/record/preview", get_record_preview},
    {"/transport/state", get_transport},
    {"/sessions/summary", get_summaries},
    {"/transport/voice_state", get_voice_state},
}}};

// Tried after the "/session/" paths. None of these entries starts with that prefix, so the order
// decides only how soon a path is found.
constexpr ExactTable<Route, 3> kSecondGets{std::array<ExactPath<Route>, 3>{{
    {"/project/held", get_held},
    {"/transport/finished", get_finished},
    {"/transport/preview_by_name", preview_by_name},
}}};

constexpr ExactTable<Route, 7> kThirdGets{std::array<ExactPath<Route>, 7>{{
    {"/metrics", get_metrics},
    {"/devices", get_devices},
    {"/plugins", get_plugins},
    {"/mix/meters", get_mix_meters},
    {"/hardware/inputs", hardware_inputs},
    {"/hardware/buffer", hardware_buffer},
    {"/hardware/devices", hardware_devices},
}}};

// "/session/<song>": the song read, then the synchronisation step.
RouteAnswer get_song(const RouteRequest& r) {
    // The song name is percent-decoded here, so "/session/my%20song" reads the song "my song". It
    // is copied into the read below because the studio lookup needs it again.
    std::string song = control::percent_decode(r.path.substr(std::string_view("/session/").size()));
    auto read = run_session_request(r.studio_root, song_read(song, {plevik::SongRead::Info{}}));
    if (!read) return failed(std::move(read.error()));
    // The reply is the detail read above, before this step. A studio that cannot be resolved only
    // skips the step; the song is still sent.
    if (r.studio_root) {
        auto studio = plevik::resolve_song_studio(*r.studio_root, *r.studio_root / plevik::kRegistryFile, song);
        if (studio) sync_if_session_changed(r.services.engine, *studio);
    }
    return value_reply(std::move(read->detail));
}

// Clips are numbered from 1, so 0 stands for no valid clip. The loop refuses signs and other
// characters by itself, whatever read_decimal would accept: "+2" gives 0. A number that
// read_decimal cannot read gives 0 as well.
std::uint64_t clip_number(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    return read_decimal<std::uint64_t>(text).value_or(0);
}

// "/session/<song>/track/<track>/midi/<n>/<notes|drum|controllers>".
RouteAnswer get_midi_read(const RouteRequest& r) {
    // The leading slash makes an empty first segment, so "/session/a/track/b/midi/2/notes" has
    // eight: "", "session", "a", "track", "b", "midi", "2", "notes". The size is tested first,
    // which makes the indexing that follows valid.
    auto seg = decoded_path_segments(r.path);
    if (seg.size() != 8 || !seg[0].empty() || seg[1] != "session" || seg[3] != "track" || seg[5] != "midi")
        return failed(unknown_endpoint());
    const std::string& song = seg[2];
    const std::string& track = seg[4];
    const std::uint64_t clip = clip_number(seg[6]);
    const std::string& kind = seg[7];
    // There is no separate read for notes: the song's whole info is read and the notes are picked
    // out of it by track name and clip number.
    if (kind == "notes") {
        auto read = run_session_request(r.studio_root, song_read(song, {plevik::SongRead::Info{}}));
        if (!read) return failed(std::move(read.error()));
        const json::Value* tracks = read->detail.get("tracks");
        // The position found by name is an index into the same array, used just below. Info
        // without tracks is treated like an unknown track, which answers 400, whereas an unknown
        // clip answers 404.
        auto at = tracks ? position_by_name(*tracks, track) : std::nullopt;
        if (!at) return failed(control::api_error(400, "session.track_unknown", "session.track_unknown"));
        const json::Value* clips = tracks->as_array()[*at].get("midi_clips");
        std::size_t count = clips && clips->is_array() ? clips->as_array().size() : 0;
        // Must come before the subtraction below, where clip 0 would wrap round. It also covers a
        // track without clips, since count is then 0. With three clips, 1 to 3 pass and clip 3
        // reads index 2.
        if (clip < 1 || clip > count) return failed(control::api_error(404, "not_found", "unknown clip"));
        const json::Value* notes = clips->as_array()[clip - 1].get("notes");
        // A clip without a "notes" member is answered as having no notes, not as an error.
        return value_reply(notes ? *notes : json::Value(json::Array{}));
    }
    if (kind == "drum") {
        // Four steps per beat apply when the query has no steps_per_beat, and also when its value
        // cannot be read; a bad value is not an error here, unlike in get_record_preview.
        std::int64_t steps = 4;
        for_each_query_piece(r.query, [&](std::string_view key, std::string_view value) {
            if (key != "steps_per_beat") return true;
            steps = read_decimal<std::int64_t>(value).value_or(4);
            // Returns false once the key is found, as no later piece is wanted.
            return false;
        });
        // The clip number is not checked against the song here, as it is for notes; the read
        // receives it as it is, 0 included, and its error is sent if it refuses.
        auto read = run_session_request(r.studio_root,
                                        song_read(song, {plevik::SongRead::DrumGrid{track, clip, steps}}));
        if (!read) return failed(std::move(read.error()));
        return value_reply(std::move(read->detail));
    }
    if (kind == "controllers") {
        auto read = run_session_request(r.studio_root,
                                        song_read(song, {plevik::SongRead::MidiControllers{track, clip}}));
        if (!read) return failed(std::move(read.error()));
        return value_reply(std::move(read->detail));
    }
    return failed(unknown_endpoint());
}

// "/track/<n>/<ending>" by its ending, in order.
RouteAnswer get_track(const RouteRequest& r) {
    const std::string_view path = r.path;
    // Cuts the ending off and leaves the rest to track_from_path: "/track/5/inserts" becomes
    // "/track/5" and then 5. The path must already be known to end this way, or the lengths would
    // not subtract properly.
    const auto track_of = [&](std::string_view ending) { return track_from_path(path.substr(0, path.size() - ending.size())); };
    if (ends_with(path, "/inserts")) {
        auto track = track_of("/inserts");
        if (!track) return failed(std::move(track.error()));
        return record_or_error(inserts_api::track_inserts(r.engine(), *track));
    }
    // The endings do not clash: a path ending in "/instrument/editor" does not end in
    // "/instrument", and it has no "/insert/" for the general editor test further down.
    if (ends_with(path, "/instrument/editor")) {
        auto track = track_of("/instrument/editor");
        if (!track) return failed(std::move(track.error()));
        return control::json_reply(inserts_api::instrument_editor_status(r.engine(), *track));
    }
    if (ends_with(path, "/instrument")) {
        auto track = track_of("/instrument");
        if (!track) return failed(std::move(track.error()));
        return record_or_error(inserts_api::instrument_status(r.engine(), *track));
    }
    // "/track/2/insert/eq/editor" loses its ending and is split into track 2 and insert "eq". An
    // "/editor" path without "/insert/" falls through to the unknown endpoint.
    if (ends_with(path, "/editor") && path.find("/insert/") != std::string_view::npos) {
        auto at = parse_track_insert_path(path.substr(0, path.size() - std::string_view("/editor").size()));
        if (!at) return failed(std::move(at.error()));
        return control::json_reply(inserts_api::insert_editor_status(r.engine(), at->track, at->insert_id));
    }
    // Needs no test for "/insert/": "/track/2/live" is cut to "/track/2", in which
    // parse_track_insert_path finds no insert and answers unknown endpoint itself.
    if (ends_with(path, "/live")) {
        auto at = parse_track_insert_path(path.substr(0, path.size() - std::string_view("/live").size()));
        if (!at) return failed(std::move(at.error()));
        return record_or_error(inserts_api::insert_spectrum(r.engine(), at->track, at->insert_id));
    }
    return failed(unknown_endpoint());
}

}  // namespace

// No path stands in two of the tables, so the order of the lookups does not change the result.
// Paths matched by prefix, such as "/track/2/inserts", give nullptr here although match_get serves
// them.
Route find_exact_get(std::string_view path) noexcept {
    if (const Route* route = kFirstGets.find(path)) return *route;
    if (const Route* route = kSecondGets.find(path)) return *route;
    if (const Route* route = kThirdGets.find(path)) return *route;
    return nullptr;
}

// Exact tables and prefixes take turns, and the first match answers. A new prefix placed ahead of
// a table would hide any entry of that table that starts with it.
RouteAnswer match_get(const RouteRequest& r) {
    const std::string_view path = r.path;
    if (const Route* route = kFirstGets.find(path)) return (*route)(r);
    // The midi test comes first because such a path has further slashes and would fail the song
    // test. The song test looks for a slash from byte 9 on, just after the prefix, so "/session/a"
    // is a song while "/session/a/b" goes on and ends as an unknown endpoint.
    if (starts_with(path, "/session/")) {
        if (path.find("/midi/") != std::string_view::npos) return get_midi_read(r);
        if (path.find('/', std::string_view("/session/").size()) == std::string_view::npos) return get_song(r);
    }
    if (const Route* route = kSecondGets.find(path)) return (*route)(r);
    // Takes every path with this prefix, so the text after it is judged only by the job lookup.
    if (starts_with(path, "/render/job/")) return render_job_status(r);
    if (const Route* route = kThirdGets.find(path)) return (*route)(r);
    if (starts_with(path, "/track/")) return get_track(r);
    return failed(unknown_endpoint());
}

}  // namespace routes
