/*
 * Analyses and corrects the pitch of one audio clip, and stretches its length. pitch_route matches
 * the request and find_clip loads the session into a ClipPlace, from which the later steps work. A
 * GET runs the analysis, the arm, live and preview actions post to the engine's track, and apply
 * and transform render new samples. Rendered samples go through adopt, which writes a take file
 * and then asks for the session edit that points the clip at it. Edits are in cents and seconds
 * from the clip's start, while the engine's curve is in semitones and frames from the song's
 * start.
 */
#include "bin/backend/routes/pitch_routes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "adapters/wav.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/warp/take_files.hpp"
#include "bin/backend/links/engine_link.hpp"
#include "bin/backend/routes/engine_routes.hpp"
#include "bin/backend/links/song_link.hpp"
#include "domain/line/beats.hpp"
#include "domain/line/f0.hpp"
#include "domain/line/notes.hpp"
#include "domain/tempo.hpp"
#include "domain/time_stretch.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "stretch/stretch_shim.hpp"

namespace backend_standin {

namespace {

namespace fs = std::filesystem;

constexpr double kHop = 0.01;  // 100 curve frames a second
// Range in which the tracker looks for the fundamental; 55 Hz is MIDI note 33.
constexpr float kLowestHz = 55.0f;
constexpr float kHighestHz = 1600.0f;

struct Scale {
    std::string_view name;
    // Semitones above the root, each from 0 to 11.
    std::vector<int> steps;
};

// Built on the first call and kept until the program ends, so the pointers that scale_named hands
// out stay valid.
const std::array<Scale, 16>& scales() {
    static const std::array<Scale, 16> all{{
        {"chromatic", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"major", {0, 2, 4, 5, 7, 9, 11}},
        {"minor", {0, 2, 3, 5, 7, 8, 10}},
        {"harmonic_minor", {0, 2, 3, 5, 7, 8, 11}},
        {"melodic_minor", {0, 2, 3, 5, 7, 9, 11}},
        {"dorian", {0, 2, 3, 5, 7, 9, 10}},
        {"phrygian", {0, 1, 3, 5, 7, 8, 10}},
        {"lydian", {0, 2, 4, 6, 7, 9, 11}},
        {"mixolydian", {0, 2, 4, 5, 7, 9, 10}},
        {"locrian", {0, 1, 3, 5, 6, 8, 10}},
        {"phrygian_dominant", {0, 1, 4, 5, 7, 8, 10}},
        {"double_harmonic", {0, 1, 4, 5, 7, 8, 11}},
        {"hungarian_minor", {0, 2, 3, 6, 7, 8, 11}},
        {"major_pentatonic", {0, 2, 4, 7, 9}},
        {"minor_pentatonic", {0, 3, 5, 7, 10}},
        {"blues", {0, 3, 5, 6, 7, 10}},
    }};
    return all;
}

// Exact lookup, upper and lower case being different. Null for an unknown name, which callers also
// use to test whether a name is known.
const Scale* scale_named(std::string_view name) {
    for (const auto& s : scales())
        if (s.name == name) return &s;
    return nullptr;
}

// Pitch class from 0 to 11, for negative numbers too: % keeps the sign, so -1 % 12 is -1, and
// adding 12 before the second % gives 11.
int mod12(long n) { return static_cast<int>(((n % 12) + 12) % 12); }

// Marks the pitch classes of the scale, index 0 being C. Root 2 with minor_pentatonic marks 2, 5,
// 7, 9 and 0. An unknown name counts as chromatic, so the mask is not left empty.
std::array<bool, 12> scale_mask(int root, std::string_view scale) {
    std::array<bool, 12> mask{};
    const Scale* s = scale_named(scale);
    if (s == nullptr) s = scale_named("chromatic");
    for (int step : s->steps) mask[static_cast<std::size_t>(mod12(root + step))] = true;
    return mask;
}

// The in-scale pitch nearest to p within a fifth either way; ties go up.
double nearest_in_scale(double p, int root, std::string_view scale) {
    const auto mask = scale_mask(root, scale);
    const long centre = std::lround(p);
    std::optional<long> best;
    // Candidates run upwards through seven semitones each side, wider than the largest gap in the
    // scale table. In C major 60.9 goes to 60, at 0.9 against 1.1 for 62, while 61.0 is a tie and
    // goes to 62.
    for (long q = centre - 7; q <= centre + 7; ++q) {
        if (!mask[static_cast<std::size_t>(mod12(q))]) continue;
        if (!best) { best = q; continue; }
        const double d = std::fabs(static_cast<double>(q) - p), bd = std::fabs(static_cast<double>(*best) - p);
        // The margin of 1e-9 lets two distances that differ only by floating-point error count as
        // a tie.
        if (d < bd - 1e-9 || (std::fabs(d - bd) <= 1e-9 && q > *best)) best = q;
    }
    return static_cast<double>(best.value_or(centre));
}

// scale is the number of steps in one unit: 1000 keeps three decimals, 10 keeps one.
double round_to(double x, double scale) { return std::round(x * scale) / scale; }

double number_or(const json::Value* v, double fallback) {
    return v != nullptr && v->is_number() ? v->number().as_double() : fallback;
}
double member(const json::Value& o, std::string_view key, double fallback = 0.0) { return number_or(o.get(key), fallback); }

// The song's key text ("Bb", "F#m", "C dorian") as a root and a scale.
std::optional<std::pair<int, std::string>> song_key(std::string_view text) {
    static constexpr std::string_view kLetters = "CDEFGAB";
    // Semitones above C for the letter at the same place in kLetters.
    static constexpr int kRoots[] = {0, 2, 4, 5, 7, 9, 11};
    if (text.empty()) return std::nullopt;
    // The cast to unsigned char is needed: toupper is undefined for negative values other than
    // EOF, which bytes outside ASCII give where char is signed.
    const auto at = kLetters.find(static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))));
    if (at == std::string_view::npos) return std::nullopt;
    int root = kRoots[at];
    text.remove_prefix(1);
    // The accidental is read after the letter, so in "Bb" the first character is the note and the
    // second lowers it from 11 to 10.
    if (text.starts_with('#')) { ++root; text.remove_prefix(1); }
    else if (text.starts_with('b')) { --root; text.remove_prefix(1); }
    std::string scale = "major";
    // Only an exact "m", or a space and a known scale name, changes the scale. Other text is
    // passed over, so "C foo" is read as C major.
    if (text == "m") scale = "minor";
    else if (text.starts_with(' ') && scale_named(text.substr(1))) scale = std::string(text.substr(1));
    // An accidental can leave the range: "Cb" gives -1, which mod12 turns into 11.
    return std::pair{mod12(root), scale};
}

