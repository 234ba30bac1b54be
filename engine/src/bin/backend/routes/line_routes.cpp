/*
 * Turns the audio of one clip into an editable line of notes, in steps that the caller runs one by
 * one: separate, analyse, isolate, transcribe, preview and apply. line_route resolves the clip
 * into a LineClip, and all steps but apply then work on files in that clip's own line folder.
 * prepare_original cuts the clip to original.wav, the engine writes isolated.wav from it, and
 * transcription needs both. These files are the only link between calls, so isolate has to succeed
 * before transcribe or the previews that use the isolated line. The signal analysis and the
 * playing are done by the engine; this code checks input, builds requests and reshapes answers.
 */
#include "bin/backend/routes/line_routes.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <vector>

#include "adapters/line_wav.hpp"
#include "adapters/wav.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/reads/info.hpp"
#include "application/service/line/line_apply.hpp"
#include "application/service/transport/song_addressing.hpp"
#include "bin/backend/routes/engine_routes.hpp"
#include "bin/backend/links/song_link.hpp"
#include "domain/line/input.hpp"
#include "domain/tempo.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace {

namespace fs = std::filesystem;

std::string compact(json::Value v) { return json::to_compact(v); }

Reply keyed(std::uint16_t status, std::string_view message, std::string_view code) {
    return failure(status, message, code);
}

// Shared by isolate and transcribe so that both refuse a bad range with the same key.
Reply range_invalid() { return keyed(400, "the range must satisfy 0 < low_hz < high_hz < 20000", "line.range_invalid"); }

// Returns none for a missing, non-numeric or infinite member, which lets callers tell "not given"
// from a real 0.
std::optional<double> number_of(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    if (m == nullptr || !m->is_number()) return std::nullopt;
    double d = m->number().as_double();
    return std::isfinite(d) ? std::optional(d) : std::nullopt;
}

// The clip of a song's track as the line operations need it.
struct LineClip {
    // Filled by line_clip, which fails rather than return a clip without a take or with a length
    // of 0.
    fs::path studio;
    fs::path folder;  // where the line files of this track and clip live
    fs::path take_file;
    // Offset inside the take's file, not a place on the song's timeline; the timeline position is
    // kept only in bars, below.
    double start_s = 0;
    double length_s = 0;
    double position_bar = 0;  // 0-based
    // At least 0.01 when the session gives a tempo map. Without one, this and position_bar both
    // stay 0.
    double length_bars = 0;
};

