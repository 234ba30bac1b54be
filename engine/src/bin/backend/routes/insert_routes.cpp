/*
 * Serves the insert chains of a song's tracks and master bus from the engine's live state. Reads
 * first push the song's pending live changes to the engine, then fetch the chain and mark its A/B
 * slots from the stored session, matching inserts by id. Writes are checked for the fields they
 * need and forwarded to the engine's route for that insert. Tracks arrive by name and are turned
 * into the engine's numbers, with 0 standing for the master.
 */
#include "bin/backend/routes/insert_routes.hpp"

#include <string>
#include <vector>

#include "application/service/transport/song_addressing.hpp"
#include "bin/backend/links/engine_link.hpp"
#include "bin/backend/routes/engine_routes.hpp"
#include "bin/backend/links/song_link.hpp"
#include "bin/backend/standin_files.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace {

constexpr std::string_view kMaster = "@master";

// The engine's number of a chain's track: 0 for the master bus.
std::expected<std::uint32_t, Reply> chain_track(std::string_view song, std::string_view track) {
    if (track == kMaster) return 0u;
    return engine_track(song, track);
}

// Track 3, id "eq" and action "param" give "/track/3/insert/eq/param". The id is encoded because
// it comes from the caller and must stay one path segment.
std::string insert_target(std::uint32_t track, std::string_view id, std::string_view action) {
    return "/track/" + std::to_string(track) + "/insert/" + encode_name(id) + "/" + std::string(action);
}

Reply needs(std::string_view what) { return failure(400, std::string(what) + " are needed", "invalid_json"); }

// The body's `id`, and the engine's insert route of action with the body made by fill.
template <typename Fill>
Reply forward(std::uint32_t track, const json::Value& body, std::string_view action, Fill fill) {
    // The id picks the route and is not part of the body sent on. fill copies the wanted fields
    // into sent and returns false when one is missing or of the wrong type, in which case the
    // engine is not called.
    auto id = string_member(body, "id");
    if (!id || id->empty()) return needs("id and its values");
    json::Object sent;
    if (!fill(sent)) return needs("id and its values");
    return engine_answer("POST", insert_target(track, *id, action), json::to_compact(json::Value(std::move(sent))));
}

// Ids may be strings or other JSON values; the latter are compared by their compact text, so 7 and
// "7" match. A missing id gives an empty string.
std::string id_of(const json::Value& insert) {
    const json::Value* id = insert.get("id");
    if (id == nullptr) return "";
    return id->is_string() ? id->as_string() : json::to_compact(*id);
}

// The engine brings its live chains to a changed session on a thread of its own, so a chain read just
// after an edit could still show the value before it. The song's live changes are applied first;
// changes that need a reload are left to that thread.
void apply_live_changes(const json::Value& info) {
    auto folder = string_member(info, "folder");
    if (!folder || folder->empty()) return;
    json::Object sync;
    sync.push_unique("studio", json::Value(*folder));
    // Keeps the sync to what can be applied without a reload. Its result is dropped on purpose
    // below: if it fails, the chain is still read as the engine has it.
    sync.push_unique("reload", json::Value(false));
    (void)call_engine("POST", "/project/sync", json::to_compact(json::Value(std::move(sync))));
}

// The engine's live chain of a track as a bare list, its slots marked from the stored chain.
Reply live_chain(std::uint32_t track, const json::Value* stored) {
    Reply r = engine_answer("GET", "/track/" + std::to_string(track) + "/inserts", std::nullopt);
    if (r.status != 200) return r;
    auto v = json::parse(r.body);
    json::Value* inserts = v && v->is_object() ? v->get("inserts") : nullptr;
    // inserts points into v and is changed in place by mark_slots, so v has to live until the
    // answer is written.
    if (inserts == nullptr || !inserts->is_array()) return keyed_broken("the live chain of track " + std::to_string(track));
    mark_slots(*inserts, stored);
    return Reply{200, json::to_compact(*inserts)};
}

