/*
 * Finds beats in three stages. onset_envelope turns samples into one onset strength per frame,
 * tempo_of picks a beat period from the envelope's autocorrelation, and track_beats uses that
 * period to choose a high-scoring chain of frames by dynamic programming. Positions inside the
 * tracker are frame indexes, and frame_s turns them into seconds, so it must belong to the same
 * hop as the values. Silence or a zero rate gives tempo 0 and no beats.
 */
#include "domain/line/beats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "domain/line/numeric.hpp"
#include "domain/line/stft.hpp"

namespace line::beats {

namespace {

// Two literals in onset_envelope depend on this: 129.0 is kBands + 1, the steps between the mel
// points, and 0.0078125 is 1 / kBands.
constexpr std::size_t kBands = 128;
constexpr std::size_t kFftSize = 2048;
constexpr double kMelBreak = 14.999999999999998;
constexpr double kLogStep = 0.06875177742094912;  // ln(6.4) / 27

struct Weight {
    std::uint32_t bin;
    float value;
};

struct Band {
    std::size_t first = 0, count = 0;  // into the flat weight list
};

// Divides by the size, so the caller must pass at least one value.
double envelope_mean(std::span<const float> v) {
    double sum = 0.0;
    for (float x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

// Autocorrelation of the mean-removed envelope at one lag.
double autocorr(std::span<const double> x, std::size_t lag) {
    if (lag >= x.size()) return 0.0;
    double acc = 0.0;
    for (std::size_t m = 0; m + lag < x.size(); ++m) acc += x[m] * x[m + lag];
    return acc;
}

struct Tempo {
    double bpm = 0;  // 0: no onsets
};

// Searches lags from 0.25 s to 1 s, or 240 to 60 bpm, for the one at which the envelope repeats
// best. When there are onsets but no usable correlation, it falls back to 120.
Tempo tempo_of(std::span<const float> values, double e) {
    const std::size_t n = values.size();
    if (n == 0 || !(e > 0.0) || !std::any_of(values.begin(), values.end(), [](float v) { return v > 0.0f; }))
        return {};
    // With frames of 512 / 48000 s, 0.25 / e is 23.4 and 1 / e is 93.75, so lags 23 to 94 are
    // tried. The minimum of 1 keeps out lag 0, where the envelope matches itself.
    const std::uint64_t L = std::max<std::uint64_t>(num::to_u64(num::round_half(0.25 / e)), 1);
    const std::uint64_t P = num::to_u64(num::round_half(1.0 / e));
    if (n == 1) return {120.0};
    const double mean = envelope_mean(values);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>(values[i]) - mean;
    const std::uint64_t hi = std::min<std::uint64_t>(P, n - 1);
    if (L > hi) return {120.0};
    std::vector<double> a(hi + 2, 0.0);  // a[l] for l <= hi + 1; beyond n - 1 it is 0
    double R = 0.0;
    for (std::uint64_t l = L; l <= hi; ++l) {
        a[l] = autocorr(x, l);
        if (a[l] > R) R = a[l];
    }
    // Past this line some lag from L to hi has a positive value, so the loop below is sure to set
    // best.
    if (!(R > 0.0)) return {120.0};
    const auto acf = [&](std::uint64_t l) { return l <= hi ? a[l] : 0.0; };
    std::uint64_t best = 0;
    double best_score = -std::numeric_limits<double>::infinity();
    for (std::uint64_t J = L; J <= P; ++J) {
        const double aj = acf(J);
        if (!(aj > 0.0)) continue;
        const double bpm = 60.0 / (static_cast<double>(J) * e);
        const double oct = std::log2(bpm / 120.0);
        // The penalty is 0.5 at one octave from 120 bpm. A lag at 60 or 240 bpm therefore needs
        // about 1.65 times (e to the 0.5) the correlation of one at 120 to win.
        const double score = std::log(aj * 1000000.0 / R + 1.0) - 0.5 * oct * oct;
        if (best == 0 || score > best_score) {
            best = J;
            best_score = score;
        }
    }
    const double Jd = static_cast<double>(best);
    if (best > L && best < P) {
        const double y1 = acf(best - 1), y2 = acf(best), y3 = acf(best + 1);
        // Fits a parabola through the peak and its neighbours to find a period between whole
        // frames. With 4, 10 and 6, den is -10 and d is 0.5 * (4 - 6) / -10 = 0.1, towards the
        // larger neighbour.
        const double den = y1 - 2.0 * y2 + y3;
        if (den < 0.0) {
            const double d = std::clamp(0.5 * (y1 - y3) / den, -0.5, 0.5);
            return {60.0 / (e * (Jd + d))};
        }
    }
    return {60.0 / (e * Jd)};
}

}  // namespace

// Linear below 1000 Hz and logarithmic above: 500 Hz gives 7.5, and 6400 Hz gives about 15 + 27 =
// 42.
double mel_of_hz(double f) { return f < 1000.0 ? f / (200.0 / 3.0) : kMelBreak + std::log(f / 1000.0) / kLogStep; }

double hz_of_mel(double mel) {
    return mel < kMelBreak ? mel * 66.66666666666667 : 1000.0 * std::exp((mel - kMelBreak) * kLogStep);
}

// Each value is the mean rise in dB over the mel bands since the frame before. Falls count as 0,
// and frame 0 has nothing before it, so it stays 0.
OnsetEnvelope onset_envelope(std::span<const float> samples, std::uint32_t sample_rate) {
    OnsetEnvelope env;
    const double rate = sample_rate;
    // Keeps frames near 10.67 ms across rates: 512 samples at 48000 Hz, 470 at 44100 Hz.
    const std::size_t hop = std::max<std::uint64_t>(num::to_u64(num::round_half(512.0 * rate / 48000.0)), 1);
    // No rate, no time scale: the frames carry no duration.
    env.frame_s = sample_rate == 0 ? 0.0 : static_cast<double>(hop) / rate;
    const Stft st = stft::stft_frames(samples, kFftSize, hop);
    const std::size_t frames = st.frames, bins = st.bins;

    // The mel filter bank: 130 points equally spaced in mel, 128 triangles.
    const double w = rate / static_cast<double>(kFftSize);
    const double top = mel_of_hz(rate / 2.0);
    std::array<double, kBands + 2> points{};
    for (std::size_t k = 0; k < points.size(); ++k) points[k] = hz_of_mel(static_cast<double>(k) * top / 129.0);
    std::vector<Weight> weights;
    std::array<Band, kBands> bands{};
    for (std::size_t b = 0; b < kBands; ++b) {
        const double lower = points[b], centre = points[b + 1], upper = points[b + 2];
        const std::uint64_t first = num::to_u64(std::floor(lower / w));
        const std::uint64_t last = std::min<std::uint64_t>(num::to_u64(std::ceil(upper / w)), bins - 1);
        bands[b].first = weights.size();
        for (std::uint64_t bin = first; bin <= last; ++bin) {
            const double f = static_cast<double>(bin) * w;
            const double tri = f < centre ? (f - lower) / std::max(centre - lower, 1e-9)
                                          : (upper - f) / std::max(upper - centre, 1e-9);
            // The bin range was rounded outwards, so bins on or past an edge are dropped here.
            // Scaling by 2 / width gives the triangles equal area, so wide high bands don't
            // outweigh narrow low ones.
            if (tri > 0.0)
                weights.push_back({static_cast<std::uint32_t>(bin),
                                   static_cast<float>(tri * 2.0 / std::max(upper - lower, 1e-9))});
        }
        bands[b].count = weights.size() - bands[b].first;
    }

    std::vector<float> power(frames * kBands, 0.0f);
    float peak = 0.0f;
    std::vector<float> pw(bins);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* re = st.re.data() + f * bins;
        const float* im = st.im.data() + f * bins;
        for (std::size_t b = 0; b < bins; ++b) pw[b] = re[b] * re[b] + im[b] * im[b];
        for (std::size_t b = 0; b < kBands; ++b) {
            float sum = 0.0f;
            for (std::size_t q = bands[b].first; q < bands[b].first + bands[b].count; ++q)
                sum += weights[q].value * pw[weights[q].bin];
            power[f * kBands + b] = sum;
            if (sum > peak) peak = sum;
        }
    }
    // Levels are cut off 80 dB below the loudest band of the whole input, so changes in near
    // silence don't count as onsets. The inner minimum keeps the floor above 0 for silent input,
    // and the logarithm finite.
    const float floor = frames == 0 ? 1e-18f : std::max(peak, 1e-10f) * 1e-8f;

    env.values.assign(frames, 0.0f);
    std::array<float, kBands> before{}, now{};
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t b = 0; b < kBands; ++b)
            now[b] = 10.0f * std::log10(std::max(power[f * kBands + b], floor));
        if (f > 0) {
            float sum = 0.0f;
            for (std::size_t b = 0; b < kBands; ++b) sum += std::max(0.0f, now[b] - before[b]);
            env.values[f] = sum * 0.0078125f;
        }
        before = now;
    }
    return env;
}

