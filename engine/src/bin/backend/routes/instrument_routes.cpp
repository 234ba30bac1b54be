/*
 * Answers the calls about a track's instrument, the take previews, the kits and the input level
 * test, by turning them into engine requests or song edits. instrument_route picks a handler from
 * the method and the path pieces, and a handler returns either its own Reply or the failed Reply
 * of the step that stopped it. The calls name a track while the engine numbers it from 1, so the
 * track handlers resolve the name before they build an engine path. A patch passes between calls
 * as a file: the editor is given its path on opening, and keep_patch later records that same path
 * in the song.
 */
#include "bin/backend/routes/instrument_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "application/service/transport/song_addressing.hpp"
#include "bin/backend/routes/engine_routes.hpp"
#include "bin/backend/own_state.hpp"
#include "bin/backend/links/song_link.hpp"
#include "bin/backend/standin_files.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace {

namespace fs = std::filesystem;

// Peaks per second of a take's waveform in the side panel, which draws about
// three columns per second.
constexpr double kPreviewPps = 10;
// The longest input level test, and how often the engine's meter is read.
constexpr double kLevelLongest_s = 30;
// With the default 5 seconds this gives at most about 100 readings, and fewer in practice, since
// each turn also waits for the engine's answer.
constexpr auto kLevelStep = std::chrono::milliseconds(50);
// Floor for readings and results: quieter values are raised to it, and it is the result when the
// meter gave no usable number.
constexpr double kSilence_db = -120;

// The code stays "invalid_json" even for well-formed JSON whose fields are missing or out of
// range; only the message tells these cases apart.
Reply bad_body(std::string_view what) { return failure(400, what, "invalid_json"); }

// The object test comes first so that a caller can pass an array element of any JSON type. A
// member of another type counts as missing.
double number_or(const json::Value& v, std::string_view key, double fallback) {
    const json::Value* m = v.is_object() ? v.get(key) : nullptr;
    return m != nullptr && m->is_number() ? m->number().as_double() : fallback;
}

// Expects the engine's number, counted from 1, and a rest that brings its own slash: 3 and
// "/instrument" give "/track/3/instrument".
std::string track_target(std::uint32_t engine_track, std::string_view rest) {
    return "/track/" + std::to_string(engine_track) + std::string(rest);
}

// A read of the song: its detail.
Reply song_read(std::string_view song, std::string_view what) {
    // The read travels through song_edit like a change does, told apart by its family. Its result
    // comes back wrapped, so only the "detail" member is passed on.
    json::Object e;
    e.push_unique("family", json::Value("read"));
    e.push_unique("what", json::Value(what));
    Reply r = song_edit(song, std::move(e));
    if (r.status != 200) return r;
    auto v = json::parse(r.body);
    const json::Value* detail = v && v->is_object() ? v->get("detail") : nullptr;
    // A missing or null detail becomes an error, so a 200 from here carries a real value.
    if (detail == nullptr || detail->is_null()) return keyed_broken("the " + std::string(what) + " of " + std::string(song));
    return Reply{200, json::to_compact(*detail)};
}

// The take file rel of a song's studio folder, when it stays inside it.
std::optional<fs::path> take_file(const fs::path& studio, const std::string& rel) {
    const fs::path p(rel);
    // An empty name would join to the studio folder itself, an absolute one would replace the
    // studio when joined with "/", and a NUL would cut the name short in system calls.
    if (rel.empty() || !p.is_relative() || rel.find('\0') != std::string::npos) return std::nullopt;
    for (const auto& part : p)
        if (part == "..") return std::nullopt;
    // The checks above look only at the text of the name; this one tests the joined path against
    // the studio.
    if (!stays_under(studio / p, studio)) return std::nullopt;
    return studio / p;
}

// The session.json of a song, through its info's folder.
struct SongDoc {
    // A SongDoc comes only from doc_in, which has checked that "tracks" is an array. Callers rely
    // on that and use get("tracks")->as_array() without testing again.
    fs::path studio;
    json::Value doc;
};
std::expected<SongDoc, Reply> doc_in(const fs::path& studio, std::string_view song) {
    auto doc = by_song_transport::load_session_json(studio);
    if (!doc || !doc->get("tracks") || !doc->get("tracks")->is_array())
        return std::unexpected(keyed_broken("session.json of " + std::string(song)));
    return SongDoc{studio, std::move(*doc)};
}
// Finds the folder through the song's info and then shares doc_in with previews, so both ways in
// give the same guarantee about "tracks".
std::expected<SongDoc, Reply> song_doc(std::string_view song) {
    auto info = song_info(song);
    if (!info) return std::unexpected(std::move(info.error()));
    auto folder = string_member(*info, "folder");
    if (!folder || folder->empty()) return std::unexpected(keyed_broken("the studio folder of " + std::string(song)));
    return doc_in(fs::path(*folder), song);
}

