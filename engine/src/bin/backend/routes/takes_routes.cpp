/*
 * Serves the calls that work on the recorded takes of a track: picking the tightest take for each
 * phrase, ranking the laps of a loop, joining clips, levelling them and cutting silences.
 * takes_route reads the path and picks a handler, which opens the song from session.json, works on
 * that snapshot, and sends changes to the session through edit_song rather than writing the
 * document itself. A successful edit is answered by info_with, the song's fresh info plus a
 * report. Timing scores run through Takes, which decodes files and finds attacks, then deviations,
 * then score_of.
 */
#include "bin/backend/routes/takes_routes.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <expected>
#include <map>
#include <string>

#include "adapters/wav.hpp"
#include "application/plevik/clips/clip.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/songs/registry.hpp"
#include "bin/backend/routes/focus_routes.hpp"
#include "bin/backend/links/song_link.hpp"
#include "bin/backend/standin_files.hpp"
#include "domain/clip_render.hpp"
#include "domain/clip_stack.hpp"
#include "domain/loudness.hpp"
#include "domain/onset_grid.hpp"
#include "domain/tempo.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "stretch/stretch_shim.hpp"

namespace backend_standin {

namespace {

namespace fs = std::filesystem;

constexpr int kSubdivision = 2;            // the grid of the scores: eighths
constexpr double kLapAlignment = 1e-3;     // a clip shows a lap starting this close
// phrase_spans stops one past this, at 1001 spans, so that propose can tell a zone that is too
// long from one that just fits.
constexpr std::size_t kMostPhrases = 1000;

Reply not_found(std::string_view what) { return failure(404, std::string(what), "not_found"); }
Reply bad_request(std::string_view why) { return failure(400, std::string(why), "invalid_request"); }

double round_to(double v, double unit) { return std::round(v / unit) * unit; }

double number_of(const json::Value& o, std::string_view key, double fallback) {
    const json::Value* v = o.is_object() ? o.get(key) : nullptr;
    return v && v->is_number() ? v->number().as_double() : fallback;
}

// A whole number from 1 written in a path piece.
std::optional<std::int64_t> path_count(std::string_view text) {
    // The number must fill the whole piece, so "3x", " 3", "+3", "0" and a value too large for 64
    // bits all give none.
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 1) return std::nullopt;
    return v;
}

const json::Array& array_at(const json::Value& o, std::string_view key) {
    // Static, so the returned reference stays valid when key is missing; otherwise the array
    // belongs to o and lives as long as o does.
    static const json::Array kNone;
    const json::Value* v = o.is_object() ? o.get(key) : nullptr;
    return v && v->is_array() ? v->as_array() : kNone;
}

json::Value parsed_body(const Reply& r) { return json::parse(r.body).value_or(json::Value()); }

// One edit through the engine; a refusal of the session comes back as a keyed 400.
Reply edit_song(const std::string& song, json::Object edit) {
    Reply r = song_edit(song, std::move(edit));
    if (r.status != 200) return r;
    const json::Value answer = parsed_body(r);
    // A refusal can arrive with status 200, so the status alone doesn't show that the edit was
    // made.
    const json::Value* refused = answer.is_object() ? answer.get("refused") : nullptr;
    if (refused == nullptr || !refused->is_object()) return r;
    const std::string key = string_member(*refused, "key").value_or("session.broken");
    const json::Value* params = refused->get("params");
    // The key for an unknown song maps to 404 and other keys to 400; params that aren't an object
    // are sent as {}.
    return failure(key == plevik::kUnknownSongKey ? 404 : 400, "the session refused the edit: " + key, key,
                   params && params->is_object() ? json::to_compact(*params) : "{}");
}

// The song's folder, document and tempo map, and the track asked for.
struct Song {
    std::string name;
    fs::path studio;
    json::Value doc;
    tempo::TempoMap map;
    // Index into the tracks of doc, found by open_song; track_value relies on it and checks
    // nothing again.
    std::size_t track = 0;
    std::string track_name;

    const json::Value& track_value() const { return doc.get("tracks")->as_array()[track]; }
    const json::Array& takes() const { return array_at(track_value(), "takes"); }
    double rate() const {
        const double sr = number_of(doc, "sr", 0.0);
        return sr > 0 ? sr : 48000.0;
    }
};

std::expected<Song, Reply> open_song(const Standin& st, const std::string& song, const std::string& track) {
    if (!st.config.root) return std::unexpected(keyed_broken("the studio folder"));
    auto studio = plevik::resolve_song_studio(*st.config.root, *st.config.root / "projects.json", song);
    if (!studio) return std::unexpected(unknown_song(song));
    // A folder without a readable session.json counts as an unknown song, while one whose document
    // doesn't parse counts as broken.
    auto text = read_text(*studio / "session.json");
    if (!text) return std::unexpected(unknown_song(song));
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return std::unexpected(keyed_broken("session.json of " + song));
    auto map = plevik::session_tempo_map(*doc);
    if (!map) return std::unexpected(keyed_broken("the tempo map of " + song + ": " + map.error()));
    const json::Array& tracks = array_at(*doc, "tracks");
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        // The first track with the name wins. Moving doc leaves the tracks reference unusable, so
        // nothing may read it after this return.
        if (auto n = string_member(tracks[i], "name"); n && *n == track)
            return Song{song, std::move(*studio), std::move(*doc), std::move(*map), i, track};
    }
    return std::unexpected(not_found("no such track"));
}

// The clips of the track as stored; a clip without a length plays its take to the end.
std::expected<std::vector<plevik::Clip>, Reply> stored_clips(const Song& s) {
    const json::Value* clips = s.track_value().get("clips");
    // A track without clips is an empty list, but a list that can't be read is an error.
    if (clips == nullptr) return std::vector<plevik::Clip>{};
    auto read = json::from_value<std::vector<plevik::Clip>>(*clips);
    if (!read) return std::unexpected(keyed_broken("the clips of " + s.track_name + ": " + read.error().message));
    return std::move(*read);
}

// A take's audio as decoded, its channel mix and the attacks found in it.
struct TakeAudio {
    wav::DecodedWav wav;
    std::vector<double> onsets;  // seconds from the file's start
    // Needed beside onsets because a take can be measured and have no attacks.
    bool measured = false;
    double seconds() const {
        const std::size_t c = std::max<std::size_t>(wav.channels, 1);
        // Samples are interleaved, so frames are samples over channels: 96000 stereo samples at
        // 48000 Hz last 1 s.
        return wav.samples && wav.sample_rate ? static_cast<double>(wav.samples->size() / c) / wav.sample_rate : 0.0;
    }
};