// The pointer refers into the map, so the map must outlive its use; null means that no chain is
// stored under that name.
const json::Value* stored_of(const std::map<std::string, json::Value>& stored, const std::string& track) {
    auto at = stored.find(track);
    return at == stored.end() ? nullptr : &at->second;
}

// Every chain of the song that has inserts: [{track, inserts}], the master last.
Reply all_live_chains(std::string_view song) {
    auto info = song_info(song);
    if (!info) return std::move(info.error());
    // Has to come before the chains are read, or the answer could show values from before the last
    // edit.
    apply_live_changes(*info);
    const auto chains = stored_chains(*info);
    json::Array out;
    auto add = [&](std::string name, std::uint32_t number, const json::Value* stored) -> std::optional<Reply> {
        // Tracks with no inserts are left out without asking the engine.
        if (stored == nullptr || !stored->is_array() || stored->as_array().empty()) return std::nullopt;
        Reply r = live_chain(number, stored_of(chains, name));
        if (r.status != 200) return r;
        json::Object o;
        o.push_unique("track", json::Value(std::move(name)));
        o.push_unique("inserts", json::parse(r.body).value_or(json::Value(json::Array{})));
        out.push_back(json::Value(std::move(o)));
        return std::nullopt;
    };
    if (const json::Value* tracks = info->get("tracks"); tracks != nullptr && tracks->is_array()) {
        std::uint32_t number = 0;
        for (const auto& t : tracks->as_array()) {
            // Counts every track, including those that are then skipped, because the number is the
            // track's position: if only the first and third have inserts, 1 and 3 are asked for.
            // One failed chain ends the whole answer with its error.
            ++number;
            if (auto failed = add(string_member(t, "name").value_or(""), number, t.get("inserts"))) return *failed;
        }
    }
    if (auto failed = add(std::string(kMaster), 0, info->get("master_inserts"))) return *failed;
    return Reply{200, json::to_compact(json::Value(std::move(out)))};
}

}  // namespace

std::map<std::string, json::Value> stored_chains(const json::Value& info) {
    std::map<std::string, json::Value> chains;
    auto folder = string_member(info, "folder");
    // Without a folder or a readable session the map stays empty, and the live chains are then
    // answered without slot marks.
    if (!folder || folder->empty()) return chains;
    auto doc = by_song_transport::load_session_json(*folder);
    if (!doc || !doc->is_object()) return chains;
    if (const json::Value* tracks = doc->get("tracks"); tracks != nullptr && tracks->is_array())
        for (const auto& t : tracks->as_array())
            if (auto name = string_member(t, "name"); name && t.get("inserts") != nullptr)
                chains.emplace(*name, *t.get("inserts"));
    // Filed under the same "@master" that paths use, so a chain is looked up by its path piece
    // alike for tracks and master. emplace keeps the first entry if a name repeats.
    if (const json::Value* master = doc->get("master_inserts")) chains.emplace(std::string(kMaster), *master);
    return chains;
}

void mark_slots(json::Value& live, const json::Value* stored) {
    // Marks are an addition to the live chain: with no stored list, or for an insert with no
    // stored match, the live data stays as it was.
    if (!live.is_array() || stored == nullptr || !stored->is_array()) return;
    for (auto& insert : live.as_array()) {
        if (!insert.is_object()) continue;
        const std::string id = id_of(insert);
        for (const auto& kept : stored->as_array()) {
            if (!kept.is_object() || id_of(kept) != id) continue;
            const json::Value* b = kept.get("slot_b");
            const bool b_exists = b != nullptr && b->is_object();
            // Slot B counts as active only if it exists, so a stored "b" without a slot_b object
            // is reported as "a".
            const bool on_b = b_exists && string_member(kept, "active_slot").value_or("a") == "b";
            insert.as_object().set("active_slot", json::Value(on_b ? "b" : "a"));
            insert.as_object().set("slot_b_exists", json::Value(b_exists));
            break;
        }
    }
}

