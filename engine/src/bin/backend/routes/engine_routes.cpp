/*
 * Decides which calls the engine answers, and shapes both the request and the reply. engine_route
 * tries its fixed paths first, then presets and the operations of one song, and last the plain
 * relay for paths that is_engine_path accepts. That order matters, because the relay would also
 * take /session/, /transport/ and /hardware/ paths that need their own handling. Engine replies
 * mostly pass through engine_answer, which turns an engine that cannot be reached into a 502. An
 * empty result means that no branch claimed the call.
 */
#include "bin/backend/routes/engine_routes.hpp"

#include <vector>

#include "bin/backend/links/engine_link.hpp"
#include "bin/backend/routes/export_formats.hpp"
#include "bin/backend/routes/presets.hpp"
#include "bin/backend/links/song_link.hpp"
#include "bin/backend/standin_files.hpp"
#include "entrypoints/control/url_decode.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Reply unreachable(const std::string& why) { return failure(502, why, "engine.unreachable"); }

std::string with_query(std::string_view path, std::string_view query) {
    std::string t(path);
    if (!query.empty()) t.append("?").append(query);
    return t;
}

// The detail of an edit answer, or {existing: []} when there is none.
Reply export_check(std::string_view song, std::string_view query) {
    json::Object e;
    e.push_unique("family", json::Value("read"));
    e.push_unique("what", json::Value("export_check"));
    e.push_unique("root", json::Value(""));
    // Decoded here because the values go into JSON, not into another URL; a key the query lacks is
    // left out of the edit.
    for (std::string_view key : {"destination", "name"})
        if (auto q = control::query_piece(query, key)) e.push_unique(std::string(key), json::Value(control::percent_decode(*q)));
    // A stems value other than "true" or "1" is sent as false, while an absent one is not sent.
    if (auto q = control::query_piece(query, "stems")) e.push_unique("stems", json::Value(*q == "true" || *q == "1"));
    if (auto q = control::query_piece(query, "format")) e.push_unique("mix_format", json::Value(control::percent_decode(*q)));
    Reply answer = song_edit(song, std::move(e));
    if (answer.status != 200) return answer;
    auto v = json::parse(answer.body);
    // A 200 body that does not parse, or has no detail, ends as the empty list below, so the
    // caller still gets an existing array.
    const json::Value* detail = v ? v->get("detail") : nullptr;
    if (detail == nullptr || detail->is_null() || (detail->is_object() && detail->as_object().empty()))
        return Reply{200, R"({"existing":[]})"};
    return Reply{200, json::to_compact(*detail)};
}

// mp3 and flac go to export_encoded; wav, null or no format goes to the engine; anything else is a
// keyed error.
Reply export_mix(std::string_view song, std::string_view body) {
    json::Value options = object_body(body);
    const json::Value* format = options.get("format");
    if (format != nullptr && format->is_string() && (format->as_string() == "mp3" || format->as_string() == "flac"))
        return export_encoded(song, options, format->as_string());
    if (format != nullptr && !format->is_null() && (!format->is_string() || format->as_string() != "wav"))
        return keyed_broken((format->is_string() ? format->as_string() : json::to_compact(*format)) + " export");
    json::Object sent;
    sent.push_unique("song", json::Value(song));
    // The song in the path wins over one in the body.
    for (auto& [k, v] : options.as_object())
        if (k != "song") sent.push_unique(k, v);
    return engine_answer("POST", "/transport/export_by_song", json::to_compact(json::Value(std::move(sent))));
}

// /session/{m}/... operations of the backend.
std::optional<Answer> song_route(const Call& call, const std::vector<std::string>& p) {
    const bool get = call.method == "GET", post = call.method == "POST";
    const std::string& song = p[1];
    if (song.empty()) return std::nullopt;
    const std::size_t n = p.size();
    // Matches the pieces after the song in full: /session/a/mix/meters has n = 4 and fits the two
    // pieces mix and meters, but not mix alone.
    auto tail = [&](std::initializer_list<std::string_view> want) {
        if (n != 2 + want.size()) return false;
        std::size_t i = 2;
        for (auto w : want)
            if (p[i++] != w) return false;
        return true;
    };
    if (get && tail({"events"})) return EngineStream{"/api" + with_query(call.path, call.query)};
    // The engine's plugin and meter targets carry no song, so its name is dropped here.
    if (get && tail({"plugins"})) return engine_answer("GET", "/plugins", std::nullopt);
    if (get && tail({"mix", "meters"})) return engine_answer("GET", "/mix/meters", std::nullopt);
    if (post && tail({"mix", "meters", "reset"})) return engine_answer("POST", "/mix/meters/reset", call.body);
    if (get && tail({"export", "check"})) return export_check(song, call.query);
    if (post && tail({"export"})) return export_mix(song, call.body);
    return std::nullopt;
}

}  // namespace