// Keeps each decoded take for the life of the object and measures its attacks on first demand. The
// returned pointers stay valid as more takes load because map nodes don't move. It holds the song
// by reference, so the song must outlive it.
class Takes {
public:
    explicit Takes(const Song& song) : song_(song) {}

    std::expected<TakeAudio*, Reply> audio(std::size_t take) {
        if (auto it = cache_.find(take); it != cache_.end()) return &it->second;
        const json::Array& takes = song_.takes();
        const std::string label = "take " + std::to_string(take + 1) + " of " + song_.track_name;
        auto file = take < takes.size() ? string_member(takes[take], "file") : std::nullopt;
        // The take must lie inside the song's folder, whatever the document says.
        const fs::path path = file ? song_.studio / *file : fs::path();
        // An index past the list has no file and ends here as well. Failures aren't cached, so a
        // broken take is tried again on the next call.
        if (!file || file->empty() || !stays_under(path, song_.studio)) return std::unexpected(keyed_broken("the file of " + label));
        auto wav = wav::read_wav_f32(path);
        if (!wav) return std::unexpected(keyed_broken("the file of " + label + ": " + wav.error().display()));
        return &cache_.emplace(take, TakeAudio{std::move(*wav), {}, false}).first->second;
    }

    std::expected<const std::vector<double>*, Reply> onsets(std::size_t take) {
        auto a = audio(take);
        if (!a) return std::unexpected(std::move(a.error()));
        TakeAudio& t = **a;
        if (!t.measured) {
            // Attacks are found on the average of the channels; resampling to kEnvelopeRate gives
            // the detector one rate whatever the file has.
            const std::size_t channels = std::max<std::size_t>(t.wav.channels, 1);
            const std::vector<float>& all = *t.wav.samples;
            std::vector<float> mono(all.size() / channels);
            for (std::size_t f = 0; f < mono.size(); ++f) {
                float sum = 0.0f;
                for (std::size_t c = 0; c < channels; ++c) sum += all[f * channels + c];
                mono[f] = sum / static_cast<float>(channels);
            }
            const std::uint32_t rate = t.wav.sample_rate == 0 ? 48000u : t.wav.sample_rate;
            const auto resampled = onset_grid::resample_kaiser(mono, rate, onset_grid::kEnvelopeRate);
            t.onsets = pick_onsets(onset_grid::onset_envelope(resampled, onset_grid::kEnvelopeRate), onset_grid::kEnvelopeFps);
            t.measured = true;
        }
        return &t.onsets;
    }

private:
    const Song& song_;
    std::map<std::size_t, TakeAudio> cache_;
};

// How far a moment of the song lies from the nearest grid line, and the grid step there (ms).
std::pair<double, double> grid_deviation(const tempo::TempoMap& map, double seconds) {
    // The nearest line is found in beats, not seconds, so the grid follows the tempo map. With
    // eighths 250 ms apart, an attack 20 ms behind a line gives {20, 250} and one 20 ms ahead of
    // it gives {-20, 250}.
    const double beat = tempo::seconds_to_beat(map, seconds);
    const double line = std::round(beat * kSubdivision) / kSubdivision;
    const double at = tempo::beat_to_seconds(map, line);
    const double step = tempo::beat_to_seconds(map, line + 1.0 / kSubdivision) - at;
    return {(seconds - at) * 1000.0, step * 1000.0};
}

// Where a stretch of a take plays in the song.
struct Placement {
    std::size_t take = 0;
    // Song time; start_s below is time in the take's file, and duration_s is the same length in
    // both.
    double position_s = 0;
    double start_s = 0;
    double duration_s = 0;
    double end() const { return position_s + duration_s; }
};

// The deviations (ms, with their steps) of the take's attacks that play in [from_s, to_s).
std::expected<std::vector<std::pair<double, double>>, Reply> deviations(Takes& takes, const tempo::TempoMap& map,
                                                                        const Placement& p, double from_s, double to_s) {
    auto onsets = takes.onsets(p.take);
    if (!onsets) return std::unexpected(std::move(onsets.error()));
    std::vector<std::pair<double, double>> out;
    for (double f : **onsets) {
        // Both ranges are half-open, so an attack on the border of two phrases counts for the
        // later one alone.
        if (f < p.start_s || f >= p.start_s + p.duration_s) continue;
        // File time to song time: with position_s 10 and start_s 2, an attack at 3.5 s in the file
        // plays at 11.5 s.
        const double s = p.position_s + (f - p.start_s);
        if (s < from_s || s >= to_s || s < 0) continue;
        out.push_back(grid_deviation(map, s));
    }
    return out;
}

struct Score {
    double mean_ms = 0;
    double mean_pct = 0;
};

std::optional<Score> score_of(std::span<const std::pair<double, double>> devs) {
    double ms = 0, share = 0;
    std::size_t n = 0;
    for (auto [d, step] : devs) {
        // An attack more than 0.4 of a step away lies almost midway between two lines and is left
        // out. With a step of 250 ms the limit is 100: deviations of 10, -30 and 110 give 20 ms
        // and 8 percent.
        if (!(step > 0) || std::fabs(d) > 0.4 * step) continue;
        ms += std::fabs(d);
        share += std::fabs(d) / step;
        ++n;
    }
    // None rather than 0, which would rank a stretch without usable attacks as perfectly timed.
    if (n == 0) return std::nullopt;
    return Score{ms / static_cast<double>(n), share / static_cast<double>(n) * 100.0};
}

// The laps of a looped take ({lap, position_s, start_s, duration_s}), none for another take.
const json::Array* laps_of(const json::Value& take) {
    // A result other than null proves that analysis and loop exist, which placement_of and laps
    // rely on when they read the loop's bars.
    const json::Value* analysis = take.get("analysis");
    const json::Value* loop = analysis ? analysis->get("loop") : nullptr;
    const json::Value* laps = loop ? loop->get("laps") : nullptr;
    if (!laps || !laps->is_array() || laps->as_array().empty()) return nullptr;
    return &laps->as_array();
}

// The lap of take that a clip of the track shows (the last such clip), if any.
std::optional<std::size_t> lap_on_top(const std::vector<plevik::Clip>& clips, std::size_t take, const json::Array& laps) {
    std::optional<std::size_t> top;
    for (const plevik::Clip& c : clips) {
        if (c.take != take) continue;
        // A clip is matched to a lap by its start in the file, to within 1 ms; a lap with no
        // start_s reads -1 and so doesn't match a clip starting at 0.
        for (std::size_t i = 0; i < laps.size(); ++i)
            if (std::fabs(c.start_s - number_of(laps[i], "start_s", -1.0)) < kLapAlignment) top = i;
    }
    return top;
}

