/*
 * Works out how a caller that holds an earlier description of a project gets up to date: by a full
 * reload, or by a list of live changes. plan_sync describes the session, and plan_described
 * compares fingerprints and track names to choose between the two. The fingerprint covers the
 * parts of the document that need a reload, while track_shape and fingerprint_source leave out
 * what may change without one. When no reload is needed, diff_projects walks the old and new
 * descriptions side by side and collects the changes.
 */
#include "application/plevik/songs/sync_plan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "adapters/session_store.hpp"
#include "application/plevik/reads/described.hpp"
#include "domain/siphash.hpp"
#include "json/compare.hpp"
#include "json/write.hpp"

namespace plevik::mix {

// The values come in a fixed order with a default Value for a missing field, so two inserts can be
// compared slot by slot. Bypass and params are left out because diff_insert_params reports them as
// changes of their own.
std::vector<json::Value> insert_identity_fields(const json::Value& insert) {
    std::vector<json::Value> out;
    for (std::string_view key : {"id", "kind", "path", "key_track", "key_track_id"}) {
        const json::Value* v = insert.get(key);
        out.push_back(v ? *v : json::Value());
    }
    return out;
}

}  // namespace plevik::mix

namespace plevik::sync_plan {

namespace fs = std::filesystem;

namespace {

constexpr double kParamTolerance = 1e-9;

// Stands in for a missing or wrongly typed array. The helpers below return references, so it has
// to outlive every call.
const json::Array kNone;

const json::Array& array_at(const json::Value* v) { return v && v->is_array() ? v->as_array() : kNone; }
const json::Array& array_of(const json::Value& o, std::string_view key) { return array_at(o.get(key)); }

std::optional<double> number_of(const json::Value& o, std::string_view key) {
    const json::Value* v = o.get(key);
    if (v && v->is_number()) return v->number().as_double();
    return std::nullopt;
}

std::string string_of(const json::Value& o, std::string_view key) {
    const json::Value* v = o.get(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

// The new value when it appeared or changed, 0 when it went, else nothing.
std::optional<double> changed_number(const std::optional<double>& old_v, const std::optional<double>& new_v) {
    if (new_v && (!old_v || *old_v != *new_v)) return new_v;
    if (!new_v && old_v) return 0.0;
    return std::nullopt;
}

// A value that is not a bool counts as absent. A flag that went away is reported as false even if
// it was false before, and a flag that appears is reported whatever its value.
std::optional<bool> changed_flag(const json::Value& old_t, const json::Value& new_t, std::string_view key) {
    const json::Value* o = old_t.get(key);
    const json::Value* n = new_t.get(key);
    const bool ob = o && o->is_bool();
    const bool nb = n && n->is_bool();
    if (nb && !ob) return n->as_bool();
    if (nb && ob) return n->as_bool() != o->as_bool() ? std::optional<bool>(n->as_bool()) : std::nullopt;
    if (!nb && ob) return false;
    return std::nullopt;
}

// Narrowing happens after the comparison in double, so two values that round to the same float
// still count as a change.
std::optional<float> as_f32(const std::optional<double>& v) {
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}

// Whether the first old parameter named like the new one holds a numeric
// value within the tolerance.
bool param_unchanged(const json::Array& old_params, const std::string& name, double value) {
    for (const json::Value& p : old_params) {
        if (string_of(p, "param") != name) continue;
        const json::Value* v = p.get("value");
        return v && v->is_number() && std::fabs(v->number().as_double() - value) <= kParamTolerance;
    }
    return false;
}

// A track without a name adds an empty string instead of being skipped, so the list has one entry
// per track and its length can serve as the track count.
std::vector<std::string> track_names_or_empty(const json::Value& project) {
    std::vector<std::string> names;
    for (const json::Value& t : array_of(project, "tracks")) names.push_back(string_of(t, "name"));
    return names;
}

std::uint32_t track_id(const json::Value& track) {
    const json::Value* id = track.get("id");
    if (id && id->is_u64()) return static_cast<std::uint32_t>(id->number().u);
    return 0;
}

// Returns a copy of the track without the parts that may change while it stays loaded. Moving
// gain_db from -6 to -3 gives the same shape and so the same fingerprint; adding a send gives
// another one, whereas a new level_db on an existing send does not.
json::Value track_shape(const json::Value& track) {
    static constexpr std::string_view kLive[] = {"pan",    "name",   "mute",       "solo",     "gain_db",   "inserts",
                                                 "color",  "input",  "folder",     "automation", "midi_clips",
                                                 "instrument_params"};
    if (!track.is_object()) return track;
    json::Object shape;
    for (const auto& [key, value] : track.as_object())
        if (std::find(std::begin(kLive), std::end(kLive), key) == std::end(kLive)) shape.push_unique(key, value);
    if (json::Value* clips = shape.find("clips"); clips && clips->is_array()) {
        for (json::Value& c : clips->as_array()) {
            if (!c.is_object()) continue;
            c.as_object().remove("pitch");
            c.as_object().remove("name");
        }
    }
    if (json::Value* sends = shape.find("sends"); sends && sends->is_array()) {
        for (json::Value& s : sends->as_array())
            if (s.is_object()) s.as_object().remove("level_db");
    }
    if (json::Value* takes = shape.find("takes"); takes && takes->is_array()) {
        for (json::Value& t : takes->as_array()) {
            // Only the file of a take counts, so its other fields can change freely. The value is
            // copied before the assignment because it lives inside the take being overwritten.
            const json::Value* file = t.get("file");
            t = file ? json::Value(*file) : json::Value();
        }
    }
    return json::Value(std::move(shape));
}

// Makes the fingerprint follow the preset file's state as well as its path: saving a preset again
// under the same name changes the time or size in the stamp. Without a preset the stamp is a
// default Value, and when the file cannot be examined it is the path text.
json::Value preset_stamp(const json::Value& track) {
    const json::Value* preset = track.get("instrument_preset");
    if (!preset || !preset->is_string() || preset->as_string().empty()) return json::Value();
    const fs::path path(preset->as_string());
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return *preset;
    std::error_code et, es;
    const auto written = fs::last_write_time(path, et);
    const auto size = fs::is_regular_file(status) ? fs::file_size(path, es) : std::uintmax_t{0};
    if (et || es) return *preset;
    const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    json::Array stamp;
    // Unsigned output has no room for times before 1970, so those become 0.
    stamp.push_back(json::Value(json::Number::from_u64(ns > 0 ? static_cast<std::uint64_t>(ns) : 0)));
    stamp.push_back(json::Value(json::Number::from_u64(size)));
    return json::Value(std::move(stamp));
}

}  // namespace

json::Value live_change_json(const LiveChange& change) { return json::to_value(change); }

json::Value sync_plan_value(const SyncPlan& plan) { return json::to_value(plan); }

// Top-level keys not listed in kNotSong go in unchanged, so a new bpm leads to a reload. The
// tracks are excluded there because they follow separately in reduced form, with presets holding
// one stamp per track in the same order. The studio path is included, so equal documents in two
// studios differ.
json::Value fingerprint_source(const fs::path& studio, const json::Value& document) {
    static constexpr std::string_view kNotSong[] = {"key",     "name",           "master",        "tracks",
                                                    "markers", "version",        "master_gain_db", "master_inserts"};
    json::Object song;
    if (document.is_object())
        for (const auto& [key, value] : document.as_object())
            if (std::find(std::begin(kNotSong), std::end(kNotSong), key) == std::end(kNotSong))
                song.push_unique(key, value);
    json::Array tracks, presets;
    for (const json::Value& t : array_of(document, "tracks")) {
        tracks.push_back(track_shape(t));
        presets.push_back(preset_stamp(t));
    }
    json::Object source;
    source.push_unique("studio", json::Value(session_store::path_text(studio)));
    source.push_unique("song", json::Value(std::move(song)));
    source.push_unique("tracks", json::Value(std::move(tracks)));
    source.push_unique("presets", json::Value(std::move(presets)));
    return json::Value(std::move(source));
}

// Callers hand this text back in Held, so any change to the hashed bytes, the closing 0xFF
// included, makes held fingerprints miss and costs each holder a reload.
std::string track_fingerprint(const fs::path& studio, const json::Value& document) {
    siphash::Sip13 h(0, 0);
    h.write(json::to_compact(fingerprint_source(studio, document)));
    h.write_byte(0xFF);
    // Sixteen digits and the terminator. Zero padding keeps the length fixed: a hash of 0x1a
    // becomes fourteen zeros followed by 1a.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.finish()));
    return std::string(hex, 16);
}

// A key present on one side only counts as changed, even when its value is null.
bool value_changed(const json::Value& a, const json::Value& b, std::string_view key) {
    const json::Value* x = a.get(key);
    const json::Value* y = b.get(key);
    if (!x && !y) return false;
    if (!x || !y) return true;
    return !json::deep_equal(*x, *y);
}

// Parameter changes name an insert by its id, which works only while both chains hold the same
// inserts in the same order. Otherwise the whole new chain goes out as one InsertsChange and no
// single values follow, since the chain already contains them.
void diff_insert_params(std::uint32_t track, const json::Value* old_inserts, const json::Value* new_inserts,
                        std::vector<LiveChange>& out) {
    const json::Array& olds = array_at(old_inserts);
    const json::Array& news = array_at(new_inserts);
    // Different lengths make this false at once and keep the loop from running, so olds[i] is
    // never read past its end.
    bool same_chain = olds.size() == news.size();
    for (std::size_t i = 0; same_chain && i < news.size(); ++i) {
        const auto a = mix::insert_identity_fields(olds[i]);
        const auto b = mix::insert_identity_fields(news[i]);
        for (std::size_t k = 0; k < a.size() && same_chain; ++k) same_chain = json::deep_equal(a[k], b[k]);
    }
    if (!same_chain) {
        out.push_back(InsertsChange{track, json::Value(news)});
        return;
    }
    for (std::size_t i = 0; i < news.size(); ++i) {
        const json::Value& o = olds[i];
        const json::Value& n = news[i];
        const std::string insert = string_of(n, "id");
        const json::Value* nb = n.get("bypass");
        const json::Value* ob = o.get("bypass");
        const bool bypass = nb && nb->is_bool() && nb->as_bool();
        // An old bypass that is missing or not a bool counts as off: missing to false gives no
        // change, missing to true gives one.
        if (ob && ob->is_bool() ? ob->as_bool() != bypass : bypass) out.push_back(BypassChange{track, insert, bypass});
        const json::Array& old_params = array_of(o, "params");
        for (const json::Value& p : array_of(n, "params")) {
            const std::string name = string_of(p, "param");
            const double value = number_of(p, "value").value_or(0.0);
            if (!param_unchanged(old_params, name, value)) out.push_back(ParamChange{track, insert, name, value});
        }
    }
}

std::vector<LiveChange> diff_projects(const json::Value& old_project, const json::Value& new_project) {
    std::vector<LiveChange> out;
    const auto old_master = number_of(old_project, "master_gain_db");
    const auto new_master = number_of(new_project, "master_gain_db");
    if (auto g = changed_number(old_master, new_master)) out.push_back(MasterGainChange{static_cast<float>(*g)});
    // Track number 0 labels the changes of the master chain.
    diff_insert_params(0, old_project.get("master_inserts"), new_project.get("master_inserts"), out);

    const json::Array& olds = array_of(old_project, "tracks");
    const json::Array& news = array_of(new_project, "tracks");
    // Tracks are paired by position, not by id or name, which is why plan_described asks for a
    // reload when the tracks were reordered. The id sent with each change is the new track's.
    for (std::size_t i = 0; i < std::min(olds.size(), news.size()); ++i) {
        const json::Value& o = olds[i];
        const json::Value& n = news[i];
        const std::uint32_t id = track_id(n);
        TrackChange t{id,
                      as_f32(changed_number(number_of(o, "gain_db"), number_of(n, "gain_db"))),
                      as_f32(changed_number(number_of(o, "pan"), number_of(n, "pan"))),
                      changed_flag(o, n, "mute"),
                      changed_flag(o, n, "solo")};
        // These test whether a field is set, not its value, so unmuting (mute = false) or
        // returning to 0 dB is still sent.
        if (t.gain_db || t.pan || t.mute || t.solo) out.push_back(t);

        const json::Array& old_sends = array_of(o, "sends");
        const json::Array& new_sends = array_of(n, "sends");
        for (std::size_t s = 0; s < std::min(old_sends.size(), new_sends.size()); ++s) {
            if (auto level = changed_number(number_of(old_sends[s], "level_db"), number_of(new_sends[s], "level_db")))
                out.push_back(SendChange{id, s, static_cast<float>(*level)});
        }

        diff_insert_params(id, o.get("inserts"), n.get("inserts"), out);

        auto copy_of = [&](std::string_view key) {
            const json::Value* v = n.get(key);
            return v ? *v : json::Value();
        };
        // These three are sent whole instead of as differences. A key that went away is sent as a
        // default Value.
        if (value_changed(o, n, "automation")) out.push_back(AutomationChange{id, copy_of("automation")});
        if (value_changed(o, n, "pitch")) out.push_back(PitchChange{id, copy_of("pitch")});
        if (value_changed(o, n, "midi_clips")) out.push_back(MidiChange{id, copy_of("midi_clips")});

        const json::Value* oi = o.get("instrument");
        const json::Value* ni = n.get("instrument");
        const json::Array& old_params = oi ? array_of(*oi, "params") : kNone;
        const json::Array& new_params = ni ? array_of(*ni, "params") : kNone;
        for (const json::Value& p : new_params) {
            const std::string name = string_of(p, "param");
            const double value = number_of(p, "value").value_or(0.0);
            if (!param_unchanged(old_params, name, value)) out.push_back(InstrumentParamChange{id, name, value});
        }
    }
    return out;
}

SyncPlan plan_described(const fs::path& studio, const json::Value& document, const std::optional<Held>& held,
                        json::Value described) {
    SyncPlan plan;
    plan.fingerprint = track_fingerprint(studio, document);
    plan.project = std::move(described);
    // Reload is the starting point, so a caller that holds nothing, or holds another fingerprint,
    // gets the new project with an empty change list.
    bool reload = true;
    if (held && held->fingerprint == plan.fingerprint) {
        std::vector<std::string> old_names = track_names_or_empty(held->project);
        std::vector<std::string> new_names = track_names_or_empty(plan.project);
        if (old_names.size() != new_names.size()) {
            reload = true;
        } else if (old_names == new_names) {
            reload = false;
        } else {
            std::sort(old_names.begin(), old_names.end());
            std::sort(new_names.begin(), new_names.end());
            reload = old_names == new_names;  // the same tracks in another order
        }
    }
    plan.reload = reload;
    // reload can only be false after the test of held above, so the dereference is valid here.
    if (!reload) plan.changes = diff_projects(held->project, plan.project);
    return plan;
}

// The fingerprint is taken from the raw document, while the change list compares descriptions. A
// session that cannot be described yields the error text and no plan.
std::expected<SyncPlan, std::string> plan_sync(const fs::path& studio, const json::Value& document,
                                               const std::optional<Held>& held) {
    auto described = described::describe_session(studio, document);
    if (!described) return std::unexpected(std::move(described.error()));
    return plan_described(studio, document, held, std::move(*described));
}

}  // namespace plevik::sync_plan
