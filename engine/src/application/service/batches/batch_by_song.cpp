/*
 * Turns a loose JSON request into a SongBatchRequest and hands it to
 * record_batch::record_song_batch. batch_by_song finds the song's studio, reads takes, track names
 * and bars, then consults the session to give the audio tracks their capture inputs; instrument
 * tracks take part without one. A body with a "tracks" member follows the list form, any other
 * body the single-track form, and the two differ in their bar fields, their metronome default and
 * whether a missing track is created. Inputs travel twice, as text labels in the request and as
 * parsed channels beside it, in the same order.
 */
#include "application/service/batches/batch_by_song.hpp"

#include <charconv>
#include "application/service/batches/text.hpp"
#include <map>
#include <set>

#include "application/plevik/reads/info.hpp"
#include "application/service/batches/record_batch.hpp"
#include "application/service/batches/body_members.hpp"
#include "application/service/transport/song_addressing.hpp"
#include "application/service/transport/transport_state.hpp"

namespace by_song_transport {

using service::ServiceError;
using service::ServiceResult;

namespace {

ServiceError refuse(std::string text) { return ServiceError::invalid_request(std::move(text)); }

std::string track_label(const json::Value& track) {
    const auto in = plevik::info::track_input_channels(track);
    return plevik::info::input_label(in.channels, in.input, in.input_right);
}

}  // namespace

std::vector<std::uint64_t> parse_channel_list(std::string_view label) {
    if (label == "stereo") return {1, 2};
    std::vector<std::uint64_t> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t plus = label.find('+', at);
        const std::string_view piece = label.substr(at, plus == std::string_view::npos ? plus : plus - at);
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // The piece must be read to its last character, so "1+3a+4" gives 1 and 4; an empty piece
        // and a number too large for 64 bits are dropped too.
        if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) out.push_back(n);
        if (plus == std::string_view::npos) break;
        at = plus + 1;
    }
    return out;
}

// Stops at the first spec that fails to parse and refuses with its error. On success the element
// at i belongs to specs[i], an order by which recorded files are later matched to tracks.
ServiceResult<std::vector<capture::InputChannels>> parse_capture_inputs(const std::vector<std::string>& specs) {
    std::vector<capture::InputChannels> out;
    for (const auto& s : specs) {
        auto parsed = routes::parse_input_channels(s);
        if (!parsed) return std::unexpected(refuse(parsed.error()));
        out.push_back(*parsed);
    }
    return out;
}