std::expected<LineClip, Reply> line_clip(const Standin& st, const std::string& song, const std::string& track,
                                         const std::string& clip_text) {
    if (!st.config.root) return std::unexpected(failure(503, "CORVANE_ROOT is not set", "root_missing"));
    std::size_t used = 0;
    long clip = 0;
    try {
        // stol throws when there are no digits or the number is too large, and stops early at
        // trailing text. Both end in the same 404: "2x" uses one character of two.
        clip = std::stol(clip_text, &used);
    } catch (...) {
        used = 0;
    }
    if (used == 0 || used != clip_text.size() || clip < 1)
        return std::unexpected(keyed(404, "no such clip", "session.clip_unknown"));
    auto studio = by_song_transport::existing_song_studio(*st.config.root, song);
    if (!studio)
        return std::unexpected(failure(static_cast<std::uint16_t>(studio.error().http_status()),
                                       studio.error().to_message(), studio.error().code(),
                                       json::to_compact(studio.error().params().is_object()
                                                            ? studio.error().params()
                                                            : json::Value(json::Object{}))));
    auto session = by_song_transport::load_session_json(*studio);
    if (!session) return std::unexpected(failure(404, session.error().to_message(), "not_found"));
    auto found = by_song_transport::find_track_json(*session, track);
    if (!found) return std::unexpected(failure(404, "no such track", "not_found"));
    const json::Value& t = **found;
    // Refused before the clips are read, since an instrument track has no recording to cut a line
    // from.
    if (by_song_transport::json_str_field(t, "kind") == "instrument")
        return std::unexpected(keyed(400, "the track holds no audio", "line.source_not_audio"));
    const json::Value* clips = t.get("clips");
    // Clip numbers in the path count from 1, so a number equal to the size is still valid and the
    // index below is one less.
    if (clips == nullptr || !clips->is_array() || static_cast<std::size_t>(clip) > clips->as_array().size())
        return std::unexpected(keyed(404, "no such clip", "session.clip_unknown"));
    const json::Value& c = clips->as_array()[static_cast<std::size_t>(clip - 1)];
    const json::Value* take_v = c.get("take");
    const json::Value* takes = t.get("takes");
    // The take is a 0-based index, unlike the clip number. Requiring an unsigned integer rules out
    // negative and fractional values before the bounds test.
    if (take_v == nullptr || !take_v->is_u64() || takes == nullptr || !takes->is_array() ||
        take_v->number().u >= takes->as_array().size())
        return std::unexpected(keyed(400, "the clip has no take", "line.empty_clip"));
    auto file = by_song_transport::json_str_field(takes->as_array()[take_v->number().u], "file");
    if (!file) return std::unexpected(keyed(400, "the clip has no take", "line.empty_clip"));

    LineClip out;
    out.studio = *studio;
    out.take_file = *studio / *file;
    out.start_s = std::max(number_of(c, "start_s").value_or(0), 0.0);
    // A stored duration above 0 wins. Otherwise the clip runs to the end of its file: a 10 s take
    // entered at 4 s gives 6 s.
    if (auto d = number_of(c, "duration_s"); d && *d > 0) {
        out.length_s = *d;
    } else if (auto s = plevik::info::wav_duration_seconds(out.take_file)) {
        out.length_s = std::max(*s - out.start_s, 0.0);
    }
    // Also catches a start at or beyond the end of the file, where the remainder was raised to 0.
    if (!(out.length_s > 0)) return std::unexpected(keyed(400, "the clip is empty", "line.empty_clip"));
    const double position_s = std::max(number_of(c, "position_s").value_or(0), 0.0);
    // The end is converted as its own point on the tempo map, so a tempo change inside the clip
    // counts. At a steady 120 bpm in 4/4 a bar lasts 2 s: a clip at 4 s lasting 3 s gives bars 3
    // and 4.5, so position 2 and length 1.5.
    if (auto map = plevik::session_tempo_map(*session)) {
        const double b1 = tempo::seconds_to_bar(*map, position_s);
        const double b2 = tempo::seconds_to_bar(*map, position_s + out.length_s);
        out.position_bar = std::max(b1 - 1, 0.0);
        out.length_bars = std::max(b2 - b1, 0.01);
    }
    // The folder the engine's line apply takes the isolated line from.
    const std::string stem = by_song_transport::file_stem_for(track);
    // The clip number is part of the name, so clips of one track do not share files: stem "Basse"
    // and clip 2 give "Basse_c2". A name that yields no stem uses "piste".
    out.folder = *studio / "Analyse_mcp" / "lignes" / ((stem.empty() ? std::string("piste") : stem) + "_c" +
                                                      std::to_string(clip));
    return out;
}

fs::path original_file(const LineClip& c) { return c.folder / "original.wav"; }
// A fixed name, so each isolation replaces the last one and later steps find it without being told
// a path.
fs::path isolated_file(const LineClip& c) { return c.folder / "isolated.wav"; }

// What the original stem was cut from, so that an unchanged clip is reused.
std::string source_stamp(const LineClip& c) {
    // The stamp is compared as text, so the order and form of these fields matter: changing them
    // makes every kept stem be cut again once.
    json::Object o;
    o.push_unique("file", json::Value(c.take_file.string()));
    o.push_unique("start_s", json::Value(c.start_s));
    o.push_unique("length_s", json::Value(c.length_s));
    std::error_code ec;
    auto when = fs::last_write_time(c.take_file, ec);
    // The raw tick count serves only to be compared with an earlier one, so its unit and epoch do
    // not matter. An unreadable time is stored as 0.
    o.push_unique("written", json::Value(ec ? 0LL : static_cast<long long>(when.time_since_epoch().count())));
    return compact(json::Value(std::move(o)));
}

// A missing file reads as empty text, which cannot equal a stamp, so a first run falls through to
// cutting.
std::string read_text(const fs::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return {};
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

bool write_text(const fs::path& file, std::string_view text) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so that the file is closed even after a short write. Its result counts
    // too, because buffered data may fail only when it is flushed.
    return std::fclose(f) == 0 && ok;
}