// Every take of the song, track by track, with its waveform from the engine. The song's folder
// comes from the light lookup: the engine's whole info is not needed for it.
Reply previews(const Standin& st, std::string_view song) {
    // Works in three passes: collect the files that clips play, build one row per take along with
    // the engine request, then merge the engine's answers into the rows.
    auto studio = song_studio(st, song);
    if (!studio) return std::move(studio.error());
    auto d = doc_in(*studio, song);
    if (!d) return std::move(d.error());
    const auto& tracks = d->doc.get("tracks")->as_array();

    // The files some clip plays, in any track.
    std::vector<std::string> heard;
    for (const auto& t : tracks) {
        const json::Value* takes = t.get("takes");
        const json::Value* clips = t.get("clips");
        if (takes == nullptr || !takes->is_array() || clips == nullptr || !clips->is_array()) continue;
        for (const auto& c : clips->as_array()) {
            // A clip refers to its take by 0-based index. The default of -1 makes a clip without a
            // take fail the range test below.
            const double take = number_or(c, "take", -1);
            // The range is tested on the double, before the cast, because converting a negative or
            // too large double to size_t is undefined.
            if (take >= 0 && take < static_cast<double>(takes->as_array().size()))
                if (auto f = string_member(takes->as_array()[static_cast<std::size_t>(take)], "file")) heard.push_back(*f);
        }
    }

    // Ties a take to its place in the engine request. Takes without a usable file have no item, so
    // row and item numbers can drift apart: if the second of three takes is refused, rows 0 and 2
    // hold items 0 and 1.
    struct Row {
        json::Object entry;
        std::optional<std::size_t> item;
    };
    std::vector<Row> rows;
    json::Array items;
    for (const auto& t : tracks) {
        auto name = string_member(t, "name");
        const json::Value* takes = t.get("takes");
        if (!name || takes == nullptr || !takes->is_array()) continue;
        std::uint64_t n = 0;
        for (const auto& take : takes->as_array()) {
            // Counted before anything can be refused, so the number stays the take's 1-based place
            // in its track, where clips count from 0.
            ++n;
            const std::string file = string_member(take, "file").value_or("");
            Row row;
            row.entry.push_unique("track", json::Value(*name));
            row.entry.push_unique("take", json::Value(n));
            row.entry.push_unique("file", json::Value(file));
            row.entry.push_unique("date", json::Value(string_member(take, "date").value_or("")));
            // Compared by file name over the whole song, so a take is also marked heard when a
            // clip of another track plays the same file.
            row.entry.push_unique("heard", json::Value(std::find(heard.begin(), heard.end(), file) != heard.end()));
            if (auto path = take_file(d->studio, file)) {
                json::Object item;
                item.push_unique("file", json::Value(path->string()));
                item.push_unique("from_s", json::Value(0.0));
                // The index is taken before the push, when the size of items equals the position
                // the new item will get.
                row.item = items.size();
                items.push_back(json::Value(std::move(item)));
            }
            rows.push_back(std::move(row));
        }
    }

    json::Array results;
    // Without a single usable file the engine is not asked, and the rows still go out with their
    // errors.
    if (!items.empty()) {
        json::Object request;
        request.push_unique("pps", json::Value(kPreviewPps));
        request.push_unique("items", json::Value(std::move(items)));
        Reply engine = engine_answer("POST", "/peaks", json::to_compact(json::Value(std::move(request))));
        // One failed request fails the whole answer. A problem with a single file arrives in that
        // item's "error" and touches only its own row.
        if (engine.status != 200) return engine;
        auto answer = json::parse(engine.body);
        const json::Value* list = answer && answer->is_object() ? answer->get("items") : nullptr;
        if (list == nullptr || !list->is_array()) return keyed_broken("the engine's peaks");
        results = list->as_array();
    }

    json::Array out;
    for (auto& row : rows) {
        double duration = 0;
        json::Array peaks;
        std::string error = row.item ? "" : "the take's file lies outside the song";
        // Results are matched by position alone. The bound covers a list shorter than the request,
        // whose remaining rows keep duration 0 and no peaks.
        if (row.item && *row.item < results.size()) {
            const json::Value& r = results[*row.item];
            duration = std::max(0.0, number_or(r, "duration_s", 0));
            if (auto e = string_member(r, "error")) error = *e;
            // One peak per step: the loudest channel's.
            if (const json::Value* ch = r.get("channels"); ch != nullptr && ch->is_array()) {
                // Channels are folded by absolute value, so [0.2, -0.5] and [-0.3, 0.1] give [0.3,
                // 0.5]. The list grows to the longest channel, with zeros where a shorter one has
                // ended.
                std::vector<double> top;
                for (const auto& channel : ch->as_array()) {
                    if (!channel.is_array()) continue;
                    const auto& values = channel.as_array();
                    if (top.size() < values.size()) top.resize(values.size(), 0.0);
                    for (std::size_t i = 0; i < values.size(); ++i)
                        if (values[i].is_number()) top[i] = std::max(top[i], std::fabs(values[i].number().as_double()));
                }
                for (double p : top) peaks.push_back(json::Value(p));
            }
        }
        row.entry.push_unique("duration_s", json::Value(duration));
        row.entry.push_unique("peaks", json::Value(std::move(peaks)));
        if (!error.empty()) row.entry.push_unique("error", json::Value(error));
        out.push_back(json::Value(std::move(row.entry)));
    }
    json::Object answer;
    answer.push_unique("pps", json::Value(kPreviewPps));
    answer.push_unique("previews", json::Value(std::move(out)));
    return Reply{200, json::to_compact(json::Value(std::move(answer)))};
}