double estimate_tempo(const OnsetEnvelope& envelope) { return tempo_of(envelope.values, envelope.frame_s).bpm; }

LineBeats track_beats(std::span<const float> samples, std::uint32_t sample_rate) {
    const OnsetEnvelope env = onset_envelope(samples, sample_rate);
    const double e = env.frame_s;
    const Tempo tempo = tempo_of(env.values, e);
    LineBeats out;
    // Past this line n is at least 2: a tempo needs a positive envelope value, and frame 0 is
    // always 0.
    if (!(tempo.bpm > 0.0)) return out;
    const std::size_t n = env.values.size();
    const double Q = 60.0 / (tempo.bpm * e);
    // At 120 bpm with 512 / 48000 s frames, Q is 46.875 and t is 47. t must not be 0, as it is a
    // divisor below and keeps lag_lo above 0.
    const std::size_t t = std::max<std::uint64_t>(num::to_u64(num::round_half(Q)), 1);

    // Normalised envelope.
    std::vector<float> norm(env.values);
    if (n > 1) {
        const double mean = envelope_mean(env.values);
        double ss = 0.0;
        for (float v : env.values) ss += (v - mean) * (v - mean);
        // The mean serves only to find the deviation and is not subtracted, so norm stays
        // non-negative.
        const double sd = std::max(std::sqrt(ss / static_cast<double>(n - 1)), 1e-12);
        for (std::size_t i = 0; i < n; ++i) norm[i] = static_cast<float>(env.values[i] / sd);
    }

    // Local score: the envelope correlated with a Gaussian of the beat period.
    std::vector<double> g(2 * t + 1);
    for (std::size_t j = 0; j <= 2 * t; ++j) {
        // The standard deviation is t / 32, about 1.5 frames for t = 47, so only onsets very near
        // a frame add to its score.
        const double z = (static_cast<double>(j) - static_cast<double>(t)) * 32.0 / static_cast<double>(t);
        g[j] = std::exp(-0.5 * z * z);
    }
    std::vector<float> local(n);
    float local_max = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
        double acc = 0.0;
        const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(k) - static_cast<std::ptrdiff_t>(t);
        // Clips the window to the envelope. For k = 0, t = 2 and n = 10, base is -2 and j runs
        // from 2 to 4, reading norm[0] to norm[2]. The cast of a negative base wraps around, and
        // adding j wraps it back.
        const std::size_t j0 = base < 0 ? static_cast<std::size_t>(-base) : 0;
        const std::size_t j1 = std::min<std::size_t>(2 * t + 1, static_cast<std::size_t>(static_cast<std::ptrdiff_t>(n) - base));
        for (std::size_t j = j0; j < j1; ++j) acc += static_cast<double>(norm[static_cast<std::size_t>(base) + j]) * g[j];
        local[k] = static_cast<float>(acc);
        if (local[k] > local_max) local_max = local[k];
    }
    const float threshold = 0.01f * local_max;

    // Cumulative score with back links.
    const std::size_t lag_lo = (t + 1) / 2, lag_hi = 2 * t;
    std::vector<double> penalty(lag_hi + 1, 0.0);
    const double ln_q = std::log(std::max(Q, 1.0));
    for (std::size_t lag = lag_lo; lag <= lag_hi; ++lag) {
        const double dl = std::log(static_cast<double>(lag)) - ln_q;
        // Costs nothing at the exact period and about 48 (100 times ln 2 squared) at half or
        // double of it.
        penalty[lag] = -100.0 * dl * dl;
    }
    std::vector<float> cum(n);
    std::vector<std::int64_t> back(n, -1);
    bool first = true;
    for (std::size_t k = 0; k < n; ++k) {
        double best = -std::numeric_limits<double>::infinity();
        std::int64_t from = -1;
        for (std::size_t lag = lag_lo; lag <= lag_hi && lag <= k; ++lag) {
            const double score = penalty[lag] + static_cast<double>(cum[k - lag]);
            if (score > best) {
                best = score;
                from = static_cast<std::int64_t>(k - lag);
            }
        }
        // This holds for frames too close to the start for the shortest lag. Later ones take their
        // best predecessor even when its score is negative.
        if (from < 0) {
            cum[k] = local[k];
            back[k] = -1;
        } else {
            cum[k] = static_cast<float>(best) + local[k];
            back[k] = from;
        }
        // Until a frame first reaches the threshold, links are cut so that a chain does not run on
        // through a quiet opening. cum keeps the predecessor's score already added.
        if (first && local[k] < threshold)
            back[k] = -1;
        else
            first = false;
    }

    // The last beat: the latest local maximum of cum at least half their median.
    std::vector<float> peaks;
    std::vector<std::size_t> peak_at;
    if (n > 1) {
        for (std::size_t k = 0; k < n; ++k) {
            // A flat top counts at its first frame, and the two end frames have just one neighbour
            // to beat.
            const bool is_peak = k == 0       ? cum[0] > cum[1]
                                 : k == n - 1 ? cum[n - 1] > cum[n - 2]
                                              : cum[k] > cum[k - 1] && cum[k] >= cum[k + 1];
            if (is_peak) {
                peaks.push_back(cum[k]);
                peak_at.push_back(k);
            }
        }
    }
    double median = 0.0;
    if (!peaks.empty()) {
        std::vector<float> sorted(peaks);
        std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return num::total_less(a, b); });
        const std::size_t m = sorted.size();
        median = m % 2 == 1 ? sorted[m / 2] : (static_cast<double>(sorted[m / 2 - 1]) + sorted[m / 2]) / 2.0;
    }
    const double half = median / 2.0;
    std::size_t last = n - 1;
    for (std::size_t q = peaks.size(); q-- > 0;)
        if (peaks[q] >= half) {
            last = peak_at[q];
            break;
        }

    std::vector<std::uint8_t> beat(n, 0);
    for (std::int64_t k = static_cast<std::int64_t>(last); k >= 0; k = back[static_cast<std::size_t>(k)])
        beat[static_cast<std::size_t>(k)] = 1;

    // Trim weak leading and trailing beats.
    double ss = 0.0;
    // Weights for frames k - 2 to k + 2. The outer two are 0, so a beat spreads only to its direct
    // neighbours.
    static constexpr double kSmooth[5] = {0.0, 0.5, 1.0, 0.5, 0.0};
    for (std::size_t k = 0; k < n; ++k) {
        double s = 0.0;
        for (int j = -2; j <= 2; ++j) {
            const std::ptrdiff_t q = static_cast<std::ptrdiff_t>(k) + j;
            if (q < 0 || q >= static_cast<std::ptrdiff_t>(n) || !beat[static_cast<std::size_t>(q)]) continue;
            s += kSmooth[j + 2] * static_cast<double>(local[static_cast<std::size_t>(q)]);
        }
        ss += s * s;
    }
    // Half the root mean square of the smoothed beat scores, taken over all n frames and not just
    // the beats.
    const double trim = 0.5 * std::sqrt(ss / static_cast<double>(n));
    // Both loops stop at the first frame from their end whose local score passes trim, whether or
    // not it is a beat. Weak beats between the two stops stay.
    for (std::size_t k = 0; k < n && !(static_cast<double>(local[k]) > trim); ++k) beat[k] = 0;
    for (std::size_t k = n; k-- > 0 && !(static_cast<double>(local[k]) > trim);) beat[k] = 0;

    for (std::size_t k = 0; k < n; ++k)
        if (beat[k]) out.times_s.push_back(static_cast<double>(k) * e);
    // Uses the average spacing of the kept beats, not the earlier estimate: 1.0, 1.5 and 2.0 s
    // give 2 * 60 / 1.0 = 120. With fewer than two beats, bpm keeps its initial value.
    if (out.times_s.size() >= 2 && out.times_s.back() > out.times_s.front())
        out.bpm = static_cast<double>(out.times_s.size() - 1) * 60.0 / (out.times_s.back() - out.times_s.front());
    return out;
}

}  // namespace line::beats