// The defaults describe silence and stay in place when there are no samples or all of them are
// zero.
struct Original {
    bool reused = false;
    double rms_dbfs = -200;
    bool empty = true;
};

// The clip's audio, mono, as the stem "original" in the line folder.
std::expected<Original, Reply> prepare_original(const LineClip& c) {
    // Both separate and stem_file come through here, so the stem is brought up to date before any
    // step reads it.
    std::error_code ec;
    fs::create_directories(c.folder, ec);
    if (ec) return std::unexpected(keyed_broken("line folder: " + ec.message()));
    const fs::path stamp_file = c.folder / "original.json";
    const std::string stamp = source_stamp(c);
    Original out;
    // Reuse needs both the file and a matching stamp: a changed take, start or length alters the
    // stamp and forces a new cut.
    out.reused = fs::exists(original_file(c), ec) && read_text(stamp_file) == stamp;
    std::vector<float> samples;
    std::uint32_t rate = 0;
    if (out.reused) {
        auto kept = line::read_mono_wav(original_file(c));
        if (!kept) {
            // A kept file that can no longer be read is not an error; it falls back to a fresh cut
            // from the take.
            out.reused = false;
        } else {
            samples = std::move(kept->samples);
            rate = kept->sample_rate;
        }
    }
    if (!out.reused) {
        auto whole = line::read_mono_wav(c.take_file);
        if (!whole) return std::unexpected(keyed_broken("clip audio: " + whole.error().message));
        auto cut = line::cut_window(whole->samples, whole->sample_rate, c.start_s, c.length_s);
        if (!cut) return std::unexpected(keyed_broken("clip audio: " + cut.error().message));
        samples = std::move(*cut);
        rate = whole->sample_rate;
        // Written with one channel because the samples were already read as mono, and at the
        // take's own rate, so times in seconds stay the same.
        if (auto w = wav::write_wav_24bit(original_file(c), samples, 1, rate); !w)
            return std::unexpected(keyed_broken("original stem: " + w.error()));
        // Comes after the audio, so a failed write of the stem does not leave a stamp vouching for
        // it. If the stamp itself is not written, the next call just cuts again.
        write_text(stamp_file, stamp);
    }
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    // Keeps log10 away from zero and the mean away from a division by zero.
    if (!samples.empty() && sum > 0) {
        // The level is that of the mean square: samples all at 0.1 give 0.01, which is -20 dBFS.
        // Anything under -90 is reported as empty.
        out.rms_dbfs = 10 * std::log10(sum / static_cast<double>(samples.size()));
        out.empty = out.rms_dbfs < -90;
    }
    return out;
}

// The stem named in the body, looked up in this backend's list.
std::expected<fs::path, Reply> stem_file(const LineClip& c, const json::Value& body) {
    auto name = string_member(body, "stem");
    // The name is only compared with the one known stem and is not used to build a path.
    if (!name || *name != kOriginalStem) return std::unexpected(keyed(404, "no such stem", "line.stem_unknown"));
    // Prepares the stem as a side effect, so analyse, isolate and transcribe work even when
    // separate was not called first.
    if (auto o = prepare_original(c); !o) return std::unexpected(std::move(o.error()));
    return original_file(c);
}

// The engine's answer parsed, or the failed answer as ours.
std::expected<json::Value, Reply> engine_json(std::string_view path, json::Object body) {
    Reply r = engine_answer("POST", path, compact(json::Value(std::move(body))));
    // The engine's own status and body are handed back unchanged, so its error keys reach the
    // caller.
    if (r.status != 200) return std::unexpected(std::move(r));
    auto v = json::parse(r.body);
    if (!v || !v->is_object()) return std::unexpected(keyed_broken("engine answer of " + std::string(path)));
    return std::move(*v);
}

Reply separate(const LineClip& c) {
    auto original = prepare_original(c);
    if (!original) return std::move(original.error());
    json::Object stem;
    stem.push_unique("name", json::Value(kOriginalStem));
    stem.push_unique("empty", json::Value(original->empty));
    // An empty stem gets null, so the placeholder level of -200 is not shown as a measurement.
    // Other levels are rounded to a tenth, -18.26 to -18.3.
    stem.push_unique("rms_dbfs", original->empty ? json::Value(nullptr)
                                                 : json::Value(std::round(original->rms_dbfs * 10) / 10));
    json::Array stems;
    stems.push_back(json::Value(std::move(stem)));
    json::Object o;
    o.push_unique("stems", json::Value(std::move(stems)));
    o.push_unique("reused", json::Value(original->reused));
    // No separation ran: the page names the device "none" in its own language.
    o.push_unique("device", json::Value("none"));
    o.push_unique("duration_s", json::Value(c.length_s));
    return Reply{200, compact(json::Value(std::move(o)))};
}