// The engine's InstrumentResponse of a track, checked against the song.
Reply instrument_params(std::string_view song, std::string_view track) {
    auto info = song_info(song);
    if (!info) return std::move(info.error());
    auto index = track_position(*info, track);
    if (!index) return std::move(index.error());
    // track_position counts from 0 and the engine from 1, so the song's first track is asked for
    // as /track/1/instrument.
    Reply r = engine_answer("GET", track_target(*index + 1, "/instrument"), std::nullopt);
    if (r.status != 200) return r;
    auto v = json::parse(r.body);
    if (!v || !v->is_object()) return keyed_broken("the instrument of " + std::string(track));
    const std::string kind = string_member(*v, "kind").value_or("");
    // The engine's track of that number plays another plug-in: it holds another song.
    const std::string expected = string_member(*track_of(*info, track), "instrument").value_or("");
    // Only a "vst3" instrument is compared by path; other kinds pass without this check.
    if (kind == "vst3" && string_member(*v, "path").value_or("") != expected)
        return keyed_broken("the instrument of " + std::string(track) + " in the engine's project of " + std::string(song));
    json::Object out;
    out.push_unique("track", json::Value(track));
    out.push_unique("kind", json::Value(kind));
    out.push_unique("path", json::Value(string_member(*v, "path").value_or("")));
    const json::Value* params = v->get("parameters");
    out.push_unique("parameters", params != nullptr && params->is_array() ? *params : json::Value(json::Array{}));
    return Reply{200, json::to_compact(json::Value(std::move(out)))};
}

Reply live_param(std::string_view song, std::string_view track, std::string_view body) {
    const json::Value b = object_body(body);
    auto param = string_member(b, "param");
    const json::Value* value = b.get("value");
    // Everything in the body is checked before the track is looked up, so a malformed change costs
    // no lookup and does not reach the engine.
    if (!param || param->empty() || value == nullptr || !value->is_number() || !std::isfinite(value->number().as_double()))
        return bad_body("param (text) and value (a number) are needed");
    auto n = engine_track(song, track);
    if (!n) return std::move(n.error());
    // The body is rebuilt rather than forwarded, so other members the caller sent are dropped.
    json::Object sent;
    sent.push_unique("param", json::Value(*param));
    sent.push_unique("value", json::Value(value->number().as_double()));
    return engine_answer("POST", track_target(*n, "/instrument/param"), json::to_compact(json::Value(std::move(sent))));
}

// Where a track's patch is kept: its session preset, or a file of its own in
// the song's folder.
struct PatchPlace {
    // The 1-based engine number, found in the same pass over session.json as the file, so both
    // describe the same track.
    std::uint32_t engine_track = 0;
    fs::path file;
};
std::expected<PatchPlace, Reply> patch_place(std::string_view song, std::string_view track) {
    auto d = song_doc(song);
    if (!d) return std::unexpected(std::move(d.error()));
    std::uint32_t i = 0;
    for (const auto& t : d->doc.get("tracks")->as_array()) {
        ++i;
        // Compared as optionals, so a track without a name matches nothing, not even an empty
        // track name.
        if (string_member(t, "name") != std::optional<std::string>(std::string(track))) continue;
        // A preset recorded in the song wins. Otherwise the path is built from the track name, and
        // the file need not exist yet; keep_patch tests for it before recording it.
        const std::string preset = string_member(t, "instrument_preset").value_or("");
        if (!preset.empty()) return PatchPlace{i, fs::path(preset)};
        return PatchPlace{i, d->studio / "instruments" / (encode_name(track) + ".vstpreset")};
    }
    return std::unexpected(failure(404, "no such track", "not_found"));
}