json::Value lap_number(const json::Value& lap, std::size_t index) {
    const json::Value* n = lap.get("lap");
    // Laps without a stored number are counted by place, the first being 1.
    return n && n->is_integer() ? *n : json::Value(static_cast<std::uint64_t>(index + 1));
}

// What a take offers to comping: a plain take from where it was recorded;
// a looped take the lap a clip shows, else its last complete lap.
std::optional<Placement> placement_of(const Song& s, Takes& takes, const std::vector<plevik::Clip>& clips, std::size_t take) {
    const json::Value& t = s.takes()[take];
    if (const json::Array* laps = laps_of(t)) {
        std::optional<std::size_t> chosen = lap_on_top(clips, take, *laps);
        if (!chosen) {
            const json::Value* loop = t.get("analysis")->get("loop");
            // The loop's length comes from its bars, and a lap no more than 10 ms short of it
            // counts as complete. For a loop of 8 s with laps of 8, 8 and 3.1 s, index 1 is
            // chosen; if no lap is complete, the last one is.
            const double length = tempo::bar_to_seconds(s.map, number_of(*loop, "to_bar", 1.0)) -
                                  tempo::bar_to_seconds(s.map, number_of(*loop, "from_bar", 1.0));
            chosen = laps->size() - 1;
            for (std::size_t i = 0; i < laps->size(); ++i)
                if (number_of((*laps)[i], "duration_s", 0.0) >= length - 0.01) chosen = i;
        }
        const json::Value& lap = (*laps)[*chosen];
        return Placement{take, number_of(lap, "position_s", 0.0), number_of(lap, "start_s", 0.0),
                         number_of(lap, "duration_s", 0.0)};
    }
    auto audio = takes.audio(take);
    if (!audio) return std::nullopt;
    // The whole file is offered, with its first sample at start_bar; a missing start_bar means bar
    // 1.
    return Placement{take, tempo::bar_to_seconds(s.map, number_of(t, "start_bar", 1.0)), 0.0, (*audio)->seconds()};
}

// One phrase of a comping proposal.
struct Phrase {
    double from_bar = 0, to_bar = 0, from_s = 0, to_s = 0;
    // Empty when no take covers the phrase with attacks that count, and then scores is empty too.
    std::optional<Placement> best;
    json::Object scores;
};

std::expected<std::vector<Phrase>, Reply> propose(const Song& s, double from_bar, double to_bar, double phrase_bars) {
    const auto spans = phrase_spans(from_bar, to_bar, phrase_bars);
    // phrase_spans gives no spans for an empty, reversed or non-finite zone.
    if (spans.empty()) return std::unexpected(bad_request("the zone must end after it starts"));
    if (spans.size() > kMostPhrases) return std::unexpected(bad_request("too many phrases in the zone"));
    auto clips = stored_clips(s);
    if (!clips) return std::unexpected(std::move(clips.error()));
    Takes takes(s);
    std::vector<Placement> offered;
    for (std::size_t t = 0; t < s.takes().size(); ++t) {
        // A take whose file cannot be read has nothing to offer.
        if (!takes.audio(t)) continue;
        // The offer is settled once for the whole zone, so a looped take competes with the same
        // lap in each phrase.
        if (auto p = placement_of(s, takes, *clips, t); p && p->duration_s > 0) offered.push_back(*p);
    }
    std::vector<Phrase> out;
    for (auto [a, b] : spans) {
        Phrase ph{a, b, tempo::bar_to_seconds(s.map, a), tempo::bar_to_seconds(s.map, b), std::nullopt, {}};
        double best_ms = 0;
        for (const Placement& p : offered) {
            // A take competes only if it covers the whole phrase, give or take a microsecond for
            // rounding in the bar conversion.
            if (p.position_s > ph.from_s + 1e-6 || p.end() < ph.to_s - 1e-6) continue;
            auto devs = deviations(takes, s.map, p, ph.from_s, ph.to_s);
            if (!devs) return std::unexpected(std::move(devs.error()));
            auto score = score_of(*devs);
            if (!score) continue;
            ph.scores.push_unique("take " + std::to_string(p.take + 1), json::Value(round_to(score->mean_ms, 0.1)));
            // The comparison uses the unrounded mean and is strict, so on a tie the earlier take
            // stays.
            if (!ph.best || score->mean_ms < best_ms) {
                ph.best = p;
                best_ms = score->mean_ms;
            }
        }
        out.push_back(std::move(ph));
    }
    return out;
}

json::Value phrases_json(const std::vector<Phrase>& phrases) {
    json::Array list;
    for (const Phrase& p : phrases) {
        json::Object o;
        o.push_unique("from_bar", json::Value(round_to(p.from_bar, 1e-4)));
        o.push_unique("to_bar", json::Value(round_to(p.to_bar, 1e-4)));
        // Takes count from 1 for the reader; null means no take could be scored.
        o.push_unique("best", p.best ? json::Value(static_cast<std::uint64_t>(p.best->take + 1)) : json::Value());
        o.push_unique("scores_ms", json::Value(p.scores));
        list.push_back(json::Value(std::move(o)));
    }
    return json::Value(std::move(list));
}

// The song's info with extra members after its own.
Reply info_with(const std::string& song, std::vector<std::pair<std::string, json::Value>> extra) {
    auto info = song_info(song);
    if (!info) return std::move(info.error());
    json::Object o;
    // A member of the info that shares its name with an extra one is dropped, so names stay unique
    // and the extra value wins.
    for (auto& [k, v] : info->as_object())
        if (std::none_of(extra.begin(), extra.end(), [&](const auto& e) { return e.first == k; })) o.push_unique(k, std::move(v));
    for (auto& [k, v] : extra) o.push_unique(k, std::move(v));
    return Reply{200, json::to_compact(json::Value(std::move(o)))};
}

json::Object clip_edit(std::string_view op, std::string_view track) {
    json::Object e;
    e.push_unique("family", json::Value("clips"));
    e.push_unique("op", json::Value(op));
    e.push_unique("track", json::Value(track));
    return e;
}

// The body as an object, or why it is not one.
std::expected<json::Value, Reply> body_object(std::string_view body) {
    // An empty or blank body means all defaults, not an error.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::Value(json::Object{});
    auto v = json::parse(body);
    if (!v || !v->is_object()) return std::unexpected(bad_request("the body must be a JSON object"));
    return std::move(*v);
}