// One clip as its track and session hold it.
struct ClipPlace {
    std::string song, track;
    // Number of the clip in its track's list, from 1; find_clip returns no ClipPlace with a number
    // outside the list.
    std::int64_t clip = 0;
    std::uint32_t position = 0;  // the track's index among the song's tracks
    // The engine numbers the tracks of an installed song from 1.
    std::string engine_track() const { return "/track/" + std::to_string(position + 1); }
    // The song's folder, to which the session's take file names are relative.
    fs::path studio;
    // The parsed session. track_doc and clip_doc return references into it, so these must not
    // outlive the ClipPlace.
    json::Value doc;
    double sample_rate = 48000;

    // Searches by name again on each call. as_array relies on tracks being a list, which find_clip
    // checks before it uses this.
    const json::Value& track_doc() const {
        for (const auto& t : doc.get("tracks")->as_array())
            if (auto n = string_member(t, "name"); n && *n == track) return t;
        return *doc.get("tracks");
    }
    // Takes no care of the range itself: it relies on find_clip's check and turns the number from
    // 1 into an index from 0.
    const json::Value& clip_doc() const { return track_doc().get("clips")->as_array()[static_cast<std::size_t>(clip - 1)]; }
};

// Collects the song's info, the track's index and the parsed session, and returns them only after
// checking what ClipPlace's accessors rely on. A missing folder or unreadable session gives a
// broken reply; a clip number outside the list gives a 404 that carries the number of clips.
std::expected<ClipPlace, Reply> find_clip(std::string_view song, std::string_view track, std::string_view clip_text) {
    ClipPlace c;
    c.song = song;
    c.track = track;
    // stoll throws on text without a number or with one too large, and stops early at "3x". Each
    // case sets 0, which no clip has, so the range check below gives the reply.
    try {
        std::size_t used = 0;
        c.clip = std::stoll(std::string(clip_text), &used);
        if (used != clip_text.size()) c.clip = 0;
    } catch (...) {
        c.clip = 0;
    }
    auto info = song_info(song);
    if (!info) return std::unexpected(std::move(info.error()));
    auto position = track_position(*info, track);
    if (!position) return std::unexpected(std::move(position.error()));
    c.position = *position;
    auto folder = string_member(*info, "folder");
    if (!folder || folder->empty()) return std::unexpected(keyed_broken("the studio folder of " + std::string(song)));
    c.studio = fs::path(*folder);
    c.sample_rate = member(*info, "sample_rate", 48000);
    std::string text;
    {
        std::FILE* f = std::fopen((c.studio / "session.json").c_str(), "rb");
        if (f == nullptr) return std::unexpected(keyed_broken("session.json of " + std::string(song)));
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    auto doc = json::parse(text);
    if (!doc || !doc->is_object() || !doc->get("tracks") || !doc->get("tracks")->is_array())
        return std::unexpected(keyed_broken("session.json of " + std::string(song)));
    // The document must be in c before track_doc is called, since that reads c.doc.
    c.doc = std::move(*doc);
    const json::Value& t = c.track_doc();
    const json::Value* clips = t.get("clips");
    // A track without a clip list counts as having none, so any clip number is refused.
    const std::size_t count = clips && clips->is_array() ? clips->as_array().size() : 0;
    if (c.clip < 1 || static_cast<std::size_t>(c.clip) > count) {
        json::Object params;
        params.push_unique("clip", json::Value(static_cast<long long>(c.clip)));
        params.push_unique("count", json::Value(static_cast<long long>(count)));
        params.push_unique("track", json::Value(track));
        return std::unexpected(failure(404, "no such clip", "session.clip_unknown", json::to_compact(json::Value(std::move(params)))));
    }
    return c;
}

// The clip's part of its take: interleaved samples of the take file.
struct ClipAudio {
    std::vector<float> samples;
    std::uint16_t channels = 1;
    std::uint32_t rate = 48000;
    // Samples in one channel. channels must not be 0, which clip_audio ensures with a minimum of
    // 1.
    std::size_t frames() const { return samples.size() / channels; }
};

// Reads the take file and cuts out the clip's span. A take index past the list, a path that is
// absolute or holds "..", or an unreadable file gives a broken reply. A span that runs past the
// end of the take is shortened instead, down to no samples at all.
std::expected<ClipAudio, Reply> clip_audio(const ClipPlace& c) {
    const json::Value& clip = c.clip_doc();
    const json::Value* takes = c.track_doc().get("takes");
    // A missing or negative index counts as take 0; one past the list is refused below.
    const auto take = static_cast<std::size_t>(std::max(0.0, member(clip, "take")));
    if (!takes || !takes->is_array() || take >= takes->as_array().size())
        return std::unexpected(keyed_broken("the take of clip " + std::to_string(c.clip)));
    auto file = string_member(takes->as_array()[take], "file");
    const fs::path rel = file ? fs::path(*file) : fs::path();
    bool inside = !rel.empty() && rel.is_relative();
    for (const auto& part : rel)
        if (part == "..") inside = false;
    if (!inside) return std::unexpected(keyed_broken("the take file of clip " + std::to_string(c.clip)));
    auto wav = wav::read_wav_f32(c.studio / rel);
    if (!wav) return std::unexpected(keyed_broken("take " + rel.generic_string() + " (" + wav.error().display() + ")"));
    ClipAudio out;
    out.channels = std::max<std::uint16_t>(1, wav->channels);
    out.rate = wav->sample_rate;
    const auto& all = *wav->samples;
    const std::size_t total = all.size() / out.channels;
    // Held to total, so the unsigned total - first below cannot wrap around when the clip starts
    // after the take's end.
    const auto first = std::min<std::size_t>(total, static_cast<std::size_t>(std::max(0.0, member(clip, "start_s")) * out.rate));
    // Without a duration_s the clip runs to the end of its take.
    const double duration = member(clip, "duration_s", static_cast<double>(total - first) / out.rate);
    const auto length = std::min<std::size_t>(total - first, static_cast<std::size_t>(std::max(0.0, duration) * out.rate));
    // Frames become sample offsets here: in a stereo take at 48000 Hz a start_s of 0.5 gives frame
    // 24000 and offset 48000.
    out.samples.assign(all.begin() + static_cast<std::ptrdiff_t>(first * out.channels),
                       all.begin() + static_cast<std::ptrdiff_t>((first + length) * out.channels));
    return out;
}

// Averages the channels instead of adding them, so the mix stays within the range of its sources
// whatever their number.
std::vector<float> mono(const ClipAudio& a) {
    std::vector<float> m(a.frames());
    for (std::size_t i = 0; i < m.size(); ++i) {
        float s = 0;
        for (std::uint16_t ch = 0; ch < a.channels; ++ch) s += a.samples[i * a.channels + ch];
        m[i] = s / a.channels;
    }
    return m;
}

// The root and scale of the clip's stored pitch, else of the song's key, else C chromatic.
std::pair<int, std::string> key_of(const ClipPlace& c) {
    const json::Value* pitch = c.clip_doc().get("pitch");
    if (pitch && pitch->is_object()) {
        const json::Value* key = pitch->get("key");
        auto scale = string_member(*pitch, "scale");
        // The stored key and scale are taken together or not at all, so the root and the scale
        // come from the same source.
        if (key && key->is_number() && scale && scale_named(*scale)) return {mod12(std::lround(key->number().as_double())), *scale};
    }
    if (auto k = string_member(c.doc, "key"))
        if (auto parsed = song_key(*k)) return *parsed;
    return {0, "chromatic"};
}

// Stored corrections: cents by note start in milliseconds.
std::map<long, double> stored_edits(const json::Value& clip) {
    std::map<long, double> out;
    const json::Value* pitch = clip.get("pitch");
    const json::Value* edits = pitch ? pitch->get("edits") : nullptr;
    if (!edits || !edits->is_array()) return out;
    // Whole milliseconds give a key that can be compared exactly, which seconds held as doubles
    // would not. Of two edits in the same millisecond the later one stays.
    for (const auto& e : edits->as_array()) out[std::lround(member(e, "start_s") * 1000)] = member(e, "cents");
    return out;
}

// MIDI number with its fraction: 440 Hz gives 69 and 220 Hz gives 57. hz must be above 0, so
// callers test each frame before they convert it.
double midi_of(float hz) { return 69.0 + 12.0 * std::log2(static_cast<double>(hz) / 440.0); }

// Runs the trackers on the mono mix, then describes each note by its median pitch, the nearest
// pitch of the scale and the correction stored for it. Note times count from the clip's start,
// because the audio holds only the clip's span.
json::Value analysis(const ClipPlace& c, const ClipAudio& audio) {
    const auto m = mono(audio);
    const auto track = line::f0::track_f0(m, audio.rate, kLowestHz, kHighestHz, kHop);
    const auto envelope = line::level_envelope_db(m, audio.rate);
    const auto beats = line::beats::track_beats(m, audio.rate);
    const std::vector<line::Note> none;
    const auto found = line::notes::transcribe_notes(none, track, envelope, beats, 0.0f, true, false, false);
    const auto [root, scale] = key_of(c);
    const auto mask = scale_mask(root, scale);
    const auto stored = stored_edits(c.clip_doc());
    // The tracker's own hop is used when it gives one, since the frame indexes below come from
    // dividing by it.
    const double hop = track.hop_s > 0 ? track.hop_s : kHop;

    json::Array curve;
    curve.reserve(track.f0_hz.size());
    // Frames without a pitch become null and are not left out, so a frame's place in the list
    // still tells its time.
    for (float hz : track.f0_hz) curve.push_back(hz > 0 ? json::Value(round_to(midi_of(hz), 1000)) : json::Value());

    json::Array notes;
    for (const auto& n : found.notes) {
        std::vector<double> voiced;
        // Note times become frame indexes: 1.25 s at a hop of 0.01 is frame 125. The end is held
        // to the curve's length, so the loop does not read past it.
        const auto from = static_cast<std::size_t>(std::max(0.0, n.start_s / hop));
        const auto to = std::min(track.f0_hz.size(), static_cast<std::size_t>(std::max(0.0, n.end_s / hop)));
        for (std::size_t i = from; i < to; ++i)
            if (track.f0_hz[i] > 0) voiced.push_back(midi_of(track.f0_hz[i]));
        // The transcriber's pitch stands only when none of the note's frames has one.
        double detected = n.pitch;
        if (!voiced.empty()) {
            // nth_element puts the median in place without a full sort. A median is little moved
            // by slides at the note's edges or by a few stray frames; for an even count this takes
            // the upper of the two middle values.
            std::nth_element(voiced.begin(), voiced.begin() + static_cast<std::ptrdiff_t>(voiced.size() / 2), voiced.end());
            detected = voiced[voiced.size() / 2];
        }
        const double target = nearest_in_scale(detected, root, scale);
        json::Object o;
        const double start = round_to(n.start_s, 1000);
        o.push_unique("start_s", json::Value(start));
        o.push_unique("duration_s", json::Value(round_to(std::max(0.0, n.end_s - n.start_s), 1000)));
        o.push_unique("midi", json::Value(round_to(detected, 1000)));
        // Distance from the target in cents. Detected 60.9 in C major has the target 60, so this
        // gives 90, while the scale test below rounds to 61 and marks the note out of scale.
        o.push_unique("cents", json::Value(round_to((detected - target) * 100, 10)));
        o.push_unique("target_midi", json::Value(target));
        o.push_unique("out_of_scale", json::Value(!mask[static_cast<std::size_t>(mod12(std::lround(detected)))]));
        // Looked up by the rounded start that the answer carries, so an edit stored with that
        // start is found.
        auto e = stored.find(std::lround(start * 1000));
        o.push_unique("edit_cents", json::Value(e == stored.end() ? 0.0 : round_to(e->second, 10)));
        notes.push_back(json::Value(std::move(o)));
    }
    json::Object out;
    const json::Value& clip = c.clip_doc();
    out.push_unique("position_s", json::Value(member(clip, "position_s")));
    out.push_unique("duration_s", json::Value(static_cast<double>(audio.frames()) / audio.rate));
    out.push_unique("fps", json::Value(std::round(1.0 / hop)));
    out.push_unique("curve", json::Value(std::move(curve)));
    out.push_unique("notes", json::Value(std::move(notes)));
    out.push_unique("key", json::Value(root));
    out.push_unique("scale", json::Value(scale));
    return json::Value(std::move(out));
}

// One pitch change over a span counted in seconds from the clip's start; positive cents raise the
// pitch.
struct Correction {
    double start_s = 0, duration_s = 0, cents = 0;
};

// A request's edit list: objects with finite start_s >= 0, duration_s > 0 and
// cents within an octave either way.
std::expected<std::vector<Correction>, Reply> corrections(const json::Value& body) {
    std::vector<Correction> out;
    const json::Value* edits = body.get("edits");
    // No edits member gives an empty list and no error. apply refuses an empty list itself, while
    // preview uses it to play the clip without its stored corrections.
    if (edits == nullptr) return out;
    if (!edits->is_array()) return std::unexpected(failure(400, "edits must be a list"));
    for (const auto& e : edits->as_array()) {
        const json::Value *s = e.get("start_s"), *d = e.get("duration_s"), *c = e.get("cents");
        if (!s || !d || !c || !s->is_number() || !d->is_number() || !c->is_number())
            return std::unexpected(failure(400, "each edit needs numbers start_s, duration_s and cents"));
        Correction k{s->number().as_double(), d->number().as_double(), c->number().as_double()};
        // A single value out of range refuses the whole list, so a request is not carried out in
        // part.
        if (!std::isfinite(k.start_s) || !std::isfinite(k.duration_s) || !std::isfinite(k.cents) || k.start_s < 0 ||
            k.duration_s <= 0 || std::fabs(k.cents) > 1200)
            return std::unexpected(failure(400, "an edit is out of range (start_s >= 0, duration_s > 0, |cents| <= 1200)"));
        // Below 0.05 a value rounds to 0 at the one decimal the analysis reports, so it counts as
        // no correction.
        if (std::fabs(k.cents) >= 0.05) out.push_back(k);
    }
    return out;
}

// Reads the saved edits leniently where corrections is strict: a missing number becomes 0, and
// entries without length or change are left out without an error.
std::vector<Correction> stored_corrections(const json::Value& clip) {
    std::vector<Correction> out;
    const json::Value* pitch = clip.get("pitch");
    const json::Value* edits = pitch ? pitch->get("edits") : nullptr;
    if (!edits || !edits->is_array()) return out;
    for (const auto& e : edits->as_array()) {
        Correction k{member(e, "start_s"), member(e, "duration_s"), member(e, "cents")};
        if (std::fabs(k.cents) >= 0.05 && k.duration_s > 0) out.push_back(k);
    }
    return out;
}

// The track's pitch curve: each correction held over its note with short
// ramps, the clip `override_clip` taking `override` in place of its stored edits.
json::Array curve_points(const ClipPlace& c, std::int64_t override_clip, const std::vector<Correction>& override) {
    // Keyed by frame, so the points come out in time order with one value for each frame; a later
    // write to a frame replaces the earlier one.
    std::map<std::int64_t, double> points;
    const double rate = c.sample_rate;
    // 12 ms in frames: 576 at 48000 Hz.
    const std::int64_t ramp = std::max<std::int64_t>(1, std::llround(0.012 * rate));
    std::int64_t n = 0;
    for (const auto& clip : c.track_doc().get("clips")->as_array()) {
        ++n;
        // Clips are numbered from 1, so an override_clip of 0 matches none and each clip uses its
        // stored edits, as the live action needs.
        const auto list = n == override_clip ? override : stored_corrections(clip);
        const double at = member(clip, "position_s");
        for (const auto& k : list) {
            // For a clip at 2 s with an edit at 0.5 s lasting 1 s at 50 cents, at 48000 Hz: 0 at
            // frame 119424, 0.5 at 120000 and at 167424, and 0 again at 168000.
            const std::int64_t s = std::llround((at + k.start_s) * rate);
            // At least one frame after s, so the closing zero does not fall on the raised point.
            const std::int64_t e = std::max<std::int64_t>(s + 1, std::llround((at + k.start_s + k.duration_s) * rate));
            if (!points.contains(s - ramp)) points[std::max<std::int64_t>(0, s - ramp)] = 0.0;
            points[s] = k.cents / 100.0;
            // In a note shorter than the ramp, e - ramp would fall before the note. Holding it at
            // s merges the two raised points into one.
            points[std::max(s, e - ramp)] = k.cents / 100.0;
            points[e] = 0.0;
        }
    }
    json::Array out;
    for (const auto& [frame, semitones] : points) {
        json::Object o;
        o.push_unique("frame", json::Value(static_cast<long long>(frame)));
        o.push_unique("semitones", json::Value(semitones));
        out.push_back(json::Value(std::move(o)));
    }
    return out;
}

// Posts the points as the track's curve. On success the reply is reduced to the number of points
// sent; an engine failure is passed on as it came.
Reply send_curve(const ClipPlace& c, json::Array points) {
    // Counted before the array is moved into the body, after which its size can no longer be
    // relied on.
    const std::size_t count = points.size();
    json::Object body;
    body.push_unique("points", json::Value(std::move(points)));
    Reply r = engine_answer("POST", c.engine_track() + "/pitch",
                            json::to_compact(json::Value(std::move(body))));
    if (r.status != 200) return r;
    json::Object o;
    o.push_unique("points", json::Value(static_cast<long long>(count)));
    return Reply{200, json::to_compact(json::Value(std::move(o)))};
}

// The clip's audio with each correction applied through the live shifter,
// block by block, its latency taken off the front.
std::expected<std::vector<float>, Reply> shifted(const ClipAudio& a, const std::vector<Correction>& edits) {
    constexpr std::int32_t kBlock = 256;
    stretch_shim::LiveShifter* shifter = stretch_shim::create_live_shifter(a.rate, a.channels, kBlock);
    if (shifter == nullptr) return std::unexpected(keyed_broken("the pitch shifter"));
    const auto latency = static_cast<std::size_t>(std::max(0, stretch_shim::live_shifter_latency(shifter)));
    const std::size_t frames = a.frames();
    std::vector<float> in(a.samples);
    // Silence is added behind the clip to push out the last frames, which the shifter delivers
    // late by its latency. The cut at the end reads up to latency + frames, which this length
    // covers.
    in.resize((frames + latency + kBlock) * a.channels, 0.0f);
    std::vector<float> out(in.size(), 0.0f);
    const std::size_t total = in.size() / a.channels;
    for (std::size_t f = 0; f < total; f += kBlock) {
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(kBlock, total - f));
        // Each block gets a single shift, chosen at its middle: the first at 48000 Hz is judged at
        // 128 / 48000 s, about 2.7 ms. Edits therefore begin and end on block borders, and where
        // two overlap the later one in the list wins.
        const double t = (static_cast<double>(f) + n / 2.0) / a.rate;
        double cents = 0;
        for (const auto& k : edits)
            if (t >= k.start_s && t < k.start_s + k.duration_s) cents = k.cents;
        // Cents become a frequency ratio: 1200 gives 2 and 0 gives 1. Blocks without an edit go
        // through the shifter too, so the delay stays the same over the whole clip.
        stretch_shim::process_live_shifter(shifter, in.data() + f * a.channels, out.data() + f * a.channels, n,
                                           std::pow(2.0, cents / 1200.0), 1);
    }
    stretch_shim::destroy_live_shifter(shifter);
    // Skipping the latency frames lines the result up with the source, and it has as many frames
    // as the clip.
    return std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(latency * a.channels),
                              out.begin() + static_cast<std::ptrdiff_t>((latency + frames) * a.channels));
}