Reply analyse(const LineClip& c, const json::Value& body) {
    auto file = stem_file(c, body);
    if (!file) return std::move(file.error());
    json::Object req;
    req.push_unique("file", json::Value(file->string()));
    auto a = engine_json("/line/analyse", std::move(req));
    if (!a) return std::move(a.error());
    json::Object o;
    o.push_unique("stem", json::Value(kOriginalStem));
    // The engine's fields are placed beside "stem" at the top level rather than nested, so the
    // page reads one flat object.
    for (auto& [k, v] : a->as_object()) o.push_unique(k, v);
    return Reply{200, compact(json::Value(std::move(o)))};
}

// {low, high} of the body when 0 < low < high < 20000.
std::optional<std::pair<double, double>> range_of(const json::Value& body) {
    auto low = number_of(body, "low_hz");
    auto high = number_of(body, "high_hz");
    // The ends are excluded: 40 to 400 passes, while 400 to 40, 100 to 100 or a high of 20000 does
    // not.
    if (!low || !high || !(*low > 0 && *low < *high && *high < 20000)) return std::nullopt;
    return std::pair{*low, *high};
}

Reply isolate(const LineClip& c, const json::Value& body) {
    auto range = range_of(body);
    if (!range) return range_invalid();
    auto mode = string_member(body, "mode").value_or("follow");
    // Checked before stem_file, so an unknown mode is refused without cutting any audio.
    if (mode != "follow" && mode != "band") return keyed(400, "mode must be follow or band", "line.range_invalid");
    auto file = stem_file(c, body);
    if (!file) return std::move(file.error());
    json::Object fields;
    fields.push_unique("low_hz", json::Value(range->first));
    fields.push_unique("high_hz", json::Value(range->second));
    if (mode == "follow") {
        const double gap = number_of(body, "gap_low_hz").value_or(0);
        // The gap must lie between 0 and the low limit, otherwise 0 is sent: with a low of 40 Hz,
        // 30 is kept and 50 becomes 0. The band mode does not carry this field.
        fields.push_unique("gap_low_hz", json::Value(gap > 0 && gap < range->first ? gap : 0.0));
    }
    json::Object m;
    // The mode's name is itself the key around its settings, as in {"follow": {"low_hz": 40,
    // ...}}.
    m.push_unique(mode, json::Value(std::move(fields)));
    json::Object req;
    req.push_unique("file", json::Value(file->string()));
    req.push_unique("output", json::Value(isolated_file(c).string()));
    req.push_unique("mode", json::Value(std::move(m)));
    auto a = engine_json("/line/isolate", std::move(req));
    if (!a) return std::move(a.error());
    json::Object o;
    for (auto& [k, v] : a->as_object())
        if (k != "output") o.push_unique(k, v);
    return Reply{200, compact(json::Value(std::move(o)))};
}