// key's number; fallback when absent; an error when present and no finite number.
std::expected<std::optional<double>, Reply> number_field(const json::Value& body, std::string_view key) {
    const json::Value* v = body.get(key);
    // Absent gives an empty optional and leaves the default to the caller; null is present and not
    // a number, so it is an error.
    if (v == nullptr) return std::nullopt;
    if (!v->is_number() || !std::isfinite(v->number().as_double()))
        return std::unexpected(bad_request(std::string(key) + " must be a number"));
    return v->number().as_double();
}

std::expected<bool, Reply> flag_field(const json::Value& body, std::string_view key) {
    const json::Value* v = body.get(key);
    if (v == nullptr) return false;
    if (!v->is_bool()) return std::unexpected(bad_request(std::string(key) + " must be true or false"));
    return v->as_bool();
}

// Runs the proposal over the zone, and lays the best takes on top when asked to.
Reply comping(const Standin& st, const std::string& song, const std::string& track, std::optional<std::int64_t> clip,
              std::string_view body_text) {
    auto body = body_object(body_text);
    if (!body) return std::move(body.error());
    auto phrase = number_field(*body, "phrase_bars");
    auto apply = flag_field(*body, "apply");
    if (!phrase) return std::move(phrase.error());
    if (!apply) return std::move(apply.error());
    const double phrase_bars = phrase->value_or(2.0);
    if (!(phrase_bars >= 0.25)) return bad_request("phrase_bars must be at least 0.25");
    auto s = open_song(st, song, track);
    if (!s) return std::move(s.error());

    double from_bar = 0, to_bar = 0;
    // For a clip the zone is its own span, and start_bar and end_bar in the body aren't read.
    if (clip) {
        auto clips = stored_clips(*s);
        if (!clips) return std::move(clips.error());
        if (static_cast<std::size_t>(*clip) > clips->size()) return not_found("no such clip");
        const plevik::Clip& c = (*clips)[static_cast<std::size_t>(*clip - 1)];
        double length = c.length();
        // A clip without a stored length runs to the end of its take, so the file has to be
        // decoded to know where the zone ends.
        if (!c.duration_s) {
            Takes takes(*s);
            auto a = takes.audio(c.take);
            if (!a) return std::move(a.error());
            length = (*a)->seconds() - c.start_s;
        }
        from_bar = tempo::seconds_to_bar(s->map, c.position_s);
        // A clip that starts past the end of its file gets an empty zone, which propose then
        // refuses.
        to_bar = tempo::seconds_to_bar(s->map, c.position_s + std::max(0.0, length));
    } else {
        auto a = number_field(*body, "start_bar");
        auto b = number_field(*body, "end_bar");
        if (!a) return std::move(a.error());
        if (!b) return std::move(b.error());
        if (!*a || !*b) return bad_request("start_bar and end_bar are needed");
        if (**a < 1) return bad_request("start_bar counts from 1");
        from_bar = **a;
        to_bar = **b;
    }
    auto phrases = propose(*s, from_bar, to_bar, phrase_bars);
    if (!phrases) return std::move(phrases.error());

    // Without apply this is a preview: the session isn't touched and the proposal goes back as it
    // is.
    if (!*apply) {
        json::Object o;
        o.push_unique("track", json::Value(track));
        if (clip) o.push_unique("clip", json::Value(*clip));
        o.push_unique("start_bar", json::Value(round_to(from_bar, 1e-4)));
        o.push_unique("end_bar", json::Value(round_to(to_bar, 1e-4)));
        o.push_unique("phrase_bars", json::Value(phrase_bars));
        o.push_unique("phrases", phrases_json(*phrases));
        return Reply{200, json::to_compact(json::Value(std::move(o)))};
    }
    // Neighbouring phrases of the same take make one clip.
    std::vector<Placement> laid;
    for (const Phrase& p : *phrases) {
        if (!p.best) continue;
        // Phrase start carried into the take's file: a lap at position 8 s with start 16 s gives
        // 18 s for a phrase starting at 10 s.
        const double start = p.best->start_s + (p.from_s - p.best->position_s);
        // Extending the clip avoids a needless cut. A phrase without a best take leaves a gap, so
        // the next one starts a new clip even if the take is the same.
        if (!laid.empty() && laid.back().take == p.best->take && std::fabs(laid.back().end() - p.from_s) < 1e-9) {
            laid.back().duration_s = p.to_s - laid.back().position_s;
            continue;
        }
        laid.push_back(Placement{p.best->take, p.from_s, start, p.to_s - p.from_s});
    }
    if (laid.empty()) return failure(400, "no take has attacks to compare in this zone", "comp.no_take");
    json::Array list;
    for (const Placement& p : laid) {
        json::Object c;
        // This index counts from 0, unlike the take numbers in the answer.
        c.push_unique("take", json::Value(static_cast<std::uint64_t>(p.take)));
        c.push_unique("position_s", json::Value(p.position_s));
        c.push_unique("start_s", json::Value(p.start_s));
        c.push_unique("duration_s", json::Value(p.duration_s));
        list.push_back(json::Value(std::move(c)));
    }
    json::Object e = clip_edit("lay_takes", track);
    e.push_unique("clips", json::Value(std::move(list)));
    Reply done = edit_song(song, std::move(e));
    if (done.status != 200) return done;
    return info_with(song, {{"phrases", phrases_json(*phrases)}});
}