// The prefixes end in a slash, so /transport needs its own entry and a path such as /transporter
// does not match.
bool is_engine_path(std::string_view path) {
    return path == "/click" || path == "/sessions" || path == "/transport" || path == "/master/gain" ||
           starts_with(path, "/transport/") || starts_with(path, "/audition/") || starts_with(path, "/hardware/") ||
           starts_with(path, "/session/");
}

Reply engine_answer(std::string_view method, std::string_view target, std::optional<std::string_view> body) {
    auto reply = call_engine(method, target, body);
    if (!reply) return unreachable(reply.error());
    if (reply->status == 404) {
        auto v = json::parse(reply->body);
        const json::Value* message = v ? v->get("error") : nullptr;
        // A 404 with any other error text keeps the engine's own body.
        if (message != nullptr && message->is_string() && message->as_string() == "unknown endpoint")
            return failure(404, "unknown endpoint");
    }
    Reply out{reply->status, std::move(reply->body)};
    if (!reply->content_type.empty()) out.content_type = reply->content_type;
    return out;
}

Reply engine_restarted(Standin& st) {
    std::string state;
    {
        // Held just for the copy, so that the lock is free during the engine call below.
        std::lock_guard guard(st.lock);
        state = st.ui_state;
    }
    auto v = json::parse(state);
    const json::Value* song = v ? v->get("song") : nullptr;
    // No song in the state is a normal case: nothing is prepared and the answer is still 200.
    if (song == nullptr || !song->is_string() || song->as_string().empty()) return Reply{200, R"({"sent":false})"};
    json::Object body;
    body.push_unique("song", *song);
    Reply prepared =
        engine_answer("POST", "/transport/prepare_by_song", json::to_compact(json::Value(std::move(body))));
    if (prepared.status < 200 || prepared.status > 299) return prepared;
    json::Object o;
    o.push_unique("sent", json::Value(true));
    o.push_unique("song", *song);
    return Reply{200, json::to_compact(json::Value(std::move(o)))};
}

std::optional<Answer> engine_route(Standin& st, const Call& call) {
    const bool get = call.method == "GET", post = call.method == "POST";
    const std::string_view path = call.path;
    const auto p = path_pieces(path);

    // Must come before the relay, which would send this path on to the engine since it lies under
    // /hardware/.
    if (post && path == "/hardware/engine-restarted") return engine_restarted(st);
    if (get && path == "/events" && !call.relayed) return EngineStream{"/api" + with_query(path, call.query)};
    // This target keeps its /api prefix, unlike the others passed to engine_answer.
    if (post && path == "/session/edit" && !call.relayed) return engine_answer("POST", "/api/session/edit", call.body);
    if (post && path == "/plugins/rescan") return engine_answer("POST", "/plugins/rescan", "{}");
    // The engine's route says job where ours says jobs, and the id passes through encode_name on
    // its way into the target.
    if (p.size() == 3 && p[0] == "render" && p[1] == "jobs" && get)
        return engine_answer("GET", "/render/job/" + encode_name(p[2]), std::nullopt);
    if (p.size() == 4 && p[0] == "render" && p[1] == "jobs" && p[3] == "cancel" && post)
        return engine_answer("POST", "/render/job/" + encode_name(p[2]) + "/cancel", "{}");
    if (get && path == "/components") return Reply{200, R"({"components":[]})"};
    if (p.size() == 3 && p[0] == "components" && p[2] == "install" && post)
        return engine_required("component " + p[1]);
    if (p.size() == 3 && p[0] == "components" && p[1] == "jobs" && get)
        return failure(404, "no such component job", "not_found");
    // Returned even when empty, so a presets path is not tried against the branches below.
    if (p.size() >= 2 && p[0] == "presets") return preset_route(st, call);
    // A relayed call ending in events skips song_route, which could open the engine's stream for
    // it.
    if (p.size() >= 3 && p[0] == "session" && !(call.relayed && p.back() == "events"))
        if (auto a = song_route(call, p)) return a;
    if (is_engine_path(path) && !call.relayed && (get || post))
        return engine_answer(call.method, with_query(path, call.query), post ? std::optional(call.body) : std::nullopt);
    // A relayed request came after the engine's 404: its token route, which relays
    // nothing, gives that answer again, unless the engine has no such route.
    if (is_engine_path(path) && (get || post)) {
        auto again = call_engine(call.method, with_query(path, call.query), post ? std::optional(call.body) : std::nullopt);
        // Any outcome other than a 404 with its own error text falls through to none, a successful
        // reply included.
        if (again && again->status == 404) {
            auto v = json::parse(again->body);
            const json::Value* message = v ? v->get("error") : nullptr;
            if (message != nullptr && message->is_string() && message->as_string() != "unknown endpoint")
                return Reply{404, std::move(again->body)};
        }
    }
    return std::nullopt;
}

}  // namespace backend_standin