Reply transcribe(const LineClip& c, const json::Value& body) {
    auto range = range_of(body);
    if (!range) return range_invalid();
    auto method = string_member(body, "method").value_or("both");
    if (method == "basic_pitch") return keyed_broken("Basic Pitch (no note model is installed)");
    if (method != "curve" && method != "both") return keyed(400, "unknown note method", "line.range_invalid");
    auto file = stem_file(c, body);
    if (!file) return std::move(file.error());
    std::error_code ec;
    // The isolated line comes only from an earlier isolate call, so its absence is a 409 about
    // order, not a 404.
    if (!fs::exists(isolated_file(c), ec)) return keyed(409, "isolate the line first", "line.not_prepared");
    json::Object options;
    // The engine is asked for "curve" even when the caller said "both", since the other method has
    // no model to run.
    options.push_unique("method", json::Value("curve"));
    // Only options that are present and of the right type are forwarded, so the engine can tell an
    // unset option from a chosen one.
    for (std::string_view key : {"tuning", "repeated", "ornaments"})
        if (auto s = string_member(body, key)) options.push_unique(std::string(key), json::Value(*s));
    if (const json::Value* l = body.get("legato"); l != nullptr && l->is_bool()) options.push_unique("legato", *l);
    if (const json::Value* d = body.get("division"); d != nullptr && d->is_number()) options.push_unique("division", *d);
    if (auto s = number_of(body, "strength")) options.push_unique("strength", json::Value(std::clamp(*s, 0.0, 1.0)));
    json::Object req;
    req.push_unique("isolated", json::Value(isolated_file(c).string()));
    // Beats are looked for in the whole original stem, while the notes come from the isolated
    // line.
    req.push_unique("beats_source", json::Value(file->string()));
    req.push_unique("low_hz", json::Value(range->first));
    req.push_unique("high_hz", json::Value(range->second));
    req.push_unique("options", json::Value(std::move(options)));
    auto a = engine_json("/line/notes", std::move(req));
    if (!a) return std::move(a.error());

    // The grid counts beats from the first detected beat; the notes are laid
    // from the clip's start, so beat 0 moves to that beat's time.
    const json::Value* beats = a->get("beats");
    // Worked example: a first beat at 0.5 s and 120 bpm give 0.5 * 120 / 60 = 1 beat, so a note on
    // grid beat 2 is laid at beat 3. Without a tempo or beat times the offset stays 0.
    double offset = 0;
    if (beats != nullptr) {
        const double bpm = number_of(*beats, "bpm").value_or(0);
        const json::Value* times = beats->get("times_s");
        if (bpm > 0 && times != nullptr && times->is_array() && !times->as_array().empty() &&
            times->as_array()[0].is_number())
            offset = std::max(times->as_array()[0].number().as_double(), 0.0) * bpm / 60;
    }
    json::Array notes;
    if (const json::Value* grid = a->get("grid"); grid != nullptr && grid->is_array()) {
        for (const auto& g : grid->as_array()) {
            // A grid beat may be negative when a note sounds before the first detected beat; a
            // note that would still fall before the clip is held at 0.
            const double start = std::max(number_of(g, "start_beat").value_or(0) + offset, 0.0);
            const double end = number_of(g, "end_beat").value_or(start) + offset;
            json::Object n;
            n.push_unique("start_beat", json::Value(start));
            n.push_unique("duration_beats", json::Value(std::max(end - start, 0.0)));
            n.push_unique("start_s", json::Value(number_of(g, "start_s").value_or(0)));
            n.push_unique("end_s", json::Value(number_of(g, "end_s").value_or(0)));
            n.push_unique("pitch", g.get("pitch") ? *g.get("pitch") : json::Value(0));
            n.push_unique("velocity", g.get("velocity") ? *g.get("velocity") : json::Value(100));
            notes.push_back(json::Value(std::move(n)));
        }
    }
    // Only these four fields of the engine's report are passed on, and the object stays empty when
    // there is no report, so the key is always present.
    json::Object report;
    if (const json::Value* r = a->get("report"); r != nullptr && r->is_object())
        for (std::string_view key : {"repeated_kept", "ornaments", "repitched", "sounding_without_note"})
            if (const json::Value* v = r->get(key)) report.push_unique(std::string(key), *v);
    json::Object o;
    o.push_unique("notes", json::Value(std::move(notes)));
    // Position and length come from line_clip, not from the engine, which was given only files and
    // knows nothing of the song's bars.
    o.push_unique("position_bar", json::Value(c.position_bar));
    o.push_unique("length_bars", json::Value(c.length_bars));
    o.push_unique("bpm", beats != nullptr && beats->get("bpm") ? *beats->get("bpm") : json::Value(nullptr));
    o.push_unique("report", json::Value(std::move(report)));
    o.push_unique("tuning_semitones", a->get("tuning_semitones") ? *a->get("tuning_semitones") : json::Value(0));
    return Reply{200, compact(json::Value(std::move(o)))};
}

