/*
 * Answers the POST requests for three song tools (drum generation, MIDI file import, audio to
 * MIDI) and for the diagnostic report, its archive and its sending. menu_route picks the handler
 * from the path. A song handler checks the request's own values, reads the song through song_info,
 * builds a vector of BeatNote and turns it into a JSON edit. That edit is the last step that can
 * fail, so a refusal before it leaves the song's history as it was. The three diagnostics calls
 * share build_report, which passes its log excerpts through mask_text.
 */
#include "bin/backend/routes/menu_routes.hpp"

#include <smf.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "adapters/app_settings.hpp"
#include "adapters/atomic_file.hpp"
#include "adapters/engine_files.hpp"
#include "bin/backend/links/engine_link.hpp"
#include "bin/backend/routes/engine_routes.hpp"
#include "bin/backend/own_state.hpp"
#include "bin/backend/links/song_link.hpp"
#include "bin/backend/links/tracker_client.hpp"
#include "bin/backend/standin_files.hpp"
#include "entrypoints/control/url_decode.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace fs = std::filesystem;
namespace {

Reply ok(const json::Value& v) { return Reply{200, json::to_compact(v)}; }

json::Value num(double v) { return json::Value(v); }
json::Value integer(std::int64_t v) { return json::Value(json::Number::from_i64(v)); }

std::string number_text(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// 400 menu.value_range naming the field and its limits.
Reply out_of_range(std::string_view field, double low, double high) {
    json::Object p;
    p.push_unique("field", json::Value(field));
    // A whole limit goes out as a JSON integer, 256 rather than a floating-point value. The bound
    // of 1e15 keeps the cast to std::int64_t well inside its range.
    auto limit = [](double v) { return v == std::floor(v) && std::fabs(v) < 1e15 ? integer(static_cast<std::int64_t>(v)) : num(v); };
    p.push_unique("min", limit(low));
    p.push_unique("max", limit(high));
    return failure(400,
                   std::string(field) + " must lie between " + number_text(low) + " and " + number_text(high),
                   "menu.value_range", json::to_compact(json::Value(std::move(p))));
}

// A number member within [low, high] (integral when asked), its default when
// absent or null, or the refusal.
std::expected<double, Reply> number_in(const json::Value& body, std::string_view key, double fallback, double low,
                                       double high, bool whole = false) {
    // The fallback is returned without a range check, so callers must pass one that already lies
    // within the limits. A member of another type, such as the string "8", is refused like a
    // number outside the range and is not replaced by the fallback.
    const json::Value* v = body.get(key);
    if (v == nullptr || v->is_null()) return fallback;
    if (!v->is_number()) return std::unexpected(out_of_range(key, low, high));
    const double d = v->number().as_double();
    // With whole set, 2.5 is refused even when it lies between the limits. Callers rely on this
    // when they cast the result to an integer.
    if (!std::isfinite(d) || d < low || d > high || (whole && d != std::floor(d)))
        return std::unexpected(out_of_range(key, low, high));
    return d;
}

// Unlike number_in this never refuses: a member that is absent, null or of another type, such as 1
// or "true", gives the fallback.
bool flag_of(const json::Value& body, std::string_view key, bool fallback) {
    const json::Value* v = body.get(key);
    return v != nullptr && v->is_bool() ? v->as_bool() : fallback;
}

// Reads from the song's or the engine's JSON, where a missing or mistyped member is no error and
// gives the fallback. The is_object test lets callers pass array elements without checking them
// first.
double number_of(const json::Value& v, std::string_view key, double fallback) {
    const json::Value* m = v.is_object() ? v.get(key) : nullptr;
    return m != nullptr && m->is_number() ? m->number().as_double() : fallback;
}

// atoi stops at the slash, so "6/8" gives 6 and "3/4" gives 3; the lower figure plays no part.
// Text without a leading number gives 0, which falls outside 1 to 32 and becomes 4, so callers may
// divide by the result.
int beats_per_bar(const json::Value& info) {
    auto signature = string_member(info, "time_signature").value_or("4/4");
    int n = std::atoi(signature.c_str());
    return n >= 1 && n <= 32 ? n : 4;
}

// base, or base followed by " 2", " 3"... : the first name no track has.
std::string free_track_name(const json::Value& info, const std::string& base) {
    if (track_of(info, base) == nullptr) return base;
    // Numbering starts at 2 because the plain name counts as the first: with "Drums" and "Drums 2"
    // taken the answer is "Drums 3". The loop ends because a song has a finite number of tracks.
    for (int i = 2;; ++i) {
        std::string name = base + " " + std::to_string(i);
        if (track_of(info, name) == nullptr) return name;
    }
}

json::Value notes_json(const std::vector<BeatNote>& notes) {
    json::Array out;
    for (const auto& n : notes) {
        json::Object o;
        // Times are rounded to four decimals of a beat, so 1.0 / 3 is sent as 0.3333. to_midi
        // drops notes of 1e-4 beats or less beforehand, which keeps a duration from being rounded
        // to zero here.
        o.push_unique("start_beat", num(std::round(n.start_beat * 10000) / 10000));
        o.push_unique("duration_beats", num(std::round(n.duration_beats * 10000) / 10000));
        o.push_unique("pitch", integer(n.pitch));
        o.push_unique("velocity", integer(n.velocity));
        o.push_unique("channel", integer(n.channel));
        out.push_back(json::Value(std::move(o)));
    }
    return json::Value(std::move(out));
}

json::Value add_track_edit(const std::string& name) {
    json::Object e;
    e.push_unique("family", json::Value("tracks"));
    e.push_unique("op", json::Value("add"));
    e.push_unique("name", json::Value(name));
    e.push_unique("kind", json::Value("instrument"));
    e.push_unique("channels", integer(1));
    // A default json::Value is null: the new track is given no input.
    e.push_unique("input", json::Value());
    return json::Value(std::move(e));
}

// position_bar counts from 0 here, while the clips in the song's JSON count bars from 1; to_midi
// subtracts 1 before it calls. The notes' beats count from the start of the clip, not of the song.
json::Value midi_clip_edit(const std::string& track, double position_bar, double length_bars, const std::string& name,
                           const std::vector<BeatNote>& notes) {
    json::Object e;
    e.push_unique("family", json::Value("midi"));
    e.push_unique("op", json::Value("create"));
    e.push_unique("track", json::Value(track));
    e.push_unique("position_bar", num(position_bar));
    e.push_unique("length_bars", num(length_bars));
    e.push_unique("name", json::Value(name));
    e.push_unique("notes", notes_json(notes));
    return json::Value(std::move(e));
}

// The edits as one step of the song's history.
Reply batch_edit(std::string_view song, json::Array edits) {
    json::Object e;
    e.push_unique("family", json::Value("batch"));
    e.push_unique("edits", json::Value(std::move(edits)));
    return song_edit(song, std::move(e));
}

bool succeeded(const Reply& r) { return r.status >= 200 && r.status < 300; }

// ---------------------------------------------------------------- drums

// One bar of sixteenths per drum: 'x' a hit, 'o' a hit kept by density only.
struct DrumLine {
    int pitch;
    // One character per sixteenth, 16 in each line of the table. drum_pattern takes the step
    // modulo this length, so the text must not be empty.
    std::string_view steps;
    int velocity;
};
struct DrumStyle {
    std::string_view id;
    std::vector<DrumLine> lines;
};

// General MIDI percussion key numbers. They mean drums only on the percussion channel, which
// drum_pattern sets as channel 9 counted from 0.
constexpr int kKick = 36, kSnare = 38, kClosedHat = 42, kPedalHat = 44, kOpenHat = 46, kCrash = 49, kClap = 39,
              kRide = 51, kHighTom = 50, kMidTom = 47, kLowTom = 45, kHiWood = 76, kLowWood = 77;

// The one table of patterns. drum_styles takes its ids from here, so a style added to the table is
// accepted by generate_drums without another change. The first entry is also what drum_pattern
// falls back on for an unknown id.
const std::vector<DrumStyle>& styles() {
    static const std::vector<DrumStyle> all = {
        {"rock", {{kKick, "x.......x.x.....", 110}, {kSnare, "....x.......x...", 105}, {kClosedHat, "x.o.x.o.x.o.x.o.", 80}}},
        {"rock_simple", {{kKick, "x.......x.......", 110}, {kSnare, "....x.......x...", 100}, {kClosedHat, "x...x...x...x...", 80}}},
        {"rock_sixteenths", {{kKick, "x.......x.x.....", 110}, {kSnare, "....x.......x...", 105}, {kClosedHat, "xoxoxoxoxoxoxoxo", 75}}},
        {"half_time", {{kKick, "x.......o.......", 110}, {kSnare, "........x.......", 110}, {kClosedHat, "x.o.x.o.x.o.x.o.", 75}}},
        {"feet", {{kKick, "x.......x.......", 105}, {kPedalHat, "....x.......x...", 85}}},
        {"rond_loudeac", {{kKick, "x.....x.....x...", 105}, {kSnare, "...o.....o....x.", 90}, {kClosedHat, "x.x.x.x.x.x.x.x.", 70}}},
        {"rond_inverse", {{kKick, "x...x.....x.....", 105}, {kSnare, "......x.....x...", 95}, {kClosedHat, "x.x.x.x.x.x.x.x.", 70}}},
        {"metronome", {{kHiWood, "x...............", 110}, {kLowWood, "....x...x...x...", 90}}},
        {"four_on_floor", {{kKick, "x...x...x...x...", 115}, {kClap, "....x.......x...", 100}, {kOpenHat, "..x...x...x...x.", 80}}},
        {"house", {{kKick, "x...x...x...x...", 115}, {kClap, "....x.......x...", 100}, {kClosedHat, "o.x.o.x.o.x.o.x.", 75}, {kOpenHat, "..x...x...x...x.", 70}}},
        {"techno", {{kKick, "x...x...x...x...", 120}, {kClosedHat, "..x...x...x...x.", 85}, {kRide, "xoxoxoxoxoxoxoxo", 60}}},
        {"breakbeat", {{kKick, "x.........x..o..", 110}, {kSnare, "....x..o.o..x...", 100}, {kClosedHat, "x.x.x.x.x.x.x.x.", 75}}},
        {"drum_and_bass", {{kKick, "x.........x.....", 115}, {kSnare, "....x.......x..o", 105}, {kClosedHat, "x.xox.xox.xox.xo", 70}}},
        {"trap", {{kKick, "x......x..x.....", 115}, {kSnare, "........x.......", 105}, {kClosedHat, "xxxxxxxoxxxxxoxx", 65}}},
    };
    return all;
}

// splitmix64: a small generator whose sequence a seed fixes.
struct Random {
    // The whole state is this one number, so the same seed followed by the same order of calls
    // gives the same values. Adding, removing or reordering a draw in drum_pattern changes what
    // existing seeds produce.
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Keeps the upper 53 bits, as many as a double holds exactly, and divides by 2 to the power
    // 53. The result is at least 0 and below 1, so a test against a density of 1 always passes and
    // one against 0 always fails.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

Reply generate_drums(std::string_view song, std::string_view body_text) {
    json::Value body = object_body(body_text);
    DrumRequest r;
    auto style = string_member(body, "style").value_or("rock");
    // The style is checked here because drum_pattern does not refuse an unknown one but plays the
    // first style of the table instead.
    const auto& known = drum_styles();
    if (std::find(known.begin(), known.end(), style) == known.end()) {
        json::Object p;
        p.push_unique("field", json::Value("style"));
        return failure(400, "unknown drum style " + style, "menu.value_invalid",
                       json::to_compact(json::Value(std::move(p))));
    }
    r.style = style;
    auto bars = number_in(body, "bars", 8, 1, 256, true);
    if (!bars) return bars.error();
    auto density = number_in(body, "density", 1, 0, 1);
    if (!density) return density.error();
    auto fill = number_in(body, "fill_period", 4, 0, 64, true);
    if (!fill) return fill.error();
    // The upper limit is 2 to the power 32 less 1, which a double holds exactly, so the seed
    // reaches the generator without rounding. Without a seed it is 0, and repeated requests with
    // the same settings give the same pattern.
    auto seed = number_in(body, "seed", 0, 0, 4294967295.0, true);
    if (!seed) return seed.error();
    r.bars = static_cast<int>(*bars);
    r.density = *density;
    r.fill_period = static_cast<int>(*fill);
    r.seed = static_cast<std::int64_t>(*seed);
    r.humanize = flag_of(body, "humanize", false);

    // The song is read only after the request's values have passed, since the pattern needs its
    // time signature and the new track needs a name that is still free.
    auto info = song_info(song);
    if (!info) return info.error();
    r.beats_per_bar = beats_per_bar(*info);
    const std::string track = free_track_name(*info, "Drums");
    auto notes = drum_pattern(r);
    // The track's edit must come before the clip's, which refers to it by name. Both go in one
    // batch, so the history gets them as a single step.
    json::Array edits;
    edits.push_back(add_track_edit(track));
    edits.push_back(midi_clip_edit(track, 0, r.bars, r.style, notes));
    Reply done = batch_edit(song, std::move(edits));
    if (!succeeded(done)) return done;
    json::Object o;
    o.push_unique("track", json::Value(track));
    o.push_unique("style", json::Value(r.style));
    o.push_unique("bars", integer(r.bars));
    o.push_unique("notes", integer(static_cast<std::int64_t>(notes.size())));
    return ok(json::Value(std::move(o)));
}

// ---------------------------------------------------------------- MIDI files

// The last piece of a sent file name; none when nothing usable is left.
std::optional<std::string> base_name(std::string name) {
    // Cuts at the last slash of either kind, so both "songs/a.mid" and "songs\a.mid" give "a.mid".
    // A name ending in a slash leaves nothing and gives none, as do "." and "..".
    if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
    if (name.empty() || name == "." || name == ".." || !is_base_name(name)) return std::nullopt;
    return name;
}

// Only the last dot counts, so "a.b.mid" gives "a.b". A leading dot is not taken as the start of
// an extension: ".mid" stays whole, and midi_destination then gets an empty extension.
std::string stem_of(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// <folder>/midi/name, or the first "<stem>-N<ext>" there that is free or
// already holds these bytes.
fs::path midi_destination(const fs::path& folder, const std::string& name, std::string_view bytes) {
    const fs::path dir = folder / "midi";
    const std::string stem = stem_of(name), ext = name.substr(stem.size());
    // The first try is the plain name and the next ones carry 2, 3 and so on: "riff.mid",
    // "riff-2.mid", "riff-3.mid".
    for (int i = 1;; ++i) {
        fs::path candidate = dir / (i == 1 ? name : stem + "-" + std::to_string(i) + ext);
        std::error_code ec;
        if (!fs::exists(candidate, ec)) return candidate;
        // Importing the same file twice reuses the first copy instead of adding another. A file
        // that exists but cannot be read counts as different, and the search goes on.
        if (auto held = read_text(candidate); held && *held == bytes) return candidate;
    }
}

Reply import_midi(std::string_view song, std::string_view track, std::string_view query, std::string_view bytes) {
    auto file_piece = control::query_piece(query, "file");
    // A missing file parameter becomes an empty name, which base_name rejects, so both cases share
    // the refusal below. The name is decoded before it is cut, so an encoded slash counts as a
    // separator too.
    auto name = base_name(file_piece ? control::percent_decode(*file_piece) : std::string());
    if (!name) {
        json::Object p;
        p.push_unique("field", json::Value("file"));
        return failure(400, "the file needs a name", "menu.value_invalid", json::to_compact(json::Value(std::move(p))));
    }
    double position = 0;
    if (auto q = control::query_piece(query, "position_bar"); q && !q->empty()) {
        char* end = nullptr;
        const std::string text = control::percent_decode(*q);
        position = std::strtod(text.c_str(), &end);
        // strtod must have used the whole text: "2.5" passes, while "2.5x" leaves end at the x and
        // is refused. The isfinite test is needed because strtod also accepts "inf" and "nan".
        if (end == text.c_str() || *end != '\0' || !std::isfinite(position) || position < 0 || position > 100000)
            return out_of_range("position_bar", 0, 100000);
    }
    // The bytes are parsed before anything is stored, so a file that is no MIDI file never reaches
    // the song's folder.
    auto notes = midi_file_notes(bytes);
    if (!notes) {
        json::Object p;
        p.push_unique("name", json::Value(*name));
        p.push_unique("detail", json::Value(notes.error()));
        return failure(400, *name + " cannot be read as a MIDI file: " + notes.error(), "midi.unreadable",
                       json::to_compact(json::Value(std::move(p))));
    }
    auto info = song_info(song);
    if (!info) return info.error();
    const json::Value* t = track_of(*info, track);
    if (t == nullptr) return failure(404, "no such track", "not_found");
    if (string_member(*t, "kind").value_or("audio") != "instrument") {
        json::Object p;
        p.push_unique("track", json::Value(track));
        return failure(400, "MIDI files go onto instrument tracks", "midi.not_instrument",
                       json::to_compact(json::Value(std::move(p))));
    }
    const auto folder = string_member(*info, "folder");
    if (!folder || folder->empty()) return keyed_broken("the song's folder");

    const int bpb = beats_per_bar(*info);
    double end_beat = 0;
    for (const auto& n : *notes) end_beat = std::max(end_beat, n.start_beat + n.duration_beats);
    // The clip covers whole bars and at least one. In 4/4 a last note ending at beat 17 gives 17 /
    // 4 = 4.25, so 5 bars. The small subtraction keeps rounding noise from adding a bar:
    // 16.000000001 beats still gives 4.
    const double length_bars = std::max(1.0, std::ceil(end_beat / bpb - 1e-9));

    const fs::path dest = midi_destination(fs::path(*folder), *name, bytes);
    std::error_code ec;
    // Remembers whether this call creates the file. midi_destination may have returned an existing
    // file with the same bytes, which must be neither rewritten now nor removed if the edit fails.
    const bool fresh = !fs::exists(dest, ec);
    if (fresh) {
        fs::create_directories(dest.parent_path(), ec);
        if (auto written = atomic_file::replace(dest, bytes); !written)
            return failure(500, written.error().error.text(), "write_failed");
    }
    json::Object edit = midi_clip_edit(std::string(track), position, length_bars, stem_of(*name), *notes).as_object();
    Reply done = song_edit(song, std::move(edit));
    if (!succeeded(done)) {
        // Undoes the copy made above, so a refused edit leaves no unused file. A file that was
        // there before stays, since an earlier import may depend on it.
        if (fresh) fs::remove(dest, ec);
        return done;
    }
    json::Object o;
    o.push_unique("name", json::Value(*name));
    o.push_unique("file", json::Value(dest.filename().string()));
    o.push_unique("notes", integer(static_cast<std::int64_t>(notes->size())));
    o.push_unique("length_bars", num(length_bars));
    return ok(json::Value(std::move(o)));
}

// ---------------------------------------------------------------- to MIDI

struct Range {
    std::string_view id;
    double low, high;
};
// to_midi takes its default fmin_hz and fmax_hz from the first entry, 130 and 1500, so the order
// of the entries matters.
constexpr Range kRanges[] = {{"lead", 130, 1500}, {"guitar", 70, 1200}, {"voice", 70, 1000}, {"wide", 40, 2000}};

// None means that no single clip was chosen, and to_midi then converts the clips of the whole
// track. A value that is not a number has the same effect as leaving it out.
std::optional<std::int64_t> clip_number(const json::Value& body) {
    const json::Value* c = body.get("clip");
    if (c == nullptr || c->is_null() || !c->is_number()) return std::nullopt;
    return static_cast<std::int64_t>(c->number().as_double());
}

fs::path take_path(const std::string& folder, const std::string& file) {
    fs::path p(file);
    return p.is_absolute() ? p : fs::path(folder) / p;
}

// The engine's notes (seconds) of one file through its pitch curve.
std::expected<std::vector<BeatNote>, Reply> curve_notes(const fs::path& file, double low, double high) {
    json::Object options;
    options.push_unique("method", json::Value("curve"));
    options.push_unique("division", integer(4));
    json::Object request;
    request.push_unique("isolated", json::Value(app_settings::path_text(file)));
    request.push_unique("beats_source", json::Value(app_settings::path_text(file)));
    request.push_unique("low_hz", num(low));
    request.push_unique("high_hz", num(high));
    request.push_unique("options", json::Value(std::move(options)));
    Reply r = engine_answer("POST", "/line/notes", json::to_compact(json::Value(std::move(request))));
    if (!succeeded(r)) return std::unexpected(std::move(r));
    auto v = json::parse(r.body);
    const json::Value* list = v ? v->get("notes") : nullptr;
    std::vector<BeatNote> out;  // start and duration in seconds here
    // An answer that succeeds but holds no list of notes counts as a take without notes, not as a
    // failure. to_midi reports line.no_notes only if none of the clips gives a note.
    if (list == nullptr || !list->is_array()) return out;
    for (const auto& n : list->as_array()) {
        const double a = number_of(n, "start_s", 0), b = number_of(n, "end_s", 0);
        // A note whose end is not after its start is dropped, so the durations stored here are
        // above zero.
        if (b <= a) continue;
        out.push_back({a, b - a, static_cast<int>(number_of(n, "pitch", 0)),
                       static_cast<int>(number_of(n, "velocity", 100)), 0});
    }
    return out;
}

// Takes its vector by value because sorting reorders it. An even count gives the mean of the two
// middle values: 10, 20, 40 and 80 give 30. An empty vector gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

Reply to_midi(std::string_view song, std::string_view track, std::string_view body_text) {
    json::Value body = object_body(body_text);
    const std::string method = string_member(body, "method").value_or("auto");
    if (method != "auto" && method != "basic_pitch" && method != "pyin") {
        json::Object p;
        p.push_unique("field", json::Value("method"));
        return failure(400, "unknown transcription method " + method, "menu.value_invalid",
                       json::to_compact(json::Value(std::move(p))));
    }
    if (method == "basic_pitch") return keyed_broken("basic_pitch transcription (no model is installed)");
    auto subdivision = number_in(body, "subdivision", 4, 1, 16, true);
    if (!subdivision) return subdivision.error();
    // number_in only limits the value to whole numbers from 1 to 16; this leaves the powers of
    // two, so 3 or 12 is refused.
    if (const int s = static_cast<int>(*subdivision); s != 1 && s != 2 && s != 4 && s != 8 && s != 16) {
        json::Object p;
        p.push_unique("field", json::Value("subdivision"));
        return failure(400, "the grid must be 1, 2, 4, 8 or 16", "menu.value_invalid",
                       json::to_compact(json::Value(std::move(p))));
    }
    auto strength = number_in(body, "strength_pct", 100, 0, 100);
    if (!strength) return strength.error();
    auto transpose = number_in(body, "transpose", 0, -48, 48, true);
    if (!transpose) return transpose.error();
    auto low = number_in(body, "fmin_hz", kRanges[0].low, 20, 5000);
    if (!low) return low.error();
    auto high = number_in(body, "fmax_hz", kRanges[0].high, 20, 5000);
    if (!high) return high.error();
    // Both limits passed their own range, but together they must enclose a span. The refusal names
    // fmin_hz and gives the current fmax_hz as its upper limit.
    if (*low >= *high) return out_of_range("fmin_hz", 20, *high);
    const bool mono = flag_of(body, "mono", true);

    auto info = song_info(song);
    if (!info) return info.error();
    const json::Value* source = track_of(*info, track);
    if (source == nullptr) return failure(404, "no such track", "not_found");
    if (string_member(*source, "kind").value_or("audio") != "audio") {
        json::Object p;
        p.push_unique("track", json::Value(track));
        return failure(400, "only audio tracks are converted", "convert.not_audio",
                       json::to_compact(json::Value(std::move(p))));
    }
    std::string target;
    bool new_track = true;
    // A given target must already exist and be an instrument track; it is not created. Without
    // one, or with an empty name, a free name is made from the source track, such as "Bass MIDI"
    // for "Bass".
    if (auto given = string_member(body, "target_track"); given && !given->empty()) {
        const json::Value* t = track_of(*info, *given);
        if (t == nullptr || string_member(*t, "kind").value_or("audio") != "instrument") {
            json::Object p;
            p.push_unique("track", json::Value(*given));
            return failure(400, "the target must be an instrument track", "midi.not_instrument",
                           json::to_compact(json::Value(std::move(p))));
        }
        target = *given;
        new_track = false;
    } else {
        target = free_track_name(*info, std::string(track) + " MIDI");
    }

    const json::Value* clips = source->get("clips");
    const json::Value* takes = source->get("takes");
    if (clips == nullptr || !clips->is_array() || takes == nullptr || !takes->is_array())
        return failure(404, "the track has no clips", "session.clip_unknown");
    const auto wanted = clip_number(body);
    const std::string folder = string_member(*info, "folder").value_or("");
    const double bpm = number_of(*info, "bpm", 120);
    const int bpb = beats_per_bar(*info);
    // The subdivision splits a whole note of 4 beats: 4 gives a grid of 1 beat and 16 gives 0.25
    // beat. The value is never 0 here, since number_in starts at 1.
    const double step = 4.0 / *subdivision;  // beats of the grid
    const double pull = *strength / 100.0;

    json::Array edits;
    // A new track goes first because the clip edits below refer to it by name. Nothing is sent
    // until the loop has ended, so a return from inside it leaves the song without an empty track.
    if (new_track) edits.push_back(add_track_edit(target));
    std::vector<double> offsets_ms;
    std::int64_t made = 0, note_count = 0;
    bool found = false;
    // Several clips can be cut from one take, and each reading of a take is a request to the
    // engine. The notes are kept in seconds of the take, since offset and length differ from clip
    // to clip.
    std::map<std::string, std::vector<BeatNote>> by_take;  // each take's notes read once
    for (const auto& clip : clips->as_array()) {
        const auto n = static_cast<std::int64_t>(number_of(clip, "n", 0));
        if (wanted && n != *wanted) continue;
        // Set before the take is checked, so a clip that exists but has no usable take ends in "no
        // notes were found" and not in "no such clip".
        found = true;
        const auto take = static_cast<std::size_t>(number_of(clip, "take", 1));
        // Takes are numbered from 1, hence the index take - 1 below. A clip that refers to a take
        // outside the list is skipped and the others are still converted.
        if (take < 1 || take > takes->as_array().size()) continue;
        const auto file = string_member(takes->as_array()[take - 1], "file").value_or("");
        if (file.empty()) continue;
        auto cached = by_take.find(file);
        if (cached == by_take.end()) {
            auto read = curve_notes(take_path(folder, file), *low, *high);
            // One take that the engine cannot read ends the whole conversion with the engine's own
            // answer, even if other clips have already given notes.
            if (!read) return read.error();
            cached = by_take.emplace(file, std::move(*read)).first;
        }
        const double from_bar = number_of(clip, "from_bar", 1), to_bar = number_of(clip, "to_bar", from_bar);
        const double offset_s = number_of(clip, "start_in_take_s", 0);
        // to_bar is the bar after the last one: from 1 to 5 is 4 bars, or 16 beats in 4/4. Without
        // to_bar the length is 0 and the clip gives no notes.
        const double length_beats = (to_bar - from_bar) * bpb;
        std::vector<BeatNote> notes;
        for (const auto& s : cached->second) {
            BeatNote b = s;
            // Turns seconds of the take into beats of the clip. At 120 BPM, with the clip starting
            // 1 s into the take, a note at 3 s lands on (3 - 1) * 120 / 60 = beat 4.
            b.start_beat = (s.start_beat - offset_s) * bpm / 60.0;
            b.duration_beats = s.duration_beats * bpm / 60.0;
            // A note sounding across the clip's start begins with it.
            if (b.start_beat < 0) {
                // start_beat is negative here, so the addition shortens the note: a start of -0.5
                // with 2 beats becomes a start of 0 with 1.5. A note that ended before the clip
                // gets a duration of 0 or less and is dropped by the next test.
                b.duration_beats += b.start_beat;
                b.start_beat = 0;
            }
            if (b.duration_beats <= 0 || b.start_beat >= length_beats) continue;
            const double grid = std::round(b.start_beat / step) * step;
            // Measured before the note is moved, so offset_ms describes the playing and not the
            // result. Positive means late: at 120 BPM a note 0.1 beat after its grid line counts
            // as 50 ms.
            offsets_ms.push_back((b.start_beat - grid) * 60000.0 / bpm);
            // Strength sets how much of the way to the grid a note goes. With a grid line at beat
            // 1, a note at 1.1 moves to 1.0 at 100 percent, to 1.05 at 50 and not at all at 0.
            b.start_beat += (grid - b.start_beat) * pull;
            // Must follow the move to the grid, which changes the room left in the clip. In a clip
            // of 4 beats a note pulled from 3.8 to 4 has no room, gets a duration of 0 and is
            // dropped below.
            b.duration_beats = std::min(b.duration_beats, length_beats - b.start_beat);
            b.pitch += static_cast<int>(*transpose);
            b.velocity = std::clamp(b.velocity, 1, 127);
            // A note transposed out of the MIDI range 0 to 127 is left out, not clamped, as
            // clamping would give a wrong pitch.
            if (b.pitch < 0 || b.pitch > 127 || b.duration_beats <= 0) continue;
            notes.push_back(b);
        }
        // The mono step compares neighbours, so the notes must be in order of their start by then.
        std::sort(notes.begin(), notes.end(), [](const BeatNote& a, const BeatNote& b) { return a.start_beat < b.start_beat; });
        // Cuts a note where the next one starts. Notes pulled to the same grid line get a duration
        // of 0 except for the last of them, and the erase below removes them, so a chord leaves
        // one note.
        if (mono)
            for (std::size_t i = 0; i + 1 < notes.size(); ++i)
                notes[i].duration_beats = std::min(notes[i].duration_beats, notes[i + 1].start_beat - notes[i].start_beat);
        std::erase_if(notes, [](const BeatNote& b) { return b.duration_beats <= 1e-4; });
        if (notes.empty()) continue;
        note_count += static_cast<std::int64_t>(notes.size());
        ++made;
        // from_bar counts from 1 and position_bar from 0, so a clip at bar 5 goes to position 4.
        // The length is at least a quarter of a bar.
        edits.push_back(midi_clip_edit(target, from_bar - 1, std::max(to_bar - from_bar, 0.25),
                                       string_member(clip, "name").value_or(""), notes));
    }
    if (!found) return failure(404, "no such clip", "session.clip_unknown");
    // A new track's edit is already in the list at this point, but it is dropped with the list, so
    // a conversion without notes does not leave an empty track.
    if (made == 0) return failure(400, "no notes were found", "line.no_notes");
    Reply done = batch_edit(song, std::move(edits));
    if (!succeeded(done)) return done;
    json::Object o;
    o.push_unique("track", json::Value(target));
    o.push_unique("clips", integer(made));
    o.push_unique("notes", integer(note_count));
    o.push_unique("offset_ms", num(std::round(median(offsets_ms) * 10) / 10));
    o.push_unique("folder", json::Value(folder));
    return ok(json::Value(std::move(o)));
}


// ---------------------------------------------------------------- diagnostics

struct ReportOptions {
    // These defaults match the fallbacks in report_options; the two places must be changed
    // together.
    bool logs = true, trace = false, session = true, performance = true, mcp = false;
};

ReportOptions report_options(std::string_view body_text) {
    json::Value body = object_body(body_text);
    ReportOptions o;
    o.logs = flag_of(body, "include_logs", true);
    o.trace = flag_of(body, "include_trace", false);
    o.session = flag_of(body, "include_session", true);
    o.performance = flag_of(body, "include_performance", true);
    o.mcp = flag_of(body, "include_mcp", false);
    return o;
}

// The last lines of a file, at most count of them.
std::string tail_lines(const std::optional<fs::path>& file, std::size_t count) {
    if (!file) return {};
    auto text = read_text(*file);
    if (!text) return {};
    // Walks back from the end, counting line breaks. The closing one is skipped first, or it would
    // use up one of the lines. For "a\nb\nc\n" and a count of 2 it stops at the break after a and
    // returns "b\nc\n"; a shorter file is returned whole.
    std::size_t at = text->size(), seen = 0;
    if (at > 0 && (*text)[at - 1] == '\n') --at;
    while (at > 0) {
        if ((*text)[at - 1] == '\n' && ++seen == count) break;
        --at;
    }
    return text->substr(at);
}

std::optional<std::string> current_song(Standin& st) {
    std::string state;
    {
        // Only the copy is made under the lock; the parsing below works on that copy and does not
        // hold up other users of ui_state.
        std::lock_guard guard(st.lock);
        state = st.ui_state;
    }
    auto v = json::parse(state);
    auto song = v ? string_member(*v, "song") : std::nullopt;
    if (!song || song->empty()) return std::nullopt;
    return song;
}

struct Report {
    json::Value value;
    std::string text;
    std::string log;    // masked, when asked for
    std::string trace;  // masked, when asked for
};

Report build_report(Standin& st, const ReportOptions& options) {
    // The song's name, its track names and the root path, handed to mask_text for the log and the
    // trace. They are collected even when the session section is switched off, since the log may
    // still contain them.
    std::vector<std::string> names;
    std::optional<json::Value> info;
    if (auto song = current_song(st)) {
        names.push_back(*song);
        if (auto read = song_info(*song)) {
            info = std::move(*read);
            if (const json::Value* tracks = info->get("tracks"); tracks && tracks->is_array())
                for (const auto& t : tracks->as_array())
                    if (auto n = string_member(t, "name")) names.push_back(*n);
        }
    }
    if (st.config.root) names.push_back(app_settings::path_text(*st.config.root));

    std::string text = "corvane diagnostic report\nbackend " + std::string(kVersion) + "\n";
    json::Value system = report_value(st);
    if (const json::Value* engine = system.get("engine"); engine && engine->is_object())
        if (auto v = string_member(*engine, "version")) text += "engine " + *v + "\n";
    if (options.session) {
        text += "\n## Session\n";
        if (!info) {
            text += "no song is open\n";
        } else {
            text += number_text(number_of(*info, "bpm", 120)) + " BPM, " +
                    string_member(*info, "time_signature").value_or("4/4") + ", " +
                    number_text(number_of(*info, "sample_rate", 48000)) + " Hz\n";
            const json::Value* tracks = info->get("tracks");
            std::size_t i = 0;
            // The conditional yields a temporary array on either side, which the range-based for
            // keeps alive until the loop ends. A missing track list becomes an empty array, and
            // the count of 0 then gives "no tracks".
            for (const auto& t : tracks && tracks->is_array() ? tracks->as_array() : json::Array{}) {
                const json::Value* clips = t.get("clips");
                const json::Value* midi = t.get("midi_clips");
                std::string inserts;
                if (const json::Value* list = t.get("inserts"); list && list->is_array())
                    for (const auto& in : list->as_array())
                        inserts += (inserts.empty() ? "" : ", ") + string_member(in, "kind").value_or("?");
                // Tracks appear by number, kind and counts, without their names. This text does
                // not pass through mask_text, so a name added here would show in the report.
                text += "track " + std::to_string(++i) + ": " + string_member(t, "kind").value_or("audio") + ", " +
                        std::to_string(clips && clips->is_array() ? clips->as_array().size() : 0) + " clips, " +
                        std::to_string(midi && midi->is_array() ? midi->as_array().size() : 0) + " MIDI clips" +
                        (inserts.empty() ? "" : ", inserts: " + inserts) + "\n";
            }
            if (i == 0) text += "no tracks\n";
        }
    }
    if (options.performance) {
        text += "\n## Performance\n";
        // An engine that does not answer does not fail the report: the section then holds one
        // sentence, and the remaining sections still follow.
        auto metrics = call_engine("GET", "/metrics", std::nullopt, std::chrono::seconds(5));
        std::optional<json::Value> parsed;
        if (metrics && metrics->status == 200)
            if (auto v = json::parse(metrics->body)) parsed = std::move(*v);
        if (parsed && parsed->is_object()) {
            // Only plain numbers, flags and strings become lines; nested objects and arrays are
            // passed over.
            for (const auto& [key, v] : parsed->as_object())
                if (v.is_number() || v.is_bool() || v.is_string()) text += key + ": " + json::to_compact(v) + "\n";
        } else {
            text += "the engine's counters cannot be read\n";
        }
    }
    Report out;
    if (options.logs) {
        out.log = mask_text(tail_lines(engine_files::log_path(engine_files::kDeviceLog), 200), names);
        text += "\n## Log\n" + (out.log.empty() ? std::string("(empty)\n") : out.log + "\n");
    }
    if (options.trace) {
        auto file = engine_files::log_path(engine_files::kTraceLog);
        // When engine_files gives no path for the trace, the file of the same name in the state
        // folder under the configured root is used. Without a root either, file stays empty and
        // the section reads "(empty)".
        if (!file && st.config.root) file = state_folder(*st.config.root) / engine_files::kTraceLog;
        out.trace = mask_text(tail_lines(file, 200), names);
        text += "\n## Trace\n" + (out.trace.empty() ? std::string("(empty)\n") : out.trace + "\n");
    }
    if (options.mcp) text += "\n## MCP\nno MCP calls are recorded by this backend\n";

    json::Object o;
    o.push_unique("text", json::Value(text));
    json::Object opts;
    opts.push_unique("include_logs", json::Value(options.logs));
    opts.push_unique("include_trace", json::Value(options.trace));
    opts.push_unique("include_session", json::Value(options.session));
    opts.push_unique("include_performance", json::Value(options.performance));
    opts.push_unique("include_mcp", json::Value(options.mcp));
    o.push_unique("options", json::Value(std::move(opts)));
    o.push_unique("version", json::Value(kVersion));
    out.value = json::Value(std::move(o));
    // The text was copied into the JSON object above, so it may be moved only now; moving it
    // earlier would leave the JSON without it.
    out.text = std::move(text);
    return out;
}

Reply diagnostics_archive(const Report& report) {
    static std::atomic<unsigned> counter{0};
    // The process id separates backends that share the temporary folder, and the atomic counter
    // separates requests of one backend that run at the same time.
    const fs::path file = fs::temp_directory_path() / ("corvane-diagnostic-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(++counter) + ".zip");
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) return failure(500, "the archive cannot be made", "write_failed");
    // libzip does not copy these buffers; it reads them when the archive is closed. So the vector
    // must be complete before the loop takes pointers into its strings, and it must stay unchanged
    // until zip_close has returned.
    std::vector<std::pair<std::string, std::string>> entries = {{"report.txt", report.text},
                                                                {"report.json", json::to_pretty(report.value)}};
    if (!report.log.empty()) entries.emplace_back("logs/device.log", report.log);
    if (!report.trace.empty()) entries.emplace_back("logs/trace.log", report.trace);
    bool good = true;
    for (const auto& [name, bytes] : entries) {
        zip_source_t* src = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        if (src == nullptr || zip_file_add(archive, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            // A source passes to the archive only when zip_file_add succeeds. After a failure it
            // still belongs to the caller and must be freed here; freeing it after a success would
            // free it twice.
            if (src != nullptr) zip_source_free(src);
            good = false;
            break;
        }
    }
    if (!good) {
        zip_discard(archive);
        return failure(500, "the archive cannot be made", "write_failed");
    }
    if (zip_close(archive) != 0) {
        // A failed zip_close leaves the archive open, so it has to be discarded as well to release
        // its memory.
        zip_discard(archive);
        std::error_code ec;
        fs::remove(file, ec);
        return failure(500, "the archive cannot be written", "write_failed");
    }
    auto bytes = read_text(file);
    std::error_code ec;
    // Removed before the result of the reading is checked, so the temporary file goes away in both
    // cases.
    fs::remove(file, ec);
    if (!bytes) return failure(500, "the archive cannot be read back", "write_failed");
    return Reply{200, std::move(*bytes), "application/zip"};
}

bool path_start(std::string_view text, std::size_t i) {
    // A path must start the text or follow one of these characters, so the slash in "and/or" is
    // not taken for one. A web address stays too: the first slash of "://" is followed by another
    // slash, and the second is preceded by one.
    if (i > 0) {
        const char before = text[i - 1];
        if (!(before == ' ' || before == '\t' || before == '"' || before == '\'' || before == '=' || before == '(' ||
              before == ':' || before == '\n' || before == '['))
            return false;
    }
    if (text[i] == '/') return i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '/';
    if (text[i] == '~') return i + 1 < text.size() && text[i + 1] == '/';
    // A drive letter needs a colon and a slash of either kind after it, as in "C:\" or "C:/"; the
    // length test keeps both reads inside the text.
    return i + 2 < text.size() && std::isalpha(static_cast<unsigned char>(text[i])) && text[i + 1] == ':' &&
           (text[i + 2] == '\\' || text[i + 2] == '/');
}

}  // namespace

const std::vector<std::string_view>& drum_styles() {
    // Built once, on the first call. The views point at the string literals of the style table, so
    // they stay valid for the whole run.
    static const std::vector<std::string_view> ids = [] {
        std::vector<std::string_view> v;
        for (const auto& s : styles()) v.push_back(s.id);
        return v;
    }();
    return ids;
}

std::vector<BeatNote> drum_pattern(const DrumRequest& r) {
    const DrumStyle* style = &styles().front();
    for (const auto& s : styles())
        if (s.id == r.style) style = &s;
    Random random{static_cast<std::uint64_t>(r.seed)};
    // Four sixteenths to a beat: 12 steps in 3/4, 16 in 4/4 and 20 in 5/4.
    const int steps = r.beats_per_bar * 4;
    std::vector<BeatNote> out;
    auto hit = [&](double beat, int pitch, int velocity) {
        double at = beat;
        int v = velocity;
        if (r.humanize) {
            // Moves the velocity by at most 8 and, in the next line, the time by at most 0.02 beat
            // either way. Velocity is drawn before time, and that order is part of what a seed
            // reproduces. The clamp to 0 keeps the first hit from falling before the clip.
            v += static_cast<int>(std::lround((random.unit() - 0.5) * 16));
            at = std::max(0.0, at + (random.unit() - 0.5) * 0.04);
        }
        out.push_back({at, 0.25, pitch, std::clamp(v, 1, 127), 9});
    };
    for (int bar = 0; bar < r.bars; ++bar) {
        // Bars count from 0, so with a period of 4 the bars at 3, 7 and 11 end in a fill. A period
        // of 0 switches fills off, and the test for it also keeps the remainder from dividing by
        // zero.
        const bool fill_bar = r.fill_period > 0 && (bar + 1) % r.fill_period == 0 && r.style != "metronome";
        // A fill takes the last beat, four steps, which matches the four entries of toms. In 4/4
        // it starts at step 12; a bar has at least one beat, so this is never negative.
        const int fill_from = fill_bar ? steps - 4 : steps;
        for (int step = 0; step < steps; ++step) {
            const double beat = bar * r.beats_per_bar + step * 0.25;
            if (step >= fill_from) {
                static constexpr int toms[] = {kSnare, kHighTom, kMidTom, kLowTom};
                hit(beat, toms[step - fill_from], 100);
                continue;
            }
            for (const auto& line : style->lines) {
                // The pattern is cut or repeated to fit the bar: 3/4 uses its first 12 steps, and
                // 5/4 starts it again for steps 16 to 19.
                const char c = line.steps[static_cast<std::size_t>(step) % line.steps.size()];
                // Only an 'o' draws a number, and it does so whether or not it is played. Without
                // humanize, a seed therefore keeps its hits when the density is raised and only
                // gains new ones.
                if (c == 'x' || (c == 'o' && random.unit() < r.density)) hit(beat, line.pitch, line.velocity);
            }
        }
        // The crash marks the downbeat after a fill: with a period of 4 in 4/4 it falls on beat
        // 16, the start of the bar at index 4. It is added after the bar's other hits, which is
        // one reason for the sort below.
        if (r.fill_period > 0 && bar > 0 && bar % r.fill_period == 0 && r.style != "metronome")
            hit(bar * r.beats_per_bar, kCrash, 100);
    }
    std::stable_sort(out.begin(), out.end(), [](const BeatNote& a, const BeatNote& b) { return a.start_beat < b.start_beat; });
    return out;
}

std::expected<std::vector<BeatNote>, std::string> midi_file_notes(std::string_view bytes) {
    // 14 bytes is the size of the header chunk alone: the tag, its length and three 16-bit fields.
    if (bytes.size() < 14 || bytes.substr(0, 4) != "MThd") return std::unexpected("no MIDI header");
    // Caps the input at 64 MiB, which also keeps the size within the int that the loader takes.
    if (bytes.size() > (64u << 20)) return std::unexpected("the file is too large");
    smf_t* smf = smf_load_from_memory(bytes.data(), static_cast<int>(bytes.size()));
    if (smf == nullptr) return std::unexpected("the file is damaged");
    const double ppqn = smf->ppqn > 0 ? smf->ppqn : 96;
    std::map<std::pair<int, int>, std::pair<double, int>> open;  // (channel, pitch) -> (start, velocity)
    std::vector<BeatNote> notes;
    while (smf_event_t* e = smf_get_next_event(smf)) {
        // Note events have three bytes, so shorter messages are skipped before the bytes are read.
        // Metadata has a different layout and must not be read as notes.
        if (e->midi_buffer_length < 3 || smf_event_is_metadata(e)) continue;
        const int status = e->midi_buffer[0] & 0xF0, channel = e->midi_buffer[0] & 0x0F;
        const int pitch = e->midi_buffer[1] & 0x7F, velocity = e->midi_buffer[2] & 0x7F;
        // Time is counted in pulses from the start: with 480 pulses per beat, pulse 720 is beat
        // 1.5. Tempo changes do not affect this.
        const double beat = e->time_pulses / ppqn;
        const auto key = std::make_pair(channel, pitch);
        const bool on = status == 0x90 && velocity > 0;
        // A note-on with velocity 0 is a note-off by the MIDI standard, and many files use it that
        // way.
        const bool off = status == 0x80 || (status == 0x90 && velocity == 0);
        if (!on && !off) continue;
        // A new note-on for a pitch that still sounds on its channel also ends the earlier note,
        // so each key has at most one open note. A note that would end at its own start is
        // dropped, and one still open at the end of the file is not kept.
        if (auto it = open.find(key); it != open.end()) {
            if (beat > it->second.first)
                notes.push_back({it->second.first, beat - it->second.first, pitch, it->second.second, channel});
            open.erase(it);
        }
        if (on) open[key] = {beat, velocity};
    }
    smf_delete(smf);
    if (notes.empty()) return std::unexpected("it holds no notes");
    // Notes were added in the order in which they ended, so a long note comes after short ones
    // that began later; this puts them in order of their start.
    std::stable_sort(notes.begin(), notes.end(), [](const BeatNote& a, const BeatNote& b) { return a.start_beat < b.start_beat; });
    return notes;
}

std::string mask_text(std::string_view text, const std::vector<std::string>& names) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (path_start(text, i)) {
            std::size_t end = i;
            // The path ends at white space, a quote, a closing bracket or a comma, which stay in
            // the text: "/a/b.wav", 3 becomes "<path>", 3. path_start never accepts one of these
            // characters itself, so end moves on by at least one and the outer loop cannot stall.
            while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '"' &&
                   text[end] != '\'' && text[end] != ')' && text[end] != ']' && text[end] != ',')
                ++end;
            out += "<path>";
            i = end;
            continue;
        }
        out += text[i++];
    }
    // Empty names are left out because an empty text is found at each position, and the replacing
    // loop would never end.
    std::vector<std::string> sorted;
    for (const auto& n : names)
        if (!n.empty()) sorted.push_back(n);
    // Longest first, so that "Drums 2" is replaced as a whole. If "Drums" came first, "<name> 2"
    // would remain and the longer name would no longer be found.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& n : sorted) {
        // 6 is the length of "<name>": the search goes on behind the inserted mark, so a track
        // called "name" is not found inside it again and again.
        for (std::size_t at = out.find(n); at != std::string::npos; at = out.find(n, at + 6)) out.replace(at, n.size(), "<name>");
    }
    return out;
}

