/*
 * Keeps effect and chain presets as JSON files under the root and serves the calls below
 * /presets/. preset_route splits the path, reads the body and picks a handler. Saving copies the
 * settings out of the song as song_info gives it, so the page sends names and not the settings
 * themselves; applying an effect goes the other way, from the file to a song_edit. Names from a
 * call are checked with is_base_name before file_in turns them into a path, and new handlers must
 * keep that order.
 */
#include "bin/backend/presets.hpp"

#include <algorithm>
#include <vector>

#include "adapters/atomic_file.hpp"
#include "bin/backend/engine_routes.hpp"
#include "bin/backend/song_link.hpp"
#include "bin/backend/standin_files.hpp"
#include "entrypoints/control/url_decode.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace fs = std::filesystem;
namespace {

Reply ok(const json::Value& v) { return Reply{200, json::to_compact(v)}; }

// A failure that also carries the preset's name as parameters, so the page can put it into its own
// message.
Reply name_params(std::uint16_t status, std::string_view message, std::string_view code, std::string_view name) {
    json::Object p;
    p.push_unique("name", json::Value(name));
    return failure(status, message, code, json::to_compact(json::Value(std::move(p))));
}

Reply bad_name(std::string_view name) { return name_params(400, "not a preset name", "preset.name_invalid", name); }

// A kind is a folder of its own, so two kinds can hold presets of the same name. encode_name is
// applied to the kind as it is to preset names.
fs::path effects_folder(const fs::path& root, std::string_view kind) {
    return root / "presets" / "effects" / encode_name(kind);
}
fs::path chains_folder(const fs::path& root) { return root / "presets" / "chains"; }
fs::path file_in(const fs::path& folder, std::string_view name) { return folder / (encode_name(name) + ".json"); }

Reply list(const fs::path& folder, std::string_view key) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that does not exist yet sets ec, the loop does not run, and the answer is an empty
    // list with 200: nothing saved is not an error.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        // The reverse of file_in. stem drops just the last extension, so a file "a.b.json" yields
        // "a.b" before decoding.
        if (p.extension() == ".json" && it->is_regular_file()) names.push_back(decode_name(p.stem().string()));
    }
    // Sorted after decoding, so the order follows the names shown and not the file names.
    std::sort(names.begin(), names.end());
    json::Array a;
    for (auto& n : names) a.push_back(json::Value(n));
    json::Object o;
    o.push_unique(std::string(key), json::Value(std::move(a)));
    return ok(json::Value(std::move(o)));
}

Reply remove(const fs::path& folder, std::string_view name) {
    if (!is_base_name(name)) return bad_name(name);
    std::error_code ec;
    const fs::path f = file_in(folder, name);
    // remove returns false without an error when there is no such file. That and a real failure
    // are both answered with 404.
    if (!fs::remove(f, ec) || ec) return name_params(404, "no such preset", "preset.not_found", name);
    json::Object o;
    o.push_unique("deleted", json::Value(name));
    return ok(json::Value(std::move(o)));
}

Reply write_preset(const fs::path& folder, std::string_view name, bool overwrite, const json::Value& content) {
    if (!is_base_name(name)) return bad_name(name);
    const fs::path f = file_in(folder, name);
    std::error_code ec;
    if (!overwrite && fs::exists(f, ec)) return name_params(409, "the preset exists", "preset.exists", name);
    fs::create_directories(folder, ec);
    // Runs once the folder exists but before the file is written, so a refused name can leave a
    // new empty folder behind but no preset.
    if (!stays_under(f, folder)) return bad_name(name);
    if (auto written = atomic_file::replace(f, json::to_pretty(content)); !written)
        return failure(500, written.error().error.text(), "write_failed");
    json::Object o;
    o.push_unique("name", json::Value(name));
    return ok(json::Value(std::move(o)));
}

std::optional<json::Value> read_preset(const fs::path& folder, std::string_view name) {
    auto text = read_text(file_in(folder, name));
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    // A missing file, broken JSON and JSON that is not an object all give none, which the callers
    // answer as "no such preset".
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(*v);
}