// Writes the samples as the track's next free take and switches the clip to
// it in one session edit.
Reply adopt(const ClipPlace& c, const std::vector<float>& samples, std::uint16_t channels, std::uint32_t rate,
            bool clear_pitch) {
    // The track's name becomes a folder under pistes, so it is checked before anything is created
    // on disk.
    if (auto ok = plevik::retempo::check_track_folder(c.track, 1); !ok)
        return failure(400, "the track name cannot be a folder", ok.error().key, json::to_compact(ok.error().params));
    std::error_code ec;
    fs::create_directories(c.studio / "pistes" / c.track, ec);
    if (ec) return keyed_broken("the folder pistes/" + c.track + " (" + ec.message() + ")");
    // Written before the session edit, so the edit names a file that already exists.
    auto written = plevik::retempo::write_new_take(c.studio, c.track, 1, samples, channels, rate);
    if (!written) return keyed_broken("the new take (" + written.error() + ")");
    json::Object take;
    take.push_unique("file", json::Value(written->file));
    take.push_unique("date", json::Value(utc_now_text()));
    json::Object e;
    e.push_unique("family", json::Value("clips"));
    e.push_unique("op", json::Value("adopt_take"));
    e.push_unique("track", json::Value(c.track));
    e.push_unique("clip", json::Value(static_cast<long long>(c.clip)));
    e.push_unique("take", json::Value(std::move(take)));
    e.push_unique("clear_pitch_edits", json::Value(clear_pitch));
    Reply r = song_edit(c.song, std::move(e));
    // An edit can be refused inside a reply of status 200, so the body is read as well, and a
    // refused object counts as a failure.
    auto answer = json::parse(r.body);
    const json::Value* refused = answer ? answer->get("refused") : nullptr;
    if (r.status != 200 || (refused && refused->is_object())) {
        fs::remove(c.studio / written->file, ec);  // not part of the song
        if (r.status != 200) return r;
        // With a status of 200 this branch is entered only when refused is an object, so it can be
        // read here.
        auto key = string_member(*refused, "key").value_or("session.broken");
        const json::Value* params = refused->get("params");
        return failure(400, "the session refused the new take: " + key, key,
                       params ? json::to_compact(*params) : std::string("{}"));
    }
    // Adds the new file's path, relative to the song's folder, to the session's answer. A body
    // that is not JSON is passed on as text.
    if (answer && answer->is_object()) answer->as_object().set("file", json::Value(written->file));
    return Reply{200, answer ? json::to_compact(*answer) : r.body};
}

