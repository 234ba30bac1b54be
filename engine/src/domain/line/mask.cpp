/*
 * Isolates one melodic line by weighting the signal's short-time spectrum and transforming it
 * back. In band mode one fixed gain curve applies to all frames; in follow mode each frame gets a
 * comb of triangles on the harmonics of its pitch, taken from a pitch track, the fallback notes or
 * a second, lower track. Combs are first collected in a mask, which is smoothed in time before it
 * scales the spectrum. The result is brought to a fixed peak.
 */
#include "domain/line/mask.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "domain/line/f0.hpp"
#include "domain/line/numeric.hpp"
#include "domain/line/stft.hpp"

namespace line::mask {

namespace {

constexpr float kCombTop = 10000.0f;   // highest harmonic centre
constexpr float kEdge = 1.035265f;     // 60 cents either side of a harmonic
constexpr std::size_t kHold = 4;       // frames the mask opens ahead of a voiced frame

// The triangle of one harmonic centred on fk at bin frequency fb.
inline float tooth(float fb, float fk) {
    // 1 at the harmonic, 0.5 at 30 cents away and 0 from 60 cents on.
    return std::clamp(1.0f - std::abs(1200.0f * std::log2(fb / fk)) / 60.0f, 0.0f, 1.0f);
}

// The largest k with k * v <= kCombTop, the float products deciding where k
// is exact in a float.
double harmonic_count(float v) {
    // The division gives a first guess and the loops correct it by the same float product the
    // combs use. For 440 Hz the count is 22, as 23 * 440 is 10120.
    double count = std::floor(static_cast<double>(kCombTop) / static_cast<double>(v));
    if (count < 16777216.0) {
        while (count >= 1.0 && static_cast<float>(count) * v > kCombTop) count -= 1.0;
        while (static_cast<float>(count + 1.0) * v <= kCombTop) count += 1.0;
    }
    return count;
}

void add_comb(float* row, std::size_t bins, float bin_hz, float v) {
    // Picks the smaller loop: a very low pitch can have more harmonics than there are bins.
    if (harmonic_count(v) <= static_cast<double>(bins))
        add_comb_by_harmonic(row, bins, bin_hz, v);
    else
        add_comb_by_bin(row, bins, bin_hz, v);
}

void normalise(std::vector<float>& samples) {
    float peak = 0.0f;
    for (float s : samples)
        if (std::abs(s) > peak) peak = std::abs(s);
    // Silence stays as it is instead of being divided by 0.
    if (!(peak > 0.0f)) return;
    const float gain = 0.6f / peak;
    for (float& s : samples) s *= gain;
}

// The frame of a track at time t, when the track has a positive hop and that frame.
float track_at(const PitchTrack& track, double t) {
    if (!(track.hop_s > 0.0)) return 0.0f;
    // Picks the nearest track frame, as the track has its own hop and frame count; a time beyond
    // its end reads as unvoiced.
    const std::int64_t k = num::to_i64(num::round_half(t / track.hop_s));
    if (k < 0 || static_cast<std::uint64_t>(k) >= track.f0_hz.size()) return 0.0f;
    return track.f0_hz[static_cast<std::size_t>(k)];
}

}  // namespace

// The power of two nearest to 43 ms on a logarithmic scale. At 44100 Hz that is 1896.3 samples,
// whose log2 of 10.89 rounds to 11, giving 2048. The early return avoids the logarithm of 0, and
// 64 is the floor.
std::size_t fft_size(std::uint32_t sample_rate) {
    const double o = 0.043 * static_cast<double>(sample_rate);
    if (o <= 1.0) return 64;
    const std::uint64_t e = num::to_u64(num::round_half(std::log2(o)));
    return std::max<std::uint64_t>(std::uint64_t{1} << std::min<std::uint64_t>(e, 62), 64);
}

// Full gain inside the band, with raised-cosine slopes a sixth of an octave wide lying outside it.
// For low_hz = 200 the gain is 0.5 near 188.8 Hz and 0 below about 178.2 Hz. Bin 0 and an empty or
// reversed band get 0.
float band_gain(float f, float low_hz, float high_hz) {
    if (!(f > 0.0f) || !(low_hz > 0.0f) || !(low_hz < high_hz)) return 0.0f;
    constexpr float sixth = 1.0f / 6.0f;
    constexpr float pi = std::numbers::pi_v<float>;
    const float x = std::log2(f) - std::log2(low_hz);
    const float e = std::log2(high_hz) - std::log2(low_hz);
    if (x < -sixth || x > e + sixth) return 0.0f;
    if (x < 0.0f) return 0.5f - 0.5f * std::cos(pi * (x + sixth) / sixth);
    if (x <= e) return 1.0f;
    return 0.5f + 0.5f * std::cos(pi * (x - e) / sixth);
}

void add_comb_by_harmonic(float* row, std::size_t bins, float bin_hz, float v) {
    const double count = harmonic_count(v);
    for (double k = 1.0; k <= count; k += 1.0) {
        const float fk = static_cast<float>(k) * v;
        const float lo = fk / kEdge, hi = fk * kEdge;
        // Starts one bin early because the division may round up; the loop after it settles the
        // edge with the product b * bin_hz.
        std::size_t b = static_cast<std::size_t>(std::max(0.0f, std::floor(lo / bin_hz) - 1.0f));
        while (b < bins && static_cast<float>(b) * bin_hz < lo) ++b;
        for (; b < bins; ++b) {
            const float fb = static_cast<float>(b) * bin_hz;
            if (fb > hi) break;
            // Taking the maximum keeps the mask at or below 1 where triangles of neighbouring
            // harmonics overlap.
            row[b] = std::max(row[b], tooth(fb, fk));
        }
    }
}

void add_comb_by_bin(float* row, std::size_t bins, float bin_hz, float v) {
    const double count = harmonic_count(v);
    if (count < 1.0) return;
    // The triangles fall off with distance on both sides, so a bin's best
    // harmonic is one of the two around it (give or take the rounding of k * v).
    for (std::size_t b = 1; b < bins; ++b) {
        const float fb = static_cast<float>(b) * bin_hz;
        const double centre = std::floor(static_cast<double>(fb) / static_cast<double>(v));
        // Beyond the last harmonic both bounds fall back to it, so its upper slope is still drawn.
        // For v = 100 and a bin at 290 Hz the candidates are 1 to 4, and only 3 is within reach,
        // with a weight of about 0.02.
        const double first = std::max(1.0, std::min(centre - 1.0, count));
        const double last = std::max(first, std::min(centre + 2.0, count));
        for (int step = 0; step < 4; ++step) {
            const double k = first + step;
            if (k > last) break;
            const float fk = static_cast<float>(k) * v;
            if (fb < fk / kEdge || fb > fk * kEdge) continue;
            row[b] = std::max(row[b], tooth(fb, fk));
        }
    }
}

IsolatedLine isolate_line(std::span<const float> samples, std::uint32_t sample_rate, const LineMode& mode,
                          std::span<const Note> fallback, float tuning) {
    const std::size_t n = fft_size(sample_rate);
    // n is at least 64, so the hop is at least 8 samples.
    const std::size_t hop = n / 8;
    Stft st = stft::stft_frames(samples, n, hop);
    const std::size_t frames = st.frames, bins = st.bins;
    const float bin_hz = static_cast<float>(static_cast<double>(sample_rate) / static_cast<double>(n));
    IsolatedLine out;

    if (const auto* band = std::get_if<BandMode>(&mode)) {
        std::vector<float> gain(bins);
        for (std::size_t b = 0; b < bins; ++b)
            gain[b] = band_gain(static_cast<float>(b) * bin_hz, band->low_hz, band->high_hz);
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t b = 0; b < bins; ++b) {
                st.re[f * bins + b] *= gain[b];
                st.im[f * bins + b] *= gain[b];
            }
        out.report = {1.0f, 0.0f, band->low_hz, band->high_hz};
    } else {
        const FollowMode& follow = std::get<FollowMode>(mode);
        // No rate, no time scale: every frame sits at 0 and no track applies.
        const double hop_s = sample_rate == 0 ? 0.0 : static_cast<double>(hop) / sample_rate;
        // The main track covers the wanted range; the second reaches down to gap_low_hz and is
        // consulted only where the first and the notes give nothing.
        const PitchTrack a = f0::track_f0(samples, sample_rate, follow.low_hz, follow.high_hz, hop_s);
        const PitchTrack g = f0::track_f0(samples, sample_rate, follow.gap_low_hz, follow.high_hz, hop_s);

        std::vector<float> mask(frames * bins, 0.0f);
        std::size_t voiced = 0, gap = 0;
        float lowest = 0.0f, highest = 0.0f;
        for (std::size_t p = 0; p < frames; ++p) {
            const double t = static_cast<double>(p) * hop_s;
            float v = track_at(a, t);
            if (!(v > 0.0f)) {
                v = 0.0f;
                // Searched from the back, so the last of several overlapping notes wins. Pitch 69
                // with tuning 0 is 440 Hz, and tuning is in semitones.
                for (std::size_t q = fallback.size(); q-- > 0;) {
                    const Note& note = fallback[q];
                    if (note.start_s <= t && t <= note.end_s) {
                        v = 440.0f * std::exp2((static_cast<float>(note.pitch) + tuning - 69.0f) / 12.0f);
                        break;
                    }
                }
            }
            if (!(v > 0.0f)) {
                const float low = track_at(g, t);
                // Only a pitch below the main range counts here.
                if (low > 0.0f && low < follow.low_hz) {
                    v = low;
                    ++gap;
                } else {
                    v = 0.0f;
                }
            }
            if (!(v > 0.0f)) continue;
            if (voiced == 0 || v < lowest) lowest = v;
            if (voiced == 0 || v > highest) highest = v;
            ++voiced;
            // A pitch above the top has no harmonic to draw: its frame counts as voiced but adds
            // nothing to the mask.
            if (v <= kCombTop) add_comb(mask.data() + p * bins, bins, bin_hz, v);
        }
        if (voiced > 0) {
            // Look-ahead hold, then the two-frame average, both in place.
            for (std::size_t p = 0; p < frames; ++p) {
                float* row = mask.data() + p * bins;
                // Reads only later rows, which this ascending pass has not changed yet, so the
                // hold does not spread further than kHold frames. A lone voiced frame 10 opens
                // frames 6 to 9.
                for (std::size_t q = p + 1; q <= std::min(p + kHold, frames - 1); ++q) {
                    const float* ahead = mask.data() + q * bins;
                    for (std::size_t b = 0; b < bins; ++b) row[b] = std::max(row[b], ahead[b]);
                }
            }
            // Runs downwards so that the row before is still unaveraged. In the same example
            // frames 6 and 11 end at half strength and 7 to 10 at full strength.
            for (std::size_t p = frames; p-- > 1;) {
                float* row = mask.data() + p * bins;
                const float* before = row - bins;
                for (std::size_t b = 0; b < bins; ++b) row[b] = (row[b] + before[b]) * 0.5f;
            }
            for (std::size_t i = 0; i < frames * bins; ++i) {
                st.re[i] *= mask[i];
                st.im[i] *= mask[i];
            }
            const float count = static_cast<float>(std::max<std::size_t>(frames, 1));
            // Both shares are relative to all frames, so the gap share is part of the voiced
            // share.
            out.report = {static_cast<float>(voiced) / count, static_cast<float>(gap) / count, lowest, highest};
        }
    }
    out.samples = stft::istft(st, samples.size());
    normalise(out.samples);
    return out;
}

}  // namespace line::mask