// The pointer leads into track, so the song info it came from must stay alive while it is used.
// The first insert with the id wins.
const json::Value* insert_of(const json::Value& track, std::string_view id) {
    const json::Value* inserts = track.get("inserts");
    if (inserts == nullptr || !inserts->is_array()) return nullptr;
    for (const auto& i : inserts->as_array())
        if (auto n = string_member(i, "id"); n && *n == id) return &i;
    return nullptr;
}

Reply save_effect(const fs::path& root, const json::Value& body) {
    auto song = string_member(body, "song"), track = string_member(body, "track"), id = string_member(body, "insert_id"),
         name = string_member(body, "name");
    if (!song || !track || !id || !name) return failure(400, "song, track, insert_id and name are needed", "invalid_json");
    if (!is_base_name(*name)) return bad_name(*name);
    auto info = song_info(*song);
    if (!info) return info.error();
    const json::Value* t = track_of(*info, *track);
    const json::Value* insert = t ? insert_of(*t, *id) : nullptr;
    if (insert == nullptr) return failure(404, "no such insert", "not_found");
    // The kind comes from the song and not from the body. It becomes a folder name in
    // effects_folder, so it is checked like a name sent by the page.
    auto kind = string_member(*insert, "kind").value_or("");
    if (!is_base_name(kind)) return failure(400, "the insert has no preset kind", "preset.kind_invalid");
    json::Object content;
    content.push_unique("kind", json::Value(kind));
    const json::Value* params = insert->get("params");
    // An insert without params is saved with an empty list, so the file has both members either
    // way.
    content.push_unique("params", params ? *params : json::Value(json::Array{}));
    const json::Value* overwrite = body.get("overwrite");
    // Only a JSON true allows replacing. A missing member, 1 or "true" counts as false and leads
    // to 409 when the preset exists.
    return write_preset(effects_folder(root, kind), *name, overwrite && overwrite->is_bool() && overwrite->as_bool(),
                        json::Value(std::move(content)));
}

Reply apply_effect(const fs::path& root, const json::Value& body) {
    auto song = string_member(body, "song"), track = string_member(body, "track"), id = string_member(body, "insert_id"),
         kind = string_member(body, "kind"), name = string_member(body, "name");
    if (!song || !track || !id || !kind || !name)
        return failure(400, "song, track, insert_id, kind and name are needed", "invalid_json");
    if (!is_base_name(*kind)) return failure(400, "not a preset kind", "preset.kind_invalid");
    if (!is_base_name(*name)) return bad_name(*name);
    // The kind sent by the page does no more than choose the folder to read from; it is not part
    // of the edit.
    auto preset = read_preset(effects_folder(root, *kind), *name);
    if (!preset) return name_params(404, "no such preset", "preset.not_found", *name);
    // The edit names the insert by track and id without looking it up first, so an unknown one is
    // left to song_edit, whose reply is returned as it is.
    json::Object e;
    e.push_unique("family", json::Value("inserts"));
    e.push_unique("op", json::Value("configure"));
    e.push_unique("track", json::Value(*track));
    e.push_unique("id", json::Value(*id));
    const json::Value* params = preset->get("params");
    e.push_unique("params", params ? *params : json::Value(json::Array{}));
    return song_edit(*song, std::move(e));
}

Reply save_chain(const fs::path& root, const json::Value& body) {
    auto song = string_member(body, "song"), track = string_member(body, "track"), name = string_member(body, "name");
    if (!song || !track || !name) return failure(400, "song, track and name are needed", "invalid_json");
    if (!is_base_name(*name)) return bad_name(*name);
    auto info = song_info(*song);
    if (!info) return info.error();
    const json::Value* t = track_of(*info, *track);
    if (t == nullptr) return failure(404, "no such track", "not_found");
    json::Object content;
    const json::Value* inserts = t->get("inserts");
    // The track's whole insert list is stored as the song gives it, ids included, and in the same
    // order. A track without inserts is saved as an empty chain.
    content.push_unique("inserts", inserts ? *inserts : json::Value(json::Array{}));
    const json::Value* overwrite = body.get("overwrite");
    return write_preset(chains_folder(root), *name, overwrite && overwrite->is_bool() && overwrite->as_bool(),
                        json::Value(std::move(content)));
}