std::optional<Answer> menu_route(Standin& st, const Call& call) {
    const bool post = call.method == "POST";
    const std::string_view path = call.path;
    // None means that the request is not one of these operations. Another method on a known path
    // gets the same answer as an unknown path, not a refusal.
    if (!post) return std::nullopt;
    if (path == "/diagnostics/report") return ok(build_report(st, report_options(call.body)).value);
    if (path == "/diagnostics/archive") return diagnostics_archive(build_report(st, report_options(call.body)));
    if (path == "/diagnostics/send") return send_report(build_report(st, report_options(call.body)).text);
    const auto p = path_pieces(path);
    // The size test comes first because it covers the reads of p[0] to p[3]; the longer routes
    // test for their own size before they read further pieces.
    if (p.size() < 4 || p[0] != "session" || p[1].empty()) return std::nullopt;
    if (p.size() == 4 && p[2] == "drums" && p[3] == "generate") return generate_drums(p[1], call.body);
    if (p.size() == 5 && p[2] == "track" && p[4] == "to-midi") return to_midi(p[1], p[3], call.body);
    if (p.size() == 6 && p[2] == "track" && p[4] == "midi" && p[5] == "import")
        return import_midi(p[1], p[3], call.query, call.body);
    return std::nullopt;
}

}  // namespace backend_standin