Reply editor_action(std::string_view song, std::string_view track, std::string_view body) {
    const json::Value b = object_body(body);
    const std::string action = string_member(b, "action").value_or("");
    // The engine's "capture" action is refused here; keep_patch sends it itself, after asking
    // whether the editor is open.
    if (action != "open" && action != "close" && action != "status")
        return bad_body("action is open, close or status");
    auto place = patch_place(song, track);
    if (!place) return std::move(place.error());
    json::Object sent;
    sent.push_unique("action", json::Value(action));
    if (action == "open") {
        // The editor writes the patch there when it closes.
        std::error_code ec;
        // The "instruments" folder may not exist before a track's first patch. The error_code form
        // reports a failure without throwing.
        fs::create_directories(place->file.parent_path(), ec);
        sent.push_unique("preset", json::Value(place->file.string()));
    }
    return engine_answer("POST", track_target(place->engine_track, "/instrument/editor"),
                         json::to_compact(json::Value(std::move(sent))));
}

// Needs only the engine's number and no patch path, so it skips patch_place.
Reply editor_status(std::string_view song, std::string_view track) {
    auto n = engine_track(song, track);
    if (!n) return std::move(n.error());
    return engine_answer("GET", track_target(*n, "/instrument/editor"), std::nullopt);
}

// Keeps the patch the editor wrote (an open editor's is captured first) as
// the track's preset.
Reply keep_patch(std::string_view song, std::string_view track) {
    // The order matters: ask whether the editor is open, capture if so, check that the file
    // exists, and only then change the song.
    auto place = patch_place(song, track);
    if (!place) return std::move(place.error());
    Reply status = engine_answer("GET", track_target(place->engine_track, "/instrument/editor"), std::nullopt);
    if (status.status != 200) return status;
    auto s = json::parse(status.body);
    const json::Value* open = s && s->is_object() ? s->get("open") : nullptr;
    // A missing or non-boolean "open" counts as closed; the file already on disk is then the one
    // kept.
    if (open != nullptr && open->is_bool() && open->as_bool()) {
        json::Object sent;
        sent.push_unique("action", json::Value("capture"));
        sent.push_unique("preset", json::Value(place->file.string()));
        Reply captured = engine_answer("POST", track_target(place->engine_track, "/instrument/editor"),
                                       json::to_compact(json::Value(std::move(sent))));
        if (captured.status != 200) return captured;
    }
    std::error_code ec;
    // Tested after the capture, so the song is not pointed at a preset that was never written.
    if (!fs::is_regular_file(place->file, ec)) return keyed_broken("a saved patch of the instrument of " + std::string(track));
    json::Object e;
    e.push_unique("family", json::Value("inserts"));
    e.push_unique("op", json::Value("instrument"));
    e.push_unique("name", json::Value(track));
    // The parameter list is sent empty; the patch is given by its preset file alone.
    e.push_unique("params", json::Value(json::Array{}));
    e.push_unique("preset", json::Value(place->file.string()));
    return song_edit(song, std::move(e));
}

// Unreadable, unparsable or differently set preferences all give false, which makes advice answer
// in French.
bool english(const Standin& st) {
    auto path = preferences_path(st.config);
    auto text = path ? read_text(*path) : std::nullopt;
    if (!text) return false;
    auto v = json::parse(*text);
    return v && string_member(*v, "language") == std::optional<std::string>("en");
}

// The order of the tests carries the meaning, since a peak under -50 is also under -24. Examples:
// -60 is no signal, -30 is low, -12 is good and -0.5 is too loud.
std::string advice(double peak_db, bool en) {
    if (peak_db < -50)
        return en ? "No signal: check the cable, the chosen input and its gain."
                  : "Aucun signal : vérifie le câble, l’entrée choisie et son gain.";
    if (peak_db >= -1) return en ? "Too loud: lower the input gain." : "Trop fort : baisse le gain d’entrée.";
    if (peak_db < -24) return en ? "Low: raise the input gain." : "Faible : monte le gain d’entrée.";
    return en ? "Good level." : "Bon niveau.";
}

// Rounds to one decimal: -12.34 becomes -123.4, then -123, then -12.3.
double tenth(double v) { return std::round(v * 10) / 10; }

