#include "entrypoints/control/routes/session_subroutes.hpp"

#include <string>
#include <vector>

#include "application/plevik/edit.hpp"
#include "entrypoints/control/front_door.hpp"
#include "entrypoints/control/routes/route_support.hpp"
#include "entrypoints/control/routes/session_requests.hpp"
#include "entrypoints/control/url_decode.hpp"
#include "json/text_reader.hpp"

namespace routes {

json::Value body_field(const json::Value& body, std::string_view key) {
    const json::Value* v = body.get(key);
    return v ? *v : json::Value();
}

std::optional<std::string> body_text(const json::Value& body, std::string_view key) {
    const json::Value* v = body.get(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
}

namespace {

bool flag(const json::Value& body, std::string_view key, bool fallback) {
    const json::Value* v = body.get(key);
    return v && v->is_bool() ? v->as_bool() : fallback;
}

std::int64_t integer(const json::Value& body, std::string_view key, std::int64_t fallback) {
    const json::Value* v = body.get(key);
    if (v == nullptr) return fallback;
    if (v->is_i64()) return v->number().i;
    if (v->is_u64() && v->number().u <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->number().u);
    return fallback;
}

// The edit object under construction: family and op first, then the keys.
struct EditObject {
    json::Object o;
    EditObject(std::string_view family, std::string_view op_key, std::string_view op) {
        o.push_unique("family", json::Value(std::string(family)));
        o.push_unique(std::string(op_key), json::Value(std::string(op)));
    }
    EditObject& put(std::string_view key, json::Value v) {
        o.push_unique(std::string(key), std::move(v));
        return *this;
    }
};

std::vector<std::string> split_decoded(std::string_view rest) {
    std::vector<std::string> out;
    for (;;) {
        auto slash = rest.find('/');
        out.push_back(control::percent_decode(rest.substr(0, slash)));
        if (slash == std::string_view::npos) return out;
        rest.remove_prefix(slash + 1);
    }
}

plevik::SongEditRequest song_request(const std::string& song, plevik::Edit edit) {
    plevik::SongEditRequest r;
    r.song = song;
    r.edit = std::move(edit);
    return r;
}

// What a sub-route decided: the edit to run, or an answer of its own.
struct Built {
    std::optional<EditObject> edit;
    std::optional<ControlApiError> refused;
    std::optional<std::string> info_song;  // the song whose info answers; none: the path's
    bool deleted = false;
};

std::optional<Built> project_route(const std::vector<std::string>& sub, const json::Value& body,
                                   const std::string& song) {
    Built b;
    if (sub.size() == 1) {
        const std::string& what = sub[0];
        if (what == "undo" || what == "redo") {
            b.edit.emplace("history", "direction", what);
        } else if (what == "settings") {
            auto& e = b.edit.emplace("project", "op", "settings");
            for (std::string_view k :
                 {"bpm", "time_signature", "key", "sample_rate", "auto_fade_in_ms", "auto_fade_out_ms"})
                e.put(k, body_field(body, k));
            e.put("audio_follows", json::Value(flag(body, "audio_follows", false)));
        } else if (what == "tempo") {
            auto& e = b.edit.emplace("mix", "op", "tempo");
            e.put("action", body_field(body, "action"))
                .put("bar", body_field(body, "bar"))
                .put("bpm", body_field(body, "bpm"))
                .put("ramp", json::Value(flag(body, "ramp", false)))
                .put("numerator", body_field(body, "numerator"))
                .put("denominator", json::Value(integer(body, "denominator", 4)))
                .put("audio_follows", json::Value(flag(body, "audio_follows", false)));
        } else if (what == "delete") {
            const json::Value* confirm = body.get("confirm");
            if (!(confirm && confirm->is_bool() && confirm->as_bool())) {
                b.refused = control::api_error(400, "session.delete_not_confirmed", "session.delete_not_confirmed");
                return b;
            }
            b.edit.emplace("song", "op", "delete");
            b.edit->put("name", json::Value(song)).put("index", json::Value("")).put("root", json::Value(""));
            b.deleted = true;
        } else if (what == "duplicate") {
            auto name = body_text(body, "new_name");
            if (!name) {
                b.refused = control::api_error(400, "invalid_json", "missing new_name");
                return b;
            }
            b.edit.emplace("song", "op", "duplicate");
            b.edit->put("name", json::Value(*name)).put("source", json::Value(""));
            b.info_song = *name;
        } else {
            return std::nullopt;
        }
        return b;
    }
    if (sub.size() == 2 && sub[0] == "marker" && !sub[1].empty()) {
        auto& e = b.edit.emplace("project", "op", "marker");
        e.put("action", json::Value(sub[1]))
            .put("name", json::Value(body_text(body, "name").value_or("")))
            .put("bar", body_field(body, "bar"));
        return b;
    }
    return std::nullopt;
}

}  // namespace

control::RouteAnswer session_subroute(const std::optional<std::filesystem::path>& studio_root, std::string_view path,
                                      std::string_view body_text_in) {
    constexpr std::string_view prefix = "/session/";
    if (!path.starts_with(prefix)) return failed(unknown_endpoint());
    auto segments = split_decoded(path.substr(prefix.size()));
    if (segments.size() < 2) return failed(unknown_endpoint());
    const std::string song = segments[0];
    const std::vector<std::string> sub(segments.begin() + 1, segments.end());

    json::Value body;
    if (auto read = json::parse(body_text_in)) body = std::move(*read);

    auto built = project_route(sub, body, song);
    if (!built) return failed(unknown_endpoint());
    if (built->refused) return failed(std::move(*built->refused));

    auto edit = plevik::edit_from_value(json::Value(std::move(built->edit->o)));
    if (!edit) return failed(control::api_error_with_message(400, "invalid_json", std::move(edit.error().message)));
    auto ran = run_session_request(studio_root, song_request(song, std::move(*edit)));
    if (!ran) return failed(std::move(ran.error()));
    if (built->deleted) {
        json::Object o;
        o.push_unique("deleted", json::Value(song));
        return value_reply(json::Value(std::move(o)));
    }
    plevik::Edit info;
    info.value = plevik::SongRead{plevik::SongRead::Info{}};
    auto read = run_session_request(studio_root, song_request(built->info_song.value_or(song), std::move(info)));
    if (!read) return failed(std::move(read.error()));
    return value_reply(std::move(read->detail));
}

}  // namespace routes
