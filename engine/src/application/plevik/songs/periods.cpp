/*
 * Edits the named stretches of bars in a document's "markers" list. An edit works on a copy of the
 * list: object entries without an end are first given one, then the action is checked and carried
 * out, and the sorted list is stored only if nothing was refused. The ends filled in come from the
 * next greater bar or from the song's end, which is worked out from audio clips through the tempo
 * map and from MIDI clips in bars. Periods are half-open, so one may start on the bar where
 * another ends.
 */
#include "application/plevik/songs/periods.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "application/plevik/core/document.hpp"
#include "application/plevik/tracks/track_rules.hpp"
#include "json/utf8.hpp"

namespace plevik::periods {

namespace {

// Stands in for a missing end in the overlap test, so that an open period reaches past every
// finite bar.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A value of another type is treated like a missing one, so the sums and comparisons below always
// have a number to work with.
double number_or(const json::Value& entry, std::string_view key, double fallback) {
    const json::Value* v = entry.get(key);
    return v && v->is_number() ? v->number().as_double() : fallback;
}

std::optional<double> number_at(const json::Value& entry, std::string_view key) {
    const json::Value* v = entry.get(key);
    if (v && v->is_number()) return v->number().as_double();
    return std::nullopt;
}

bool has_name(const json::Value& entry, std::string_view name) {
    const json::Value* n = entry.get("name");
    return n && n->is_string() && n->as_string() == name;
}

// Compares the text exactly, so "Verse" and "verse" can stand side by side; callers pass the name
// already trimmed.
bool name_taken(const json::Array& markers, std::string_view name) {
    return std::any_of(markers.begin(), markers.end(), [&](const json::Value& e) { return has_name(e, name); });
}

RefusalDto refusal(std::string key, json::Object params = {}) {
    return session_refusal(std::move(key), std::move(params));
}

RefusalDto with_period(std::string key, json::Value period) {
    json::Object params;
    params.push_unique("period", std::move(period));
    return refusal(std::move(key), std::move(params));
}

json::Value period_entry(std::string_view name, double bar, std::optional<double> end) {
    json::Object o;
    o.push_unique("name", json::Value(name));
    o.push_unique("bar", json::Value(bar));
    if (end) o.push_unique("end", json::Value(*end));
    return json::Value(std::move(o));
}

// The result is in seconds. A clip without its own duration lasts from its start offset to the end
// of its take's file: at position 10 with an 8 s file and an offset of 3 it ends at 10 + 5 = 15.
// With neither length known, only its position counts.
double latest_audio_end(const EditContext& ctx) {
    double latest = 0.0;
    const json::Value* tracks = ctx.document.get("tracks");
    if (!tracks || !tracks->is_array()) return latest;
    for (const json::Value& track : tracks->as_array()) {
        auto clips = parse_track_clips(track);
        // A track whose clips do not parse adds nothing to the end instead of failing the edit.
        if (!clips) continue;
        const json::Value* takes = track.get("takes");
        for (const Clip& c : *clips) {
            double duration = 0.0;
            if (c.duration_s) {
                duration = *c.duration_s;
            } else if (takes && takes->is_array() && c.take < takes->as_array().size()) {
                // The condition above has already bounded the take index; a clip pointing past the
                // last take keeps a duration of 0.
                const json::Value* file = takes->as_array()[c.take].get("file");
                if (file && file->is_string()) {
                    // An offset beyond the end of the file would give a negative length, hence the
                    // clamp to 0.
                    if (auto seconds = studio_wav_seconds(ctx, file->as_string()))
                        duration = std::max(0.0, *seconds - c.start_s);
                }
            }
            latest = std::max(latest, c.position_s + duration);
        }
    }
    return latest;
}

double latest_midi_bar(const json::Value& document) {
    double latest = 0.0;
    const json::Value* tracks = document.get("tracks");
    if (!tracks || !tracks->is_array()) return latest;
    for (const json::Value& track : tracks->as_array()) {
        const json::Value* clips = track.get("midi_clips");
        if (!clips || !clips->is_array()) continue;
        // A clip at position_bar 4 with length_bars 2 gives 4 + 2 + 1 = 7. An entry with neither
        // field gives 1, which is below the floor of 2 in song_end_bar and so changes nothing.
        for (const json::Value& m : clips->as_array())
            latest = std::max(latest, number_or(m, "position_bar", 0.0) + number_or(m, "length_bars", 0.0) + 1.0);
    }
    return latest;
}

}  // namespace

// Works on code points, not bytes, so spaces of several bytes are trimmed too and no character is
// cut in half. Text made only of spaces ends with b equal to e and gives an empty string.
std::string trim_unicode(std::string_view text) {
    std::u32string chars = utf8::decode(text);
    std::size_t b = 0, e = chars.size();
    while (b < e && utf8::is_space(chars[b])) ++b;
    while (e > b && utf8::is_space(chars[e - 1])) --e;
    return utf8::encode(std::u32string_view(chars).substr(b, e - b));
}

// Counts code points: forty accented letters of two bytes each count as 40, not 80.
std::size_t char_count(std::string_view text) { return utf8::decode(text).size(); }

// Stability matters for entries on the same bar, which keep their order through repeated edits.
void sort_by_bar(json::Array& markers) {
    std::stable_sort(markers.begin(), markers.end(), [](const json::Value& a, const json::Value& b) {
        return number_or(a, "bar", 0.0) < number_or(b, "bar", 0.0);
    });
}

// Returns a copy, so a caller may change the list and drop it on a refusal without touching the
// document.
json::Array markers_of(const json::Value& document) {
    const json::Value* m = document.get("markers");
    return m && m->is_array() ? m->as_array() : json::Array{};
}

// Compares each entry with the whole list, so the list need not be sorted. With plain markers at
// bars 1, 5, 5 and 9, the first ends at 5, both at 5 end at 9, and the last has no end.
std::vector<Span> period_spans(const json::Array& markers) {
    std::vector<Span> spans;
    spans.reserve(markers.size());
    for (const json::Value& entry : markers) {
        if (auto end = number_at(entry, "end")) {
            spans.push_back(Span{end, true});
            continue;
        }
        const double bar = number_or(entry, "bar", 0.0);
        std::optional<double> next;
        for (const json::Value& other : markers) {
            const double b = number_or(other, "bar", 0.0);
            // Strictly greater leaves out the entry itself and others on its bar, which would give
            // a span of no length.
            if (b > bar && (!next || b < *next)) next = b;
        }
        spans.push_back(Span{next, false});
    }
    return spans;
}

// Rounds up to a whole bar: audio reaching bar 7.3 and MIDI ending at 7 give 8. The floor of 2
// leaves an empty song one bar long, from 1 to 2.
double song_end_bar(const EditContext& ctx) {
    const double audio = tempo::seconds_to_bar(ctx.tempo_map, std::max(0.0, latest_audio_end(ctx)));
    return std::ceil(std::max({2.0, audio, latest_midi_bar(ctx.document)}));
}

// Trims before measuring, so outer spaces do not count towards the limit. Callers must store the
// returned name, not the one they passed in.
std::expected<std::string, RefusalDto> check_period_name(std::string_view name) {
    std::string trimmed = trim_unicode(name);
    if (trimmed.empty()) return std::unexpected(refusal("session.period_name_empty"));
    const std::size_t length = char_count(trimmed);
    if (length > kMaxNameLength) {
        json::Object params;
        params.push_unique("length", json::Value(json::Number::from_u64(length)));
        params.push_unique("max", json::Value(json::Number::from_u64(kMaxNameLength)));
        return std::unexpected(refusal("session.period_name_too_long", std::move(params)));
    }
    return trimmed;
}

// An end equal to the start is refused, since the period would hold no bars. Without an end only
// the start is checked.
std::expected<void, RefusalDto> check_period_range(double start, std::optional<double> end) {
    if (start < 1.0) return std::unexpected(refusal("session.marker_before_start"));
    if (end && start >= *end) {
        json::Object params;
        params.push_unique("start", json::Value(start));
        params.push_unique("end", json::Value(*end));
        return std::unexpected(refusal("session.period_range", std::move(params)));
    }
    return {};
}

// Two periods overlap when each starts before the other ends. Against a stored 5 to 9, a new 9 to
// 12 passes because 9 < 9 is false, while 8 to 12 is refused. The skip index leaves out the period
// being resized, which would otherwise collide with itself.
std::expected<void, RefusalDto> check_overlap(const json::Array& markers, std::optional<std::size_t> skip,
                                              double start, std::optional<double> end) {
    const double e = end.value_or(kInfinity);
    for (std::size_t i = 0; i < markers.size(); ++i) {
        if (skip && *skip == i) continue;
        const json::Value& entry = markers[i];
        const double bar = number_or(entry, "bar", 0.0);
        // An entry without an end would block everything after its bar; apply_period_edit avoids
        // this by filling in the ends first.
        const double other_end = number_or(entry, "end", kInfinity);
        if (start < other_end && bar < e) {
            const json::Value* name = entry.get("name");
            return std::unexpected(with_period("session.period_overlap", name ? *name : json::Value()));
        }
    }
    return {};
}

// The first match wins if a name occurs twice, and the name is compared as given, untrimmed.
std::expected<std::size_t, RefusalDto> find_period(const json::Array& markers, std::string_view name) {
    for (std::size_t i = 0; i < markers.size(); ++i)
        if (has_name(markers[i], name)) return i;
    return std::unexpected(with_period("session.period_unknown", json::Value(name)));
}

// Every refusal returns before the list is stored, so the document then keeps its old markers,
// without the ends filled in here.
EditOutcome apply_period_edit(EditContext& ctx, std::string_view action, std::string_view name,
                              const std::optional<std::string>& new_name, std::optional<double> start,
                              std::optional<double> end) {
    const double song_end = song_end_bar(ctx);
    json::Array markers = markers_of(ctx.document);

    // Every plain marker becomes a period ending where it implicitly ends.
    const std::vector<Span> spans = period_spans(markers);
    // The spans share the list's indexes, so entries must not be moved, added or removed until
    // this loop is done.
    for (std::size_t i = 0; i < markers.size(); ++i) {
        json::Value& entry = markers[i];
        if (!entry.is_object() || number_at(entry, "end")) continue;
        // An entry with no later bar runs to the song's end, but for at least one bar: with a song
        // end of 8, a marker at 4 ends at 8 and a marker at 10 ends at 11.
        const double implied = spans[i].end.value_or(std::max(song_end, number_or(entry, "bar", 0.0) + 1.0));
        entry.as_object().set("end", json::Value(implied));
    }

    if (action == "create") {
        auto trimmed = check_period_name(name);
        if (!trimmed) return EditOutcome::refused(std::move(trimmed.error()));
        if (name_taken(markers, *trimmed))
            return EditOutcome::refused(with_period("session.period_name_taken", json::Value(*trimmed)));
        if (!start) {
            json::Object params;
            params.push_unique("action", json::Value("create"));
            return EditOutcome::refused(refusal("session.bar_required", std::move(params)));
        }
        if (!end) return EditOutcome::refused(refusal("session.period_end_required"));
        if (auto r = check_period_range(*start, end); !r) return EditOutcome::refused(std::move(r.error()));
        if (auto r = check_overlap(markers, std::nullopt, *start, end); !r)
            return EditOutcome::refused(std::move(r.error()));
        markers.push_back(period_entry(*trimmed, *start, end));
    } else if (action == "rename") {
        auto index = find_period(markers, name);
        if (!index) return EditOutcome::refused(std::move(index.error()));
        if (!new_name) return EditOutcome::refused(refusal("session.period_name_empty"));
        auto trimmed = check_period_name(*new_name);
        if (!trimmed) return EditOutcome::refused(std::move(trimmed.error()));
        // A period may keep its own name; without the first test it would find that name taken by
        // itself.
        if (*trimmed != name && name_taken(markers, *trimmed))
            return EditOutcome::refused(with_period("session.period_name_taken", json::Value(*trimmed)));
        markers[*index].as_object().set("name", json::Value(*trimmed));
    } else if (action == "resize") {
        auto index = find_period(markers, name);
        if (!index) return EditOutcome::refused(std::move(index.error()));
        const json::Value& entry = markers[*index];
        // A bound that is not given keeps its stored value, so a resize with only an end of 12
        // turns 5 to 9 into 5 to 12.
        const double s = start.value_or(number_or(entry, "bar", 1.0));
        const std::optional<double> e = end ? end : number_at(entry, "end");
        if (auto r = check_period_range(s, e); !r) return EditOutcome::refused(std::move(r.error()));
        if (auto r = check_overlap(markers, *index, s, e); !r) return EditOutcome::refused(std::move(r.error()));
        markers[*index] = period_entry(name, s, e);
    } else if (action == "delete") {
        auto index = find_period(markers, name);
        if (!index) return EditOutcome::refused(std::move(index.error()));
        markers.erase(markers.begin() + static_cast<std::ptrdiff_t>(*index));
    } else {
        json::Object params;
        params.push_unique("action", json::Value(action));
        return EditOutcome::refused(refusal("session.unknown_action", std::move(params)));
    }

    sort_by_bar(markers);
    ctx.document.as_object().set("markers", json::Value(std::move(markers)));
    return EditOutcome::applied();
}

}  // namespace plevik::periods
