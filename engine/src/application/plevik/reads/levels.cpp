/*
 * Measures the loudness and peak of the clips of one track. normalize_levels finds the track by
 * name, turns its clips into typed records, decodes the take each one refers to and measures the
 * frames the clip covers. Decoded takes are kept for the length of one call, so clips cut from the
 * same take share them. The first clip that cannot be measured for want of its take turns the
 * whole answer into a refusal.
 */
#include "application/plevik/reads/levels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapters/wav.hpp"
#include "application/plevik/clips/clip.hpp"
#include "application/plevik/core/context.hpp"
#include "application/plevik/core/document.hpp"
#include "domain/loudness.hpp"

namespace levels {

namespace {

using plevik::RefusalDto;

// round(x), halves away from zero; negative and NaN as 0, saturated.
std::uint64_t frames_of(double x) {
    const double r = std::round(x);
    // Written as a negated test so that NaN, for which the comparison is false, returns here too.
    if (!(r > 0)) return 0;
    // The constant is 2^64. Converting a double that large to a 64-bit integer is undefined, so it
    // is caught before the cast.
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

const json::Value* find_track(const json::Value& doc, std::string_view name) {
    const json::Value* tracks = doc.get("tracks");
    if (!tracks || !tracks->is_array()) return nullptr;
    for (const json::Value& t : tracks->as_array()) {
        const json::Value* n = t.get("name");
        if (n && n->is_string() && n->as_string() == name) return &t;
    }
    return nullptr;
}

RefusalDto track_unknown(std::string_view track) {
    json::Object params;
    params.push_unique("track", json::Value(track));
    return plevik::session_refusal("session.track_unknown", std::move(params));
}

std::expected<std::vector<plevik::Clip>, std::string> track_clips(const json::Value& track) {
    const json::Value* clips = track.get("clips");
    if (!clips) return std::unexpected(std::string("missing field `clips`"));
    auto read = json::from_value<std::vector<plevik::Clip>>(*clips);
    if (!read) return std::unexpected(read.error().message);
    return std::move(*read);
}

double peak_of(const float* samples, std::size_t count) {
    double peak = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double a = std::fabs(static_cast<double>(samples[i]));
        if (a > peak) peak = a;  // NaN never compares greater
    }
    return peak;
}

}  // namespace

// For example -14.25 becomes -142.5, rounds to -143 and gives -14.3.
double round_tenth(double x) { return std::round(x * 10.0) / 10.0; }

std::expected<json::Value, RefusalDto> normalize_levels(const std::filesystem::path& studio,
                                                        const json::Value& document, std::string_view track) {
    const json::Value* t = find_track(document, track);
    if (!t) return std::unexpected(track_unknown(track));
    const json::Value* takes_value = t->get("takes");
    // Missing takes count as an empty list: a track without clips still gets an answer, and the
    // first clip of any other is refused below.
    const json::Array takes = takes_value && takes_value->is_array() ? takes_value->as_array() : json::Array{};
    auto clips = track_clips(*t);
    if (!clips) return std::unexpected(plevik::broken_session_refusal(clips.error()));

    std::unordered_map<std::uint64_t, wav::DecodedWav> decoded;
    json::Array out;
    std::uint64_t number = 0;
    for (const plevik::Clip& clip : *clips) {
        ++number;
        auto it = decoded.find(clip.take);
        if (it == decoded.end()) {
            // clip.take counts from 0, and the range test has to come before the lookup.
            const json::Value* file = clip.take < takes.size() ? takes[clip.take].get("file") : nullptr;
            if (!file || !file->is_string()) return std::unexpected(plevik::broken_session_refusal("missing take"));
            auto take = wav::read_wav_f32(studio / std::filesystem::path(file->as_string()));
            if (!take) return std::unexpected(plevik::broken_session_refusal(take.error().display()));
            it = decoded.emplace(clip.take, std::move(*take)).first;
        }
        const wav::DecodedWav& take = it->second;
        // Keeps the division below defined when a take reports zero channels.
        const std::size_t channels = std::max<std::size_t>(take.channels, 1);
        static const std::vector<float> kEmpty;
        const std::vector<float>& samples = take.samples ? *take.samples : kEmpty;
        const std::uint64_t frames = samples.size() / channels;
        const double rate = static_cast<double>(take.sample_rate);

        // At 48000 Hz a start of 1.5 s gives frame 72000. A start beyond the take is pulled back
        // to its end, which leaves nothing to measure.
        const std::uint64_t first = std::min(frames_of(clip.start_s * rate), frames);
        const std::uint64_t length = clip.duration_s ? frames_of(*clip.duration_s * rate) : frames - first;
        // Compares with the frames left, because first + length could overflow when frames_of
        // saturates. With first at 72000, a 2 s clip asks for 96000 frames; a take of 120000 has
        // 48000 left, so last becomes 120000.
        const std::uint64_t last = length > frames - first ? frames : first + length;
        const float* begin = samples.data() + first * channels;
        const std::size_t count = static_cast<std::size_t>((last - first) * channels);

        const double peak = peak_of(begin, count);
        const auto lufs = loudness::integrated_lufs(begin, count, take.channels, take.sample_rate);

        json::Object o;
        o.push_unique("clip", json::Value(json::Number::from_u64(number)));
        o.push_unique("lufs", lufs ? json::Value(round_tenth(*lufs)) : json::Value());
        // Silence has no finite level in decibels, so a peak of 0 is given as -120. A peak of 0.5
        // gives -6.0.
        o.push_unique("peak_dbfs", json::Value(peak > 0 ? round_tenth(20.0 * std::log10(peak)) : -120.0));
        o.push_unique("gain_db", json::Value(clip.gain_db));
        o.push_unique("normalization_lufs",
                      clip.normalization_lufs ? json::Value(*clip.normalization_lufs) : json::Value());
        out.push_back(json::Value(std::move(o)));
    }
    json::Object result;
    result.push_unique("track", json::Value(track));
    result.push_unique("clips", json::Value(std::move(out)));
    return json::Value(std::move(result));
}

}  // namespace levels
