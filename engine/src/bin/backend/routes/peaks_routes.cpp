/*
 * Answers a song's waveform request by turning the session's clips into spans of take files,
 * asking the engine for the peaks of those spans and splicing its text into a new JSON answer.
 * peaks() checks the query, looks for a kept answer, and otherwise walks the tracks, batches the
 * distinct spans through ask_engine and writes the clips out track by track. Kept answers are
 * shared between requests behind one mutex, which is held for list work and not while files are
 * read. One is given again only while the session's bytes, the take paths and the file stamps
 * still match.
 */
#include "bin/backend/routes/peaks_routes.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapters/session_store.hpp"
#include "adapters/wav.hpp"
#include "application/service/transport/song_addressing.hpp"
#include "bin/backend/routes/engine_routes.hpp"
#include "bin/backend/links/song_link.hpp"
#include "entrypoints/control/url_decode.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace {

namespace fs = std::filesystem;

// The page keeps windowed answers per 30-second window of each bound, so an
// answer covers the whole windows its bounds fall in.
constexpr double kWindowStep = 30.0;
// One engine request stays well under the engine's body limit, and its answer
// under about this many peak points.
constexpr std::size_t kRequestBytes = 4u << 20;
// At 50 points a second this allows 80000 seconds of audio in one request.
constexpr double kAnswerPoints = 4e6;
// The length counted for a clip whose length comes from its take.
constexpr double kUnknownLength = 60.0;

// A number member of v, or fallback.
double number_or(const json::Value& v, std::string_view key, double fallback) {
    // The type is tested before get, so a clip that is not a JSON object gives the fallback.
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
    // from_chars stops at the first character it cannot use, so end must reach the end of the
    // text: "12x" is refused. It also accepts "inf" and "nan", which isfinite turns away.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(d))
        return std::unexpected(failure(400, std::string(key) + " must be a number", "invalid_request"));
    return std::optional<double>{d};
}

// The take file rel inside studio: relative, no "..", and still inside once links are followed.
std::optional<fs::path> take_inside(const fs::path& studio, const std::string& rel_text) {
    const fs::path rel(rel_text);
    // A NUL inside the text would cut the name short when it reaches the system, so the file
    // opened could differ from the path checked here.
    if (rel.empty() || !rel.is_relative() || rel_text.find('\0') != std::string::npos) return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    std::error_code ec;
    // weakly_canonical follows links in the part of the path that exists and keeps the rest, so a
    // take file that is missing still yields a path.
    const fs::path base = fs::weakly_canonical(studio, ec);
    if (ec) return std::nullopt;
    const fs::path full = fs::weakly_canonical(studio / rel, ec);
    if (ec) return std::nullopt;
    // Whole path components are compared, not characters: with the base /a/song, the path
    // /a/song2/x differs at song2 and is refused. The path must also go on past the base, so the
    // folder itself is no take.
    auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    if (b != base.end() || f == full.end()) return std::nullopt;
    return full;
}

// One span of a take asked of the engine, shared by every clip showing it.
struct Item {
    // The full path that take_inside returned, not the session's relative name.
    std::string file;
    double from_s = 0;
    double duration_s = -1;  // none: to the end of the take
    // The engine's answer.
    std::string channels = "[]";
    std::string error;
    // Used as the clip's length when the session gives none; stays 0 when the engine's duration_s
    // is null.
    double length_s = 0;
    // Set once the item's object has been read to its end; channels, error and length_s count only
    // then.
    bool answered = false;
};

// One clip to draw.
struct ClipRow {
    // Number of the clip in its track's list, from 1. Clips outside the window are counted too, so
    // a clip has the same number in a windowed and in a full answer.
    std::size_t n = 0;
    std::string name;
    double position_s = 0;
    double duration_s = 0;  // 0: its take's length, from the engine
    double gain_db = 0;
    // An index and not a pointer, because the item list still grows while rows are gathered. Empty
    // when no usable take file was found.
    std::optional<std::size_t> item;
    std::string error;
};

