/*
 * Answers the requests under /presets/: listing, saving, renaming, deleting and applying effect
 * presets and whole insert chains. preset_route splits the path and picks a helper by method and
 * pieces. User presets are JSON files below the root folder, read again on each request, while the
 * factory presets come from built-in text parsed once. Saving copies parameters out of the song's
 * current info, and applying goes the other way, turning a stored preset into an edit handed to
 * song_edit. A name from a request has to pass preset_name_ok before it becomes part of a file
 * path.
 */
#include "bin/backend/routes/presets.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "adapters/atomic_file.hpp"
#include "bin/backend/routes/engine_routes.hpp"
#include "bin/backend/links/song_link.hpp"
#include "bin/backend/standin_files.hpp"
#include "entrypoints/control/url_decode.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace fs = std::filesystem;
namespace {

Reply ok(const json::Value& v) { return Reply{200, json::to_compact(v)}; }

// The refused name goes along as a small JSON object, such as {"name":"Warm"}, so the client can
// put it in its own message for the given code.
Reply name_params(std::uint16_t status, std::string_view message, std::string_view code, std::string_view name) {
    json::Object p;
    p.push_unique("name", json::Value(name));
    return failure(status, message, code, json::to_compact(json::Value(std::move(p))));
}

Reply bad_name(std::string_view name) { return name_params(400, "not a preset name", "preset.name_invalid", name); }
Reply bad_kind() { return failure(400, "not a preset kind", "preset.kind_invalid"); }

// The kinds that can have effect presets. A kind also becomes a folder name, so the effect helpers
// and routes check it against this list before building a path from it.
constexpr std::array<std::string_view, 7> kInsertKinds{"eq", "compressor", "delay", "reverb", "limiter", "convolver",
                                                       "vst3"};

// The first entry with the name wins, and out is written only when true is returned.
bool factory_entry_of(const json::Value& list, std::string_view name, json::Value& out) {
    if (!list.is_array()) return false;
    for (const auto& p : list.as_array())
        if (auto n = string_member(p, "name"); n && *n == name) {
            out = p;
            return true;
        }
    return false;
}

// The factory presets of kind, as committed.
json::Value factory_list(std::string_view kind) {
    // Parsed on the first call and kept for the life of the process. Text that doesn't parse to an
    // object becomes an empty object, so each kind then simply has no factory presets.
    static const json::Value all = [] {
        auto v = json::parse(factory_presets_text());
        return v && v->is_object() ? std::move(*v) : json::Value(json::Object{});
    }();
    const json::Value* list = all.get(kind);
    return list ? *list : json::Value(json::Array{});
}

// The edit's (name, value) pairs from stored parameters: [{param, value}] or
// [[param, value]]; entries without a number are left out.
json::Value param_pairs(const json::Value* params) {
    // Both stored shapes end up the same: {"param":"gain","value":3} and ["gain",3] each give
    // ["gain",3]. Anything but an array gives an empty list.
    json::Array out;
    if (params == nullptr || !params->is_array()) return json::Value(std::move(out));
    for (const auto& e : params->as_array()) {
        const json::Value* name = nullptr;
        const json::Value* value = nullptr;
        if (e.is_object()) {
            name = e.get("param");
            value = e.get("value");
        } else if (e.is_array() && e.as_array().size() == 2) {
            name = &e.as_array()[0];
            value = &e.as_array()[1];
        }
        // An entry of neither shape leaves both pointers null and is dropped here, together with
        // one whose name isn't a string. The remaining entries still go through.
        if (name == nullptr || !name->is_string() || value == nullptr || !value->is_number()) continue;
        json::Array pair;
        pair.push_back(*name);
        pair.push_back(*value);
        out.push_back(json::Value(std::move(pair)));
    }
    return json::Value(std::move(out));
}

fs::path effects_folder(const fs::path& root, std::string_view kind) {
    return root / "presets" / "effects" / encode_name(kind);
}
fs::path chains_folder(const fs::path& root) { return root / "presets" / "chains"; }
// The suffix is added to the text instead of being set as an extension, so a dot left in the
// encoded name stays part of it: "a.b" becomes "a.b.json", and stem() in the listings gives "a.b"
// back.
fs::path file_in(const fs::path& folder, std::string_view name) { return folder / (encode_name(name) + ".json"); }

// Declared early because effect_list reads each user preset's content, while the definition sits
// with the other file helpers below.
std::optional<json::Value> read_preset(const fs::path& folder, std::string_view name);

// Factory presets of kind first, then the user's, each with its parameters.
Reply effect_list(const fs::path& root, std::string_view kind) {
    json::Array a;
    const json::Value factory = factory_list(kind);
    for (const auto& p : factory.as_array()) {
        auto name = string_member(p, "name");
        if (!name) continue;
        json::Object o;
        o.push_unique("name", json::Value(*name));
        o.push_unique("factory", json::Value(true));
        const json::Value* params = p.get("params");
        o.push_unique("params", params ? *params : json::Value(json::Array{}));
        a.push_back(json::Value(std::move(o)));
    }
    const fs::path folder = effects_folder(root, kind);
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that doesn't exist yet sets ec and the loop never starts, so a kind without saved
    // presets lists just its factory ones. An error while stepping ends the loop with the names
    // found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() == ".json" && it->is_regular_file()) names.push_back(decode_name(p.stem().string()));
    }
    // Directory order is unspecified, so sorting keeps the answer stable. The order is by bytes:
    // "Zoom" comes before "air".
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        json::Object o;
        o.push_unique("name", json::Value(n));
        o.push_unique("factory", json::Value(false));
        // A file that can't be read or parsed is still listed, with empty parameters, so the user
        // can see it and delete it. A user preset that shares a factory name appears as a second
        // entry with factory false.
        auto content = read_preset(folder, n);
        const json::Value* params = content ? content->get("params") : nullptr;
        o.push_unique("params", params ? *params : json::Value(json::Array{}));
        a.push_back(json::Value(std::move(o)));
    }
    json::Object o;
    o.push_unique("presets", json::Value(std::move(a)));
    return ok(json::Value(std::move(o)));
}

