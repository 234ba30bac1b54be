/*
 * Measures how far the onsets in one clip of a song lie from the beat grid. focus_route accepts
 * the GET path and hands its pieces to clip_detail, which finds the clip and its take in
 * session.json, mixes that part of the take's WAV to mono and computes an onset envelope.
 * pick_onsets turns the envelope into times from the clip's start, and clip_detail compares them
 * with the grid given by tempo and subdivision.
 */
#include "bin/backend/routes/focus_routes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "adapters/wav.hpp"
#include "application/plevik/songs/registry.hpp"
#include "bin/backend/links/song_link.hpp"
#include "bin/backend/standin_files.hpp"
#include "domain/onset_grid.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {

namespace {

namespace fs = std::filesystem;

// A peak must reach a quarter of the envelope's highest value; of two peaks closer than 60 ms the
// stronger stays.
constexpr double kPeakShare = 0.25;
constexpr double kMinGapS = 0.06;
constexpr int kPeakReach = 4;  // frames on each side

double number_of(const json::Value& o, std::string_view key, double fallback) {
    const json::Value* v = o.is_object() ? o.get(key) : nullptr;
    return v && v->is_number() ? v->number().as_double() : fallback;
}

// The whole text must be a number that fits: 12 is taken, while 12a, +3 and an empty text give
// none.
std::optional<long long> whole(std::string_view text) {
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// The value of name in a query string, raw.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        auto eq = part.find('=');
        // A name without = gives an empty value, unlike an absent name, and the first match wins.
        if (part.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

Reply not_found(std::string_view what) { return failure(404, std::string(what), "not_found"); }

json::Value number(double v) { return json::Value(v); }
double round_to(double v, double unit) { return std::round(v / unit) * unit; }

// Bad numbers in the request give 400, a track or clip that is not there gives 404, and a document
// or take that cannot be used gives a keyed error. t, clips and takes point into doc, which must
// outlive them.
Reply clip_detail(const Standin& st, const std::string& song, const std::string& track, std::string_view clip_text,
                  std::string_view query) {
    auto clip_n = whole(clip_text);
    if (!clip_n || *clip_n < 1) return failure(400, "the clip number must be a whole number from 1", "invalid_request");
    long long subdivision = 2;
    if (auto q = query_value(query, "subdivision")) {
        auto s = whole(*q);
        if (!s || *s < 1 || *s > 16) return failure(400, "subdivision must be a whole number from 1 to 16", "invalid_request");
        subdivision = *s;
    }
    if (!st.config.root) return keyed_broken("the studio folder");
    auto studio = plevik::resolve_song_studio(*st.config.root, *st.config.root / "projects.json", song);
    if (!studio) return unknown_song(song);
    auto text = read_text(*studio / "session.json");
    if (!text) return unknown_song(song);
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return keyed_broken("session.json of " + song);

    const json::Value* t = nullptr;
    // With two tracks of the same name the last one is used, as the loop does not stop.
    if (const json::Value* tracks = doc->get("tracks"); tracks && tracks->is_array())
        for (const auto& one : tracks->as_array())
            if (auto name = string_member(one, "name"); name && *name == track) t = &one;
    if (!t) return not_found("no such track");
    const json::Value* clips = t->get("clips");
    if (!clips || !clips->is_array() || static_cast<std::size_t>(*clip_n) > clips->as_array().size())
        return not_found("no such clip");
    const json::Value& clip = clips->as_array()[static_cast<std::size_t>(*clip_n - 1)];
    const json::Value* takes = t->get("takes");
    // A clip without a take gets -1, which the range test below refuses; the index counts from 0,
    // unlike the clip number.
    const double take_number = number_of(clip, "take", -1.0);
    if (!takes || !takes->is_array() || take_number < 0 || take_number >= static_cast<double>(takes->as_array().size()))
        return keyed_broken("the take of clip " + std::to_string(*clip_n));
    auto file = string_member(takes->as_array()[static_cast<std::size_t>(take_number)], "file");
    // The take must lie inside the song's folder, whatever the document says.
    const fs::path path = file ? *studio / *file : fs::path();
    if (!file || file->empty() || !stays_under(path, *studio)) return keyed_broken("the take file of clip " + std::to_string(*clip_n));
    auto wav = wav::read_wav_f32(path);
    if (!wav) return keyed_broken("the take file " + *file + ": " + wav.error().display());

    // At least 1, since the step and bar lengths below divide by it.
    const double bpm = std::max(1.0, number_of(*doc, "bpm", 120.0));
    int beats_per_bar = 4;
    if (auto sig = string_member(*doc, "time_signature")) {
        auto slash = sig->find('/');
        // Takes the part before the slash, so 3/4 gives 3; an unreadable value or one outside 1 to
        // 64 leaves 4.
        if (auto n = whole(std::string_view(*sig).substr(0, slash)); n && *n > 0 && *n <= 64) beats_per_bar = static_cast<int>(*n);
    }
    // A zero rate or channel count in the file would otherwise be divided by below.
    const auto rate = wav->sample_rate == 0 ? 48000u : wav->sample_rate;
    const std::size_t channels = std::max<std::size_t>(1, wav->channels);
    const std::vector<float>& interleaved = *wav->samples;
    const std::size_t frames = interleaved.size() / channels;
    const double start_s = std::max(0.0, number_of(clip, "start_s", 0.0));
    const double take_s = static_cast<double>(frames) / rate;
    // Without its own length a clip runs to the end of the take.
    const double duration_s = std::max(0.0, number_of(clip, "duration_s", take_s - start_s));
    const double position_s = number_of(clip, "position_s", 0.0);

    // Both ends are clamped to the take. At 48000 Hz a start of 0.5 s and a length of 2 s give
    // frames 24000 up to 120000.
    const auto first = std::min(frames, static_cast<std::size_t>(std::llround(start_s * rate)));
    const auto last = std::min(frames, first + static_cast<std::size_t>(std::llround(duration_s * rate)));
    std::vector<float> mono(last - first);
    for (std::size_t f = first; f < last; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
        mono[f - first] = sum / static_cast<float>(channels);
    }
    const auto resampled = onset_grid::resample_kaiser(mono, rate, onset_grid::kEnvelopeRate);
    const auto envelope = onset_grid::onset_envelope(resampled, onset_grid::kEnvelopeRate);

    // At 120 bpm, four beats and subdivision 2, a bar is 2 s and a step 0.25 s.
    const double bar_s = 60.0 / bpm * beats_per_bar;
    const double step_s = 60.0 / bpm / static_cast<double>(subdivision);
    json::Array onsets;
    double total = 0.0;
    for (double at : pick_onsets(envelope, onset_grid::kEnvelopeFps)) {
        if (at >= duration_s) continue;
        const double song_s = position_s + at;
        const double n = song_s / step_s;
        // Distance to the nearest step, positive when late: 0.51 s with steps of 0.25 s is n =
        // 2.04, so 0.04 of a step or 10 ms. It stays within half a step either way.
        const double deviation = (n - std::round(n)) * step_s * 1000.0;
        total += std::fabs(deviation);
        json::Object o;
        o.push_unique("t_s", number(round_to(at, 1e-5)));
        o.push_unique("bar", number(round_to(1.0 + song_s / bar_s, 1e-5)));
        o.push_unique("deviation_ms", number(round_to(deviation, 0.1)));
        onsets.push_back(json::Value(std::move(o)));
    }
    json::Object out;
    out.push_unique("position_s", number(position_s));
    out.push_unique("duration_s", number(duration_s));
    out.push_unique("from_bar", number(round_to(1.0 + position_s / bar_s, 1e-5)));
    out.push_unique("to_bar", number(round_to(1.0 + (position_s + duration_s) / bar_s, 1e-5)));
    out.push_unique("bpm", number(bpm));
    out.push_unique("subdivision", json::Value(static_cast<long long>(subdivision)));
    // Counted before the array is moved away.
    const std::size_t count = onsets.size();
    out.push_unique("onsets", json::Value(std::move(onsets)));
    // The mean uses the unrounded deviations; without onsets it is null.
    out.push_unique("mean_abs_deviation_ms", count ? number(round_to(total / static_cast<double>(count), 0.1)) : json::Value());
    return Reply{200, json::to_compact(json::Value(std::move(out)))};
}

// The song, track and clip pieces of /session/{m}/track/{n}/clip/{i}/<last>.
bool clip_path(const std::vector<std::string>& p, std::string_view last) {
    return p.size() == 7 && p[0] == "session" && p[2] == "track" && p[4] == "clip" && p[6] == last;
}

}  // namespace

// Works in two passes: first the local peaks above a floor taken from the highest value, then a
// thinning of those too close together. Times come out in rising order, in seconds from the
// envelope's start.
std::vector<double> pick_onsets(std::span<const float> envelope, double frames_per_second) {
    std::vector<double> out;
    if (envelope.empty() || frames_per_second <= 0) return out;
    const float top = *std::max_element(envelope.begin(), envelope.end());
    // A silent envelope has no peaks; written this way the test also stops a NaN.
    if (!(top > 0.0f)) return out;
    const float floor = top * static_cast<float>(kPeakShare);
    struct Peak {
        std::size_t frame;
        float value;
    };
    std::vector<Peak> peaks;
    const auto n = static_cast<std::ptrdiff_t>(envelope.size());
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        const float v = envelope[static_cast<std::size_t>(k)];
        if (v < floor) continue;
        bool highest = true;
        // Of equal neighbours the earlier one wins, so a flat top gives one peak, at its first
        // frame.
        for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(0, k - kPeakReach); j <= std::min(n - 1, k + kPeakReach) && highest; ++j)
            if (j != k && (envelope[static_cast<std::size_t>(j)] > v || (j < k && envelope[static_cast<std::size_t>(j)] == v))) highest = false;
        if (highest) peaks.push_back({static_cast<std::size_t>(k), v});
    }
    // Envelope value k measures the change into frame k - 1, centred on its hop.
    const auto at = [&](const Peak& p) { return static_cast<double>(p.frame > 0 ? p.frame - 1 : 0) / frames_per_second; };
    std::vector<Peak> kept;
    for (const Peak& p : peaks) {
        // At 100 frames a second, peaks in frames 11 and 16 lie at 0.10 and 0.15 s, so just the
        // stronger stays, or the earlier on a tie. A replacement becomes the reference for the
        // next peak.
        if (!kept.empty() && at(p) - at(kept.back()) < kMinGapS) {
            if (p.value > kept.back().value) kept.back() = p;
            continue;
        }
        kept.push_back(p);
    }
    for (const Peak& p : kept) out.push_back(at(p));
    return out;
}

// The tests on the text come first; clip_path then confirms seven pieces, so p[1], p[3] and p[5]
// exist.
std::optional<Answer> focus_route(Standin& st, const Call& call) {
    if (call.method != "GET" || !call.path.starts_with("/session/") || !call.path.ends_with("/detail")) return std::nullopt;
    const auto p = path_pieces(call.path);
    if (!clip_path(p, "detail")) return std::nullopt;
    return clip_detail(st, p[1], p[3], p[5], call.query);
}

}  // namespace backend_standin