// Renders the request's corrections into a new take. The clip's stored edits are cleared with it:
// left in the session, they would enter the pitch curve on top of samples that are already
// corrected.
Reply apply(const ClipPlace& c, const json::Value& body) {
    auto edits = corrections(body);
    if (!edits) return edits.error();
    if (edits->empty()) return failure(400, "no correction to apply");
    auto audio = clip_audio(c);
    if (!audio) return audio.error();
    auto out = shifted(*audio, *edits);
    if (!out) return out.error();
    return adopt(c, *out, audio->channels, audio->rate, true);
}

Reply transform(const ClipPlace& c, const json::Value& body) {
    auto action = string_member(body, "action");
    if (action && *action == "quantize") return keyed_broken("slice quantise");
    if (!action || *action != "stretch") return failure(400, "action must be \"stretch\" or \"quantize\"");
    auto audio = clip_audio(c);
    if (!audio) return audio.error();
    const double length_s = static_cast<double>(audio->frames()) / audio->rate;
    double target_s = 0;
    if (const json::Value* bars = body.get("duration_bars"); bars && !bars->is_null()) {
        // A value that is not a number becomes -1 and fails the same test as one that is too
        // small. A usable duration_bars takes precedence over factor.
        const double b = number_or(bars, -1);
        if (!(b >= 0.25)) return failure(400, "duration_bars must be at least 0.25");
        // The bars counted from the clip's start through the song's tempo map, changes included.
        auto map = plevik::session_tempo_map(c.doc);
        if (!map) return keyed_broken("the tempo map (" + map.error() + ")");
        const double from_s = std::max(0.0, member(c.clip_doc(), "position_s"));
        const double from_bar = tempo::seconds_to_bar(*map, from_s);
        // The length is the time between two places on the map. At a steady 120 beats a minute in
        // 4/4 a bar lasts 2 s, so 2 bars from a clip at 4 s end at 8 s and target_s is 4.
        target_s = tempo::bar_to_seconds(*map, from_bar + b) - from_s;
    } else {
        const double f = number_or(body.get("factor"), -1);
        if (!(f >= 0.25 && f <= 4)) return failure(400, "factor must lie between 0.25 and 4");
        target_s = length_s * f;
    }
    // Counted at the take file's rate, which may differ from the song's.
    const auto target = static_cast<std::uint64_t>(std::llround(target_s * audio->rate));
    // Also stops a clip whose span lies past the end of its take: it has no frames, so there is
    // nothing to stretch.
    if (target < 1 || audio->frames() < 1) return failure(400, "the clip is too short to stretch");
    auto out = time_stretch::stretch_interleaved(audio->samples, audio->channels, audio->rate, {}, target);
    if (!out) return keyed_broken("the stretch (" + out.error() + ")");
    // Stored edits are tied to times in the old audio, which the stretch has moved, so they are
    // cleared here too.
    return adopt(c, *out, audio->channels, audio->rate, true);
}

}  // namespace