// Gives names only and doesn't open the files, unlike effect_list. The key names the array in the
// answer: "chains" gives {"chains":[{"name":"A"}]}.
Reply list(const fs::path& folder, std::string_view key) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() == ".json" && it->is_regular_file()) names.push_back(decode_name(p.stem().string()));
    }
    std::sort(names.begin(), names.end());
    json::Array a;
    for (auto& n : names) {
        json::Object entry;
        entry.push_unique("name", json::Value(n));
        a.push_back(json::Value(std::move(entry)));
    }
    json::Object o;
    o.push_unique(std::string(key), json::Value(std::move(a)));
    return ok(json::Value(std::move(o)));
}

// Works on files alone, so a factory preset can't be deleted: its name gives 404 unless a user
// file has the same name.
Reply remove(const fs::path& folder, std::string_view name) {
    if (!preset_name_ok(name)) return bad_name(name);
    std::error_code ec;
    const fs::path f = file_in(folder, name);
    if (!stays_under(f, folder)) return bad_name(name);
    // fs::remove returns false without an error when the file isn't there, so both that case and a
    // real error end in the 404.
    if (!fs::remove(f, ec) || ec) return name_params(404, "no such preset", "preset.not_found", name);
    json::Object o;
    o.push_unique("deleted", json::Value(name));
    return ok(json::Value(std::move(o)));
}

// Shared by effect and chain saves. The name and folder checks come before anything touches the
// disk, and an existing preset gives 409 unless overwrite is set.
Reply write_preset(const fs::path& folder, std::string_view name, bool overwrite, const json::Value& content) {
    if (!preset_name_ok(name)) return bad_name(name);
    const fs::path f = file_in(folder, name);
    if (!stays_under(f, folder)) return bad_name(name);
    std::error_code ec;
    if (!overwrite && fs::exists(f, ec)) return name_params(409, "the preset exists", "preset.exists", name);
    // Creates the kind's or the chains' folder on the first save. ec isn't looked at here; the
    // reply depends on the replace that follows.
    fs::create_directories(folder, ec);
    if (auto written = atomic_file::replace(f, json::to_pretty(content)); !written)
        return failure(500, written.error().error.text(), "write_failed");
    json::Object o;
    o.push_unique("name", json::Value(name));
    return ok(json::Value(std::move(o)));
}

// Nullopt stands for an unreadable file, bad JSON and JSON that isn't an object alike. The name
// isn't checked here: callers pass one that went through preset_name_ok or came from the folder
// listing.
std::optional<json::Value> read_preset(const fs::path& folder, std::string_view name) {
    auto text = read_text(file_in(folder, name));
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(*v);
}

// The chain of track in info: a track's inserts, or the master's for "@master".
const json::Value* chain_of(const json::Value& info, std::string_view track) {
    // The result points into info, so info must outlive it. It is null for an unknown track as
    // well as for one without inserts.
    if (track == "@master") return info.get("master_inserts");
    const json::Value* t = track_of(info, track);
    return t ? t->get("inserts") : nullptr;
}

// Accepts the null that chain_of may return, so the two calls can be nested. The result points
// into the given array.
const json::Value* insert_of(const json::Value* inserts, std::string_view id) {
    if (inserts == nullptr || !inserts->is_array()) return nullptr;
    for (const auto& i : inserts->as_array())
        if (auto n = string_member(i, "id"); n && *n == id) return &i;
    return nullptr;
}