// One track's clips in session order; the name becomes a key of the answer's tracks object.
struct TrackRows {
    std::string name;
    std::vector<ClipRow> rows;
};

// Key under which equal spans are merged: the path, a NUL that no path can contain, then the raw
// bits of both numbers. Comparing bits avoids rounding through text, so two spans merge only when
// their numbers are identical.
std::string item_key(const std::string& file, double from_s, double duration_s) {
    std::string key = file;
    key.push_back('\0');
    const auto a = std::bit_cast<std::uint64_t>(from_s);
    const auto b = std::bit_cast<std::uint64_t>(duration_s);
    key.append(reinterpret_cast<const char*>(&a), sizeof a);
    key.append(reinterpret_cast<const char*>(&b), sizeof b);
    return key;
}

// Reads the engine's answer for items[first, first + count): each item's
// channels kept as the engine wrote them.
bool read_answer(std::string_view body, std::vector<Item>& items, std::size_t first, std::size_t count) {
    // The answer is walked token by token, not parsed into a tree, so the long peak arrays are
    // passed over and copied as text.
    json::TextReader r(body);
    auto top = r.begin_object("the peaks answer");
    if (!top) return false;
    bool seen = false;
    for (;;) {
        auto key = r.next_key(*top);
        if (!key) return false;
        if (!*key) break;
        if (!r.colon()) return false;
        if (**key != "items") {
            if (!r.skip()) return false;
            continue;
        }
        auto list = r.begin_array("items");
        if (!list) return false;
        std::size_t k = 0;
        for (;;) {
            auto more = r.next_element(*list);
            if (!more) return false;
            if (!*more) break;
            // Elements beyond the batch are skipped, which keeps the writes inside this batch's
            // items. With too few elements, the remaining items keep answered at false.
            if (k >= count) {
                if (!r.skip()) return false;
                continue;
            }
            Item& item = items[first + k++];
            auto one = r.begin_object("item");
            if (!one) return false;
            for (;;) {
                auto member = r.next_key(*one);
                if (!member) return false;
                if (!*member) break;
                if (!r.colon()) return false;
                const std::string& name = **member;
                if (name == "channels") {
                    // The reader's index before and after skip marks the value's text in body,
                    // which is copied without reading its numbers.
                    r.peek_token();
                    const std::size_t start = r.index();
                    if (!r.skip()) return false;
                    item.channels.assign(body.substr(start, r.index() - start));
                } else if (name == "duration_s" && r.peek_token() != 'n') {
                    // A null duration does not get here: the peek at 'n' sends it on to skip.
                    auto d = r.read_number("duration_s");
                    if (!d) return false;
                    item.length_s = d->as_double();
                } else if (name == "error" && r.peek_token() == '"') {
                    // Only a string is read; an error of another type, such as null, is skipped
                    // and leaves the item without an error.
                    auto e = r.read_string("error");
                    if (!e) return false;
                    item.error = std::move(*e);
                } else if (!r.skip()) {
                    return false;
                }
            }
            if (!r.finish(*one, {})) return false;
            item.answered = true;
        }
        if (!r.finish(*list, {})) return false;
        seen = true;
    }
    // An answer without an items member counts as broken even when it is well-formed JSON.
    return seen && r.finish(*top, {});
}

