/*
 * Turns stored session documents into the JSON answers that describe songs. song_info reads one
 * document in full and builds it up track by track, clip by clip and take by take, while
 * song_summaries loads the document of each listed song and reduces it to a short entry with clip
 * lanes. Both build the tempo map first and stop with its error text, since bars and seconds are
 * converted through it. Missing or mistyped fields are replaced by defaults in small typed readers
 * instead of failing. The remaining functions name and create export folders and move recorded
 * notes onto a grid.
 */
#include "application/plevik/reads/info.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include "adapters/history_journal.hpp"
#include "adapters/known_folders.hpp"
#include "adapters/session_store.hpp"
#include "adapters/wav_probe.hpp"
#include "application/plevik/reads/described.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/songs/periods.hpp"
#include "application/plevik/reads/read.hpp"

namespace fs = std::filesystem;

namespace plevik::info {

namespace {

// Has static lifetime because array_of hands out references to it.
const json::Array kEmpty;

// A missing key and a value of another type, such as the string "3", both give the fallback.
double num(const json::Value& v, std::string_view key, double fallback) {
    const json::Value* m = v.get(key);
    return m && m->is_number() ? m->number().as_double() : fallback;
}

// Used for indexes and counts: a negative number is not held as unsigned, so it takes the fallback
// instead of wrapping to a huge value.
std::uint64_t count(const json::Value& v, std::string_view key, std::uint64_t fallback) {
    const json::Value* m = v.get(key);
    return m && m->is_u64() ? m->number().u : fallback;
}

// The parser may hold a whole number as signed or unsigned, so both forms are tried. An unsigned
// value above the int64 maximum gives nullopt, because the cast would turn it negative.
std::optional<std::int64_t> integer_of(const json::Value* m) {
    if (!m) return std::nullopt;
    if (m->is_i64()) return m->number().i;
    if (m->is_u64() && m->number().u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(m->number().u);
    return std::nullopt;
}

std::int64_t integer(const json::Value& v, std::string_view key, std::int64_t fallback) {
    return integer_of(v.get(key)).value_or(fallback);
}

std::string str(const json::Value& v, std::string_view key) { return json_str(v, key); }

bool flag(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m && m->is_bool() && m->as_bool();
}

// The result refers into v or to kEmpty, so v must outlive it. Loops over a missing or mistyped
// list simply run zero times.
const json::Array& array_of(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m && m->is_array() ? m->as_array() : kEmpty;
}

std::string non_empty_or(const json::Value& v, std::string_view key, std::string_view fallback) {
    std::string s = json_str(v, key);
    return s.empty() ? std::string(fallback) : s;
}

// Unlike the typed readers this checks no type: whatever is stored under the key is copied, and
// the fallback serves only an absent key.
json::Value copy_or(const json::Value& v, std::string_view key, json::Value fallback) {
    const json::Value* m = v.get(key);
    return m ? *m : std::move(fallback);
}

// scale is the power of ten to keep: 1000 keeps three decimals. In the default rounding mode
// halves go to even, so 2.0625 becomes 2062.5, then 2062, then 2.062.
double round_to(double x, double scale) { return std::nearbyint(x * scale) / scale; }

// Casting a double that does not fit into int64 is undefined, so NaN and both ends are caught
// first. The bounds are plus and minus 2^63: the upper one itself does not fit, hence >=, while
// the lower one does, hence <.
std::int64_t saturating_i64(double x) {
    if (std::isnan(x)) return 0;
    const double r = std::nearbyint(x);
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Stored positions count bars from 0 and the answer counts from 1, so a clip at position 4 with
// length 2 is reported from bar 5 to bar 7. Note times stay in beats as stored.
json::Value midi_clip_entry(std::size_t n, const json::Value& clip) {
    const double position = num(clip, "position_bar", 0.0);
    const double length = num(clip, "length_bars", 0.0);
    json::Array notes;
    for (const json::Value& note : array_of(clip, "notes")) {
        json::Object e;
        e.push_unique("start_beat", json::Value(num(note, "start_beat", 0.0)));
        e.push_unique("duration_beats", json::Value(num(note, "duration_beats", 0.0)));
        e.push_unique("pitch", json::Value(integer(note, "pitch", 60)));
        e.push_unique("velocity", json::Value(integer(note, "velocity", 100)));
        e.push_unique("channel", json::Value(integer(note, "channel", 0)));
        notes.push_back(json::Value(std::move(e)));
    }
    json::Object out;
    out.push_unique("n", json::Value(static_cast<std::uint64_t>(n)));
    out.push_unique("from_bar", json::Value(round_to(position + 1.0, 1000.0)));
    out.push_unique("to_bar", json::Value(round_to(position + length + 1.0, 1000.0)));
    out.push_unique("notes", json::Value(std::move(notes)));
    out.push_unique("name", json::Value(str(clip, "name")));
    return json::Value(std::move(out));
}

json::Value send_entry(const json::Value& send) {
    json::Object out;
    out.push_unique("target", json::Value(str(send, "target")));
    out.push_unique("level_db", json::Value(num(send, "level_db", 0.0)));
    out.push_unique("pre_fader", json::Value(flag(send, "pre_fader")));
    return json::Value(std::move(out));
}

json::Value lane_entry(const json::Value& lane) {
    json::Array points;
    for (const json::Value& p : array_of(lane, "points")) {
        json::Object e;
        e.push_unique("position_s", json::Value(num(p, "position_s", 0.0)));
        e.push_unique("value", json::Value(num(p, "value", 0.0)));
        points.push_back(json::Value(std::move(e)));
    }
    json::Object out;
    out.push_unique("target", json::Value(str(lane, "target")));
    out.push_unique("points", json::Value(std::move(points)));
    return json::Value(std::move(out));
}

// Calls describe once per item in order, so the answer has the same length and numbering as the
// stored list.
template <class F>
json::Value each(const json::Array& items, F&& describe) {
    json::Array out;
    out.reserve(items.size());
    for (const json::Value& item : items) out.push_back(describe(item));
    return json::Value(std::move(out));
}

// One clip on a song_summaries lane, both values in seconds; MIDI clips are converted from bars
// before they get here.
struct Span {
    double start = 0;
    double duration = 0;
};

// Follows links, unlike has_own_metadata below, and drops the fraction of a second. Any stat
// failure gives nullopt, which song_summaries reports as a null date.
std::optional<std::int64_t> modified_seconds(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtime);
}

}  // namespace

// Missing, mistyped and stored empty strings all come back empty, so a caller that must tell them
// apart has to look at the value itself, as audible_tracks does for names.
std::string json_str(const json::Value& value, std::string_view key) {
    const json::Value* m = value.get(key);
    return m && m->is_string() ? m->as_string() : std::string();
}

// A stored whole-number "channels" decides between mono and stereo; without it, input 0 means
// stereo. With neither field the input defaults to 1, which gives mono.
TrackInput track_input_channels(const json::Value& track) {
    const std::int64_t input = integer(track, "input", 1);
    const std::int64_t right = integer(track, "input_right", 0);
    const std::optional<std::int64_t> channels = integer_of(track.get("channels"));
    const bool stereo = channels ? *channels == 2 : input == 0;
    if (json_str(track, "kind") == "instrument") return {1, 0, right};
    // A stereo track without a right input is reduced to input 0: channels 2 and input 3 give {2,
    // 0, 0}, while the same with input_right 4 gives {2, 3, 4}.
    if (stereo) return {2, right == 0 ? 0 : input, right};
    // A mono input outside 1 to 16 falls back to 1, including a stored 0 on a track whose channels
    // field says mono.
    return {1, input >= 1 && input <= 16 ? input : 1, right};
}

// Channels 2 with inputs 3 and 4 give "3+4", and a right input of 0 stands for the next one up, so
// 3 and 0 give the same text. Mono input 0, which instrument tracks carry, is shown as "1".
std::string input_label(std::int64_t channels, std::int64_t input, std::int64_t input_right) {
    if (channels == 2) {
        if (input == 0) return "stereo";
        return std::to_string(input) + "+" + std::to_string(input_right == 0 ? input + 1 : input_right);
    }
    return std::to_string(input == 0 ? 1 : input);
}

std::vector<std::string> audible_tracks(const json::Array& tracks, std::optional<std::string_view> excluded) {
    std::vector<const json::Value*> candidates;
    bool any_solo = false;
    for (const json::Value& t : tracks) {
        const json::Value* name = t.get("name");
        const std::optional<std::string_view> own =
            name && name->is_string() ? std::optional<std::string_view>(name->as_string()) : std::nullopt;
        if (own == excluded) continue;
        // Tracks with no audio and no MIDI clips drop out before solo is looked at, so soloing an
        // empty or excluded track does not silence the others.
        if (array_of(t, "clips").empty() && array_of(t, "midi_clips").empty()) continue;
        candidates.push_back(&t);
        any_solo = any_solo || flag(t, "solo");
    }
    std::vector<std::string> names;
    // Needs a second pass because any_solo is known only after all tracks have been seen. Once
    // something is soloed, mute is ignored: a track that is both soloed and muted is still listed.
    for (const json::Value* t : candidates)
        if (any_solo ? flag(*t, "solo") : !flag(*t, "mute")) names.push_back(json_str(*t, "name"));
    return names;
}

// The header's sample count covers all channels together: 96000 samples in 2 channels are 48000
// frames, or 1 s at 48 kHz. Zero channels give nullopt and a zero rate counts as 1, so neither
// division is by zero.
std::optional<double> wav_duration_seconds(const fs::path& path) {
    auto header = wav::probe_header(path);
    if (!header || header->channels == 0) return std::nullopt;
    const std::uint64_t frames = header->samples / header->channels;
    const double rate = header->sample_rate == 0 ? 1.0 : static_cast<double>(header->sample_rate);
    return static_cast<double>(frames) / rate;
}

// A stored duration_s wins and spares opening the file. Otherwise the clip runs to the end of its
// take: position 10, start 2 and an 8 s file end at 16. If the take or its file cannot be read, or
// start lies at or past its end, the clip ends where it begins.
double clip_end_seconds(const fs::path& studio, const json::Value& track, const json::Value& clip) {
    const double position = num(clip, "position_s", 0.0);
    if (const json::Value* d = clip.get("duration_s"); d && d->is_number()) return position + d->number().as_double();
    const double start = num(clip, "start_s", 0.0);
    const std::uint64_t take = count(clip, "take", 0);
    const json::Array& takes = array_of(track, "takes");
    double duration = 0.0;
    // take counts from 0 here, and a stale index beyond the list leaves the duration at 0.
    if (take < takes.size()) {
        const std::string file = json_str(takes[take], "file");
        if (!file.empty()) {
            // Joining with / keeps an absolute file path as it is, so only relative take files are
            // looked up under studio.
            if (auto length = wav_duration_seconds(studio / file); length && *length - start > 0) duration = *length - start;
        }
    }
    return position + duration;
}

// Writes Unix seconds as UTC text using whole-number calendar arithmetic, without the C library's
// time zone state. For example 951782400 gives 2000-02-29T00:00:00Z.
std::string format_datetime(std::int64_t s) {
    std::int64_t days = s / 86400;
    // Division truncates toward zero, so times before 1970 need a step down to the earlier day: -1
    // becomes day -1 with 86399 seconds left, which is 1969-12-31T23:59:59Z.
    if (s % 86400 < 0) --days;
    const std::int64_t secs = s - days * 86400;
    // Counts days from 1 March of year 0. With years starting in March the leap day comes last, so
    // it never shifts the months before it. An era is 400 years, or 146097 days, after which the
    // calendar repeats.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Removes the leap days already passed, so that dividing by 365 gives the year within the era,
    // 0 to 399. For 2000-02-29 doe is 146096, which gives 145999 / 365 = 399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March as 0, and every five months from there span 153 days. Day 365
    // gives month 11 and day 29, which is 29 February.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year:
    // 399 + 4 * 400 + 1 = 2000.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // Six 64-bit numbers take at most 20 characters each, and with six separators and the end mark
    // that is 127, so the text cannot be cut short.
    char text[160];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return text;
}

// Identity and bypass belong to the insert as a whole, while params and key_track come from the
// active slot. Slot B counts only when active_slot is "b" and slot_b is an object; otherwise the
// insert's own fields act as the slot.
json::Value insert_info(const json::Value& insert) {
    const json::Value* slot_b = insert.get("slot_b");
    const bool use_b = slot_b && slot_b->is_object() && json_str(insert, "active_slot") == "b";
    const json::Value& slot = use_b ? *slot_b : insert;
    json::Object out;
    out.push_unique("id", json::Value(str(insert, "id")));
    out.push_unique("kind", json::Value(str(insert, "kind")));
    out.push_unique("path", json::Value(str(insert, "path")));
    out.push_unique("bypass", json::Value(flag(insert, "bypass")));
    // The described form resolves the same slot and brings old EQ names to bands.
    json::Value described = std::move(described::describe_inserts(json::Array{insert}, {}).front());
    json::Value* params = described.get("params");
    out.push_unique("params", params ? std::move(*params) : json::Value(json::Array{}));
    // The key track is reported by name, straight from the slot. describe_inserts was given no ids
    // above, so its translated form is of no use here.
    out.push_unique("key_track", json::Value(str(slot, "key_track")));
    return json::Value(std::move(out));
}

// n is the number to show, already counted from 1 by the caller. Measurements come from the
// analysis object and are null when it or the key is absent, so "not analysed" stays distinct from
// a measured 0.
json::Value describe_take(std::size_t n, const json::Value& take) {
    const json::Value* analysis = take.get("analysis");
    const bool has = analysis && analysis->is_object();
    auto copied = [&](std::string_view key) {
        return has ? copy_or(*analysis, key, json::Value()) : json::Value();
    };
    json::Value loop;
    if (has) {
        if (const json::Value* l = analysis->get("loop"); l && !l->is_null()) {
            json::Object o;
            o.push_unique("from_bar", json::Value(num(*l, "from_bar", 0.0)));
            o.push_unique("to_bar", json::Value(num(*l, "to_bar", 0.0)));
            // Only the number of laps is reported, not the laps themselves.
            o.push_unique("laps", json::Value(static_cast<std::uint64_t>(array_of(*l, "laps").size())));
            loop = json::Value(std::move(o));
        }
    }
    json::Object out;
    out.push_unique("n", json::Value(static_cast<std::uint64_t>(n)));
    out.push_unique("file", json::Value(str(take, "file")));
    out.push_unique("bar", json::Value(num(take, "start_bar", 0.0)));
    out.push_unique("date", json::Value(str(take, "date")));
    out.push_unique("duration_bars", copied("duration_bars"));
    out.push_unique("peak_dbfs", copied("peak_dbfs"));
    out.push_unique("clipped_samples", copied("clipped_samples"));
    out.push_unique("grid_median_deviation_ms", copied("grid_median_deviation_ms"));
    out.push_unique("loop", std::move(loop));
    return json::Value(std::move(out));
}

// index counts from 0 and is shown from 1, as is the take number. Both ends go through the tempo
// map separately, so a clip that crosses a tempo change still gets its true end bar.
json::Value clip_info(const fs::path& studio, const json::Value& track, const json::Value& clip, std::size_t index,
                      const tempo::TempoMap& map) {
    const double from = tempo::seconds_to_bar(map, num(clip, "position_s", 0.0));
    const double to = tempo::seconds_to_bar(map, clip_end_seconds(studio, track, clip));
    json::Object out;
    out.push_unique("n", json::Value(static_cast<std::uint64_t>(index + 1)));
    out.push_unique("take", json::Value(count(clip, "take", 0) + 1));
    out.push_unique("from_bar", json::Value(round_to(from, 1000.0)));
    out.push_unique("to_bar", json::Value(round_to(to, 1000.0)));
    out.push_unique("start_in_take_s", json::Value(round_to(num(clip, "start_s", 0.0), 1000.0)));
    out.push_unique("gain_db", json::Value(num(clip, "gain_db", 0.0)));
    // Stored seconds become whole milliseconds; an absurdly large fade is clamped to the int64
    // range instead of overflowing.
    out.push_unique("fade_in_ms", json::Value(saturating_i64(num(clip, "fade_in_s", 0.0) * 1000.0)));
    out.push_unique("fade_out_ms", json::Value(saturating_i64(num(clip, "fade_out_s", 0.0) * 1000.0)));
    out.push_unique("name", json::Value(str(clip, "name")));
    out.push_unique("normalization_lufs", copy_or(clip, "normalization_lufs", json::Value()));
    return json::Value(std::move(out));
}

// audible must be worked out over the whole song beforehand, because a solo on one track decides
// whether the others are heard.
json::Value track_info(const fs::path& studio, const json::Value& track, const tempo::TempoMap& map,
                       const std::unordered_set<std::string>& audible) {
    const TrackInput in = track_input_channels(track);
    const std::string label = input_label(in.channels, in.input, in.input_right);

    json::Array clips;
    const json::Array& stored = array_of(track, "clips");
    for (std::size_t i = 0; i < stored.size(); ++i) clips.push_back(clip_info(studio, track, stored[i], i, map));
    json::Array takes;
    const json::Array& stored_takes = array_of(track, "takes");
    for (std::size_t i = 0; i < stored_takes.size(); ++i) takes.push_back(describe_take(i + 1, stored_takes[i]));
    json::Array midi;
    const json::Array& stored_midi = array_of(track, "midi_clips");
    for (std::size_t i = 0; i < stored_midi.size(); ++i) midi.push_back(midi_clip_entry(i + 1, stored_midi[i]));

    const std::string name = str(track, "name");
    json::Object out;
    out.push_unique("name", json::Value(name));
    out.push_unique("mute", json::Value(flag(track, "mute")));
    out.push_unique("solo", json::Value(flag(track, "solo")));
    out.push_unique("gain_db", json::Value(num(track, "gain_db", 0.0)));
    out.push_unique("pan", json::Value(num(track, "pan", 0.0)));
    // These are the normalised values, not the stored ones: a mono track with a stored input of 40
    // is reported with input 1, matching input_source.
    out.push_unique("input", json::Value(in.input));
    out.push_unique("input_right", json::Value(in.input_right));
    out.push_unique("input_source", json::Value(label));
    out.push_unique("channel", json::Value(integer(track, "channel", 0)));
    // Looked up by name, so tracks that share a name share this answer.
    out.push_unique("audible", json::Value(audible.contains(name)));
    out.push_unique("color", json::Value(str(track, "color")));
    // Uses the effective list instead of the stored one, so old per-track EQ and compressor fields
    // appear as ordinary inserts ahead of the stored ones.
    out.push_unique("inserts", each(described::effective_track_inserts(track), insert_info));
    out.push_unique("clips", json::Value(std::move(clips)));
    out.push_unique("takes", json::Value(std::move(takes)));
    out.push_unique("kind", json::Value(non_empty_or(track, "kind", "audio")));
    out.push_unique("channels", json::Value(in.channels));
    out.push_unique("instrument", json::Value(non_empty_or(track, "instrument", "builtin")));
    out.push_unique("midi_clips", json::Value(std::move(midi)));
    out.push_unique("instrument_params", copy_or(track, "instrument_params", json::Value(json::Object{})));
    out.push_unique("folder", json::Value(str(track, "folder")));
    out.push_unique("output", json::Value(str(track, "output")));
    out.push_unique("sends", each(array_of(track, "sends"), send_entry));
    out.push_unique("automation", each(array_of(track, "automation"), lane_entry));
    out.push_unique("frozen", json::Value(flag(track, "frozen")));
    return json::Value(std::move(out));
}

// Fails with the tempo map's text or the history journal's, and both are checked before any track
// is described. A document without tracks or markers still gives a full answer with empty lists.
std::expected<json::Value, std::string> song_info(const fs::path& studio, const json::Value& doc) {
    auto map = session_tempo_map(doc);
    if (!map) return std::unexpected(map.error());
    const json::Array& tracks = array_of(doc, "tracks");
    std::unordered_set<std::string> audible;
    for (std::string& n : audible_tracks(tracks, std::nullopt)) audible.insert(std::move(n));
    auto counts = history_journal::counts(studio);
    if (!counts) return std::unexpected(counts.error().text());
    const std::string folder = session_store::path_text(studio);

    json::Array track_entries;
    track_entries.reserve(tracks.size());
    for (const json::Value& t : tracks) track_entries.push_back(track_info(studio, t, *map, audible));

    const json::Array& markers = array_of(doc, "markers");
    const std::vector<periods::Span> spans = periods::period_spans(markers);
    json::Array marker_entries;
    // Spans are matched to markers by position in the list; taking the smaller size keeps both
    // indexes in range should the lengths differ.
    for (std::size_t i = 0; i < std::min(markers.size(), spans.size()); ++i) {
        json::Object m;
        m.push_unique("name", json::Value(str(markers[i], "name")));
        m.push_unique("bar", json::Value(num(markers[i], "bar", 0.0)));
        m.push_unique("end", spans[i].end ? json::Value(*spans[i].end) : json::Value());
        m.push_unique("end_explicit", json::Value(spans[i].explicit_end));
        marker_entries.push_back(json::Value(std::move(m)));
    }

    const std::string signature = json_str(doc, "time_signature");
    json::Object out;
    out.push_unique("song", json::Value(str(doc, "name")));
    out.push_unique("bpm", json::Value(num(doc, "bpm", 120.0)));
    out.push_unique("sample_rate", json::Value(count(doc, "sr", 48000)));
    out.push_unique("folder", json::Value(folder));
    out.push_unique("time_signature", json::Value(signature.empty() ? std::string("4/4") : signature));
    out.push_unique("key", json::Value(str(doc, "key")));
    out.push_unique("master_gain_db", json::Value(num(doc, "master_gain_db", 0.0)));
    out.push_unique("auto_fade_in_ms", json::Value(num(doc, "auto_fade_in_ms", 10.0)));
    out.push_unique("auto_fade_out_ms", json::Value(num(doc, "auto_fade_out_ms", 10.0)));
    out.push_unique("markers", json::Value(std::move(marker_entries)));
    out.push_unique("tracks", json::Value(std::move(track_entries)));
    out.push_unique("master_inserts", each(array_of(doc, "master_inserts"), insert_info));
    out.push_unique("bpm_ramp", json::Value(flag(doc, "bpm_ramp")));
    out.push_unique("tempo_changes", each(array_of(doc, "tempo_changes"), [](const json::Value& c) {
        json::Object e;
        e.push_unique("bar", json::Value(num(c, "bar", 0.0)));
        e.push_unique("bpm", json::Value(num(c, "bpm", 120.0)));
        e.push_unique("ramp", json::Value(flag(c, "ramp")));
        return json::Value(std::move(e));
    }));
    out.push_unique("signature_changes", each(array_of(doc, "signature_changes"), [](const json::Value& c) {
        json::Object e;
        e.push_unique("bar", json::Value(count(c, "bar", 0)));
        e.push_unique("numerator", json::Value(count(c, "numerator", 4)));
        e.push_unique("denominator", json::Value(count(c, "denominator", 4)));
        return json::Value(std::move(e));
    }));
    // These keys are present in every answer with fixed empty values, whatever the document holds.
    out.push_unique("removed", json::Value());
    out.push_unique("split", json::Value());
    out.push_unique("normalization", json::Value());
    out.push_unique("regions", json::Value(json::Array{}));
    out.push_unique("undos_left", json::Value(static_cast<std::uint64_t>(counts->undo)));
    out.push_unique("redos_left", json::Value(static_cast<std::uint64_t>(counts->redo)));
    out.push_unique("playback_updated", json::Value());
    return json::Value(std::move(out));
}

namespace {

// Whole seconds of the system clock since 1970; 0 before.
std::int64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s > 0 ? s : 0;
}

// A path "exists" when its own metadata reads, so a dangling link counts.
bool has_own_metadata(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// An absolute destination stays as it is and a relative one goes under root: "mix/a" under /songs
// becomes /songs/mix/a. If the profile folder is unknown, "~/x" is not expanded and counts as
// relative too.
fs::path given_destination(std::string_view root, const std::string& destination) {
    fs::path dest(destination);
    if (destination.starts_with("~/")) {
        // Both characters of "~/" must go: "/x" would be absolute, and joining it would discard
        // the profile folder.
        if (auto profile = known_folders::profile_folder()) dest = *profile / destination.substr(2);
    }
    if (dest.is_relative()) dest = fs::path(root) / dest;
    return dest;
}

// The first try has no suffix and later ones count from 2: name, name_2, name_3.
fs::path numbered(const fs::path& base, const std::string& name, std::uint64_t n) {
    return base / (n == 1 ? name : name + "_" + std::to_string(n));
}

// The code arrives by value, so the calls made while building the text cannot disturb it through
// errno.
std::unexpected<std::string> os_failure(const fs::path& p, int error) {
    return std::unexpected(session_store::path_text(p) + ": " + std::system_category().message(error));
}

// Creates missing parents too, and a folder that already exists counts as success.
std::expected<void, std::string> make_folders(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return os_failure(p, ec.value());
    return {};
}

}  // namespace

// Only works out a path and creates nothing, so another process may take the name before it is
// used. claim_export_folder is the one that reserves it.
fs::path resolve_export_path(const fs::path& studio, std::string_view root,
                             const std::optional<std::string>& destination) {
    if (destination && !destination->empty()) return given_destination(root, *destination);
    const fs::path base = studio / "export";
    const std::string name = digits_only(format_datetime(unix_now()));
    std::uint64_t n = 1;
    while (has_own_metadata(numbered(base, name, n))) ++n;
    return numbered(base, name, n);
}

// A given destination is created if needed and may be a folder already in use. Without one, the
// caller gets a folder that this call itself created.
std::expected<fs::path, std::string> claim_export_folder(const fs::path& studio, std::string_view root,
                                                         const std::optional<std::string>& destination) {
    if (destination && !destination->empty()) {
        const fs::path dest = given_destination(root, *destination);
        if (auto made = make_folders(dest); !made) return std::unexpected(made.error());
        return dest;
    }
    const fs::path base = studio / "export";
    // The export folder has to exist first, because mkdir creates only the last level of a path.
    if (auto made = make_folders(base); !made) return std::unexpected(made.error());
    // A plain mkdir fails on an existing folder, so each claim gets its own.
    const std::string name = digits_only(format_datetime(unix_now()));
    // Two claims within the same second share the time-based name, so the second one moves on to
    // name_2. Only "already exists" leads to another try; any other error, such as a full disk,
    // would repeat for each number and ends the loop.
    for (std::uint64_t n = 1;; ++n) {
        const fs::path candidate = numbered(base, name, n);
        if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
        if (errno != EEXIST) return os_failure(candidate, errno);
    }
}

// Moves note starts to the nearest grid line and leaves durations, clip position and clip length
// alone. The untouched notes are returned beside the snapped ones; with grid kind none that second
// list is empty.
SnappedNotes snap_to_grid(double position_bar, double length_bars, const std::vector<RecordedNote>& notes,
                          const NoteGrid& grid, double beats_per_bar) {
    if (grid.kind == NoteGrid::Kind::none) return {notes, {}, position_bar, length_bars};
    // The grid is anchored at the start of the song, not of the clip. A clip at bar position 1.5
    // in 4/4 has offset 6; on a bar grid its note at beat 1 lies at 7, snaps to 8 and ends up at
    // beat 2 of the clip.
    const double offset = position_bar * beats_per_bar;
    const double step = grid.kind == NoteGrid::Kind::bar ? beats_per_bar : grid.step_beats;
    std::vector<RecordedNote> snapped = notes;
    for (RecordedNote& note : snapped) {
        const double t = note.start_beat + offset;
        const double q = std::nearbyint(t / step);  // halves to even
        const double start = t + (q * step - t) - offset;
        // The nearest line may lie before the clip: with offset 5 and step 4, a note at 0.5 snaps
        // to 4, which would be beat -1, so it is held at 0.
        note.start_beat = start >= 0.0 ? start : 0.0;  // NaN and negatives give 0
    }
    return {std::move(snapped), notes, position_bar, length_bars};
}

// The whole call fails if any listed song has an unreadable session or a broken tempo map; no
// partial list is returned.
std::expected<json::Value, std::string> song_summaries(std::string_view root, std::string_view index) {
    const json::Value listed = read::list_songs(root, index);
    const json::Value* registry = listed.get("index");
    json::Array summaries;
    for (const json::Value& name : array_of(listed, "found")) {
        if (!name.is_string()) continue;
        const json::Value* entry = registry ? registry->get(name.as_string()) : nullptr;
        // A folder recorded in the index takes precedence, so songs may live outside root; the
        // others are expected in root under their own name.
        const fs::path folder = entry && entry->is_string() ? fs::path(entry->as_string()) : fs::path(root) / name.as_string();
        const fs::path studio = folder / "studio";
        auto doc = session_store::read_session_json(studio);
        if (!doc) return std::unexpected(doc.error().text());
        auto map = session_tempo_map(*doc);
        if (!map) return std::unexpected(map.error());

        double length = 0.0;
        json::Array lanes;
        const json::Array& tracks = array_of(*doc, "tracks");
        for (const json::Value& t : tracks) {
            std::vector<Span> spans;
            for (const json::Value& c : array_of(t, "clips")) {
                const json::Value* d = c.get("duration_s");
                // Only audio clips that store their duration enter the overview, so no WAV file is
                // opened here, unlike in clip_end_seconds.
                if (d && d->is_number()) spans.push_back({num(c, "position_s", 0.0), d->number().as_double()});
            }
            for (const json::Value& c : array_of(t, "midi_clips")) {
                // The tempo map counts bars from 1. The duration is the difference of two
                // converted ends, not length times a fixed bar time, since the tempo may change
                // inside the clip.
                const double s = num(c, "position_bar", 0.0) + 1.0;
                const double e = s + num(c, "length_bars", 0.0);
                const double from = tempo::bar_to_seconds(*map, s);
                spans.push_back({from, tempo::bar_to_seconds(*map, e) - from});
            }
            // Audio and MIDI clips were gathered one kind after the other; sorting puts them in
            // time order on one lane, the shorter first when they start together.
            std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
                if (a.start != b.start) return a.start < b.start;
                return a.duration < b.duration;
            });
            json::Array clips;
            for (const Span& s : spans) {
                const double end = s.start + s.duration;
                // length runs across all tracks of the song and starts at 0, so a song without
                // clips has duration 0. An end that is not a number is left out.
                if (!std::isnan(end)) length = std::max(length, end);
                clips.push_back(json::Value(json::Array{json::Value(s.start), json::Value(s.duration)}));
            }
            json::Object lane;
            lane.push_unique("name", json::Value(str(t, "name")));
            lane.push_unique("color", json::Value(str(t, "color")));
            lane.push_unique("clips", json::Value(std::move(clips)));
            lanes.push_back(json::Value(std::move(lane)));
        }

