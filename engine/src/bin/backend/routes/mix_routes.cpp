/*
 * Answers two requests under a song's session: a stream of live mix readings as server-sent
 * events, and a reset of the engine's meters. mix_route matches the path and, for the stream,
 * hands back a MeterStream naming the song; mix_stream does the streaming on the client's
 * connection. Its loop rereads the song's layout every second, and that layout turns engine track
 * numbers into the names the client sees and decides which chains and EQ spectra are polled. All
 * polls and writes run one after another on the calling thread, so a slow engine call delays the
 * whole turn.
 */
#include "bin/backend/routes/mix_routes.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "bin/backend/links/engine_link.hpp"
#include "bin/backend/routes/engine_routes.hpp"
#include "bin/backend/routes/insert_routes.hpp"
#include "bin/backend/links/song_link.hpp"
#include "bin/backend/standin_files.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTurn = std::chrono::milliseconds(33);
constexpr auto kLayoutEvery = std::chrono::seconds(1);
constexpr auto kSpectrumPause = std::chrono::seconds(1);
constexpr auto kPollLimit = std::chrono::seconds(2);
// Counted in turns: 6 turns of 33 ms put chain polls about 200 ms apart.
constexpr unsigned kChainEvery = 6;
constexpr std::string_view kMaster = "@master";

// What the stream polls: track names by engine number, chains with inserts, EQ inserts.
struct Layout {
    // Engine numbers start at 1, so names[0] belongs to track 1. A track without a name still
    // takes its place as an empty string, or the later ones would shift.
    std::vector<std::string> names;
    // Number 0 is the master's chain, listed under kMaster.
    std::vector<std::pair<std::uint32_t, std::string>> chains;  // engine number, track name
    std::vector<std::pair<std::uint32_t, std::string>> eqs;     // engine number, insert id
    std::map<std::string, json::Value> stored;                  // stored chains, for their slots
};

// A string id is taken as it is and an integer as its digits, so 7 becomes "7". With any other id
// the insert gets no spectrum polling.
std::optional<std::string> id_text(const json::Value& insert) {
    const json::Value* id = insert.get("id");
    if (id == nullptr) return std::nullopt;
    if (id->is_string()) return id->as_string();
    if (id->is_integer()) return json::to_compact(*id);
    return std::nullopt;
}

void add_chain(Layout& l, std::uint32_t number, std::string name, const json::Value* inserts) {
    if (inserts == nullptr || !inserts->is_array() || inserts->as_array().empty()) return;
    l.chains.emplace_back(number, std::move(name));
    for (const auto& i : inserts->as_array())
        if (auto kind = string_member(i, "kind"); kind && *kind == "eq")
            if (auto id = id_text(i)) l.eqs.emplace_back(number, *id);
}

// None when the song's info cannot be read; mix_stream then keeps the layout it already has.
std::optional<Layout> read_layout(const std::string& song) {
    auto info = song_info(song);
    if (!info) return std::nullopt;
    Layout l;
    const json::Value* tracks = info->get("tracks");
    if (tracks != nullptr && tracks->is_array()) {
        std::uint32_t n = 0;
        for (const auto& t : tracks->as_array()) {
            // Counts every track, with or without a name or inserts, because the number is the
            // track's position in the song.
            ++n;
            std::string name = string_member(t, "name").value_or("");
            l.names.push_back(name);
            add_chain(l, n, std::move(name), t.get("inserts"));
        }
    }
    add_chain(l, 0, std::string(kMaster), info->get("master_inserts"));
    l.stored = stored_chains(*info);
    return l;
}