// The engine's peaks of items, in requests of bounded size.
std::optional<Reply> ask_engine(std::vector<Item>& items, double rate) {
    // first is the start of the current batch: each pass sends items from first to first + count
    // and reads the answer into the same slots. With no items the engine is not called. A status
    // other than 200 ends the work, and the engine's own reply is passed on.
    std::size_t first = 0;
    while (first < items.size()) {
        std::string request = "{\"pps\":";
        json::append_double(request, rate);
        request += ",\"items\":[";
        std::size_t count = 0;
        double points = 0;
        while (first + count < items.size()) {
            const Item& item = items[first + count];
            const double length = item.duration_s > 0 ? item.duration_s : kUnknownLength;
            // The test on count lets a batch's first item through whatever its size, so each pass
            // takes at least one and the loop ends. At 2000 points a second a clip of 3000 seconds
            // counts 6 million points, over the limit, and goes out alone.
            if (count > 0 && (request.size() + item.file.size() > kRequestBytes || points + length * rate > kAnswerPoints))
                break;
            if (count > 0) request.push_back(',');
            request += "{\"file\":";
            json::append_escaped(request, item.file);
            request += ",\"from_s\":";
            json::append_double(request, item.from_s);
            // The marker -1 for an unknown length is not sent; the member is left out.
            if (item.duration_s > 0) {
                request += ",\"duration_s\":";
                json::append_double(request, item.duration_s);
            }
            request.push_back('}');
            points += length * rate;
            ++count;
        }
        request += "]}";
        Reply engine = engine_answer("POST", "/peaks", request);
        if (engine.status != 200) return engine;
        if (!read_answer(engine.body, items, first, count)) return keyed_broken("the engine's peaks");
        first += count;
    }
    return std::nullopt;
}

void append_number(std::string& out, const json::Value& v) { json::write_compact(out, v); }

// Answers made before, given again while their inputs are the same: the song's
// folder, the query, the session file's bytes and the stamp (length and time)
// of every take file the engine was asked about, as the engine's own peak
// cache tells files apart.
struct KeptPeaks {
    std::string folder;
    // The bits from query_key, not the text of the URL, so a request with pps=50 and one without
    // pps share an entry.
    std::string query;
    std::string session;
    std::vector<std::pair<std::string, std::string>> files;  // path, stamp as text
    std::vector<std::pair<std::string, std::string>> takes;  // as the session names it, where it leads ("" none)
    // Shared and constant, so a request can go on using the text after the entry has been dropped
    // from the list.
    std::shared_ptr<const std::string> answer;
};
// When more are held, the one used longest ago is dropped.
constexpr std::size_t kKeptPeaks = 4;
std::mutex kept_lock;
std::list<KeptPeaks> kept;  // the latest first

// The file's stamp as text for comparison. A file that cannot be stamped gives "!" and the error,
// so a take that stays unreadable in the same way still matches, and one that becomes readable
// does not.
std::string stamp_text(const std::string& file) {
    auto stamp = wav::file_stamp(file);
    if (!stamp) return "!" + stamp.error();
    return std::to_string(stamp->length) + ":" + std::to_string(stamp->modified_s) + ":" +
           std::to_string(stamp->modified_ns);
}

// Packs the rate, a window flag and the bounds as raw bits. The bounds arrive already widened to
// whole windows, so from_s=31 and from_s=45 both give 30 and share an answer. The flag keeps a
// window from 0 without an end apart from a request with no window, which has the same bounds.
std::string query_key(double rate, bool windowed, double lo, double hi) {
    std::string key;
    for (double d : {rate, windowed ? 1.0 : 0.0, lo, hi}) {
        const auto bits = std::bit_cast<std::uint64_t>(d);
        key.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    }
    return key;
}

// Where a take name from the session leads at this moment, with empty text for a refused one: the
// form in which peaks() records takes, so the two can be compared.
std::string leads_to(const fs::path& studio, const std::string& rel) {
    auto full = take_inside(studio, rel);
    return full ? full->string() : std::string();
}

