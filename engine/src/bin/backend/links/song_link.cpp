/*
 * Gives the song routes their common steps: splitting paths, reading JSON leniently, asking the
 * engine about a song and building refusals. The info read is itself sent as a song edit, and its
 * outcome is either the detail object or a finished failure Reply that the studio and track
 * lookups hand on unchanged. Nothing is kept between calls, so a track lookup that starts from a
 * song name reads the info again; callers that already hold the info can pass it instead.
 */
#include "bin/backend/links/song_link.hpp"

#include <chrono>
#include <ctime>

#include "application/plevik/songs/registry.hpp"
#include "application/service/transport/song_addressing.hpp"
#include "bin/backend/routes/engine_routes.hpp"
#include "entrypoints/control/url_decode.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {

// Splits before decoding, so an encoded slash stays inside its piece: "/a%2Fb/c" gives "a/b" and
// "c". Empty pieces are kept, so "/a/" gives "a" and "", and an empty path gives one empty piece;
// the result always has at least one element.
std::vector<std::string> path_pieces(std::string_view path) {
    std::vector<std::string> out;
    if (path.starts_with('/')) path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        out.push_back(control::percent_decode(path.substr(0, slash)));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Malformed JSON and non-object JSON look like {} to the caller, which notices them only through
// absent members.
json::Value object_body(std::string_view body) {
    auto v = json::parse(body);
    if (v && v->is_object()) return std::move(*v);
    return json::Value(json::Object{});
}

// A member of another type counts as absent, but an empty string is returned as a value, so
// callers that need text must test for it.
std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.is_object() ? v.get(key) : nullptr;
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->as_string();
}

Reply song_edit(std::string_view song, json::Object edit) {
    json::Object request;
    request.push_unique("song", json::Value(song));
    request.push_unique("edit", json::Value(std::move(edit)));
    return engine_answer("POST", "/api/session/edit", json::to_compact(json::Value(std::move(request))));
}

// A refusal can arrive with status 200, so the body is examined after the status. An unknown song
// becomes 404; another refusal or a missing detail becomes 400, and an answer other than 200 is
// passed on as it came.
std::expected<json::Value, Reply> song_info(std::string_view song) {
    json::Object e;
    e.push_unique("family", json::Value("read"));
    e.push_unique("what", json::Value("info"));
    Reply r = song_edit(song, std::move(e));
    if (r.status != 200) return std::unexpected(std::move(r));
    auto v = json::parse(r.body);
    if (const json::Value* refused = v ? v->get("refused") : nullptr; refused && refused->is_object()) {
        if (string_member(*refused, "key") == plevik::kUnknownSongKey) return std::unexpected(unknown_song(song));
        return std::unexpected(keyed_broken("session info of " + std::string(song)));
    }
    const json::Value* detail = v ? v->get("detail") : nullptr;
    if (detail == nullptr || !detail->is_object())
        return std::unexpected(keyed_broken("session info of " + std::string(song)));
    return *detail;
}

// With a configured root the folder is resolved on this side without asking the engine; otherwise
// the engine's info must supply it.
std::expected<std::filesystem::path, Reply> song_studio(const Standin& st, std::string_view song) {
    if (!st.config.root) {
        auto info = song_info(song);
        if (!info) return std::unexpected(std::move(info.error()));
        auto folder = string_member(*info, "folder");
        if (!folder || folder->empty()) return std::unexpected(keyed_broken("the studio folder of " + std::string(song)));
        return std::filesystem::path(*folder);
    }
    const std::filesystem::path& root = *st.config.root;
    auto studio = plevik::resolve_song_studio(root, root / plevik::kRegistryFile, song);
    if (!studio)
        return std::unexpected(failure(400, "no song can be named so", studio.error().key,
                                       json::to_compact(studio.error().params)));
    // The error_code overload makes a path that cannot be examined count as having no session,
    // instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*studio / "session.json", ec)) return std::unexpected(unknown_song(song));
    return std::move(*studio);
}

// The pointer refers into info and is valid only while that value lives unchanged. With duplicate
// names the first track wins.
const json::Value* track_of(const json::Value& info, std::string_view name) {
    const json::Value* tracks = info.is_object() ? info.get("tracks") : nullptr;
    if (tracks == nullptr || !tracks->is_array()) return nullptr;
    for (const auto& t : tracks->as_array())
        if (auto n = string_member(t, "name"); n && *n == name) return &t;
    return nullptr;
}

std::expected<std::uint32_t, Reply> track_position(const json::Value& info, std::string_view name) {
    const json::Value* tracks = info.is_object() ? info.get("tracks") : nullptr;
    if (tracks != nullptr && tracks->is_array()) {
        std::uint32_t i = 0;
        for (const auto& t : tracks->as_array()) {
            if (auto n = string_member(t, "name"); n && *n == name) return i;
            // Tracks without a usable name are counted too, since the position must stay that of
            // the array: after one unnamed track, "Bass" is at 1.
            ++i;
        }
    }
    return std::unexpected(failure(404, "no such track", "not_found"));
}

std::expected<std::uint32_t, Reply> track_position(std::string_view song, std::string_view name) {
    auto info = song_info(song);
    if (!info) return std::unexpected(std::move(info.error()));
    return track_position(*info, name);
}

// The third track has index 2 and so engine number 3. A failed lookup is returned as it is, with
// nothing added.
std::expected<std::uint32_t, Reply> engine_track(std::string_view song, std::string_view name) {
    auto index = track_position(song, name);
    if (!index) return index;
    return *index + 1;
}

Reply keyed_broken(std::string_view what) {
    json::Object params;
    params.push_unique("detail", json::Value(what));
    return failure(400, std::string(what) + " is not available here", "session.broken",
                   json::to_compact(json::Value(std::move(params))));
}

Reply unknown_song(std::string_view song) {
    auto refusal = plevik::unknown_song_refusal(song);
    return failure(404, by_song_transport::refusal_message(refusal), refusal.key, json::to_compact(refusal.params));
}

Reply engine_required(std::string_view what) {
    return failure(501, std::string(what) + " needs an engine component that is not installed", "line.engine_required");
}

// Whole seconds only, and the text carries no zone mark, so readers must know that it is UTC. Its
// 19 characters and the terminator fit in the buffer.
std::string utc_now_text() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

}  // namespace backend_standin