// No answer, a status outside 200 to 299 and a body that does not parse all give none, which the
// stream treats as nothing to send this time.
std::optional<json::Value> engine_json(const std::string& target) {
    auto r = call_engine("GET", target, std::nullopt, kPollLimit);
    if (!r || r->status < 200 || r->status > 299) return std::nullopt;
    auto v = json::parse(r->body);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// The blank line ends the event. The data goes on a single data line, so it must hold no line
// break. False means the write failed, and the stream then ends.
bool send_event(control::RawConnection& c, std::string_view name, const std::string& data) {
    std::string e = "event: ";
    e.append(name).append("\ndata: ").append(data).append("\n\n");
    return c.write_all(e);
}

// Every fractional number in `v` to a hundredth: meter and reading texts stay short, and a
// reading that moved less than that is no change.
void round_hundredths(json::Value& v) {
    // Integers pass unchanged, as do infinities and NaN. For example -12.3456 becomes -1234.56,
    // rounds to -1235 and ends as -12.35.
    if (v.is_f64()) {
        const double d = v.number().as_double();
        if (std::isfinite(d)) v = json::Value(std::round(d * 100.0) / 100.0);
    } else if (v.is_array()) {
        for (auto& e : v.as_array()) round_hundredths(e);
    } else if (v.is_object()) {
        for (auto& [k, e] : v.as_object()) round_hundredths(e);
    }
}

// The reading's own id and track are left out, so the given name is the only identity the client
// sees. A reading that is not an object yields just the name.
json::Value named(const json::Value& reading, std::string_view name) {
    json::Object o;
    o.push_unique("track", json::Value(name));
    if (reading.is_object())
        for (const auto& [k, v] : reading.as_object())
            if (k != "id" && k != "track") o.push_unique(k, v);
    json::Value out(std::move(o));
    round_hundredths(out);
    return out;
}

// A missing or null track, or the master, leaves the sent object empty, which asks for all meters.
// Any other name is turned into its engine number first, and a failed lookup is the reply itself.
Reply reset_meters(std::string_view song, std::string_view body) {
    json::Value b = object_body(body);
    const json::Value* track = b.get("track");
    json::Object sent;
    if (track != nullptr && !track->is_null()) {
        if (!track->is_string()) return failure(400, "track must be a track name or null", "invalid_json");
        // The master's light goes with all of them.
        if (track->as_string() != "master" && track->as_string() != kMaster) {
            auto engine = engine_track(song, track->as_string());
            if (!engine) return std::move(engine.error());
            sent.push_unique("track", json::Value(static_cast<unsigned long long>(*engine)));
        }
    }
    return engine_answer("POST", "/mix/meters/reset", json::to_compact(json::Value(std::move(sent))));
}

}  // namespace

// Works in place and touches only these two readings; the other values of an insert keep their
// full precision.
void round_chain_readings(json::Value& inserts) {
    if (!inserts.is_array()) return;
    for (auto& insert : inserts.as_array()) {
        if (json::Value* history = insert.get("history")) round_hundredths(*history);
        if (json::Value* reduction = insert.get("gain_reduction_db")) round_hundredths(*reduction);
    }
}

json::Value meter_view(const json::Value& meters, const std::vector<std::string>& names, std::string_view song) {
    json::Object view;
    view.push_unique("song", json::Value(song));
    json::Array tracks;
    if (const json::Value* list = meters.get("tracks"); list != nullptr && list->is_array()) {
        for (const auto& t : list->as_array()) {
            const json::Value* id = t.get("id");
            const double n = id != nullptr && id->is_number() ? id->number().as_double() : 0;
            std::string name;
            // The range is tested before the cast, and the last test refuses fractions. With three
            // names, id 2 gives names[1], while ids 9 and 2.5 become "track 9" and "track 2.5". A
            // missing id counts as 0 and becomes "track ?".
            if (n >= 1 && n <= static_cast<double>(names.size()) && n == static_cast<double>(static_cast<std::size_t>(n)))
                name = names[static_cast<std::size_t>(n) - 1];
            else
                name = "track " + (id != nullptr ? json::to_compact(*id) : std::string("?"));
            tracks.push_back(named(t, name));
        }
    }
    view.push_unique("tracks", json::Value(std::move(tracks)));
    if (const json::Value* master = meters.get("master"); master != nullptr && master->is_object())
        view.push_unique("master", named(*master, "master"));
    json::Array channels;
    const json::Value* left = meters.get("master_left");
    const json::Value* right = meters.get("master_right");
    // Both sides are needed; otherwise master_channels is sent as an empty array.
    if (left != nullptr && right != nullptr && left->is_object() && right->is_object()) {
        channels.push_back(named(*left, "L"));
        channels.push_back(named(*right, "R"));
    }
    view.push_unique("master_channels", json::Value(std::move(channels)));
    return json::Value(std::move(view));
}