// Looks for an entry with the same folder, query and session text, then checks that it still holds
// on disk. The first take name leading elsewhere, or file with another stamp, gives null. A stale
// entry is not removed here; it stays until keep_answer replaces it or pushes it out.
std::shared_ptr<const std::string> kept_answer(const fs::path& studio, const std::string& folder,
                                               const std::string& query, const std::string& session) {
    std::vector<std::pair<std::string, std::string>> files, takes;
    std::shared_ptr<const std::string> answer;
    {
        // The entry's lists are copied out under the lock, because the checks below read the disk
        // without it and another request may drop the entry meanwhile.
        std::lock_guard guard(kept_lock);
        for (auto at = kept.begin(); at != kept.end(); ++at) {
            if (at->folder != folder || at->query != query || at->session != session) continue;
            // splice moves the node without copying it and leaves the iterator valid, so the entry
            // can still be read after it has become the first.
            kept.splice(kept.begin(), kept, at);
            files = at->files;
            takes = at->takes;
            answer = at->answer;
            break;
        }
    }
    if (!answer) return nullptr;
    // A link pointed elsewhere changes where a name leads without changing the session's bytes, so
    // the names are resolved again.
    for (const auto& [rel, full] : takes)
        if (leads_to(studio, rel) != full) return nullptr;
    for (const auto& [file, stamp] : files)
        if (stamp_text(file) != stamp) return nullptr;
    return answer;
}

// Puts the entry in front after removing one for the same folder and query, so a song edited many
// times holds one entry for each view and not one for each state of its session.
void keep_answer(KeptPeaks entry) {
    std::lock_guard guard(kept_lock);
    std::erase_if(kept, [&](const KeptPeaks& k) { return k.folder == entry.folder && k.query == entry.query; });
    kept.push_front(std::move(entry));
    while (kept.size() > kKeptPeaks) kept.pop_back();
}

