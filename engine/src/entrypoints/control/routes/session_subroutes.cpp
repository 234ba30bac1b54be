/*
 * Answers the per-song sub-routes, "/session/<song>/...", by translating a path and a JSON body
 * into one edit object, running it and replying, as a rule, with the song's fresh info.
 * session_subroute decodes the path, then offers the pieces to project_route, track_route and
 * mix_route in turn; the first to return a Built wins, and nullopt from all three means an unknown
 * endpoint. The route functions only describe the work: they fill an EditObject and set the Built
 * fields that steer the reply. plevik::edit_from_value then reads that object, and
 * run_session_request runs the edit.
 */
#include "entrypoints/control/routes/session_subroutes.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include "application/plevik/core/edit.hpp"
#include "entrypoints/control/front_door.hpp"
#include "entrypoints/control/routes/route_conversions.hpp"
#include "entrypoints/control/routes/route_support.hpp"
#include "entrypoints/control/routes/session_requests.hpp"
#include "json/text_reader.hpp"

namespace routes {

// An absent key and an explicit null both come out as null, so an edit filled through this carries
// the key either way. Use copy_if_present where the two must stay apart.
json::Value body_field(const json::Value& body, std::string_view key) {
    const json::Value* v = body.get(key);
    return v ? *v : json::Value();
}

std::optional<std::string> body_text(const json::Value& body, std::string_view key) {
    const json::Value* v = body.get(key);
    // A value of another type counts as missing; it is not converted to text.
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
}

namespace {

// Only a JSON boolean counts: a string "true" gives the fallback, just as an absent key does.
bool flag(const json::Value& body, std::string_view key, bool fallback) {
    const json::Value* v = body.get(key);
    return v && v->is_bool() ? v->as_bool() : fallback;
}

std::int64_t integer(const json::Value& body, std::string_view key, std::int64_t fallback) {
    const json::Value* v = body.get(key);
    if (v == nullptr) return fallback;
    if (v->is_i64()) return v->number().i;
    // An unsigned number is taken only if it fits the signed result; 9223372036854775808, one
    // above INT64_MAX, gives the fallback instead of wrapping to a negative number.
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
    // Returns the object itself so that calls chain; the reference points into the Built that
    // holds the edit.
    EditObject& put(std::string_view key, json::Value v) {
        o.push_unique(std::string(key), std::move(v));
        return *this;
    }
};

plevik::SongEditRequest song_request(const std::string& song, plevik::Edit edit) {
    plevik::SongEditRequest r;
    r.song = song;
    r.edit = std::move(edit);
    return r;
}

// What a sub-route decided: the edit to run, or an answer of its own.
struct Built {
    // A Built must carry either this or refused, since session_subroute dereferences edit without
    // a check once refused is ruled out.
    std::optional<EditObject> edit;
    std::optional<ControlApiError> refused;
    std::optional<std::string> info_song;  // the song whose info answers; none: the path's
    // Set when the song is gone after the edit, so the reply must not try to read its info.
    bool deleted = false;
    std::optional<std::string> split_track;           // add the halves' names to the info
    std::optional<json::Value> answer_without_info;   // answered once the edit ran
};

// Returns nullopt when the path is not one of its own, which lets the next route function try. A
// Built with refused set is different: it claims the path and ends the request with that error.
std::optional<Built> project_route(const std::vector<std::string>& sub, const json::Value& body,
                                   const std::string& song) {
    Built b;
    if (sub.size() == 1) {
        const std::string& what = sub[0];
        // The history edit names its operation under "direction" instead of "op", and the path
        // piece itself is the value.
        if (what == "undo" || what == "redo") {
            b.edit.emplace("history", "direction", what);
        } else if (what == "settings") {
            auto& e = b.edit.emplace("project", "op", "settings");
            // All six keys are written even when the body lacks them; a missing one goes in as
            // null.
            for (std::string_view k :
                 {"bpm", "time_signature", "key", "sample_rate", "auto_fade_in_ms", "auto_fade_out_ms"})
                e.put(k, body_field(body, k));
            e.put("audio_follows", json::Value(flag(body, "audio_follows", false)));
        } else if (what == "tempo") {
            auto& e = b.edit.emplace("mix", "op", "tempo");
            // denominator and the two flags have defaults, so a body with only bar, numerator 3
            // and an action yields denominator 4, ramp false and audio_follows false, with bpm
            // null.
            e.put("action", body_field(body, "action"))
                .put("bar", body_field(body, "bar"))
                .put("bpm", body_field(body, "bpm"))
                .put("ramp", json::Value(flag(body, "ramp", false)))
                .put("numerator", body_field(body, "numerator"))
                .put("denominator", json::Value(integer(body, "denominator", 4)))
                .put("audio_follows", json::Value(flag(body, "audio_follows", false)));
        } else if (what == "delete") {
            const json::Value* confirm = body.get("confirm");
            // Only a boolean true confirms; an absent key, 1 or "true" is refused. An unreadable
            // body leaves no confirm to find and so gets this error too, because session_subroute
            // looks at refused before it reports bad JSON.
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
            // The path still names the source song, so the reply has to be pointed at the copy.
            b.info_song = *name;
        } else {
            return std::nullopt;
        }
        return b;
    }
    // The action is passed on as it stands in the path; only an empty piece is turned away here. A
    // name that is absent or not a string becomes empty text.
    if (sub.size() == 2 && sub[0] == "marker" && !sub[1].empty()) {
        auto& e = b.edit.emplace("project", "op", "marker");
        e.put("action", json::Value(sub[1]))
            .put("name", json::Value(body_text(body, "name").value_or("")))
            .put("bar", body_field(body, "bar"));
        return b;
    }
    return std::nullopt;
}

// A decimal signed 64-bit number: one optional sign, then digits only.
std::optional<std::int64_t> path_number(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // The digits are checked first because read_decimal drops a leading "+" and then accepts a
    // "-": "+-5" would pass as -5. A number beyond 64 bits passes this test but is turned down by
    // read_decimal.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return read_decimal<std::int64_t>(s);
}

// Leaves an absent key out of the edit but keeps an explicit null, so {"folder": null} and {}
// produce different edits.
void copy_if_present(EditObject& e, const json::Value& body, std::string_view key) {
    if (const json::Value* v = body.get(key)) e.put(key, *v);
}

// Here null means the same as absent: the key is left out in both cases.
void copy_if_not_null(EditObject& e, const json::Value& body, std::string_view key) {
    if (const json::Value* v = body.get(key); v && !v->is_null()) e.put(key, *v);
}

// Copy of key, or `fallback` when the key is absent.
json::Value copy_or(const json::Value& body, std::string_view key, json::Value fallback) {
    const json::Value* v = body.get(key);
    // The fallback covers an absent key only; an explicit null is copied and left for the edit
    // reader to judge.
    return v ? *v : std::move(fallback);
}

// The copy accessor for each of keys, in order.
EditObject& put_copies(EditObject& e, const json::Value& body, std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) e.put(k, body_field(body, k));
    return e;
}

// Names outside this list make track_route return nullopt, so the request ends as an unknown
// endpoint instead of reaching the editor. A new clip action has to be added here as well.
bool is_clip_action(std::string_view a) {
    for (std::string_view known :
         {"delete", "duplicate", "top", "repeat", "cut", "move", "trim", "configure", "name", "take"})
        if (a == known) return true;
    return false;
}

// Tracks, folders, audio clips, takes and MIDI clips.
std::optional<Built> track_route(const std::vector<std::string>& sub, const json::Value& body) {
    Built b;
    const std::size_t n = sub.size();
    // Creates the edit inside b and returns a reference to it. A second call would replace the
    // first edit, so a branch calls it once and keeps the reference if it has more keys to add.
    auto edit = [&](std::string_view family, std::string_view op) -> EditObject& {
        return b.edit.emplace(family, "op", op);
    };
    auto copies = [&](EditObject& e, std::initializer_list<std::string_view> keys) -> EditObject& {
        return put_copies(e, body, keys);
    };
    if (n == 1 && sub[0] == "tracks") {
        auto& e = edit("tracks", "add");
        e.put("name", body_field(body, "name")).put("kind", json::Value(body_text(body, "kind").value_or("audio")));
        // These two are passed only when they hold a value, whereas name is always written, as
        // null if need be.
        copy_if_not_null(e, body, "channels");
        copy_if_not_null(e, body, "input");
        return b;
    }
    if (n == 2 && sub[0] == "track" && !sub[1].empty()) {
        auto& e = edit("tracks", "configure");
        e.put("name", json::Value(sub[1]));
        // A partial update: only the keys the body holds reach the edit, so {"mute": true} on
        // track "Bass" gives just name and mute after family and op.
        for (std::string_view k : {"mute", "solo", "gain_db", "take", "pan", "input", "color", "kind", "channels",
                                   "folder", "channel", "input_right"})
            copy_if_present(e, body, k);
        return b;
    }
    if (n == 2 && sub[0] == "tracks" && sub[1] == "reorder") {
        copies(edit("tracks", "reorder"), {"member_ids", "before_id", "after_id"});
        return b;
    }
    if (n == 2 && sub[0] == "clips" && sub[1] == "paste") {
        copies(edit("clips", "paste"), {"clips", "position_bar", "target_track"});
        return b;
    }
    if (n == 2 && sub[0] == "clips" && sub[1] == "move") {
        copies(edit("clips", "move"), {"clips", "delta_bars"});
        return b;
    }
    if (n == 3 && sub[0] == "midi" && sub[1] == "clips" && (sub[2] == "quantize" || sub[2] == "move")) {
        auto& e = edit("midi", sub[2]);
        // A missing or mistyped list becomes an empty one, so the edit reader gets an array in
        // either case.
        e.put("clips", midi_clip_refs_as_pairs(array_or_empty(body, "clips")));
        if (sub[2] == "quantize")
            e.put("grid", body_field(body, "grid")).put("strength", copy_or(body, "strength", json::Value(100)));
        else
            e.put("delta_bars", body_field(body, "delta_bars"));
        return b;
    }
    // The path order is action, then folder name: folders/rename/Drums gives action "rename" and
    // name "Drums".
    if (n == 3 && sub[0] == "folders" && !sub[1].empty() && !sub[2].empty()) {
        auto& e = edit("tracks", "folder");
        e.put("action", json::Value(sub[1]))
            .put("name", json::Value(sub[2]))
            .put("new_name", body_field(body, "new_name"));
        return b;
    }
    // From here on the path has the form track/<name>/<what>, with at least three pieces, so
    // sub[2] may be read without a further length test.
    if (n < 3 || sub[0] != "track" || sub[1].empty()) return std::nullopt;
    const json::Value name(sub[1]);
    if (n == 3) {
        const std::string& what = sub[2];
        if (what == "split-stereo") {
            edit("tracks", "split_stereo").put("name", name);
            // Remembered for the reply, where the names of the two halves are built from it if the
            // editor reports none.
            b.split_track = sub[1];
        } else if (what == "place") {
            copies(edit("clips", "place").put("track", name), {"source_track", "take", "position_bar"});
        } else if (what == "zone") {
            copies(edit("clips", "zone").put("track", name), {"start_bar", "end_bar", "mode"});
        } else if (what == "comp") {
            auto& e = edit("clips", "comp").put("track", name);
            copies(e, {"a", "b"});
            e.put("blocks", comp_blocks_as_triples(array_or_empty(body, "blocks")));
        } else if (what == "instrument") {
            edit("midi", "instrument").put("track", name).put("instrument", body_field(body, "instrument"));
        } else {
            // Not an error yet: routing and automation also have three pieces and are picked up by
            // mix_route, which gets its turn after this nullopt.
            return std::nullopt;
        }
        return b;
    }
    // Unlike the clip actions below, any action that is not empty goes on to the edit reader.
    if (n == 4 && sub[2] == "action" && !sub[3].empty()) {
        auto& e = edit("tracks", "action").put("name", name).put("action", json::Value(sub[3]));
        copies(e, {"new_name", "position"});
        return b;
    }
    if (n == 5 && sub[2] == "clip" && !sub[4].empty()) {
        const auto clip = path_number(sub[3]);
        // Both tests come before the edit is created; track/Vox/clip/x/trim and an action missing
        // from the list end without a match.
        if (!clip || !is_clip_action(sub[4])) return std::nullopt;
        auto& e = edit("clips", "clip").put("track", name).put("action", json::Value(sub[4]));
        e.put("clip", json::Value(*clip));
        copies(e, {"position_bar", "left_bar", "right_bar", "gain_db", "fade_in_ms", "fade_out_ms", "take", "times"});
        // The body's "name" is the clip's name and travels as clip_name, so it cannot be taken for
        // the track's.
        e.put("clip_name", body_field(body, "name")).put("target_track", body_field(body, "target_track"));
        return b;
    }
    if (n == 5 && sub[2] == "midi") {
        // A piece that is no number counts as 0 here, while the audio clip route above gives no
        // match for it.
        const json::Value clip(path_number(sub[3]).value_or(0));
        const std::string& what = sub[4];
        if (what == "notes") {
            copies(edit("midi", "content").put("track", name).put("clip", clip), {"notes", "length_bars"});
        } else if (what == "action") {
            auto& e = edit("midi", "clip").put("track", name).put("clip", clip);
            copies(e, {"action", "position_bar", "left_bar", "right_bar"});
            // times falls back to 1 here; the audio clip route passes null when the key is absent.
            e.put("times", copy_or(body, "times", json::Value(1)));
            copies(e, {"target_track", "name"});
        } else if (what == "drums") {
            auto& e = edit("midi", "drum_cell").put("track", name).put("clip", clip);
            copies(e, {"sound", "step", "velocity"});
            e.put("steps_per_beat", copy_or(body, "steps_per_beat", json::Value(4)));
        } else if (what == "controllers") {
            auto& e = edit("midi", "lane").put("track", name).put("clip", clip);
            copies(e, {"kind", "number", "channel"});
            e.put("points", controller_points_as_pairs(array_or_empty(body, "points")));
        } else {
            return std::nullopt;
        }
        return b;
    }
    if (n == 6 && sub[2] == "take" && sub[4] == "lap") {
        const std::int64_t take = path_number(sub[3]).value_or(0), lap = path_number(sub[5]).value_or(0);
        edit("clips", "choose_lap").put("track", name).put("take", json::Value(take)).put("lap", json::Value(lap));
        // The reply is made from the path alone: track/Vox/take/2/lap/3 gives track "Vox", take 2,
        // lap_on_top 3 and a fixed playback_updated false. It is prepared now but sent only if the
        // edit succeeds.
        json::Object o;
        o.push_unique("track", name);
        o.push_unique("take", json::Value(take));
        o.push_unique("lap_on_top", json::Value(lap));
        o.push_unique("playback_updated", json::Value(false));
        b.answer_without_info = json::Value(std::move(o));
        return b;
    }
    return std::nullopt;
}

// [[param, value]] from the body's keys param and value.
json::Value single_param_pair(const json::Value& body) {
    // The outer list gives one parameter the same shape that params_as_pairs gives many, so
    // "configure" and "configure-many" can fill the same "params" key: param "mix" with value 40
    // becomes [["mix", 40]].
    json::Array pair;
    pair.push_back(body_field(body, "param"));
    pair.push_back(body_field(body, "value"));
    json::Array list;
    list.push_back(json::Value(std::move(pair)));
    return json::Value(std::move(list));
}

// The master gain, a track's routing and automation, its instrument's
// parameters and its insert chain.
std::optional<Built> mix_route(const std::vector<std::string>& sub, const json::Value& body) {
    Built b;
    const std::size_t n = sub.size();
    auto copies = [&](EditObject& e, std::initializer_list<std::string_view> keys) -> EditObject& {
        return put_copies(e, body, keys);
    };
    if (n == 1 && sub[0] == "master") {
        copies(b.edit.emplace("tracks", "op", "master_gain"), {"gain_db"});
        return b;
    }
    // Guards the edit lambda below, which reads sub[1], and the tests of sub[2] after it.
    if (n < 3 || sub[0] != "track" || sub[1].empty()) return std::nullopt;
    // Every row names the track first.
    auto edit = [&](std::string_view family, std::string_view op) -> EditObject& {
        // put returns the object stored in b.edit, so the reference stays valid after the lambda
        // ends.
        return b.edit.emplace(family, "op", op).put("name", json::Value(sub[1]));
    };
    if (n == 3 && sub[2] == "routing") {
        copies(edit("mix", "routing"), {"action", "output", "target", "index", "level_db", "pre_fader"});
        return b;
    }
    if (n == 3 && sub[2] == "automation") {
        // Points must be objects here: the converter does not keep arrays, so a point given as [0,
        // 1] turns into [null, null].
        copies(edit("mix", "automation"), {"action", "target"})
            .put("points", automation_points_as_pairs(array_or_empty(body, "points")));
        return b;
    }
    if (n == 4 && sub[2] == "instrument" && sub[3] == "param") {
        edit("inserts", "instrument").put("params", single_param_pair(body));
        return b;
    }
    if (n == 4 && sub[2] == "inserts") {
        // Several paths share one edit: key, bypass, configure and configure-many all become
        // "configure" and differ in the keys they fill, while slot-copy is "slot" with the fixed
        // value "copy".
        const std::string& what = sub[3];
        if (what == "add") {
            auto& e = copies(edit("inserts", "add"), {"kind"});
            e.put("path", copy_or(body, "path", json::Value(""))).put("position", body_field(body, "position"));
        } else if (what == "remove") {
            copies(edit("inserts", "remove"), {"id"});
        } else if (what == "move") {
            copies(edit("inserts", "move"), {"id", "to"});
        } else if (what == "slot") {
            copies(edit("inserts", "slot"), {"id", "slot"});
        } else if (what == "slot-copy") {
            copies(edit("inserts", "slot"), {"id"}).put("slot", json::Value("copy"));
        } else if (what == "impulse") {
            copies(edit("inserts", "impulse"), {"id", "path"});
        } else if (what == "key") {
            copies(edit("inserts", "configure"), {"id", "key_track"});
        } else if (what == "bypass") {
            copies(edit("inserts", "configure"), {"id", "bypass"});
        } else if (what == "configure") {
            copies(edit("inserts", "configure"), {"id"}).put("params", single_param_pair(body));
        } else if (what == "configure-many") {
            // A body with params {"a": 1, "b": 2} gives [["a", 1], ["b", 2]]; a params that is
            // absent or no object gives an empty list.
            copies(edit("inserts", "configure"), {"id"})
                .put("params", params_as_pairs(object_or_empty(body, "params")));
        } else {
            return std::nullopt;
        }
        return b;
    }
    // The edit's op is not the path piece: add and remove become bands_add and bands_remove, and
    // configure becomes band.
    if (n == 5 && sub[2] == "inserts" && sub[3] == "bands") {
        const std::string& what = sub[4];
        if (what == "add") {
            copies(edit("inserts", "bands_add"), {"id"});
        } else if (what == "remove") {
            copies(edit("inserts", "bands_remove"), {"id", "band"});
        } else if (what == "configure") {
            copies(edit("inserts", "band"),
                   {"id", "band", "band_type", "enabled", "freq_hz", "gain_db", "q", "slope_db"});
        } else {
            return std::nullopt;
        }
        return b;
    }
    return std::nullopt;
}

// These four characters are the whitespace JSON allows between tokens. Empty text is blank too,
// since the search finds nothing in it.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The sub-routes whose edit takes nothing from the body.
bool takes_no_body(const std::vector<std::string>& sub) {
    // Decides whether a blank body may pass: undo runs with one, while tempo answers 400
    // invalid_json. A body with text that is not JSON is refused even for these paths.
    if (sub.size() == 1) return sub[0] == "undo" || sub[0] == "redo";
    return sub.size() == 3 && sub[0] == "track" && sub[2] == "split-stereo";
}

}  // namespace

