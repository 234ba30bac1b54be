/*
 * Serves the waveform peaks of a song's audio tracks for GET on a session's peaks path. It checks
 * the query, reads the song's session.json, and builds one list of take files for the engine plus
 * rows that remember their place in that list. The engine gets a single /peaks request, and its
 * results are matched back to the clips by index, so the order of the list must not change in
 * between. A clip whose take cannot be used stays in the answer with an error text and empty
 * peaks.
 */
#include "bin/backend/peaks_routes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "application/service/transport/song_addressing.hpp"
#include "bin/backend/engine_routes.hpp"
#include "bin/backend/song_link.hpp"
#include "entrypoints/control/url_decode.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace {

namespace fs = std::filesystem;

// A number member of v, or fallback.
double number_or(const json::Value& v, std::string_view key, double fallback) {
    // A v that is not an object gives the fallback as well, so a malformed clip or result is read
    // as one with no members.
    const json::Value* m = v.is_object() ? v.get(key) : nullptr;
    return m != nullptr && m->is_number() ? m->number().as_double() : fallback;
}

// The query value key as a finite number; none when absent, an error when not a number.
std::expected<std::optional<double>, Reply> query_number(std::string_view query, std::string_view key) {
    auto piece = control::query_piece(query, key);
    if (!piece) return std::optional<double>{};
    const std::string text = control::percent_decode(*piece);
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars stops at the first character that does not fit, so the end must be compared:
    // "50x" stops at the x and is refused. It also reads "inf" and "nan", which isfinite turns
    // away. A key given with an empty value is an error, not an absent key.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(d))
        return std::unexpected(failure(400, std::string(key) + " must be a number", "invalid_request"));
    return std::optional<double>{d};
}

// The take file rel inside studio: relative, no "..", and still inside once links are followed.
std::optional<fs::path> take_inside(const fs::path& studio, const std::string& rel_text) {
    const fs::path rel(rel_text);
    if (rel.empty() || !rel.is_relative() || rel_text.find('\0') != std::string::npos) return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(studio, ec);
    if (ec) return std::nullopt;
    // Follows links as far as the path exists, so a link that leads out of the studio folder is
    // seen for what it is. A missing file gets through, and it is then up to the engine to report
    // it.
    const fs::path full = fs::weakly_canonical(studio / rel, ec);
    if (ec) return std::nullopt;
    // Compares path parts, not characters: with the base /s/one, the file /s/one-b/x.wav differs
    // at the second name and is refused although the text starts the same. f at its end means the
    // path is the studio folder itself, as with ".".
    auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    if (b != base.end() || f == full.end()) return std::nullopt;
    return full;
}

// One clip to draw and the engine item that gives its peaks, if any.
struct ClipRow {
    json::Object entry;  // n, name, position_s, duration_s, gain_db
    // The index into the items sent to the engine, and so into its results; none when the clip has
    // no usable take file.
    std::optional<std::size_t> item;
    double position_s = 0;
    std::string error;
};