// Works in stages: query, kept answer, session walk, engine, text. A bad query, session or engine
// reply ends the request with an error. A clip whose take cannot be used only gets an error of its
// own and an empty peak list, and the other clips are still drawn.
Reply peaks(const Standin& st, std::string_view song, std::string_view query) {
    auto pps = query_number(query, "pps");
    if (!pps) return std::move(pps.error());
    const double rate = pps->value_or(50.0);
    if (!(rate > 0 && rate <= 2000)) return failure(400, "pps must be in ]0, 2000]", "invalid_request");
    auto from = query_number(query, "from_s");
    if (!from) return std::move(from.error());
    auto to = query_number(query, "to_s");
    if (!to) return std::move(to.error());
    const bool windowed = from->has_value() || to->has_value();
    double lo = from->value_or(0.0);
    double hi = to->value_or(INFINITY);
    // Tested on the bounds as given: after the widening below, equal bounds such as 40 and 40
    // would become 30 and 60 and pass.
    if (windowed && !(lo >= 0 && hi > lo)) return failure(400, "from_s and to_s must make a window", "invalid_request");
    if (windowed) {
        // from_s=40 and to_s=70 become 30 and 90. An upper bound that lies on a step takes in the
        // next window as well, so 60 becomes 90; an open end stays infinite.
        lo = std::floor(lo / kWindowStep) * kWindowStep;
        if (std::isfinite(hi)) hi = (std::floor(hi / kWindowStep) + 1) * kWindowStep;
    }

    auto studio = song_studio(st, song);
    if (!studio) return std::move(studio.error());
    const std::string folder = studio->string();
    const std::string query_as_key = query_key(rate, windowed, lo, hi);
    // These bytes are part of the key for kept answers. If they cannot be read, nothing is looked
    // up or kept, and loading the document below decides the reply.
    auto session_text = session_store::read_file(*studio / session_store::kSessionFile, session_store::session_rules());
    if (session_text)
        if (auto answer = kept_answer(*studio, folder, query_as_key, *session_text)) return Reply{200, *answer};
    auto doc = by_song_transport::load_session_json(*studio);
    if (!doc || !doc->get("tracks") || !doc->get("tracks")->is_array())
        return keyed_broken("session.json of " + std::string(song));

    // Each take file is checked once: the clips of a track mostly share a few takes.
    std::map<std::string, std::optional<fs::path>, std::less<>> checked;
    // Returns a reference into a std::map, whose nodes stay in place as more takes are added, so
    // the pointer kept in file further down remains valid.
    auto inside = [&](const std::string& rel) -> const std::optional<fs::path>& {
        auto [at, fresh] = checked.try_emplace(rel);
        if (fresh) at->second = take_inside(*studio, rel);
        return at->second;
    };
    // Clips showing the same span of the same take are asked for once.
    std::vector<Item> items;
    // Index in items for each item_key.
    std::unordered_map<std::string, std::size_t> item_of;

    std::vector<TrackRows> tracks;
    // End of the last clip. Clips outside the window count too when their length is known, so a
    // windowed answer can still report the length of the song.
    double end_s = 0;
    for (const auto& t : doc->get("tracks")->as_array()) {
        auto name = string_member(t, "name");
        if (!name || string_member(t, "kind") == "instrument") continue;
        const json::Value* clips = t.get("clips");
        const json::Value* takes = t.get("takes");
        if (clips == nullptr || !clips->is_array()) continue;
        TrackRows track{*name, {}};
        std::size_t n = 0;
        for (const auto& c : clips->as_array()) {
            ++n;
            const double position = std::max(0.0, number_or(c, "position_s", 0));
            // -1 marks a missing length; a stored 0 or negative length is treated the same, since
            // the tests below ask for more than 0.
            const double duration = number_or(c, "duration_s", -1);
            if (duration > 0) end_s = std::max(end_s, position + duration);
            // Outside the window: not drawn from this answer. A clip of unknown length is
            // asked for when it starts before the window ends.
            if (windowed && (duration > 0 ? !(position < hi && position + duration > lo) : !(position < hi))) continue;
            ClipRow row;
            row.n = n;
            row.name = string_member(c, "name").value_or("");
            row.position_s = position;
            row.duration_s = std::max(0.0, duration);
            row.gain_db = number_or(c, "gain_db", 0);
            const double start = std::max(0.0, number_or(c, "start_s", 0));
            const double take = number_or(c, "take", -1);
            const std::optional<fs::path>* file = nullptr;
            // The index is compared as a double before the cast, because casting a negative or too
            // large double to size_t is undefined.
            if (takes != nullptr && takes->is_array() && take >= 0 && take < static_cast<double>(takes->as_array().size()))
                if (auto rel = string_member(takes->as_array()[static_cast<std::size_t>(take)], "file"))
                    file = &inside(*rel);
            // Both kinds of failure end in the else branch: no usable index or file name leaves
            // the pointer null, and a refused path leaves the optional empty.
            if (file != nullptr && *file) {
                const double asked = duration > 0 ? duration : -1;
                // The value offered is the index the new item will have once it is pushed below. A
                // repeated span finds the earlier index and adds no item.
                auto [at, fresh] = item_of.try_emplace(item_key((*file)->string(), start, asked), items.size());
                if (fresh) {
                    Item item;
                    item.file = (*file)->string();
                    item.from_s = start;
                    item.duration_s = asked;
                    items.push_back(std::move(item));
                }
                row.item = at->second;
            } else {
                row.error = "the clip's take file cannot be read";
            }
            track.rows.push_back(std::move(row));
        }
        // A full answer also lists tracks without clips; a windowed one leaves out tracks with
        // nothing to show.
        if (!windowed || !track.rows.empty()) tracks.push_back(std::move(track));
    }

    // Stamped before the engine reads them: a file changed meanwhile no longer matches its stamp.
    std::vector<std::pair<std::string, std::string>> stamps;
    stamps.reserve(items.size());
    for (const Item& item : items) stamps.emplace_back(item.file, stamp_text(item.file));
    if (auto failed = ask_engine(items, rate)) return std::move(*failed);

    // The answer, written as it is built: each clip's peaks are the engine's text.
    std::vector<std::pair<std::string, std::string>> lists;  // track name, its clip list
    // Index in lists for each track name; the vector keeps the tracks in session order, which the
    // map would lose.
    std::unordered_map<std::string, std::size_t> list_of;
    for (auto& track : tracks) {
        std::string list = "[";
        bool first = true;
        for (auto& row : track.rows) {
            const Item* item = row.item ? &items[*row.item] : nullptr;
            if (item != nullptr && item->answered) {
                if (!item->error.empty()) row.error = item->error;
                // A clip without a length of its own takes the engine's, and only now can it move
                // the end of the song.
                if (!(row.duration_s > 0)) {
                    row.duration_s = item->length_s;
                    end_s = std::max(end_s, row.position_s + item->length_s);
                }
            }
            // Tested again because clips of unknown length were let through on their start alone:
            // one at 5 s that turns out to last 10 s ends at 15 and is dropped from a window that
            // starts at 30.
            if (windowed && !(row.position_s < hi && row.position_s + row.duration_s > lo)) continue;
            if (!first) list.push_back(',');
            first = false;
            list += "{\"n\":";
            append_number(list, json::Value(static_cast<unsigned long long>(row.n)));
            list += ",\"name\":";
            json::append_escaped(list, row.name);
            list += ",\"position_s\":";
            append_number(list, json::Value(row.position_s));
            list += ",\"duration_s\":";
            append_number(list, json::Value(row.duration_s));
            list += ",\"gain_db\":";
            append_number(list, json::Value(row.gain_db));
            list += ",\"peaks\":";
            // The engine's text goes in unchanged. After an error or without an answer the list is
            // empty, so the peaks member is present for each clip written.
            list += item != nullptr && item->answered && item->error.empty() ? std::string_view(item->channels) : "[]";
            if (!row.error.empty()) {
                list += ",\"error\":";
                json::append_escaped(list, row.error);
            }
            list.push_back('}');
        }
        list.push_back(']');
        // first is still true when the second test has dropped each of the track's rows.
        if (windowed && first) continue;
        // A second track of the same name takes the place of the first.
        auto [at, fresh] = list_of.try_emplace(track.name, lists.size());
        if (fresh) lists.emplace_back(track.name, std::move(list));
        else lists[at->second].second = std::move(list);
    }

    std::string out = "{\"pps\":";
    append_number(out, json::Value(rate));
    out += ",\"duration_s\":";
    append_number(out, json::Value(end_s));
    out += ",\"tracks\":{";
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (i > 0) out.push_back(',');
        json::append_escaped(out, lists[i].first);
        out.push_back(':');
        out += lists[i].second;
    }
    out += "}}";
    if (session_text) {
        // The document was loaded separately from the key's bytes, so the file may have changed in
        // between. The answer is kept only if the bytes are still the same at the end.
        auto after = session_store::read_file(*studio / session_store::kSessionFile, session_store::session_rules());
        std::vector<std::pair<std::string, std::string>> takes;
        // Refused takes are recorded with an empty path, so a kept answer also lapses when such a
        // name begins to lead to a file.
        for (const auto& [rel, full] : checked) takes.emplace_back(rel, full ? full->string() : std::string());
        if (after && *after == *session_text)
            keep_answer(KeptPeaks{folder, query_as_key, std::move(*session_text), std::move(stamps), std::move(takes),
                                  std::make_shared<const std::string>(out)});
    }
    return Reply{200, std::move(out)};
}

}  // namespace

// None means the request is not for this route; a failure in the route itself comes back as a
// reply.
std::optional<Answer> peaks_route(Standin& st, const Call& call) {
    if (call.method != "GET") return std::nullopt;
    const auto p = path_pieces(call.path);
    if (p.size() != 3 || p[0] != "session" || p[1].empty()) return std::nullopt;
    if (p[2] == "peaks") return peaks(st, p[1], call.query);
    return std::nullopt;
}

}  // namespace backend_standin