ServiceResult<control::SongBatchResponse> batch_by_song(const std::shared_ptr<service::EngineService>& service,
                                                        const std::filesystem::path& root, const json::Value& body) {
    // 1. Song.
    const auto song = json_str_field(body, "song");
    if (!song) return std::unexpected(refuse("session.invalid_name"));
    auto studio = existing_song_studio(root, *song);
    if (!studio) return std::unexpected(studio.error());
    // 2. Takes.
    std::uint64_t takes = 1;
    // A takes member that is not an unsigned integer is ignored and leaves one take; an explicit 0
    // is refused.
    if (const json::Value* t = body.get("takes"); t && t->is_u64()) {
        if (t->number().u == 0) return std::unexpected(refuse("transport.takes_min"));
        takes = t->number().u;
    }
    // 3-4. Names.
    const bool multi = body.get("tracks") != nullptr;
    std::vector<std::string> names;
    // Items that are not strings are skipped, so a list without one string is refused like an
    // empty list. A "tracks" member that is no array falls through to "track" but still counts as
    // the list form.
    if (const json::Value* list = body.get("tracks"); list && list->is_array()) {
        for (const auto& v : list->as_array())
            if (v.is_string()) names.push_back(v.as_string());
        if (names.empty() || names.size() > kMaxArmedTracks)
            return std::unexpected(refuse("transport.armed_track_count"));
    } else if (const auto one = json_str_field(body, "track")) {
        names.push_back(*one);
    } else {
        return std::unexpected(refuse("transport.armed_track_count"));
    }
    if (std::set<std::string>(names.begin(), names.end()).size() != names.size())
        return std::unexpected(refuse("transport.armed_tracks_distinct"));
    // 5. Bars.
    double from_bar = 1, to_bar = 0, count_in = 0;
    if (multi) {
        from_bar = number_member(body, "start_bar").value_or(1.0);
        to_bar = number_member(body, "end_bar").value_or(0.0);
        count_in = number_member(body, "count_in_bars").value_or(0.0);
    } else {
        const auto punch_in = number_member(body, "punch_in");
        const auto punch_out = number_member(body, "punch_out");
        // start_bar is where playback begins and punch_in where recording does; the gap becomes
        // the count-in. With start_bar 3, punch_in 5 and punch_out 9, s is 3, the take runs from
        // bar 5 to 9 and count_in is 2. With start_bar 3 alone, from_bar and to_bar are both 3 and
        // count_in is 0.
        const double s = number_member(body, "start_bar").value_or(punch_in.value_or(0.0));
        from_bar = punch_in.value_or(s);
        to_bar = punch_out.value_or(from_bar);
        count_in = std::max(0.0, from_bar - s);
    }
    // 6-8. Session and tracks.
    auto session = load_session_json(*studio);
    if (!session) return std::unexpected(session.error());
    const auto input = integer_member(body, "input");
    std::vector<std::string> specs;
    std::map<std::uint64_t, std::string> register_;
    bool instrument = false;
    for (const auto& name : names) {
        if (!multi && !find_track_json(*session, name)) {
            if (auto added = add_audio_track(*studio, name, input); !added)
                return std::unexpected(refuse(added.error().to_message()));
            // The copy in memory predates the added track, so it is loaded again before the lookup
            // below.
            session = load_session_json(*studio);
            if (!session) return std::unexpected(session.error());
        }
        auto track = find_track_json(*session, name);
        if (!track) return std::unexpected(track.error());
        const auto kind = json_str_field(**track, "kind");
        if (kind == std::optional<std::string>("bus")) return std::unexpected(refuse("track.bus_no_record"));
        // No spec is pushed for an instrument, so specs holds the audio tracks alone, in request
        // order; write_batch_takes skips the same tracks when it pairs files with names.
        if (kind == std::optional<std::string>("instrument")) {
            instrument = true;
            continue;
        }
        std::string label;
        if (multi) {
            label = track_label(**track);
            for (const auto n : parse_channel_list(label)) {
                // register_ maps a channel to the first track that claimed it. If one track
                // listens to "1+2" and the next to "2", the second emplace of 2 fails and the
                // refusal names both tracks.
                const auto [it, fresh] = register_.emplace(n, name);
                if (!fresh)
                    return std::unexpected(refuse(batches::fmt("transport.armed_input_conflict input={} first={} second={}",
                                                              n, it->second, name)));
            }
        } else {
            // An input given in the request wins over the one stored in the track.
            label = input ? output_label(*input) : track_label(**track);
        }
        specs.push_back(std::move(label));
    }
    // 9-15.
    const bool metronome = bool_member(body, "metronome").value_or(!multi);
    auto outputs = parse_capture_inputs(specs);
    if (!outputs) return std::unexpected(outputs.error());
    auto folder = take_cache_dir(*studio);
    if (!folder) return std::unexpected(folder.error());
    const std::int64_t latency = transport_state::latency_frames(*service);
    // One instrument among the tracks is enough to turn looping off for the whole batch.
    const bool loop = !instrument && bool_member(body, "loop").value_or(false);
    control::SongBatchRequest request;
    request.studio = studio->string();
    request.from_bar = from_bar;
    request.to_bar = to_bar;
    request.count_in_bars = count_in;
    request.tracks = names;
    request.outputs = specs;
    request.folder = folder->string();
    request.takes = takes;
    request.metronome = metronome;
    request.latency_frames = latency;
    request.loop_laps = loop;
    request.silent_count_in = bool_member(body, "silent_count_in").value_or(false);
    request.until_stop = bool_member(body, "until_stop").value_or(false);
    request.write = new_pass_session_request(*studio, "", "free", latency);
    request.snapping = json_str_field(body, "snapping").value_or("free");
    // 16.
    return record_batch::record_song_batch(service, request, *outputs);
}

}  // namespace by_song_transport