unsigned mix_stream(control::RawConnection& c, const std::string& song) {
    if (!c.write_all("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                     "Connection: close\r\n\r\n"))
        return 200;
    Layout layout;
    // Already due, so the first turn reads the layout before any poll depends on it.
    auto layout_at = Clock::now();
    std::map<std::pair<std::uint32_t, std::string>, Clock::time_point> quiet;  // spectra that did not answer
    auto next = Clock::now();
    unsigned turn = 0;
    // The last text sent for each name. It starts empty with each connection, so a new client gets
    // every chain once.
    std::map<std::string, std::string> sent_chains;
    while (!c.hung_up()) {
        const auto now = Clock::now();
        if (now >= layout_at) {
            if (auto fresh = read_layout(song)) layout = std::move(*fresh);
            layout_at = now + kLayoutEvery;
        }
        if (auto meters = engine_json("/mix/meters"))
            if (!send_event(c, "meters", json::to_compact(meter_view(*meters, layout.names, song)))) break;
        // Chains are large (parameters and reading histories): about five a second, each track's only
        // when it changed since this client last had it.
        json::Object chains;
        if (++turn % kChainEvery == 0)
            for (const auto& [number, name] : layout.chains)
                if (auto answer = engine_json("/track/" + std::to_string(number) + "/inserts"))
                    if (json::Value* inserts = answer->get("inserts"); inserts != nullptr && inserts->is_array()) {
                        auto kept = layout.stored.find(name);
                        mark_slots(*inserts, kept == layout.stored.end() ? nullptr : &kept->second);
                        // Rounding comes before the text is compared, so a reduction moving from
                        // -3.141 to -3.142 stays -3.14 and sends nothing.
                        round_chain_readings(*inserts);
                        std::string text = json::to_compact(*inserts);
                        if (auto& last = sent_chains[name]; last != text) {
                            last = std::move(text);
                            chains.set(name, std::move(*inserts));
                        }
                    }
        if (!chains.empty()) {
            json::Object live;
            live.push_unique("chains", json::Value(std::move(chains)));
            if (!send_event(c, "live", json::to_compact(json::Value(std::move(live))))) break;
        }
        // A break in the spectrum loop leaves only that loop; this flag carries a failed write out
        // to the stream's own loop.
        bool open = true;
        for (const auto& key : layout.eqs) {
            // Reads the clock afresh, since the polls earlier in this turn may have taken long.
            if (auto q = quiet.find(key); q != quiet.end() && Clock::now() < q->second) continue;
            auto spectrum = call_engine("GET", "/track/" + std::to_string(key.first) + "/insert/" +
                                                   encode_name(key.second) + "/live",
                                        std::nullopt, kPollLimit);
            if (spectrum && spectrum->status >= 200 && spectrum->status <= 299) {
                quiet.erase(key);
                // The engine's body is forwarded as received, neither parsed nor rounded.
                if (!(open = send_event(c, "spectrum", spectrum->body))) break;
            } else {
                // Without the pause, an EQ that does not answer could hold up every turn for as
                // long as the poll limit.
                quiet[key] = Clock::now() + kSpectrumPause;
            }
        }
        if (!open) break;
        // Stepping from the planned time, not from now, takes the work out of the sleep: a turn
        // that spent 20 ms sleeps about 13.
        next += kTurn;
        std::this_thread::sleep_until(next);
        // After a long stall the schedule restarts from now. Otherwise a 3 second stall would be
        // followed by some 90 turns without a sleep.
        if (Clock::now() > next + std::chrono::seconds(1)) next = Clock::now();
    }
    c.close();
    return 200;
}

std::optional<Answer> mix_route(Standin&, const Call& call) {
    const auto p = path_pieces(call.path);
    // The size test comes first because the pieces up to p[3] are read without further checks.
    if (p.size() < 4 || p[0] != "session" || p[1].empty()) return std::nullopt;
    if (call.method == "GET" && p.size() == 4 && p[2] == "inserts" && p[3] == "events") return MeterStream{p[1]};
    if (call.method == "POST" && p.size() == 5 && p[2] == "mix" && p[3] == "meters" && p[4] == "reset")
        return reset_meters(p[1], call.body);
    return std::nullopt;
}

}  // namespace backend_standin