// The input's peak and mean level over the given seconds, from the engine's
// input meter read every step.
Reply level(Standin& st, std::string_view body) {
    const json::Value b = object_body(body);
    const json::Value* input = b.get("input");
    std::string channels;
    // The input may be text or an integer, and 3 is sent on as "3". Other types leave the text
    // empty and are refused below, as is an empty string.
    if (input != nullptr && input->is_string()) channels = input->as_string();
    else if (input != nullptr && input->is_integer()) channels = json::to_compact(*input);
    if (channels.empty()) return bad_body("input is needed");
    const json::Value* given = b.get("seconds");
    if (given != nullptr && !given->is_number()) return bad_body("seconds must be a number");
    const double seconds = number_or(b, "seconds", 5);
    // Written as a negated condition so that a NaN would be refused too, since every comparison
    // with it is false.
    if (!(seconds > 0 && seconds <= kLevelLongest_s)) return bad_body("seconds must be in ]0, 30]");

    json::Object meter;
    meter.push_unique("channels", json::Value(channels));
    // The engine must be metering the chosen input before the loop starts, because /status carries
    // a level without saying which input it belongs to.
    Reply chosen = engine_answer("POST", "/input/meter", json::to_compact(json::Value(std::move(meter))));
    if (chosen.status != 200) return chosen;

    double peak = kSilence_db, power = 0;
    std::size_t readings = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Testing the time at the end ensures at least one reading, so the division for the mean below
    // cannot be by zero.
    do {
        Reply status = engine_answer("GET", "/status", std::nullopt);
        if (status.status != 200) return status;
        auto v = json::parse(status.body);
        const json::Value* db = v && v->is_object() ? v->get("input_level_dbfs") : nullptr;
        // Counted even when the level is missing, so such a reading weighs as silence: one at -10
        // dB and one missing give 0.1 / 2 = 0.05, a mean of about -13 dB.
        ++readings;
        if (db != nullptr && db->is_number() && std::isfinite(db->number().as_double())) {
            const double level = std::max(kSilence_db, db->number().as_double());
            peak = std::max(peak, level);
            // Levels are averaged as power, not as decibels: -10 and -20 dB give (0.1 + 0.01) / 2
            // = 0.055, about -12.6 dB instead of -15.
            power += std::pow(10.0, level / 10);
        }
        // Sleeps on the calling thread, so the request stays open for at least the seconds asked
        // for.
        std::this_thread::sleep_for(kLevelStep);
    } while (std::chrono::steady_clock::now() < end);
    const double mean = power > 0 ? std::max(kSilence_db, 10 * std::log10(power / static_cast<double>(readings))) : kSilence_db;

    json::Object out;
    out.push_unique("input", json::Value(channels));
    out.push_unique("peak_dbfs", json::Value(tenth(peak)));
    out.push_unique("rms_dbfs", json::Value(tenth(mean)));
    // The advice is chosen from the unrounded peak, so near a threshold it can seem to disagree
    // with the displayed tenth.
    out.push_unique("advice", json::Value(advice(peak, english(st))));
    return Reply{200, json::to_compact(json::Value(std::move(out)))};
}

}  // namespace

std::optional<Answer> instrument_route(Standin& st, const Call& call) {
    const bool get = call.method == "GET", post = call.method == "POST";
    // Tested before the path is split, because this is the one operation here that does not belong
    // to a song.
    if (post && call.path == "/hardware/level") return level(st, call.body);
    const auto p = path_pieces(call.path);
    if (p.size() < 3 || p[0] != "session" || p[1].empty()) return std::nullopt;
    const std::string& song = p[1];
    if (get && p.size() == 3 && p[2] == "previews") return previews(st, song);
    if (get && p.size() == 4 && p[2] == "instrument" && p[3] == "kits") {
        // The kits read lists an unknown song's folder as empty: the song is looked up first.
        if (auto known = song_studio(st, song); !known) return std::move(known.error());
        return song_read(song, "kits");
    }
    // From here on the path has exactly the shape session/{song}/track/{track}/instrument/{what};
    // a longer or shorter one is left unanswered.
    if (p.size() != 6 || p[2] != "track" || p[3].empty() || p[4] != "instrument") return std::nullopt;
    const std::string& track = p[3];
    const std::string& what = p[5];
    if (get && what == "params") return instrument_params(song, track);
    if (post && what == "live") return live_param(song, track, call.body);
    if (post && what == "editor") return editor_action(song, track, call.body);
    if (get && what == "editor") return editor_status(song, track);
    if (post && what == "preset") return keep_patch(song, track);
    return std::nullopt;
}

}  // namespace backend_standin
