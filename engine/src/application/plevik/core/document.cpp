/*
 * Reads and changes the session document for the edit handlers and builds their refusals. A
 * handler usually turns a track name into an index with find_track or find_unfrozen_track, then
 * passes that index to the accessors, which do not check it again. Most readers replace a missing
 * or mistyped member with a default, while malformed clips and tempo or signature changes are
 * reported as errors. Clips are parsed into a separate list, so changes to it reach the document
 * only when it is stored.
 */
#include "application/plevik/core/document.hpp"

#include <charconv>
#include <cmath>

#include "adapters/wav_probe.hpp"
#include "domain/tempo_json.hpp"
#include "json/record.hpp"

namespace plevik {

namespace {
// Lives as long as the program, so array_member can return a reference to it when there is no
// array.
const json::Array kEmpty;

const json::Array* tracks_of(const json::Value& doc) {
    const json::Value* t = doc.get("tracks");
    return t && t->is_array() ? &t->as_array() : nullptr;
}

const json::Array& array_member(const json::Value& track, std::string_view key) {
    const json::Value* v = track.get(key);
    return v && v->is_array() ? v->as_array() : kEmpty;
}

// Makes sure the member is an array before handing it out: a missing one is added, and a value of
// another type is replaced, which loses it. The track itself must be an object.
json::Array& array_member_mut(json::Value& track, std::string_view key) {
    json::Object& o = track.as_object();
    json::Value* v = o.find(key);
    if (!v) return o.push_unique(std::string(key), json::Value(json::Array{})).as_array();
    if (!v->is_array()) *v = json::Value(json::Array{});
    return v->as_array();
}

// Lists the track names for the refusal of an unknown track; a dash stands in when there are none.
std::string joined_names(const json::Value& doc) {
    std::string out;
    if (const json::Array* tracks = tracks_of(doc)) {
        for (const std::string& n : track_names(*tracks)) {
            if (!out.empty()) out += ", ";
            out += n;
        }
    }
    return out.empty() ? "-" : out;
}

// Reads a whole 32-bit integer, allowing blanks around it and a leading plus. Text left over after
// the digits, as in "4x", and values out of range give no result.
std::optional<std::int32_t> parse_i32(std::string_view s) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    // std::from_chars does not accept a plus sign, so it is removed first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    std::int32_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}
}  // namespace

// Wraps a free error text as a refusal, for handlers that can answer only with refusals.
RefusalDto broken_session_refusal(std::string detail) {
    json::Object params;
    params.push_unique("detail", json::Value(std::move(detail)));
    return session_refusal("session.broken", std::move(params));
}

// Names are compared exactly. With duplicate names the first track is found, and a later one
// cannot be reached by name.
std::expected<std::size_t, RefusalDto> find_track(const EditContext& ctx, std::string_view name) {
    if (const json::Array* tracks = tracks_of(ctx.document)) {
        for (std::size_t i = 0; i < tracks->size(); ++i) {
            const json::Value* n = (*tracks)[i].get("name");
            if (n && n->is_string() && n->as_string() == name) return i;
        }
    }
    json::Object params;
    params.push_unique("track", json::Value(name));
    params.push_unique("tracks", json::Value(joined_names(ctx.document)));
    return std::unexpected(session_refusal("session.track_unknown", std::move(params)));
}

std::expected<std::size_t, RefusalDto> find_unfrozen_track(const EditContext& ctx, std::string_view name) {
    auto i = find_track(ctx, name);
    if (!i) return i;
    const json::Value* frozen = track_at(ctx, *i).get("frozen");
    // Only a boolean true freezes a track; a missing member or a value such as 1 or "true" does
    // not.
    if (frozen && frozen->is_bool() && frozen->as_bool()) {
        json::Object params;
        params.push_unique("track", json::Value(name));
        return std::unexpected(session_refusal("track.frozen", std::move(params)));
    }
    return i;
}

// Needs an index from find_track on the same document: neither the tracks array nor the range is
// checked here. An index goes stale when tracks are added, removed or reordered.
const json::Value& track_at(const EditContext& ctx, std::size_t index) {
    return ctx.document.get("tracks")->as_array()[index];
}

json::Value& track_at_mut(EditContext& ctx, std::size_t index) {
    return ctx.document.get("tracks")->as_array()[index];
}

bool track_is_instrument(const EditContext& ctx, std::size_t index) {
    const json::Value* k = track_at(ctx, index).get("kind");
    return k && k->is_string() && k->as_string() == "instrument";
}

const json::Array& track_takes(const EditContext& ctx, std::size_t index) {
    return array_member(track_at(ctx, index), "takes");
}
// Asking for the list already changes the document if "takes" is missing or not an array, so code
// that only reads should use track_takes.
json::Array& track_takes_mut(EditContext& ctx, std::size_t index) {
    return array_member_mut(track_at_mut(ctx, index), "takes");
}
const json::Array& track_midi_clips(const EditContext& ctx, std::size_t index) {
    return array_member(track_at(ctx, index), "midi_clips");
}
json::Array& track_midi_clips_mut(EditContext& ctx, std::size_t index) {
    return array_member_mut(track_at_mut(ctx, index), "midi_clips");
}

// A track that is not an object counts as having no clips, whereas clips that cannot be read give
// the reader's message as an error.
std::expected<std::vector<Clip>, std::string> parse_track_clips(const json::Value& track) {
    if (!track.is_object()) return std::vector<Clip>{};
    auto clips = read_clips(track.as_object());
    if (!clips) return std::unexpected(clips.error().message);
    return std::move(*clips);
}

std::expected<std::vector<Clip>, std::string> track_clips(const EditContext& ctx, std::size_t index) {
    return parse_track_clips(track_at(ctx, index));
}

// As track_clips, but with the error as a session.broken refusal that handlers can return
// directly.
std::expected<std::vector<Clip>, RefusalDto> parse_track_clips_at(const EditContext& ctx, std::size_t index) {
    auto clips = track_clips(ctx, index);
    if (!clips) return std::unexpected(broken_session_refusal(clips.error()));
    return std::move(*clips);
}

std::expected<void, std::string> store_track_clips(EditContext& ctx, std::size_t index, std::vector<Clip> clips) {
    write_clips(track_at_mut(ctx, index).as_object(), clips);
    return {};
}

std::expected<double, std::string> probe_wav_seconds(const std::filesystem::path& file) {
    auto header = wav::probe_header(file);
    if (!header) return std::unexpected(file.string() + ": " + header.error());
    // The sample count covers all channels together: 96000 samples in stereo are 48000 frames,
    // which is 1 s at 48000 Hz. The integer division drops an incomplete last frame.
    const std::uint32_t frames = header->samples / header->channels;
    return static_cast<double>(frames) / static_cast<double>(header->sample_rate);
}

std::expected<double, std::string> studio_wav_seconds(const EditContext& ctx, std::string_view relative) {
    return probe_wav_seconds(ctx.studio / std::filesystem::path(relative));
}

double session_bpm(const json::Value& document) {
    const json::Value* b = document.get("bpm");
    return b && b->is_number() ? b->number().as_double() : 120.0;
}

// Takes numerator and denominator from text such as "6/8". Anything after a second slash is
// ignored, so "6/8/x" still gives 6 and 8. If either part cannot be read, both fall back to 4/4,
// never just one. The values are not range-checked here.
std::pair<std::int32_t, std::int32_t> parse_time_signature(const json::Value& document) {
    const json::Value* t = document.get("time_signature");
    std::string_view text = t && t->is_string() ? std::string_view(t->as_string()) : std::string_view("4/4");
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return {4, 4};
    std::string_view rest = text.substr(slash + 1);
    std::string_view den = rest.substr(0, rest.find('/'));
    auto n = parse_i32(text.substr(0, slash));
    auto d = parse_i32(den);
    if (!n || !d) return {4, 4};
    return {*n, *d};
}

// Builds the map from the session's base tempo and signature at bar 1, followed by the listed
// changes in document order. Seconds and bars are converted with this map, so it has to be built
// again after any of these members change.
std::expected<tempo::TempoMap, std::string> session_tempo_map(const json::Value& document) {
    auto [numerator, denominator] = parse_time_signature(document);
    const json::Value* ramp = document.get("bpm_ramp");
    tempo::TempoMapSpec spec;
    spec.tempos.push_back({1.0, session_bpm(document), ramp && ramp->is_bool() && ramp->as_bool()});
    spec.signatures.push_back({1, numerator, denominator});
    // Missing and null both mean no changes. Any other value must parse as a list of events, or
    // the whole map fails instead of quietly losing tempo changes.
    if (const json::Value* tc = document.get("tempo_changes"); tc && !tc->is_null()) {
        auto events = json::from_value<std::vector<tempo::TempoEvent>>(*tc);
        if (!events) return std::unexpected(events.error().message);
        spec.tempos.insert(spec.tempos.end(), events->begin(), events->end());
    }
    if (const json::Value* sc = document.get("signature_changes"); sc && !sc->is_null()) {
        auto events = json::from_value<std::vector<tempo::SignatureEvent>>(*sc);
        if (!events) return std::unexpected(events.error().message);
        spec.signatures.insert(spec.signatures.end(), events->begin(), events->end());
    }
    return tempo::build_tempo_map(spec);
}

// Tracks without a text name are skipped, so a position in this list is not always a track index.
std::vector<std::string> track_names(const json::Array& tracks) {
    std::vector<std::string> out;
    for (const json::Value& t : tracks) {
        const json::Value* n = t.get("name");
        if (n && n->is_string()) out.push_back(n->as_string());
    }
    return out;
}

RefusalDto range_refusal(std::string_view field, double min, double max) {
    json::Object params;
    params.push_unique("field", json::Value(field));
    params.push_unique("min", json::Value(min));
    params.push_unique("max", json::Value(max));
    return session_refusal("invalid_request", std::move(params));
}

// All session refusals are built here, which gives them the same kind; the key tells them apart.
RefusalDto session_refusal(std::string key, json::Object params) {
    return RefusalDto{"session", std::move(key), json::Value(std::move(params))};
}

// Marks the response as not applied and leaves its last value null.
EditResponse refusal_response(const RefusalDto& refusal) {
    return EditResponse{false, refusal, json::Value()};
}

}  // namespace plevik