// Each source ends as one file path in "played", so the request to play at the end is the same for
// all of them.
Reply preview(const LineClip& c, const json::Value& body) {
    const std::string what = string_member(body, "what").value_or("isolated");
    const bool loop = body.get("loop") != nullptr && body.get("loop")->is_bool() && body.get("loop")->as_bool();
    std::error_code ec;
    fs::path played;
    if (what == "stem" || what == "original") {
        // These two sources still need "stem" in the body, because stem_file checks it before it
        // prepares the audio.
        auto file = stem_file(c, body);
        if (!file) return std::move(file.error());
        played = *file;
    } else if (what == "isolated") {
        if (!fs::exists(isolated_file(c), ec)) return keyed(409, "isolate the line first", "line.not_prepared");
        played = isolated_file(c);
    } else if (what == "midi" || what == "midi_line") {
        json::Object req;
        req.push_unique("output", json::Value((c.folder / "preview.wav").string()));
        // Without a list of notes the key is left out, and the engine decides how to answer.
        if (const json::Value* n = body.get("notes"); n != nullptr && n->is_array()) req.push_unique("notes", *n);
        // "midi_line" differs from "midi" only in handing over the isolated line too, which is why
        // it alone needs an earlier isolate.
        if (what == "midi_line") {
            if (!fs::exists(isolated_file(c), ec)) return keyed(409, "isolate the line first", "line.not_prepared");
            req.push_unique("line_file", json::Value(isolated_file(c).string()));
        }
        auto a = engine_json("/line/preview", std::move(req));
        if (!a) return std::move(a.error());
        played = c.folder / "preview.wav";
    } else {
        return failure(400, "unknown preview source", "invalid_request");
    }
    json::Object play;
    play.push_unique("path", json::Value(played.string()));
    play.push_unique("play_loop", json::Value(loop));
    Reply r = engine_answer("POST", "/audition/play", compact(json::Value(std::move(play))));
    // Any 2xx counts as started, and the caller gets the same fixed answer whatever the engine's
    // body says.
    if (r.status < 200 || r.status > 299) return r;
    return Reply{200, R"({"played":true})"};
}

Reply apply(const std::string& song, const std::string& track, const std::string& clip, const json::Value& body) {
    json::Object req;
    req.push_unique("song", json::Value(song));
    req.push_unique("track", json::Value(track));
    std::size_t used = 0;
    long n = 0;
    // Parses the number like line_clip but reads nothing of the song, since the engine's route
    // receives the names and the number.
    try {
        n = std::stol(clip, &used);
    } catch (...) {
        used = 0;
    }
    if (used == 0 || used != clip.size() || n < 1) return keyed(404, "no such clip", "session.clip_unknown");
    req.push_unique("clip", json::Value(n));
    if (body.is_object())
        for (const auto& [k, v] : body.as_object())
            if (k != "song" && k != "track" && k != "clip") req.push_unique(k, v);
    return engine_answer("POST", "/session/line_apply", compact(json::Value(std::move(req))));
}

}  // namespace

std::optional<Answer> line_route(Standin& st, const Call& call) {
    if (call.method != "POST" || !call.path.starts_with("/session/")) return std::nullopt;
    const auto p = path_pieces(call.path);
    // Matches session/{song}/track/{track}/clip/{n}/line/{op}, with the clip as its 1-based
    // number.
    if (p.size() != 8 || p[0] != "session" || p[2] != "track" || p[4] != "clip" || p[6] != "line") return std::nullopt;
    const std::string& op = p[7];
    static constexpr std::string_view ops[] = {"separate", "analyse", "isolate", "transcribe", "preview", "apply"};
    // The last return takes whatever is left to be a preview, so unknown operations must be turned
    // away here. A new name in the list needs its own branch below.
    if (std::find(std::begin(ops), std::end(ops), op) == std::end(ops)) return std::nullopt;
    const json::Value body = object_body(call.body);
    // Leaves before line_clip and the lock, because it touches none of the line files from here.
    if (op == "apply") return apply(p[1], p[3], p[5], body);
    auto clip = line_clip(st, p[1], p[3], p[5]);
    if (!clip) return std::move(clip.error());
    // One line operation at a time: a newer isolation never has its file
    // overwritten by an older one still running.
    static std::mutex line_files;
    // Held until the answer is built, so it spans the engine calls too, and a long isolation makes
    // line operations on other clips and songs wait.
    std::lock_guard guard(line_files);
    if (op == "separate") return separate(*clip);
    if (op == "analyse") return analyse(*clip, body);
    if (op == "isolate") return isolate(*clip, body);
    if (op == "transcribe") return transcribe(*clip, body);
    return preview(*clip, body);
}

}  // namespace backend_standin