        const std::optional<std::int64_t> mtime = modified_seconds(studio / session_store::kSessionFile);
        json::Object overview;
        overview.push_unique("duration_s", json::Value(round_to(length, 100.0)));
        overview.push_unique("lanes", json::Value(std::move(lanes)));
        json::Object s;
        s.push_unique("name", json::Value(name.as_string()));
        s.push_unique("bpm", json::Value(num(*doc, "bpm", 120.0)));
        s.push_unique("sample_rate", json::Value(count(*doc, "sr", 48000)));
        // The date is when the session file was last modified; it is null if the file cannot be
        // examined or its time lies before 1970.
        s.push_unique("date", mtime && *mtime >= 0 ? json::Value(format_datetime(*mtime)) : json::Value());
        s.push_unique("tracks", json::Value(static_cast<std::uint64_t>(tracks.size())));
        s.push_unique("key", json::Value(str(*doc, "key")));
        s.push_unique("folder", json::Value(session_store::path_text(folder)));
        s.push_unique("overview", json::Value(std::move(overview)));
        summaries.push_back(json::Value(std::move(s)));
    }
    return json::Value(std::move(summaries));
}

}  // namespace plevik::info

namespace plevik {

// Turns "2024-01-05T09:30:00Z" into "20240105093000" for export folder names. As format_datetime
// pads each field with zeros, such names sort in time order.
std::string digits_only(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

}  // namespace plevik