// Decides by path and method alone whether the request belongs here, before find_clip reads the
// session, and returns none for the others. From then on each outcome is an answer, failures
// included.
std::optional<Answer> pitch_route(Standin&, const Call& call) {
    if (!call.path.starts_with("/session/")) return std::nullopt;
    const auto p = path_pieces(call.path);
    if (p.size() < 7 || p[0] != "session" || p[2] != "track" || p[4] != "clip") return std::nullopt;
    // An eighth piece names the action. A longer path leaves this empty, but the size tests below
    // refuse it.
    const std::string sub = p.size() == 8 ? p[7] : "";
    const bool get = call.method == "GET", post = call.method == "POST";
    const bool is_pitch = p[6] == "pitch" && p.size() <= 8;
    const bool is_transform = p[6] == "transform" && p.size() == 7;
    if (!is_pitch && !is_transform) return std::nullopt;
    if (is_transform && !post) return std::nullopt;
    if (is_pitch && !((get && sub.empty()) || (post && (sub == "arm" || sub == "live" || sub == "preview" || sub == "apply")))) {
        // The plain POST is the save that the session edit carries; left to the others.
        return std::nullopt;
    }
    auto c = find_clip(p[1], p[3], p[5]);
    if (!c) return Answer{std::move(c.error())};
    const json::Value body = object_body(call.body);

    if (is_transform) return Answer{transform(*c, body)};
    if (sub.empty()) {
        auto audio = clip_audio(*c);
        if (!audio) return Answer{std::move(audio.error())};
        return Answer{Reply{200, json::to_compact(analysis(*c, *audio))}};
    }
    if (sub == "arm") return Answer{engine_answer("POST", c->engine_track() + "/pitch/arm", "{}")};
    if (sub == "live") {
        const json::Value* bypass = body.get("bypass");
        if (bypass == nullptr || !bypass->is_bool()) return Answer{failure(400, "bypass must be true or false")};
        // Bypass sends no points for the whole track, not just for this clip. Turning it off
        // builds the curve again from the stored edits of the track's clips.
        if (bypass->as_bool()) return Answer{send_curve(*c, {})};
        return Answer{send_curve(*c, curve_points(*c, 0, {}))};
    }
    if (sub == "preview") {
        auto edits = corrections(body);
        if (!edits) return Answer{std::move(edits.error())};
        // The request's edits stand in for this clip's stored ones in the curve sent to the
        // engine; the session itself is not edited.
        return Answer{send_curve(*c, curve_points(*c, c->clip, *edits))};
    }
    // Only apply is left here, since the test above lets no other action through.
    return Answer{apply(*c, body)};
}

}  // namespace backend_standin