std::optional<Answer> insert_route(Standin&, const Call& call) {
    const auto p = path_pieces(call.path);
    if (call.method == "GET" && p.size() == 4 && p[0] == "session" && !p[1].empty() && p[2] == "inserts" && p[3] == "live")
        return all_live_chains(p[1]);
    // session/{song}/track/{track}/inserts/...
    if (p.size() < 5 || p[0] != "session" || p[2] != "track" || p[4] != "inserts" || p[1].empty() || p[3].empty())
        return std::nullopt;
    const bool get = call.method == "GET", post = call.method == "POST";
    const std::size_t n = p.size();
    // The accepted combinations of method and path are settled here, before the track lookup, so a
    // foreign path returns no answer rather than a track error. The branches below rely on it and
    // test only what still tells the cases apart.
    const bool known = (get && n == 5) ||
                       (post && n == 6 && (p[5] == "live" || p[5] == "live-bypass" || p[5] == "solo-band" ||
                                           p[5] == "compare")) ||
                       (post && n == 7 && p[5] == "spectrum" && p[6] == "watch") ||
                       (get && n == 7 && p[6] == "spectrum") || ((get || post) && n == 7 && p[6] == "editor");
    if (!known) return std::nullopt;
    if (post && n == 6 && p[5] == "compare") return keyed_broken("insert comparison");

    auto track = chain_track(p[1], p[3]);
    if (!track) return std::move(track.error());
    const std::uint32_t t = *track;
    const json::Value body = object_body(call.body);

    if (get && n == 5) {
        auto info = song_info(p[1]);
        if (!info) return std::move(info.error());
        // Same order as in all_live_chains: sync first, then the stored chain, then the live one.
        apply_live_changes(*info);
        const auto chains = stored_chains(*info);
        return live_chain(t, stored_of(chains, p[3]));
    }
    if (n == 6 && p[5] == "live")
        return forward(t, body, "param", [&](json::Object& o) {
            auto param = string_member(body, "param");
            const json::Value* value = body.get("value");
            // The type is checked here so that a missing or non-numeric value gets a 400; the
            // number itself goes on unchanged.
            if (!param || value == nullptr || !value->is_number()) return false;
            o.push_unique("param", json::Value(*param));
            o.push_unique("value", *value);
            return true;
        });
    if (n == 6 && p[5] == "live-bypass")
        return forward(t, body, "bypass", [&](json::Object& o) {
            const json::Value* bypass = body.get("bypass");
            if (bypass == nullptr || !bypass->is_bool()) return false;
            o.push_unique("bypass", *bypass);
            return true;
        });
    if (n == 6 && p[5] == "solo-band")
        return forward(t, body, "solo", [&](json::Object& o) {
            const json::Value* band = body.get("band");
            // Unlike the other fields, band may be missing or null; both are sent on as an
            // explicit null.
            if (band != nullptr && !band->is_null() && !band->is_number()) return false;
            o.push_unique("band", band ? *band : json::Value());
            return true;
        });
    if (n == 7 && p[5] == "spectrum")
        return forward(t, body, "live", [&](json::Object& o) {
            const json::Value* watch = body.get("watch");
            if (watch == nullptr || !watch->is_bool()) return false;
            o.push_unique("watch", *watch);
            return true;
        });
    // In the paths left from here on, this piece is the insert's id.
    const std::string& id = p[5];
    if (get && p[6] == "spectrum") return engine_answer("GET", insert_target(t, id, "live"), std::nullopt);
    if (get) return engine_answer("GET", insert_target(t, id, "editor"), std::nullopt);
    auto action = string_member(body, "action");
    if (!action) return needs("action");
    // Built anew with the action alone, so other fields of the request do not reach the engine.
    json::Object sent;
    sent.push_unique("action", json::Value(*action));
    return engine_answer("POST", insert_target(t, id, "editor"), json::to_compact(json::Value(std::move(sent))));
}

}  // namespace backend_standin