Reply laps(const Standin& st, const std::string& song, const std::string& track, std::string_view take_text) {
    auto s = open_song(st, song, track);
    if (!s) return std::move(s.error());
    auto take = path_count(take_text);
    // path_count has ruled out 0, so the subtraction below stays in range.
    if (!take || static_cast<std::size_t>(*take) > s->takes().size()) return not_found("no such take");
    const std::size_t index = static_cast<std::size_t>(*take - 1);
    const json::Value& t = s->takes()[index];
    const json::Array* laps = laps_of(t);
    if (!laps) {
        json::Object params;
        params.push_unique("take", json::Value(*take));
        return failure(400, "take " + std::to_string(*take) + " is not a loop", "edit.not_a_loop",
                       json::to_compact(json::Value(std::move(params))));
    }
    // Needed for on_top alone; the ranking reads the laps, not the clips.
    auto clips = stored_clips(*s);
    if (!clips) return std::move(clips.error());
    Takes takes(*s);
    struct Ranked {
        json::Value lap;
        std::optional<Score> score;
    };
    std::vector<Ranked> ranked;
    for (std::size_t i = 0; i < laps->size(); ++i) {
        const json::Value& lap = (*laps)[i];
        const Placement p{index, number_of(lap, "position_s", 0.0), number_of(lap, "start_s", 0.0),
                          number_of(lap, "duration_s", 0.0)};
        // The range is the lap itself, so its attacks count over its full length, except those
        // before the song's start.
        auto devs = deviations(takes, s->map, p, p.position_s, p.end());
        if (!devs) return std::move(devs.error());
        ranked.push_back({lap_number(lap, i), score_of(*devs)});
    }
    // Best first; laps without attacks last, each group in lap order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        // Two laps without a score must compare false both ways, as a strict weak ordering asks;
        // the stable sort then keeps their order.
        if (a.score && b.score) return a.score->mean_ms < b.score->mean_ms;
        return a.score.has_value() && !b.score.has_value();
    });
    json::Array ranking;
    for (const Ranked& r : ranked) {
        json::Object o;
        o.push_unique("lap", r.lap);
        o.push_unique("mean_deviation_ms", r.score ? json::Value(round_to(r.score->mean_ms, 0.1)) : json::Value());
        o.push_unique("deviation_pct", r.score ? json::Value(std::round(r.score->mean_pct)) : json::Value());
        ranking.push_back(json::Value(std::move(o)));
    }
    const auto top = lap_on_top(*clips, index, *laps);
    const json::Value* loop = t.get("analysis")->get("loop");
    json::Object out;
    out.push_unique("track", json::Value(track));
    out.push_unique("take", json::Value(*take));
    out.push_unique("from_bar", json::Value(number_of(*loop, "from_bar", 1.0)));
    out.push_unique("to_bar", json::Value(number_of(*loop, "to_bar", 1.0)));
    // Scored laps sort first, so an unscored front means that no lap has a score.
    out.push_unique("best", !ranked.empty() && ranked.front().score ? ranked.front().lap : json::Value());
    out.push_unique("on_top", top ? lap_number((*laps)[*top], *top) : json::Value());
    out.push_unique("ranking", json::Value(std::move(ranking)));
    return Reply{200, json::to_compact(json::Value(std::move(out)))};
}

// Takes at the session's rate for the clip renderer.
class FolderTakes final : public clip_render::TakeSource {
public:
    // Unlike Takes, this gives audio already converted to one rate, so the frames of different
    // takes can be added up. It keeps a reference to the song, which must outlive it.
    FolderTakes(const Song& song, std::uint32_t rate) : song_(song), rate_(rate) {}
    std::expected<clip_render::TakeAudio, std::string> load_take(std::uint64_t take) override {
        // The renderer and join both ask for the same takes, and the cache spares reading them
        // twice.
        if (auto it = cache_.find(take); it != cache_.end()) return it->second;
        const json::Array& takes = song_.takes();
        auto file = take < takes.size() ? string_member(takes[take], "file") : std::nullopt;
        const fs::path path = file ? song_.studio / *file : fs::path();
        if (!file || file->empty() || !stays_under(path, song_.studio)) return std::unexpected("the file of take " + std::to_string(take + 1));
        auto audio = wav::read_wav_at_rate(path, rate_);
        if (!audio) return std::unexpected(*file + ": " + audio.error().display());
        clip_render::TakeAudio a{audio->samples, audio->channels};
        cache_.emplace(take, a);
        return a;
    }
    // The two unnamed numbers go unused: the level is the integrated loudness of the given samples
    // alone.
    std::optional<double> measure_loudness(std::uint64_t, std::uint64_t, std::span<const float> samples,
                                           std::uint16_t channels) override {
        return loudness::integrated_lufs(samples.data(), samples.size(), std::max<std::uint16_t>(channels, 1), rate_);
    }

private:
    const Song& song_;
    std::uint32_t rate_;
    std::map<std::uint64_t, clip_render::TakeAudio> cache_;
};

// A clip's rendered segment with the clip's pitch corrections applied, as the
// track plays them: each edit shifts the frames of its span of the clip
// (seconds from the clip's start) through the live shifter.
std::expected<void, std::string> apply_pitch_edits(clip_render::RenderedClip& r, const plevik::Clip& clip, std::uint32_t rate) {
    const json::Value* edits = clip.pitch ? clip.pitch->get("edits") : nullptr;
    if (!edits || !edits->is_array() || edits->as_array().empty()) return {};
    struct Span {
        double from, to, cents;
    };
    std::vector<Span> spans;
    for (const json::Value& e : edits->as_array()) {
        const double from = number_of(e, "start_s", 0.0), length = number_of(e, "duration_s", 0.0), cents = number_of(e, "cents", 0.0);
        // An edit without length or smaller than a hundredth of a cent is dropped; if none is
        // left, the samples stay as rendered and no shifter is made.
        if (length > 0 && std::fabs(cents) >= 0.01) spans.push_back({from, from + length, cents});
    }
    if (spans.empty()) return {};
    // Pitch is set once per block, so edit borders land on steps of 256 frames, about 5.3 ms at
    // 48000 Hz.
    constexpr std::int32_t kBlock = 256;
    const std::int32_t channels = std::max<std::int32_t>(r.channels, 1);
    stretch_shim::LiveShifter* shifter = stretch_shim::create_live_shifter(rate, channels, kBlock);
    if (shifter == nullptr) return std::unexpected("the pitch shifter");
    const auto latency = static_cast<std::size_t>(std::max(0, stretch_shim::live_shifter_latency(shifter)));
    const std::size_t frames = r.samples.size() / static_cast<std::size_t>(channels);
    std::vector<float> in(r.samples);
    // The shifter's output lags by latency frames, so silence is added to push the end of the clip
    // through. With 4800 frames and a latency of 1000, 6056 frames go in and output frames 1000 to
    // 5799 are kept.
    in.resize((frames + latency + kBlock) * static_cast<std::size_t>(channels), 0.0f);
    std::vector<float> out(in.size(), 0.0f);
    const std::size_t total = in.size() / static_cast<std::size_t>(channels);
    // Edit spans count from the clip's start; this is the clip time of the first rendered frame,
    // which differs from 0 when the segment doesn't begin at position_s.
    const double clip_start = static_cast<double>(r.start_frame) / rate - clip.position_s;
    for (std::size_t f = 0; f < total; f += kBlock) {
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(kBlock, total - f));
        // The middle of the block decides which edit applies; where spans overlap, the last one
        // wins.
        const double t = clip_start + (static_cast<double>(f) + n / 2.0) / rate;
        double cents = 0;
        for (const Span& sp : spans)
            if (t >= sp.from && t < sp.to) cents = sp.cents;
        // Cents to a frequency ratio: 1200 gives 2, 100 about 1.0595. Blocks outside an edit run
        // through with ratio 1, which keeps the delay the same over the whole clip.
        stretch_shim::process_live_shifter(shifter, in.data() + f * channels, out.data() + f * channels, n,
                                           std::pow(2.0, cents / 1200.0), 1);
    }
    stretch_shim::destroy_live_shifter(shifter);
    // The cut restores the original frame count, so start_frame still fits.
    r.samples.assign(out.begin() + static_cast<std::ptrdiff_t>(latency * channels),
                     out.begin() + static_cast<std::ptrdiff_t>((latency + frames) * channels));
    return {};
}