// The request only says which insert to save; kind and parameters are taken from the song's info,
// so the preset holds what the song has now.
Reply save_effect(const fs::path& root, const json::Value& body) {
    auto song = string_member(body, "song"), track = string_member(body, "track"), id = string_member(body, "insert_id"),
         name = string_member(body, "name");
    if (!song || !track || !id || !name) return failure(400, "song, track, insert_id and name are needed", "invalid_json");
    if (!preset_name_ok(*name)) return bad_name(*name);
    auto info = song_info(*song);
    if (!info) return info.error();
    const json::Value* insert = insert_of(chain_of(*info, *track), *id);
    if (insert == nullptr) return failure(404, "no such insert", "not_found");
    auto kind = string_member(*insert, "kind").value_or("");
    // The kind comes from the song here, not from the request, but it still picks the folder and
    // so needs the same check.
    if (!insert_kind(kind)) return failure(400, "the insert has no preset kind", "preset.kind_invalid");
    json::Object content;
    content.push_unique("kind", json::Value(kind));
    const json::Value* params = insert->get("params");
    content.push_unique("params", params ? *params : json::Value(json::Array{}));
    const json::Value* overwrite = body.get("overwrite");
    // Only a JSON true allows overwriting; a missing member, "true" as a string or 1 all count as
    // no.
    return write_preset(effects_folder(root, kind), *name, overwrite && overwrite->is_bool() && overwrite->as_bool(),
                        json::Value(std::move(content)));
}

Reply apply_effect(const fs::path& root, const json::Value& body) {
    auto song = string_member(body, "song"), track = string_member(body, "track"), id = string_member(body, "insert_id"),
         kind = string_member(body, "kind"), name = string_member(body, "name");
    if (!song || !track || !id || !kind || !name)
        return failure(400, "song, track, insert_id, kind and name are needed", "invalid_json");
    if (!insert_kind(*kind)) return bad_kind();
    if (!preset_name_ok(*name)) return bad_name(*name);
    auto preset = read_preset(effects_folder(root, *kind), *name);
    if (!preset) {
        json::Value factory;
        // Factory presets are tried only after the user's file, so a user preset hides a factory
        // one of the same name when applied.
        if (!factory_entry_of(factory_list(*kind), *name, factory))
            return name_params(404, "no such preset", "preset.not_found", *name);
        preset = std::move(factory);
    }
    json::Object e;
    e.push_unique("family", json::Value("inserts"));
    e.push_unique("op", json::Value("configure"));
    e.push_unique("name", json::Value(*track));
    e.push_unique("id", json::Value(*id));
    // Stored parameters may have either shape, so they are brought to the pair form before they go
    // into the edit.
    e.push_unique("params", param_pairs(preset->get("params")));
    return song_edit(*song, std::move(e));
}

Reply save_chain(const fs::path& root, const json::Value& body) {
    auto song = string_member(body, "song"), track = string_member(body, "track"), name = string_member(body, "name");
    if (!song || !track || !name) return failure(400, "song, track and name are needed", "invalid_json");
    if (!preset_name_ok(*name)) return bad_name(*name);
    auto info = song_info(*song);
    if (!info) return info.error();
    // Checked separately because chain_of gives null both for an unknown track and for one without
    // inserts. The first is a 404; the second is saved as an empty chain. "@master" isn't a track
    // to look up, so it skips the check.
    if (*track != "@master" && track_of(*info, *track) == nullptr) return failure(404, "no such track", "not_found");
    json::Object content;
    const json::Value* inserts = chain_of(*info, *track);
    content.push_unique("inserts", inserts ? *inserts : json::Value(json::Array{}));
    const json::Value* overwrite = body.get("overwrite");
    return write_preset(chains_folder(root), *name, overwrite && overwrite->is_bool() && overwrite->as_bool(),
                        json::Value(std::move(content)));
}

// Moves a user preset within its kind's folder. Factory presets have no file there and give 404.
Reply rename(const fs::path& root, const json::Value& body) {
    auto kind = string_member(body, "kind"), name = string_member(body, "name"), to = string_member(body, "new_name");
    if (!kind || !name || !to) return failure(400, "kind, name and new_name are needed", "invalid_json");
    if (!insert_kind(*kind)) return bad_kind();
    if (!preset_name_ok(*name)) return bad_name(*name);
    if (!preset_name_ok(*to)) return bad_name(*to);
    const fs::path folder = effects_folder(root, *kind);
    std::error_code ec;
    const fs::path from = file_in(folder, *name), dest = file_in(folder, *to);
    if (!stays_under(from, folder)) return bad_name(*name);
    if (!stays_under(dest, folder)) return bad_name(*to);
    if (!fs::exists(from, ec)) return name_params(404, "no such preset", "preset.not_found", *name);
    // An existing target is never replaced, and there is no overwrite option. Renaming a preset to
    // its own name therefore also gives 409.
    if (fs::exists(dest, ec)) return name_params(409, "the preset exists", "preset.exists", *to);
    fs::rename(from, dest, ec);
    if (ec) return failure(500, ec.message(), "write_failed");
    json::Object o;
    o.push_unique("name", json::Value(*to));
    return ok(json::Value(std::move(o)));
}

