/*
 * Turns a stored session document into a description with names resolved to track ids and times
 * converted to frames. describe_session builds the tempo map and the name ids first, then
 * describes each track and measures its audio and MIDI to find where the song ends. Missing or
 * mistyped fields mostly fall back to defaults; a tempo map that cannot be built is the error that
 * stops the read. The document may be lent or given up: in the second case finished parameter
 * entries are moved out of it, so its insert parameters must not be read again afterwards.
 */
#include "application/plevik/reads/described.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "adapters/session_store.hpp"
#include "adapters/wav_io.hpp"
#include "application/plevik/core/document.hpp"
#include "domain/insert_rules/bands.hpp"
#include "domain/insert_rules/legacy.hpp"
#include "domain/tempo_json.hpp"
#include "json/record.hpp"

namespace fs = std::filesystem;

namespace plevik::described {

namespace {

// Gives list() something to refer to when a key is missing, so callers can loop without a null
// check.
const json::Array kNoItems;

// A wrong type counts as missing: a gain stored as text reads as the fallback and raises no error.
double num(const json::Value& o, std::string_view key, double fallback = 0.0) {
    const json::Value* v = o.get(key);
    return v && v->is_number() ? v->number().as_double() : fallback;
}

std::string text(const json::Value& o, std::string_view key) {
    const json::Value* v = o.get(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

bool flag(const json::Value& o, std::string_view key) {
    const json::Value* v = o.get(key);
    return v && v->is_bool() && v->as_bool();
}

// The reference points into o or to the shared empty array, so it must not outlive the document.
const json::Array& list(const json::Value& o, std::string_view key) {
    const json::Value* v = o.get(key);
    return v && v->is_array() ? v->as_array() : kNoItems;
}

// Unlike num and text, this does not check the type. A stored value passes through as it is, even
// null, and the fallback stands in for a missing key alone.
json::Value copy_or(const json::Value& o, std::string_view key, json::Value fallback) {
    const json::Value* v = o.get(key);
    return v ? *v : fallback;
}

json::Value id_or_null(const NameIds& ids, std::string_view name) {
    auto it = ids.find(name);
    return it == ids.end() ? json::Value() : json::Value(json::Number::from_u64(it->second));
}

json::Value frame_value(std::int64_t f) { return json::Value(json::Number::from_i64(f)); }

// The two's complement bits of a frame written by frame_value.
std::uint64_t frame_bits(const json::Value& v) {
    // A number may be held signed or unsigned, and kind tells which member to read. Both give the
    // same 64 bits, which the wrapping sums over clip ends need.
    const json::Number& n = v.number();
    return n.kind == json::Number::Kind::i64 ? static_cast<std::uint64_t>(n.i) : n.u;
}

// Both parts are needed: a track flagged frozen without a file is still described from its live
// clips and inserts.
bool is_frozen(const json::Value& track) { return flag(track, "frozen") && !text(track, "freeze_file").empty(); }

// Uses the layout of a stored insert, so describe_chain can treat made and stored inserts alike.
json::Value legacy_insert(std::string id, std::string kind, json::Array params) {
    json::Object o;
    o.push_unique("id", json::Value(std::move(id)));
    o.push_unique("kind", json::Value(std::move(kind)));
    o.push_unique("params", json::Value(std::move(params)));
    return json::Value(std::move(o));
}

// The sampler path when every component is a plain name, else "".
std::string plain_relative(std::string_view path) {
    // Both slashes separate components on every platform. An empty result makes
    // describe_instrument report a sampler with no path.
    if (path.empty()) return "";
    std::size_t at = 0;
    bool first = true;
    while (true) {
        const std::size_t end = path.find_first_of("/\\", at);
        const std::string_view part = path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // These tests apply to the first component, where they catch an absolute path such as "/a"
        // and a drive such as "C:\a". A later empty or "." component passes, so "kits//a" is kept.
        if (first && (part.empty() || part == "." || part.find(':') != std::string_view::npos)) return "";
        // A parent step is refused at any depth: "kits/../x" gives "".
        if (part == "..") return "";
        first = false;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::string(path);
}

// The stored text decides the kind: a "sampler:" prefix, nothing or "builtin", and otherwise a
// plugin whose path is the whole text. Parameters and preset are read for the plugin kind alone
// and stay empty for the others.
json::Value describe_instrument(const json::Value& track) {
    const json::Value* stored = track.get("instrument");
    const std::string t = stored && stored->is_string() ? stored->as_string() : std::string();
    std::string kind = "builtin", path, preset;
    json::Array params;
    if (t.starts_with("sampler:")) {
        kind = "sampler";
        // 8 is the length of "sampler:".
        path = plain_relative(std::string_view(t).substr(8));
    } else if (!t.empty() && t != "builtin") {
        kind = "vst3";
        path = t;
        const json::Value* p = track.get("instrument_params");
        if (p && p->is_object())
            for (const auto& [name, value] : p->as_object()) {
                // Turns an object of name and value pairs into a list of entries; the value keeps
                // its stored type.
                json::Object e;
                e.push_unique("param", json::Value(name));
                e.push_unique("value", value);
                params.push_back(json::Value(std::move(e)));
            }
        preset = text(track, "instrument_preset");
    }
    json::Object o;
    o.push_unique("kind", json::Value(std::move(kind)));
    o.push_unique("path", json::Value(std::move(path)));
    o.push_unique("params", json::Value(std::move(params)));
    o.push_unique("preset", json::Value(std::move(preset)));
    return json::Value(std::move(o));
}

// start and end are seconds from the clip's start; shift is in semitones, so 200 cents is stored
// as 2.0.
struct Span {
    double start, end, shift;
};

// The clip's pitch points, in frames from the clip's start, ordered by frame.
std::vector<std::pair<std::int64_t, double>> clip_pitch(const json::Value& clip, double rate) {
    // Works in three passes: choose a shift for each start time, turn the edits into spans, then
    // lay ramp points around the spans. Edits are taken in stored order and not sorted, so a
    // neighbour here means the previous or next edit in the list.
    const json::Value* d = clip.get("duration_s");
    const json::Value* pitch = clip.get("pitch");
    const json::Value* edits = pitch ? pitch->get("edits") : nullptr;
    // Written as !(x > 0.001) so that a NaN duration is rejected along with the tiny ones.
    if (!d || !d->is_number() || !(d->number().as_double() > 0.001) || !edits || !edits->is_array() ||
        edits->as_array().empty())
        return {};
    // The glide lasts 12 ms, which is 576 frames at 48000. At least one frame is kept so that a
    // ramp has some length at very low rates.
    const std::int64_t ramp = std::max<std::int64_t>(1, seconds_to_frames(0.012, rate));
    const std::int64_t length = seconds_to_frames(d->number().as_double(), rate);
    std::map<std::int64_t, double> shifts;
    // Start times are compared in whole milliseconds, so 1.0001 and 1.0002 share the key 1000 and
    // count as the same start.
    auto key_of = [](const json::Value& e) { return seconds_to_frames(num(e, "start_s"), 1000.0); };
    for (const json::Value& e : edits->as_array()) {
        const double cents = num(e, "cents");
        // For edits with the same key the last one wins. Shifts under 0.01 cents are not recorded
        // and so cannot replace an earlier one.
        if (std::fabs(cents) >= 0.01) shifts[key_of(e)] = cents;
    }
    std::vector<Span> spans;
    // Each edit whose key has a shift becomes a span, with its own times but the winning shift. An
    // edit of zero cents therefore still gives a span when another edit shares its start.
    for (const json::Value& e : edits->as_array()) {
        auto it = shifts.find(key_of(e));
        if (it == shifts.end()) continue;
        const double start = num(e, "start_s");
        spans.push_back({start, start + num(e, "duration_s"), it->second / 100.0});
    }
    // A lone span from 1.0 to 2.0 s at 200 cents and 48000 gives 47424: 0, 48000: 2, 95424: 2 and
    // 96000: 0, provided the clip is longer than that.
    std::map<std::int64_t, double> points;  // a later point at the same frame wins
    // Up to 40 ms of silence counts as joined. An overlap has a negative gap and does not.
    auto near = [](double gap) { return gap >= 0 && gap <= 0.04; };
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const Span& sp = spans[i];
        // The start is kept within 1 and length - 1, and the end at least one frame later where
        // the clip leaves room, so a span outside the clip collapses at its edge.
        std::int64_t s = std::min(std::max<std::int64_t>(seconds_to_frames(sp.start, rate), 1), length - 1);
        std::int64_t e = std::min(std::max(seconds_to_frames(sp.end, rate), s + 1), length - 1);
        // A joined span glides from the shift before it, without first dropping to zero.
        const double from = i > 0 && near(sp.start - spans[i - 1].end) ? spans[i - 1].shift : 0.0;
        points[std::max<std::int64_t>(s - ramp, 1)] = from;
        points[s] = sp.shift;
        points[std::max(e - ramp, s)] = sp.shift;
        // The return to zero is left out when the next span joins on, since its own ramp takes
        // over from this shift.
        if (!(i + 1 < spans.size() && near(spans[i + 1].start - sp.end))) points[e] = 0.0;
    }
    std::vector<std::pair<std::int64_t, double>> out;
    // Points on the clip's first frame or at its end are dropped, which also covers clips so short
    // that the clamps above meet at 0.
    for (const auto& [f, v] : points)
        if (f > 0 && f < length) out.emplace_back(f, v);
    return out;
}

// Clip points are moved to song time by adding the clip's position in frames, and then merged into
// one list for the track.
json::Value describe_pitch(const json::Value& track, double rate) {
    std::vector<std::pair<std::int64_t, double>> all;
    for (const json::Value& clip : list(track, "clips")) {
        const std::int64_t at = seconds_to_frames(num(clip, "position_s"), rate);
        for (auto [f, v] : clip_pitch(clip, rate)) all.emplace_back(f + at, v);
    }
    // Stable, so points of two clips on the same frame keep the order of the clips; both stay in
    // the list.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Array out;
    for (auto [f, v] : all) {
        json::Object o;
        o.push_unique("frame", frame_value(f));
        o.push_unique("semitones", json::Value(v));
        out.push_back(json::Value(std::move(o)));
    }
    return json::Value(std::move(out));
}

json::Value describe_sends(const json::Value& track, const NameIds& ids) {
    json::Array out;
    for (const json::Value& s : list(track, "sends")) {
        auto it = ids.find(text(s, "target"));
        // A send to a name with no track is left out, whereas an unknown output or key track
        // becomes null.
        if (it == ids.end()) continue;
        json::Object o;
        o.push_unique("target", json::Value(json::Number::from_u64(it->second)));
        o.push_unique("level_db", json::Value(num(s, "level_db")));
        o.push_unique("pre_fader", json::Value(flag(s, "pre_fader")));
        out.push_back(json::Value(std::move(o)));
    }
    return json::Value(std::move(out));
}

// Only the header is read; a file without channels or rate has no length.
std::optional<double> wav_seconds(const fs::path& file) {
    auto reader = wav::WavFileReader::open(file);
    if (!reader || reader->format().channels == 0 || reader->format().sample_rate == 0) return std::nullopt;
    const wav::WavFormat& f = reader->format();
    // The sample count covers all channels: 96000 samples in stereo are 48000 frames, or one
    // second at 48000.
    const double frames = static_cast<double>(reader->sample_count() / f.channels);
    return frames / static_cast<double>(f.sample_rate);
}

// A file whose size cannot be read adds 0 bytes and does not fail the read.
std::uint64_t file_bytes(const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t n = fs::file_size(file, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

// (end in frames, bytes of the files played) of one track's audio.
std::pair<std::int64_t, std::uint64_t> track_audio(const fs::path& studio, const json::Value& track, double rate) {
    // A frozen track is measured by its freeze file alone; clips and takes are not looked at. If
    // that file cannot be read, the track adds neither length nor bytes.
    if (is_frozen(track)) {
        const fs::path file = studio / fs::path(text(track, "freeze_file"));
        const std::optional<double> s = wav_seconds(file);
        if (!s) return {0, 0};
        return {seconds_to_frames(*s, rate), file_bytes(file)};
    }
    const json::Array& takes = list(track, "takes");
    // Does not check the index, so callers must compare it with takes.size() first.
    auto take_file = [&](std::uint64_t index) { return studio / fs::path(text(takes[index], "file")); };
    std::vector<std::uint64_t> used;
    std::int64_t end = 0;
    for (const json::Value& clip : list(track, "clips")) {
        const json::Value* t = clip.get("take");
        // A clip whose take is missing or not an unsigned number plays take 0.
        const std::uint64_t take = t && t->is_u64() ? t->number().u : 0;
        // Listing a take once keeps its file from being counted twice when several clips share it.
        // This comes before the length checks, so a clip without length still counts its file.
        if (std::find(used.begin(), used.end(), take) == used.end()) used.push_back(take);
        const double start = num(clip, "start_s");
        const json::Value* d = clip.get("duration_s");
        double duration = 0;
        // A stored duration spares opening the file. Without one the clip runs to the end of its
        // take: a 10 s file started at 4 s gives 6 s.
        if (d && d->is_number()) {
            duration = d->number().as_double();
        } else {
            if (take >= takes.size()) continue;
            const std::optional<double> s = wav_seconds(take_file(take));
            if (!s) continue;
            duration = *s - start;
        }
        // Negated so that a NaN duration is skipped too.
        if (!(duration > 0)) continue;
        end = std::max(end, seconds_to_frames(duration + num(clip, "position_s"), rate));
    }
    std::uint64_t bytes = 0;
    for (std::uint64_t take : used)
        if (take < takes.size()) bytes += file_bytes(take_file(take));
    return {end, bytes};
}

}  // namespace

// Ids are track positions counted from 1 and must match the i + 1 that describe_session_of hands
// out. When two tracks share a name, the later one gets the references.
NameIds track_name_ids(const json::Array& tracks) {
    NameIds ids;
    for (std::size_t i = 0; i < tracks.size(); ++i) ids.insert_or_assign(text(tracks[i], "name"), i + 1);
    return ids;
}

std::int64_t seconds_to_frames(double seconds, double sample_rate) {
    const double x = std::round(seconds * sample_rate);
    // NaN must be caught first: it fails both range comparisons below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(x)) return 0;
    // The bound is 2^63, because the largest 64-bit integer has no exact double. Values from there
    // up saturate; the lower bound -2^63 is exact and can still be cast.
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

namespace {

// The inserts made from the track's legacy fields, without the stored ones.
json::Array legacy_track_inserts(const json::Value& track) {
    // A stored insert that already has a legacy id takes the place of the made one, so the same
    // effect is not listed twice.
    const json::Array& stored = list(track, "inserts");
    auto has_id = [&](std::string_view id) {
        return std::any_of(stored.begin(), stored.end(), [&](const json::Value& i) {
            const json::Value* v = i.get("id");
            return v && v->is_string() && v->as_string() == id;
        });
    };
    const insert_rules::LegacyFields fields = insert_rules::read_legacy_fields(track);
    json::Array out;
    // The equalizer comes before the compressor in the result. Fields that call for no such effect
    // return nothing, and no insert is added.
    if (!has_id("legacy-eq"))
        if (std::optional<json::Array> p = insert_rules::legacy_eq_params(fields))
            out.push_back(legacy_insert("legacy-eq", "eq", std::move(*p)));
    if (!has_id("legacy-compressor"))
        if (std::optional<json::Array> p = insert_rules::legacy_compressor_params(fields))
            out.push_back(legacy_insert("legacy-compressor", "compressor", std::move(*p)));
    return out;
}

}  // namespace

// Inserts made from legacy fields come before the stored ones, the same order describe_track_of
// uses.
json::Array effective_track_inserts(const json::Value& track) {
    json::Array out = legacy_track_inserts(track);
    const json::Array& stored = list(track, "inserts");
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
}

namespace {

// An entry already in the described form: {"param": text, "value": real}.
bool described_form(const json::Value& p) {
    // Deliberately strict: exactly two keys, in this order, with a real value. An entry with the
    // integer 3 fails and is rebuilt with 3.0, so moving entries cannot change the form of the
    // output.
    if (!p.is_object() || p.as_object().size() != 2) return false;
    const json::Object::Entry& a = p.as_object().at(0);
    const json::Object::Entry& b = p.as_object().at(1);
    return a.first == "param" && a.second.is_string() && b.first == "value" && b.second.is_f64();
}

// Copies just the name and value, so further keys are dropped; a missing name reads as "" and a
// missing value as 0.
json::Value described_entry(const json::Value& p) {
    json::Object e;
    e.reserve(2);
    e.push_unique("param", json::Value(text(p, "param")));
    e.push_unique("value", json::Value(num(p, "value")));
    return json::Value(std::move(e));
}

// The array at key for taking apart, or null.
json::Array* array_at(json::Value& o, std::string_view key) {
    json::Value* v = o.get(key);
    return v && v->is_array() ? &v->as_array() : nullptr;
}
// Differs from the overload above for a missing key: this one returns the address of the shared
// empty array and not null. Both cases end as an empty list in the callers.
const json::Array* array_at(const json::Value& o, std::string_view key) { return &list(o, key); }

// Describes a chain. From a chain the caller gives up (not const), entries
// already in the described form are moved rather than built again: a large
// song's read then allocates no second copy of its parameter lists.
template <class Chain>
json::Array describe_chain(Chain& inserts, const NameIds& ids) {
    // Constness of the chain decides at compile time whether its entries may be moved out.
    constexpr bool take = !std::is_const_v<Chain>;
    json::Array out;
    out.reserve(inserts.size());
    for (auto& insert : inserts) {
        const json::Value* b = insert.get("slot_b");
        const json::Value* active_slot = insert.get("active_slot");
        // Slot b is used when it is an object and active_slot says "b"; otherwise the insert
        // itself serves as the first slot. Parameters and key track come from the chosen slot,
        // while id, kind, path and bypass come from the insert.
        const bool use_b = b && b->is_object() && active_slot && active_slot->is_string() &&
                           active_slot->as_string() == "b";
        auto& slot = use_b ? *insert.get("slot_b") : insert;
        const std::string kind = text(insert, "kind");
        auto* stored = array_at(slot, "params");
        std::optional<json::Array> normal;
        // When normalizing works, stored is cleared so that the normalized list is described; when
        // it does not, the stored list is used as it stands.
        if (kind == "eq" && stored && (normal = insert_rules::normalize_eq_params(*stored))) stored = nullptr;
        json::Array params;
        // Moved entries are left hollow in their source, so a list must go through here once. The
        // normalized list is local and can be moved from even when the chain is const.
        auto add_all = [&](auto& entries, bool movable) {
            params.reserve(entries.size());
            for (auto& p : entries) {
                // For const entries this block is not compiled, and they all go through
                // described_entry below.
                if constexpr (!std::is_const_v<std::remove_reference_t<decltype(p)>>) {
                    if (movable && described_form(p)) {
                        params.push_back(std::move(p));
                        continue;
                    }
                }
                params.push_back(described_entry(p));
            }
        };
        if (normal)
            add_all(*normal, true);
        else if (stored)
            add_all(*stored, take);
        const std::string path = text(insert, "path");
        const std::string key = text(slot, "key_track");
        json::Object o;
        o.push_unique("id", json::Value(text(insert, "id")));
        o.push_unique("kind", json::Value(kind));
        o.push_unique("path", path.empty() ? json::Value() : json::Value(path));
        o.push_unique("bypass", json::Value(flag(insert, "bypass")));
        o.push_unique("params", json::Value(std::move(params)));
        o.push_unique("key_track", key.empty() ? json::Value() : json::Value(key));
        o.push_unique("key_track_id", id_or_null(ids, key));
        out.push_back(json::Value(std::move(o)));
    }
    return out;
}

}  // namespace

// The const chain makes describe_chain copy, so the caller's inserts are unchanged.
json::Array describe_inserts(const json::Array& inserts, const NameIds& ids) { return describe_chain(inserts, ids); }

json::Value describe_midi_clip(const json::Value& clip, const tempo::TempoMap& map, std::uint32_t sample_rate) {
    const double rate = static_cast<double>(sample_rate);
    // Stored positions count bars from 0 and the map from 1. At a constant 120 BPM in 4/4 and
    // 48000, position_bar 2 with length 1 runs from bar 3 to bar 4: frame 192000, length 96000.
    const double bar = 1.0 + num(clip, "position_bar");
    const std::int64_t p = seconds_to_frames(tempo::bar_to_seconds(map, bar), rate);
    // The end is looked up in the map separately, so tempo changes inside the clip count towards
    // its length.
    const std::int64_t e = seconds_to_frames(tempo::bar_to_seconds(map, bar + num(clip, "length_bars")), rate);
    json::Array notes;
    for (const json::Value& n : list(clip, "notes")) {
        json::Object o;
        o.push_unique("start", json::Value(num(n, "start_beat")));
        o.push_unique("duration", json::Value(num(n, "duration_beats")));
        // Pitch, velocity and channel keep their stored number form; the defaults 60, 100 and 0
        // fill in for missing keys.
        o.push_unique("pitch", copy_or(n, "pitch", json::Value(60)));
        o.push_unique("velocity", copy_or(n, "velocity", json::Value(100)));
        o.push_unique("channel", copy_or(n, "channel", json::Value(0)));
        notes.push_back(json::Value(std::move(o)));
    }
    json::Array controllers;
    for (const json::Value& c : list(clip, "controllers")) {
        json::Object o;
        o.push_unique("start", json::Value(num(c, "start_beat")));
        o.push_unique("kind", json::Value(text(c, "kind")));
        o.push_unique("number", copy_or(c, "number", json::Value(0)));
        o.push_unique("value", json::Value(num(c, "value")));
        o.push_unique("channel", copy_or(c, "channel", json::Value(0)));
        controllers.push_back(json::Value(std::move(o)));
    }
    json::Object o;
    o.push_unique("position", frame_value(p));
    // Wrapping subtraction: saturated ends never overflow here.
    o.push_unique("length", frame_value(static_cast<std::int64_t>(static_cast<std::uint64_t>(e) -
                                                                  static_cast<std::uint64_t>(p))));
    o.push_unique("notes", json::Value(std::move(notes)));
    o.push_unique("controllers", json::Value(std::move(controllers)));
    return json::Value(std::move(o));
}

json::Value describe_automation(const json::Value& lane, std::uint32_t sample_rate) {
    const std::string target = text(lane, "target");
    // Starts with the whole target as the kind, and null for id and parameter; just the two
    // prefixed forms below replace them.
    json::Value kind(target), insert_id, param;
    if (const std::size_t c1 = target.find(':'); c1 != std::string::npos) {
        const std::string head = target.substr(0, c1);
        const std::size_t c2 = target.find(':', c1 + 1);
        // "insert:legacy-eq:gain" splits into insert, legacy-eq and gain. Later colons stay in the
        // parameter name.
        if (c2 != std::string::npos && head == "insert") {
            kind = json::Value("insert");
            insert_id = json::Value(target.substr(c1 + 1, c2 - c1 - 1));
            param = json::Value(target.substr(c2 + 1));
        } else if (c2 == std::string::npos && head == "instrument") {
            kind = json::Value("instrument");
            param = json::Value(target.substr(c1 + 1));
        }
    }
    json::Array points;
    for (const json::Value& p : list(lane, "points")) {
        json::Object o;
        o.push_unique("frame", frame_value(seconds_to_frames(num(p, "position_s"), sample_rate)));
        o.push_unique("value", json::Value(num(p, "value")));
        points.push_back(json::Value(std::move(o)));
    }
    json::Object o;
    o.push_unique("target", std::move(kind));
    o.push_unique("insert_id", std::move(insert_id));
    o.push_unique("param", std::move(param));
    o.push_unique("points", json::Value(std::move(points)));
    return json::Value(std::move(o));
}

namespace {

// Track is const or not, depending on whether the caller gives the document up, and that carries
// through array_at to describe_chain.
template <class Track>
json::Value describe_track_of(std::uint64_t id, Track& track, const NameIds& ids, const tempo::TempoMap& map,
                              std::uint32_t sample_rate) {
    // Frozen audio stands for the instrument, inserts and pitch, so those are described as empty
    // or null. Level, sends and automation are still given.
    const bool frozen = is_frozen(track);
    const bool playable_instrument = !frozen && text(track, "kind") == "instrument";
    json::Array midi;
    if (playable_instrument)
        for (const json::Value& c : list(track, "midi_clips")) midi.push_back(describe_midi_clip(c, map, sample_rate));
    json::Array lanes;
    for (const json::Value& l : list(track, "automation")) lanes.push_back(describe_automation(l, sample_rate));
    const std::string output = text(track, "output");

    json::Object o;
    o.push_unique("id", json::Value(json::Number::from_u64(id)));
    o.push_unique("name", json::Value(text(track, "name")));
    o.push_unique("gain_db", json::Value(num(track, "gain_db")));
    o.push_unique("pan", json::Value(num(track, "pan")));
    o.push_unique("mute", json::Value(flag(track, "mute")));
    o.push_unique("solo", json::Value(flag(track, "solo")));
    o.push_unique("clips", json::Value(json::Array{}));
    o.push_unique("session_clips", json::Value(true));
    json::Array inserts;
    if (!frozen) {
        // Both chains are described separately because the made inserts are a local array that can
        // be moved from, while the stored ones follow the constness of the track.
        json::Array legacy = legacy_track_inserts(track);
        inserts = describe_chain(legacy, ids);
        if (auto* stored = array_at(track, "inserts")) {
            json::Array own = describe_chain(*stored, ids);
            inserts.insert(inserts.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
        }
    }
    o.push_unique("inserts", json::Value(std::move(inserts)));
    o.push_unique("midi_clips", json::Value(std::move(midi)));
    o.push_unique("instrument", playable_instrument ? describe_instrument(track) : json::Value());
    o.push_unique("pitch", frozen ? json::Value(json::Array{}) : describe_pitch(track, sample_rate));
    o.push_unique("bus", json::Value(text(track, "kind") == "bus"));
    // Null covers both an empty output and a name that no track has.
    o.push_unique("output", output.empty() ? json::Value() : id_or_null(ids, output));
    o.push_unique("sends", describe_sends(track, ids));
    o.push_unique("automation", json::Value(std::move(lanes)));
    return json::Value(std::move(o));
}

// Shared body of both describe_session overloads; Document is const when the caller keeps the
// document.
template <class Document>
std::expected<json::Value, std::string> describe_session_of(const fs::path& studio, Document& document) {
    const json::Value* sr = document.get("sr");
    // A missing or non-integer rate gives 48000. The same rate is used for all frame values, so
    // clip ends of different tracks can be compared.
    const std::uint32_t rate = sr && sr->is_u64() ? static_cast<std::uint32_t>(sr->number().u) : 48000;
    auto map = session_tempo_map(document);
    if (!map) return std::unexpected(map.error());
    // Ids are collected before the loop because a send or key track may name a track further down
    // the list.
    const NameIds ids = track_name_ids(list(document, "tracks"));
    auto* all_tracks = array_at(document, "tracks");
    const std::size_t count = all_tracks ? all_tracks->size() : 0;

    json::Array described;
    std::int64_t end = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        auto& track = (*all_tracks)[i];
        json::Value t = describe_track_of(i + 1, track, ids, *map, rate);
        // May follow the description even when entries are moved: describe_chain empties parameter
        // lists alone, and clips, takes and file names stay in place.
        auto [audio_end, size] = track_audio(studio, track, static_cast<double>(rate));
        std::int64_t midi_end = 0;
        for (const json::Value& c : t.get("midi_clips")->as_array()) {
            // The length was made by wrapping subtraction, so adding it to the position in
            // unsigned arithmetic gives back the exact end without signed overflow.
            const std::uint64_t p = frame_bits(*c.get("position")), l = frame_bits(*c.get("length"));
            midi_end = std::max(midi_end, static_cast<std::int64_t>(p + l));
        }
        // Starts from 0, so an empty song or one whose clips all end before time zero has a
        // natural end of 0.
        end = std::max({end, audio_end, midi_end});
        bytes += size;
        described.push_back(std::move(t));
    }

    const tempo::TempoMapSpec& spec = map->spec();
    json::Object o;
    o.push_unique("natural_end", frame_value(end));
    o.push_unique("source_bytes", json::Value(json::Number::from_u64(bytes)));
    o.push_unique("sample_rate", json::Value(json::Number::from_u64(rate)));
    o.push_unique("bpm", json::Value(num(document, "bpm", 120.0)));
    // Taken from the first signature of the map; null when the map lists none.
    o.push_unique("beats_per_bar", spec.signatures.empty()
                                       ? json::Value()
                                       : json::Value(json::Number::from_i64(spec.signatures.front().numerator)));
    o.push_unique("tempo_map", json::to_value(spec));
    o.push_unique("master_gain_db", json::Value(num(document, "master_gain_db")));
    json::Array master;
    // Master inserts use the same ids, so their key track can name a track of the song.
    if (auto* stored = array_at(document, "master_inserts")) master = describe_chain(*stored, ids);
    o.push_unique("master_inserts", json::Value(std::move(master)));
    o.push_unique("tracks", json::Value(std::move(described)));
    o.push_unique("song_dir", json::Value(session_store::path_text(studio)));
    return json::Value(std::move(o));
}

}  // namespace

json::Value describe_track(std::uint64_t id, const json::Value& track, const NameIds& ids,
                           const tempo::TempoMap& map, std::uint32_t sample_rate) {
    return describe_track_of(id, track, ids, map, sample_rate);
}

// Leaves the document as it was, at the cost of building each parameter entry anew.
std::expected<json::Value, std::string> describe_session(const fs::path& studio, const json::Value& document) {
    return describe_session_of(studio, document);
}

// A named rvalue reference is a non-const lvalue, so the shared body is built for a mutable
// document and moves parameter entries out of it.
std::expected<json::Value, std::string> describe_session(const fs::path& studio, json::Value&& document) {
    return describe_session_of(studio, document);
}

}  // namespace plevik::described