// Joins clip with the next clip to its right: at once when they are cut from
// one take end to end, else through a new take holding both as they play.
Reply join(const Standin& st, const std::string& song, const std::string& track, std::int64_t clip) {
    auto s = open_song(st, song, track);
    if (!s) return std::move(s.error());
    if (auto listed = stored_clips(*s); !listed) return std::move(listed.error());
    else if (static_cast<std::size_t>(clip) > listed->size()) return not_found("no such clip");
    json::Object ask = clip_edit("join", track);
    ask.push_unique("clip", json::Value(clip));
    // The first request lets the session decide: a method other than needs_mix is reported as the
    // result, while needs_mix brings the number of the right clip in detail.
    Reply asked = edit_song(song, std::move(ask));
    if (asked.status != 200) return asked;
    const json::Value answer = parsed_body(asked);
    const json::Value* detail = answer.get("detail");
    const std::string method = detail ? string_member(*detail, "method").value_or("") : "";
    auto joined = [&](std::string_view how) {
        json::Object j;
        j.push_unique("track", json::Value(track));
        j.push_unique("clip", json::Value(clip));
        j.push_unique("method", json::Value(how));
        return info_with(song, {{"join", json::Value(std::move(j))}});
    };
    if (method != "needs_mix") return joined(method);
    const double right_number = detail ? number_of(*detail, "right", 0.0) : 0.0;

    auto clips = stored_clips(*s);
    if (!clips) return std::move(clips.error());
    const auto left_at = static_cast<std::size_t>(clip - 1);
    // A missing right reads as 0, and right_at then wraps; the right_number < 1 test below stops
    // it before use.
    const auto right_at = static_cast<std::size_t>(right_number) - 1;
    if (right_number < 1 || right_at >= clips->size() || left_at >= clips->size())
        return keyed_broken("the clip to the right of clip " + std::to_string(clip));
    // The name becomes a folder, so it has to be a plain base name.
    if (!is_base_name(track)) return keyed_broken("a take folder for " + track);

    // Both clips as the renderer plays them, in their list order, summed.
    const auto rate = static_cast<std::uint32_t>(s->rate());
    FolderTakes source(*s, rate);
    std::vector<plevik::Clip> pair{(*clips)[std::min(left_at, right_at)], (*clips)[std::max(left_at, right_at)]};
    auto rendered = clip_render::render_clips(pair, rate, 0.0, 0.0, source);
    if (!rendered) return keyed_broken("the audio of the clips to join: " + rendered.error());
    // Each clip is heard with its own pitch corrections; the new clip has none of its own.
    if (rendered->size() == pair.size())
        for (std::size_t k = 0; k < pair.size(); ++k)
            if (auto shifted = apply_pitch_edits((*rendered)[k], pair[k], rate); !shifted)
                return keyed_broken("the pitch of the clips to join: " + shifted.error());
    const plevik::Clip& left = (*clips)[left_at];
    std::uint16_t channels = 1;
    double end_s = left.end();
    for (const auto& r : *rendered) channels = std::max(channels, r.channels);
    // The mix must reach the later of the two ends. A clip without a length is measured from its
    // take, already at the session's rate.
    for (const plevik::Clip& c : pair) {
        auto a = source.load_take(c.take);
        const double length = c.duration_s ? *c.duration_s
                              : a && a->samples ? static_cast<double>(a->samples->size() / std::max<std::uint16_t>(a->channels, 1)) / rate - c.start_s
                                                : 0.0;
        end_s = std::max(end_s, c.position_s + length);
    }
    // The mix starts where the left clip does: from 2 s to 5.5 s at 48000 Hz is frames 96000 to
    // 264000, so 168000 frames.
    const auto first = static_cast<std::int64_t>(std::llround(left.position_s * rate));
    const auto last = static_cast<std::int64_t>(std::llround(end_s * rate));
    if (last <= first) return keyed_broken("the audio of the clips to join");
    std::vector<float> mixed(static_cast<std::size_t>(last - first) * channels, 0.0f);
    for (const auto& r : *rendered) {
        const std::size_t c = std::max<std::uint16_t>(r.channels, 1);
        const std::size_t frames = r.samples.size() / c;
        for (std::size_t f = 0; f < frames; ++f) {
            // Frame of the mix, counted from first; what falls outside the new clip is dropped.
            const std::int64_t at = r.start_frame + static_cast<std::int64_t>(f) - first;
            if (at < 0 || at >= last - first) continue;
            // A clip with fewer channels repeats its last one, so mono lands in both sides of a
            // stereo mix; overlapping clips add up.
            for (std::size_t ch = 0; ch < channels; ++ch)
                mixed[static_cast<std::size_t>(at) * channels + ch] += r.samples[f * c + std::min(ch, c - 1)];
        }
    }

    // The first free take name of the track's folder.
    const fs::path folder = s->studio / "pistes" / track;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !stays_under(folder, s->studio)) return keyed_broken("the take folder of " + track);
    std::string relative;
    // Counting starts after the known takes, so with 4 of them prise_05.wav is tried first; files
    // on disk that the document doesn't list are stepped over. The symlink test catches a link to
    // a missing target, which exists reports as absent.
    for (std::size_t n = s->takes().size() + 1;; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "prise_%02zu.wav", n);
        relative = "pistes/" + track + "/" + name;
        if (!fs::exists(s->studio / relative, ec) && !fs::is_symlink(s->studio / relative, ec)) break;
    }
    // Written before the edit, so the session isn't pointed to a take that has yet to be saved.
    if (auto w = wav::write_wav_24bit(s->studio / relative, mixed, channels, rate); !w)
        return keyed_broken("the mixed take: " + w.error());

    json::Object take;
    take.push_unique("file", json::Value(relative));
    take.push_unique("date", json::Value(utc_now_text()));
    take.push_unique("analysis", json::Value(json::Object{}));
    json::Object second = clip_edit("join", track);
    second.push_unique("clip", json::Value(clip));
    // The same op as the first request, now with the take that answers needs_mix.
    second.push_unique("mixed", json::Value(std::move(take)));
    Reply done = edit_song(song, std::move(second));
    if (done.status != 200) {
        // A refused edit leaves the new file without a use, so it is taken away again.
        fs::remove(s->studio / relative, ec);
        return done;
    }
    return joined("mixed");
}