// The saved chain onto the track: in place of its inserts, or after them with mode "append".
Reply apply_chain(const fs::path& root, const json::Value& body) {
    auto song = string_member(body, "song"), track = string_member(body, "track"), name = string_member(body, "name");
    if (!song || !track || !name) return failure(400, "song, track and name are needed", "invalid_json");
    if (!preset_name_ok(*name)) return bad_name(*name);
    // Leaving mode out means replace. Another value is refused before the chain is read.
    const std::string mode = string_member(body, "mode").value_or("replace");
    if (mode != "replace" && mode != "append") return failure(400, "mode is replace or append", "invalid_request");
    auto chain = read_preset(chains_folder(root), *name);
    if (!chain) return name_params(404, "no such preset", "preset.not_found", *name);
    const json::Value* inserts = chain->get("inserts");
    json::Object e;
    e.push_unique("family", json::Value("inserts"));
    e.push_unique("op", json::Value("chain"));
    e.push_unique("name", json::Value(*track));
    // A chain file without an inserts array is sent as an empty list instead of being refused.
    e.push_unique("inserts", inserts && inserts->is_array() ? *inserts : json::Value(json::Array{}));
    e.push_unique("append", json::Value(mode == "append"));
    return song_edit(*song, std::move(e));
}

}  // namespace

bool insert_kind(std::string_view kind) {
    return std::find(kInsertKinds.begin(), kInsertKinds.end(), kind) != kInsertKinds.end();
}

bool preset_name_ok(std::string_view name) {
    if (!is_base_name(name)) return false;
    bool blank = true;
    // Read as unsigned so that UTF-8 bytes from 0x80 up don't turn negative and fall under 0x20:
    // "é" (0xC3 0xA9) passes, a newline (0x0A) doesn't.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return false;
        if (c != ' ' && c != '\t') blank = false;
    }
    // An empty name never enters the loop, so it counts as blank and is refused, like one made of
    // spaces.
    return !blank;
}

std::optional<Answer> preset_route(Standin& st, const Call& call) {
    if (!st.config.root) return failure(503, "CORVANE_ROOT is not set", "root_missing");
    const fs::path& root = *st.config.root;
    const std::string_view m = call.method;
    std::vector<std::string> p;
    {
        // The path must start with "/presets/", nine characters; substr throws std::out_of_range
        // on a shorter one.
        std::string_view rest = call.path.substr(std::string_view("/presets/").size());
        while (true) {
            auto slash = rest.find('/');
            // Split first and decoded after, so an encoded slash (%2F) stays inside its piece
            // instead of making another: "effects/eq/Warm%20Hall" gives "effects", "eq" and "Warm
            // Hall". Without a further slash, substr(0, npos) takes the whole rest as the last
            // piece.
            p.push_back(control::percent_decode(rest.substr(0, slash)));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
    }
    const json::Value body = object_body(call.body);
    if (p.size() == 2 && p[0] == "effects" && m == "GET") {
        if (!insert_kind(p[1])) return bad_kind();
        return effect_list(root, p[1]);
    }
    if (p.size() == 3 && p[0] == "effects" && m == "DELETE") {
        if (!insert_kind(p[1])) return bad_kind();
        return remove(effects_folder(root, p[1]), p[2]);
    }
    if (p.size() == 1 && p[0] == "apply" && m == "POST") return apply_effect(root, body);
    if (p.size() == 1 && p[0] == "save" && m == "POST") return save_effect(root, body);
    if (p.size() == 1 && p[0] == "rename" && m == "PATCH") return rename(root, body);
    if (p.size() == 1 && p[0] == "chains" && m == "GET") return list(chains_folder(root), "chains");
    if (p.size() == 2 && p[0] == "chains" && p[1] == "save" && m == "POST") return save_chain(root, body);
    if (p.size() == 2 && p[0] == "chains" && p[1] == "apply" && m == "POST") return apply_chain(root, body);
    // The POST routes above use "save" and "apply" as second piece too, but the method keeps them
    // apart, so chains with those names can still be deleted.
    if (p.size() == 2 && p[0] == "chains" && m == "DELETE") return remove(chains_folder(root), p[1]);
    // Nullopt means that no preset route matched, as opposed to a route that matched and answered
    // with a failure.
    return std::nullopt;
}

}  // namespace backend_standin