Reply peaks(std::string_view song, std::string_view query) {
    auto pps = query_number(query, "pps");
    if (!pps) return std::move(pps.error());
    const double rate = pps->value_or(50.0);
    if (!(rate > 0 && rate <= 2000)) return failure(400, "pps must be in ]0, 2000]", "invalid_request");
    auto from = query_number(query, "from_s");
    if (!from) return std::move(from.error());
    auto to = query_number(query, "to_s");
    if (!to) return std::move(to.error());
    const bool windowed = from->has_value() || to->has_value();
    const double lo = from->value_or(0.0);
    // One bound is enough for a window: from_s=10 alone runs from 10 to infinity, and to_s=10
    // alone runs from 0 to 10.
    const double hi = to->value_or(INFINITY);
    if (windowed && !(lo >= 0 && hi > lo)) return failure(400, "from_s and to_s must make a window", "invalid_request");

    auto info = song_info(song);
    if (!info) return std::move(info.error());
    auto folder = string_member(*info, "folder");
    if (!folder || folder->empty()) return keyed_broken("the studio folder of " + std::string(song));
    const fs::path studio(*folder);
    auto doc = by_song_transport::load_session_json(studio);
    if (!doc || !doc->get("tracks") || !doc->get("tracks")->is_array())
        return keyed_broken("session.json of " + std::string(song));

    // Each take file is checked once: the clips of a track mostly share a few takes.
    std::map<std::string, std::optional<fs::path>, std::less<>> checked;
    auto inside = [&](const std::string& rel) -> const std::optional<fs::path>& {
        // try_emplace leaves an existing entry alone, and a refused path is remembered too. The
        // reference handed out stays valid because a std::map does not move its entries.
        auto [at, fresh] = checked.try_emplace(rel);
        if (fresh) at->second = take_inside(studio, rel);
        return at->second;
    };

    json::Array items;
    std::vector<std::pair<std::string, std::vector<ClipRow>>> tracks;
    double end_s = 0;
    for (const auto& t : doc->get("tracks")->as_array()) {
        auto name = string_member(t, "name");
        if (!name || string_member(t, "kind") == "instrument") continue;
        const json::Value* clips = t.get("clips");
        const json::Value* takes = t.get("takes");
        if (clips == nullptr || !clips->is_array()) continue;
        std::vector<ClipRow> rows;
        bool touches = false;
        std::size_t n = 0;
        for (const auto& c : clips->as_array()) {
            // Counts from 1 in the order of session.json and includes clips without a usable take,
            // so n keeps naming the same clip.
            ++n;
            ClipRow row;
            const double position = std::max(0.0, number_or(c, "position_s", 0));
            const double start = std::max(0.0, number_or(c, "start_s", 0));
            // -1 marks a length that is not given. The entry then shows 0 until the engine's
            // answer supplies the take's length.
            const double duration = number_or(c, "duration_s", -1);
            row.position_s = position;
            row.entry.push_unique("n", json::Value(static_cast<unsigned long long>(n)));
            row.entry.push_unique("name", json::Value(string_member(c, "name").value_or("")));
            row.entry.push_unique("position_s", json::Value(position));
            row.entry.push_unique("duration_s", json::Value(std::max(0.0, duration)));
            row.entry.push_unique("gain_db", json::Value(number_or(c, "gain_db", 0)));
            const double take = number_or(c, "take", -1);
            std::optional<fs::path> file;
            // The range is checked on the double before the cast, as converting a negative or too
            // large number to size_t is undefined. A fraction is cut off, so 1.7 means take 1.
            if (takes != nullptr && takes->is_array() && take >= 0 && take < static_cast<double>(takes->as_array().size()))
                if (auto rel = string_member(takes->as_array()[static_cast<std::size_t>(take)], "file"))
                    file = inside(*rel);
            if (file) {
                json::Object item;
                item.push_unique("file", json::Value(file->string()));
                item.push_unique("from_s", json::Value(start));
                if (duration > 0) item.push_unique("duration_s", json::Value(duration));
                // Set before the push, so it equals the place the item is about to get: 2 when two
                // items are already there.
                row.item = items.size();
                items.push_back(json::Value(std::move(item)));
            } else {
                row.error = "the clip's take file cannot be read";
            }
            if (duration > 0) {
                end_s = std::max(end_s, position + duration);
                // Touching the edge is not enough: a clip at 4 s lasting 2 s ends at 6 s and does
                // not belong to a window that starts at 6.
                if (position < hi && position + duration > lo) touches = true;
            } else if (position < hi) {
                touches = true;  // its length comes from its take
            }
            rows.push_back(std::move(row));
        }
        // A window drops whole tracks, and a track it touches keeps its clips outside the window
        // too. Items of a dropped track remain in the request, so the indexes held by later rows
        // stay right, and end_s still counts its clips of known length.
        if (!windowed || touches) tracks.emplace_back(*name, std::move(rows));
    }

    json::Object request;
    request.push_unique("pps", json::Value(rate));
    request.push_unique("items", json::Value(std::move(items)));
    Reply engine = engine_answer("POST", "/peaks", json::to_compact(json::Value(std::move(request))));
    if (engine.status != 200) return engine;
    auto answer = json::parse(engine.body);
    const json::Value* results = answer && answer->is_object() ? answer->get("items") : nullptr;
    if (results == nullptr || !results->is_array()) return keyed_broken("the engine's peaks");

    json::Object by_track;
    for (auto& [name, rows] : tracks) {
        json::Array list;
        for (auto& row : rows) {
            json::Value peaks_v{json::Array{}};
            // If the engine sent fewer results than items, the clips left over keep empty peaks.
            if (row.item && *row.item < results->as_array().size()) {
                const json::Value& r = results->as_array()[*row.item];
                if (auto e = string_member(r, "error")) row.error = *e;
                else if (const json::Value* ch = r.get("channels"); ch != nullptr && ch->is_array()) peaks_v = *ch;
                const json::Value* d = row.entry.find("duration_s");
                // Fills in a length that was unknown. A clip at 3 s whose take gives 2.5 s moves
                // the end of the song to at least 5.5 s.
                if (d != nullptr && !(d->number().as_double() > 0)) {
                    const double length = number_or(r, "duration_s", 0);
                    row.entry.set("duration_s", json::Value(length));
                    end_s = std::max(end_s, row.position_s + length);
                }
            }
            row.entry.push_unique("peaks", std::move(peaks_v));
            if (!row.error.empty()) row.entry.push_unique("error", json::Value(row.error));
            list.push_back(json::Value(std::move(row.entry)));
        }
        by_track.set(name, json::Value(std::move(list)));
    }
    json::Object out;
    out.push_unique("pps", json::Value(rate));
    out.push_unique("duration_s", json::Value(end_s));
    out.push_unique("tracks", json::Value(std::move(by_track)));
    return Reply{200, json::to_compact(json::Value(std::move(out)))};
}

}  // namespace

std::optional<Answer> peaks_route(Standin&, const Call& call) {
    if (call.method != "GET") return std::nullopt;
    const auto p = path_pieces(call.path);
    if (p.size() != 3 || p[0] != "session" || p[1].empty()) return std::nullopt;
    if (p[2] == "peaks") return peaks(p[1], call.query);
    return std::nullopt;
}

}  // namespace backend_standin