// The middle of the measured loudness values, or none.
std::optional<double> median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    // values is the function's own copy, so sorting leaves the caller's order alone. -20, -14 and
    // -16 give -16; -20 and -16 give -18.
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Loudness targets on clips of the track: a given one, the track's median, or none (removed).
Reply normalize(const Standin& st, const std::string& song, const std::string& track, std::string_view body_text) {
    auto body = body_object(body_text);
    if (!body) return std::move(body.error());
    auto remove = flag_field(*body, "remove");
    if (!remove) return std::move(remove.error());
    double target = 0.0;
    bool has_target = false;
    bool removing = *remove;
    // A null target asks for removal just like remove; remove also wins when a number is sent with
    // it.
    if (const json::Value* t = body->get("target_lufs"); t && t->is_null()) {
        removing = true;
    } else if (t) {
        if (!t->is_number() || !std::isfinite(t->number().as_double())) return bad_request("target_lufs must be a number");
        target = t->number().as_double();
        has_target = true;
    }
    std::vector<std::int64_t> wanted;
    if (const json::Value* c = body->get("clips")) {
        if (!c->is_array()) return bad_request("clips must be a list of clip numbers");
        for (const auto& n : c->as_array()) {
            if (!n.is_integer() || n.number().as_double() < 1) return bad_request("clips must be a list of clip numbers");
            wanted.push_back(static_cast<std::int64_t>(n.number().as_double()));
        }
    }
    auto s = open_song(st, song, track);
    if (!s) return std::move(s.error());

    // Reading the levels goes through the same call as an edit, so that refusals are turned into
    // errors in the same way.
    json::Object read;
    read.push_unique("family", json::Value("read"));
    read.push_unique("what", json::Value("clip_levels"));
    read.push_unique("track", json::Value(track));
    Reply levels = edit_song(song, std::move(read));
    if (levels.status != 200) return levels;
    const json::Value measured = parsed_body(levels);
    const json::Value* detail = measured.get("detail");
    // Without detail the call returns the static empty array, so the reference doesn't hang on the
    // temporary value.
    const json::Array& all = detail ? array_at(*detail, "clips") : array_at(json::Value(), "clips");
    std::map<std::int64_t, std::optional<double>> lufs;
    std::vector<double> heard;
    for (const auto& c : all) {
        const json::Value* l = c.get("lufs");
        const auto n = static_cast<std::int64_t>(number_of(c, "clip", 0.0));
        // A clip without a measured level is kept as none: its number is still valid in clips, and
        // it is left out of the median.
        lufs[n] = l && l->is_number() ? std::optional(l->number().as_double()) : std::nullopt;
        if (l && l->is_number()) heard.push_back(l->number().as_double());
    }
    for (auto n : wanted)
        if (!lufs.contains(n)) return not_found("no such clip");
    // No list and an empty list both mean all clips of the track.
    if (wanted.empty())
        for (const auto& [n, _] : lufs) wanted.push_back(n);
    if (removing) {
        has_target = false;
    } else if (!has_target) {
        // The median is over all measured clips, even when the call names just a few.
        auto middle = median(heard);
        if (!middle) return failure(400, "every clip of the track is silent", "normalize.nothing");
        target = round_to(*middle, 0.1);
        has_target = true;
    }

    json::Object e = clip_edit("normalize", track);
    json::Array numbers;
    for (auto n : wanted) numbers.push_back(json::Value(n));
    e.push_unique("clips", json::Value(std::move(numbers)));
    // An edit without the member is how targets are removed.
    if (has_target) e.push_unique("target_lufs", json::Value(target));
    Reply done = edit_song(song, std::move(e));
    if (done.status != 200) return done;

    json::Array gains;
    for (auto n : wanted) {
        const auto l = lufs.count(n) ? lufs[n] : std::nullopt;
        // For the report: the distance to the target, held to 24 dB either way. With a target of
        // -16, a clip at -20.3 shows 4.3 and one at -50 shows 24; a silent clip shows 0.
        const double gain = has_target && l ? round_to(std::clamp(target - *l, -24.0, 24.0), 0.1) : 0.0;
        json::Object o;
        o.push_unique("clip", json::Value(n));
        o.push_unique("gain_db", json::Value(gain));
        gains.push_back(json::Value(std::move(o)));
    }
    json::Object report;
    report.push_unique("target_lufs", has_target ? json::Value(target) : json::Value());
    report.push_unique("clips", json::Value(std::move(gains)));
    return info_with(song, {{"normalization", json::Value(std::move(report))}});
}