control::RouteAnswer session_subroute(const std::optional<std::filesystem::path>& studio_root, std::string_view path,
                                      std::string_view body_text_in) {
    constexpr std::string_view prefix = "/session/";
    if (!path.starts_with(prefix)) return failed(unknown_endpoint());
    // The prefix is cut off first, so segment 0 is the song. "/session/A%2FB/undo" gives "A/B" and
    // "undo", because the split precedes the decoding.
    auto segments = decoded_path_segments(path.substr(prefix.size()));
    // A song alone is no sub-route; past this point sub has at least one piece, though that piece
    // may be empty.
    if (segments.size() < 2) return failed(unknown_endpoint());
    const std::string song = segments[0];
    const std::vector<std::string> sub(segments.begin() + 1, segments.end());

    json::Value body;
    // The parse error is kept, not answered at once, so that an unknown path is reported as such
    // even when its body is broken. Until then body stays null and the route functions find no
    // keys in it.
    std::optional<json::Error> unreadable;
    if (auto read = json::parse(body_text_in)) body = std::move(*read);
    else unreadable = std::move(read.error());

    // An assignment happens only after a nullopt, so the first match stands. If two functions ever
    // accept the same path, this order decides between them.
    auto built = project_route(sub, body, song);
    if (!built) built = track_route(sub, body);
    if (!built) built = mix_route(sub, body);
    if (!built) return failed(unknown_endpoint());
    if (built->refused) return failed(std::move(*built->refused));
    // A body that is not JSON is refused; an empty one only where the route reads no key.
    if (unreadable && (!is_blank(body_text_in) || !takes_no_body(sub)))
        return failed(control::api_error_with_message(400, "invalid_json", std::move(unreadable->message)));

    // The values were copied from the body without judging them; here the finished object is read
    // as a typed edit, and one that does not fit answers 400 before anything runs.
    auto edit = plevik::edit_from_value(json::Value(std::move(built->edit->o)));
    if (!edit) return failed(control::api_error_with_message(400, "invalid_json", std::move(edit.error().message)));
    auto ran = run_session_request(studio_root, song_request(song, std::move(*edit)));
    if (!ran) return failed(std::move(ran.error()));
    // Has to come before the info read below, which would look for the song just deleted.
    if (built->deleted) {
        json::Object o;
        o.push_unique("deleted", json::Value(song));
        return value_reply(json::Value(std::move(o)));
    }
    if (built->answer_without_info) return value_reply(std::move(*built->answer_without_info));
    // The reply needs the state after the edit, so info is read in a second request. If that read
    // fails its error is the answer, although the edit itself has already run.
    plevik::Edit info;
    info.value = plevik::SongRead{plevik::SongRead::Info{}};
    auto read = run_session_request(studio_root, song_request(built->info_song.value_or(song), std::move(info)));
    if (!read) return failed(std::move(read.error()));
    if (built->split_track) {
        auto half = [&](std::string_view key, std::string_view suffix) {
            // The name the editor reported wins; without one, track "Gtr" gives "Gtr_L" and
            // "Gtr_R".
            if (auto named = body_text(ran->detail, key)) return json::Value(std::move(*named));
            return json::Value(*built->split_track + std::string(suffix));
        };
        json::Object split;
        split.push_unique("left", half("left", "_L"));
        split.push_unique("right", half("right", "_R"));
        // The info view carries its own "split" (null): one key, moved to the end.
        json::Object info;
        // If the detail is no object, the reply holds split alone. Values can be moved out because
        // read is not used again on this path.
        if (read->detail.is_object())
            for (auto& [key, value] : read->detail.as_object())
                if (key != "split") info.push_unique(key, std::move(value));
        info.push_unique("split", json::Value(std::move(split)));
        return value_reply(json::Value(std::move(info)));
    }
    return value_reply(std::move(read->detail));
}

}  // namespace routes