Reply rename(const fs::path& root, const json::Value& body) {
    auto kind = string_member(body, "kind"), name = string_member(body, "name"), to = string_member(body, "new_name");
    if (!kind || !name || !to) return failure(400, "kind, name and new_name are needed", "invalid_json");
    if (!is_base_name(*kind)) return failure(400, "not a preset kind", "preset.kind_invalid");
    if (!is_base_name(*name)) return bad_name(*name);
    if (!is_base_name(*to)) return bad_name(*to);
    const fs::path folder = effects_folder(root, *kind);
    std::error_code ec;
    const fs::path from = file_in(folder, *name), dest = file_in(folder, *to);
    if (!fs::exists(from, ec)) return name_params(404, "no such preset", "preset.not_found", *name);
    // On POSIX a rename silently replaces an existing target, so the target is looked for first.
    // Renaming a preset to its present name therefore gives 409 as well.
    if (fs::exists(dest, ec)) return name_params(409, "the preset exists", "preset.exists", *to);
    fs::rename(from, dest, ec);
    if (ec) return failure(500, ec.message(), "write_failed");
    json::Object o;
    o.push_unique("name", json::Value(*to));
    return ok(json::Value(std::move(o)));
}

}  // namespace

std::optional<Answer> preset_route(Standin& st, const Call& call) {
    // Comes before the path is looked at, so without a root even an unknown path here is answered
    // with 503.
    if (!st.config.root) return failure(503, "CORVANE_ROOT is not set", "root_missing");
    const fs::path& root = *st.config.root;
    const std::string_view m = call.method;
    std::vector<std::string> p;
    {
        // The prefix is cut off by its length and not compared, so the caller must pass only paths
        // that start with "/presets/"; substr throws on a path shorter than that.
        std::string_view rest = call.path.substr(std::string_view("/presets/").size());
        while (true) {
            auto slash = rest.find('/');
            // Pieces are decoded after the split, so an encoded slash does not make a new piece:
            // "effects/eq/a%2Fb" gives the three pieces "effects", "eq" and "a/b". At the last
            // piece slash is npos, and substr takes the rest.
            p.push_back(control::percent_decode(rest.substr(0, slash)));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
    }
    const json::Value body = object_body(call.body);
    if (p.size() == 2 && p[0] == "effects" && m == "GET") {
        if (!is_base_name(p[1])) return failure(400, "not a preset kind", "preset.kind_invalid");
        return list(effects_folder(root, p[1]), "presets");
    }
    if (p.size() == 3 && p[0] == "effects" && m == "DELETE") {
        if (!is_base_name(p[1])) return failure(400, "not a preset kind", "preset.kind_invalid");
        return remove(effects_folder(root, p[1]), p[2]);
    }
    if (p.size() == 1 && p[0] == "apply" && m == "POST") return apply_effect(root, body);
    if (p.size() == 1 && p[0] == "save" && m == "POST") return save_effect(root, body);
    if (p.size() == 1 && p[0] == "rename" && m == "PATCH") return rename(root, body);
    if (p.size() == 1 && p[0] == "chains" && m == "GET") return list(chains_folder(root), "chains");
    // The method keeps this apart from the DELETE further down, where the same second piece is the
    // name of a chain called "save".
    if (p.size() == 2 && p[0] == "chains" && p[1] == "save" && m == "POST") return save_chain(root, body);
    if (p.size() == 2 && p[0] == "chains" && p[1] == "apply" && m == "POST") {
        auto name = string_member(body, "name");
        if (!name) return failure(400, "song, track and name are needed", "invalid_json");
        if (!is_base_name(*name)) return bad_name(*name);
        if (!read_preset(chains_folder(root), *name)) return name_params(404, "no such preset", "preset.not_found", *name);
        return failure(400, "applying a chain is not available here", "session.broken",
                       R"({"detail":"chain preset apply"})");
    }
    if (p.size() == 2 && p[0] == "chains" && m == "DELETE") return remove(chains_folder(root), p[1]);
    return std::nullopt;
}

}  // namespace backend_standin