// Keeps only the loud parts of every clip of the track.
Reply cut_silences(const Standin& st, const std::string& song, const std::string& track, std::string_view body_text) {
    auto body = body_object(body_text);
    if (!body) return std::move(body.error());
    auto threshold = number_field(*body, "threshold_db");
    auto silence = number_field(*body, "min_silence_ms");
    if (!threshold) return std::move(threshold.error());
    if (!silence) return std::move(silence.error());
    const double threshold_db = threshold->value_or(-50.0);
    const double min_silence_ms = silence->value_or(300.0);
    if (!(threshold_db >= -120.0 && threshold_db <= 0.0)) return bad_request("threshold_db must lie in [-120, 0]");
    if (!(min_silence_ms >= 10.0 && min_silence_ms <= 10000.0)) return bad_request("min_silence_ms must lie in [10, 10000]");
    auto s = open_song(st, song, track);
    if (!s) return std::move(s.error());
    auto clips = stored_clips(*s);
    if (!clips) return std::move(clips.error());
    Takes takes(*s);
    // The clips as the editor numbers them for this edit: sized, then the visible ones.
    for (plevik::Clip& c : *clips) {
        // Lengths are filled in before collect_sized_clips runs, and the indexes sent below refer
        // to the list it returns, not to the stored one.
        if (c.duration_s) continue;
        auto a = takes.audio(c.take);
        if (!a) return std::move(a.error());
        c.duration_s = (*a)->seconds() - c.start_s;
    }
    const std::vector<plevik::Clip> visible = clip_stack::collect_sized_clips(std::move(*clips));
    json::Array regions;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < visible.size(); ++i) {
        const plevik::Clip& c = visible[i];
        auto a = takes.audio(c.take);
        if (!a) return std::move(a.error());
        const wav::DecodedWav& w = (*a)->wav;
        const std::size_t ch = std::max<std::size_t>(w.channels, 1);
        const double rate = w.sample_rate ? w.sample_rate : 48000.0;
        const std::size_t frames = w.samples->size() / ch;
        // Both bounds are held to the file's frames, so a clip reaching past the end is measured
        // on what exists.
        const std::size_t from = std::min(frames, static_cast<std::size_t>(std::llround(std::max(0.0, c.start_s) * rate)));
        const std::size_t to = std::min(frames, from + static_cast<std::size_t>(std::llround(c.length() * rate)));
        std::vector<float> level(to - from);
        for (std::size_t f = from; f < to; ++f) {
            // The loudest channel counts, so a sound on one side alone isn't cut; averaging could
            // cancel opposite phases.
            float peak = 0.0f;
            for (std::size_t k = 0; k < ch; ++k) peak = std::max(peak, std::fabs((*w.samples)[f * ch + k]));
            level[f - from] = peak;
        }
        // level begins at the clip's start, so the regions are seconds from there.
        for (auto [a0, b0] : loud_regions(level, rate, threshold_db, min_silence_ms / 1000.0)) {
            json::Array r;
            r.push_back(json::Value(static_cast<std::uint64_t>(i)));
            r.push_back(json::Value(a0));
            r.push_back(json::Value(b0));
            regions.push_back(json::Value(std::move(r)));
            // Each region becomes a clip of its own, which makes this the clip count after the
            // edit; a clip with no loud part adds none.
            ++kept;
        }
    }
    json::Object e = clip_edit("keep_regions", track);
    e.push_unique("regions", json::Value(std::move(regions)));
    Reply done = edit_song(song, std::move(e));
    if (done.status != 200) return done;
    json::Object report;
    report.push_unique("clips_before", json::Value(static_cast<std::uint64_t>(visible.size())));
    report.push_unique("clips_after", json::Value(static_cast<std::uint64_t>(kept)));
    return info_with(song, {{"cut", json::Value(std::move(report))}});
}

}  // namespace

std::vector<std::pair<double, double>> phrase_spans(double from, double to, double length) {
    std::vector<std::pair<double, double>> out;
    if (!(to > from) || !(length > 0) || !std::isfinite(from) || !std::isfinite(to)) return out;
    double a = from;
    while (a < to - 1e-9 && out.size() <= kMostPhrases) {
        double b = std::min(a + length, to);
        // A rest under a hundredth of a bar joins the last phrase: 1 to 9.005 in steps of 4 gives
        // 1 to 5 and 5 to 9.005.
        if (to - b < 0.01) b = to;
        out.emplace_back(a, b);
        a = b;
    }
    return out;
}

// Applies the rule of score_of with one step for all deviations and returns the mean in ms.
std::optional<double> grid_score(std::span<const double> deviations_ms, double step_ms) {
    std::vector<std::pair<double, double>> devs;
    for (double d : deviations_ms) devs.emplace_back(d, step_ms);
    auto s = score_of(devs);
    if (!s) return std::nullopt;
    return s->mean_ms;
}

std::vector<std::pair<double, double>> loud_regions(std::span<const float> mono, double rate, double threshold_db,
                                                    double min_silence_s) {
    std::vector<std::pair<double, double>> out;
    if (mono.empty() || !(rate > 0)) return out;
    // Levels are judged in windows of 10 ms, 480 samples at 48000 Hz, and at least one sample at
    // very low rates.
    const auto window = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(rate * 0.01)));
    // Decibels to amplitude: -50 dB is about 0.00316.
    const float floor = static_cast<float>(std::pow(10.0, threshold_db / 20.0));
    const std::size_t windows = (mono.size() + window - 1) / window;
    // Silent windows needed for a cut: 0.3 s gives 30. The small subtraction keeps a rounding
    // error from pushing a whole number up by one.
    const auto gap = static_cast<std::size_t>(std::ceil(min_silence_s * rate / static_cast<double>(window) - 1e-9));
    std::optional<std::size_t> start;
    std::size_t last_loud = 0;
    auto close = [&](std::size_t end_window) {
        const double a = static_cast<double>(*start * window) / rate;
        // The last window can be partial, so the end is held to the length of the sound.
        const double b = static_cast<double>(std::min(mono.size(), end_window * window)) / rate;
        out.emplace_back(a, b);
    };
    for (std::size_t k = 0; k < windows; ++k) {
        float peak = 0.0f;
        for (std::size_t i = k * window; i < std::min(mono.size(), (k + 1) * window); ++i) peak = std::max(peak, std::fabs(mono[i]));
        if (peak < floor) continue;
        // Counts the silent windows between two loud ones. With loud windows 0 to 9 and then 45,
        // 35 lie between, so for a gap of 30 the first region closes at 0.1 s and the next starts
        // at 0.45 s.
        if (start && k - last_loud - 1 >= gap) {
            close(last_loud + 1);
            start.reset();
        }
        if (!start) start = k;
        last_loud = k;
    }
    // The last region ends with its last loud window, so silence at the end is dropped however
    // short it is.
    if (start) close(last_loud + 1);
    return out;
}

std::optional<Answer> takes_route(Standin& st, const Call& call) {
    const bool get = call.method == "GET", post = call.method == "POST";
    if (!(get || post) || !call.path.starts_with("/session/")) return std::nullopt;
    const auto p = path_pieces(call.path);
    if (p.size() < 5 || p[2] != "track" || p[1].empty() || p[3].empty()) return std::nullopt;
    const std::string &song = p[1], &track = p[3];
    if (p.size() == 5 && post) {
        if (p[4] == "comping") return comping(st, song, track, std::nullopt, call.body);
        if (p[4] == "normalize") return normalize(st, song, track, call.body);
        if (p[4] == "cut") return cut_silences(st, song, track, call.body);
        // Other five-piece posts, such as bounce and freeze, are left to other routes.
        return std::nullopt;
    }
    // The take number is passed as text and checked in laps, after the song has been opened.
    if (p.size() == 7 && get && p[4] == "take" && p[6] == "laps") return laps(st, song, track, p[5]);
    if (p.size() == 7 && post && p[4] == "clip" && (p[6] == "comping" || p[6] == "join")) {
        auto clip = path_count(p[5]);
        if (!clip) return not_found("no such clip");
        if (p[6] == "join") return join(st, song, track, *clip);
        return comping(st, song, track, clip, call.body);
    }
    return std::nullopt;
}

}  // namespace backend_standin
