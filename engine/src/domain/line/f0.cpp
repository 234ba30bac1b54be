/*
 * Turns a signal into one pitch and one voicing value per hop. derive_setup fixes frame length,
 * lag range and pitch bins, and track_f0 then walks the frames in order: autocorrelation gives a
 * normalised difference, its troughs become weighted candidates, and each frame's candidates feed
 * one Viterbi step. Only after the last frame is the path read backwards through the stored
 * pointers to fill f0_hz. The order of frames matters, because the autocorrelation in r and the
 * path scores carry over from one frame to the next.
 */
#include "domain/line/f0.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "domain/line/numeric.hpp"

namespace line::f0 {

namespace {

constexpr double kEpsilon = 2.2250738585072014e-308;  // smallest normal double
// A frame's autocorrelation is slid from the previous one at most this many
// times in a row before it is computed afresh, so rounding cannot pile up.
constexpr std::size_t kMaxSlides = 64;

// One 10-cent bin's candidate: the frequency of the most probable trough in it.
struct Candidate {
    // Sixteen bits are enough: f_lo is at least 20 Hz and f_hi is bounded by half of a 32-bit
    // rate, which allows about 3200 bins.
    std::uint16_t bin;
    float hz;
};

// r(tau) = sum over l < V - tau of x(l) x(l + tau), tau = 0 .. lag_max.
void autocorrelate(const double* x, std::size_t len, std::size_t lag_max, double* r) {
    for (std::size_t tau = 0; tau <= lag_max; ++tau) {
        double acc = 0.0;
        // Needs lag_max < len or the subtraction wraps; derive_setup caps lag_max at frame_len -
        // 1.
        const std::size_t stop = len - tau;
        for (std::size_t l = 0; l < stop; ++l) acc += x[l] * x[l + tau];
        r[tau] = acc;
    }
}

// Moves the autocorrelation of the frame starting at `from` to the frame
// starting at from + count, every sample involved lying inside `s`.
void slide(const float* s, std::size_t from, std::size_t count, std::size_t len, std::size_t lag_max, double* r) {
    // Each single-sample move drops the products of the leaving sample with its later partners and
    // adds those of the entering sample with its earlier ones. With len 4 and tau 1, moving from 0
    // to 1 removes s0*s1 and adds s3*s4, leaving s1*s2 + s2*s3 + s3*s4.
    for (std::size_t q = from; q < from + count; ++q) {
        const double leaving = s[q];
        const double entering = s[q + len];
        const float* up = s + q;
        const float* down = s + q + len;
        for (std::size_t tau = 0; tau <= lag_max; ++tau)
            r[tau] += static_cast<double>(*(down - tau)) * entering - static_cast<double>(up[tau]) * leaving;
    }
}

}  // namespace

Setup derive_setup(std::uint32_t sample_rate, float fmin, float fmax, double hop_s) {
    Setup s;
    const double sr = sample_rate;
    // Written so that a NaN fmin also ends at 20, just as a NaN fmax below ends at half the rate.
    s.f_lo = fmin > 20.0f ? fmin : 20.0f;
    const double half = sr / 2.0;
    const double top = static_cast<double>(fmax) < half ? static_cast<double>(fmax) : half;
    // At least 1 Hz above f_lo, so the logarithm that counts the bins stays positive even for a
    // reversed range.
    s.f_hi = std::max(static_cast<double>(s.f_lo) + 1.0, top);
    // A frame spans at least 85 ms. At 44100 Hz that is 3748.5 samples, rounded up to 3749 and
    // then to the power of two 4096.
    const std::uint64_t need = num::to_u64(std::ceil(std::max(0.085 * sr, 1.0)));
    s.frame_len = std::bit_ceil(std::max<std::uint64_t>(need, 1));
    s.hop = std::max<std::uint64_t>(num::to_u64(num::round_half(hop_s * sr)), 1);
    // Short lags are high pitches, so f_hi gives the lower bound and f_lo the upper. For 65 to
    // 2000 Hz at 44100 Hz the lags run from 22 to 679.
    s.lag_min = std::max<std::uint64_t>(num::to_u64(std::floor(sr / s.f_hi)), 2);
    s.lag_max = std::min<std::uint64_t>(num::to_u64(std::ceil(sr / s.f_lo)), s.frame_len - 1);
    // 120 bins make an octave, and the extra one counts f_lo itself: two octaves give 241 bins.
    s.bins = num::to_u64(std::floor(120.0 * std::log2(s.f_hi / s.f_lo))) + 1;
    // The step scales with the hop, so the pitch may glide equally fast in time whatever the hop.
    // A hop of 256 at 44100 Hz gives a width of 25 and a step of 12 bins.
    const double width = num::round_half(4310.4 * static_cast<double>(s.hop) / sr);
    const double half_width = std::floor(std::max(width - 1.0, 0.0) / 2.0);
    s.step = std::min<std::uint64_t>(std::max<std::uint64_t>(num::to_u64(half_width), 1), s.bins);
    return s;
}

// The differences telescope to C(1) - C(0) = 1, so a trough that wins all 100 thresholds collects
// a probability of 1, up to rounding.
std::array<float, 100> threshold_prior() {
    const auto cdf = [](double s) {
        const double u = 1.0 - s;
        return 1.0 - 342.0 * (std::pow(u, 18) / 18.0 - std::pow(u, 19) / 19.0);
    };
    std::array<float, 100> beta{};
    for (int k = 1; k <= 100; ++k) beta[k - 1] = static_cast<float>(cdf(k / 100.0) - cdf((k - 1) / 100.0));
    return beta;
}

PitchTrack track_f0(std::span<const float> samples, std::uint32_t sample_rate, float fmin, float fmax,
                    double hop_s) {
    const Setup set = derive_setup(sample_rate, fmin, fmax, hop_s);
    const std::size_t length = samples.size();
    // Frames are centred on multiples of the hop, so an empty signal still yields one frame, and
    // 1000 samples at hop 256 yield four, centred on 0, 256, 512 and 768.
    const std::size_t frames = length / set.hop + 1;
    PitchTrack track;
    track.f0_hz.assign(frames, 0.0f);
    track.voicing.assign(frames, 0.0f);
    // A rate of 0 has no time scale: frames carry no duration.
    track.hop_s = sample_rate == 0 ? 0.0 : static_cast<double>(set.hop) / sample_rate;
    // Returns all frames unvoiced. Past this point M is at least 2, which the edge tests on c[1]
    // and c[M - 1] rely on.
    if (!set.analysable()) return track;

    const double sr = sample_rate;
    const std::size_t V = set.frame_len;
    const std::size_t W = set.hop;
    const std::size_t B = set.bins;
    const std::size_t S = set.step;
    const std::size_t lag_min = set.lag_min;
    const std::size_t lag_max = set.lag_max;
    const std::size_t M = lag_max - lag_min;
    const std::array<float, 100> beta = threshold_prior();

    // ln T(j, s) for s = j - S .. j + S, at j * (2S + 1) + (s - j + S); -inf
    // outside the bins or where the weight is 0.
    const std::size_t width = 2 * S + 1;
    // Kept as logarithms so that the inner Viterbi loop only adds. Only a band of 2S + 1 entries
    // per bin is stored instead of a full B by B table.
    std::vector<double> ln_t(B * width, -std::numeric_limits<double>::infinity());
    for (std::size_t j = 0; j < B; ++j) {
        const std::size_t lo = j >= S ? j - S : 0;
        const std::size_t hi = std::min(B - 1, j + S);
        float sum = 0.0f;
        for (std::size_t k = lo; k <= hi; ++k) {
            const float dist = static_cast<float>(k > j ? k - j : j - k);
            sum += 1.0f - dist / static_cast<float>(S);
        }
        // Each row sums to 0.99, the remaining 0.01 being the weight of a voicing switch. With S =
        // 2, away from the edges, the weights are 0.495 for the same bin and 0.2475 for each
        // direct neighbour; at distance S the weight is 0 and the entry stays -inf.
        for (std::size_t s = lo; s <= hi; ++s) {
            const float dist = static_cast<float>(s > j ? s - j : j - s);
            const float t = 0.99f * (1.0f - dist / static_cast<float>(S)) / sum;
            if (t > 0.0f) ln_t[j * width + (s + S - j)] = std::log(static_cast<double>(t));
        }
    }
    const float fb = static_cast<float>(B);
    const double ln_stay_unvoiced = std::log(static_cast<double>(0.99f / fb));
    const double ln_switch = std::log(static_cast<double>(0.01f / fb));
    // About -708 rather than -inf, so a path can still pass through a bin that has no candidate in
    // some frame.
    const double ln_no_obs = std::log(kEpsilon);

    // Back pointers: B voiced states, then one for all unvoiced states (they
    // always share score and pointer). Unvoiced states are numbered from B.
    std::vector<std::uint16_t> back((B + 1) * frames);
    // Candidates of frame i occupy cands[cand_start[i]] up to cands[cand_start[i + 1]], so one
    // flat array serves all frames and the backward pass can find them again.
    std::vector<std::uint32_t> cand_start(frames + 1, 0);
    std::vector<Candidate> cands;
    cands.reserve(frames * 4);

    // Equal starting scores favour no state before the first frame.
    std::vector<double> prev(B, 0.0), next(B, 0.0);
    double prev_unvoiced = 0.0;
    std::vector<double> x(V), r(lag_max + 1, 0.0);
    std::vector<float> d(lag_max + 1), c(M + 1);
    std::vector<float> obs(B, 0.0f), best_p(B, 0.0f), cand_hz(B, 0.0f);
    std::vector<double> ln_obs(B, ln_no_obs);
    std::vector<std::size_t> troughs, touched;
    std::vector<float> trough_p;
    troughs.reserve(M + 1);
    trough_p.reserve(M + 1);
    touched.reserve(M + 1);

    bool have_prev = false;
    std::size_t slides = 0;
    const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(length);
    const std::ptrdiff_t Vs = static_cast<std::ptrdiff_t>(V);
    const std::ptrdiff_t Ws = static_cast<std::ptrdiff_t>(W);

    for (std::size_t i = 0; i < frames; ++i) {
        // The frame may reach past either end of the signal; k0 and k1 bound the part that exists
        // and the rest of x stays 0. For V = 4096, frame 0 starts at -2048 and its first half is
        // silence.
        const std::ptrdiff_t a = static_cast<std::ptrdiff_t>(i * W) - Vs / 2;
        const std::ptrdiff_t k0 = std::clamp<std::ptrdiff_t>(-a, 0, Vs);
        const std::ptrdiff_t k1 = std::clamp<std::ptrdiff_t>(len - a, k0, Vs);
        std::fill(x.begin(), x.end(), 0.0);
        for (std::ptrdiff_t k = k0; k < k1; ++k) x[static_cast<std::size_t>(k)] = samples[a + k];

        // Sliding reads the raw signal, so both the previous and the current frame must lie fully
        // inside it. With V = 4096 and W = 256 the first frame that can slide is 9, since frame 8
        // starts at 0 and its predecessor before it.
        const bool can_slide = have_prev && slides < kMaxSlides && a - Ws >= 0 && a + Vs <= len;
        if (can_slide) {
            slide(samples.data(), static_cast<std::size_t>(a - Ws), W, V, lag_max, r.data());
            ++slides;
        } else {
            autocorrelate(x.data(), V, lag_max, r.data());
            slides = 0;
        }
        const double r0 = r[0];
        // Serves twice: a nearly silent frame skips the pitch analysis below, and the frame after
        // it computes its autocorrelation afresh.
        have_prev = r0 > 1e-9;

        // Clears only the bins the previous analysed frame wrote, which are few compared with B.
        // This must happen for silent frames too, or stale observations would count as voiced.
        for (std::size_t j : touched) {
            obs[j] = 0.0f;
            best_p[j] = 0.0f;
            cand_hz[j] = 0.0f;
            ln_obs[j] = ln_no_obs;
        }
        touched.clear();
        float voiced_sum = 0.0f;

        if (have_prev) {
            // Cumulative mean normalised difference over tau_min .. tau_max.
            double energy = 0.0, running = 0.0;
            d[0] = 0.0f;
            for (std::size_t tau = 1; tau <= lag_max; ++tau) {
                energy += x[tau - 1] * x[tau - 1];
                d[tau] = static_cast<float>(2.0 * (r0 - r[tau]) - energy);
                running += d[tau];
                // Lags below lag_min yield no candidate but still enter the running mean. The tiny
                // constant avoids 0/0 when all differences so far are 0.
                if (tau >= lag_min)
                    c[tau - lag_min] =
                        static_cast<float>(d[tau] / (running / static_cast<double>(tau) + 1e-33));
            }
            troughs.clear();
            // The first and last lag have one neighbour and are tested on that side only. Inside,
            // a flat bottom counts once, at its left end.
            if (c[0] < c[1]) troughs.push_back(0);
            for (std::size_t m = 1; m < M; ++m)
                if (c[m] < c[m - 1] && c[m] <= c[m + 1]) troughs.push_back(m);
            if (c[M - 1] > c[M]) troughs.push_back(M);

            trough_p.assign(troughs.size(), 0.0f);
            if (!troughs.empty()) {
                std::size_t deepest = 0;
                for (std::size_t t = 1; t < troughs.size(); ++t)
                    if (c[troughs[t]] < c[troughs[deepest]]) deepest = t;
                // Each threshold gives its weight to the first trough below it, so a shorter lag
                // wins over a deeper, longer one. For troughs at 0.30 and 0.05, thresholds 0.31 to
                // 1.00 go to the first and 0.06 to 0.30 to the second; 0.01 to 0.05 find none and
                // give the deepest just 1% of their weight.
                for (int k = 1; k <= 100; ++k) {
                    const float threshold = static_cast<float>(k) / 100.0f;
                    std::size_t t = 0;
                    while (t < troughs.size() && !(c[troughs[t]] < threshold)) ++t;
                    if (t < troughs.size())
                        trough_p[t] += beta[k - 1];
                    else
                        trough_p[deepest] += 0.01f * beta[k - 1];
                }
            }
            for (std::size_t t = 0; t < troughs.size(); ++t) {
                const float p = trough_p[t];
                if (!(p > 0.0f)) continue;
                const std::size_t m = troughs[t];
                double lag = static_cast<double>(lag_min + m);
                // Fits a parabola through the trough and its neighbours. For 0.30, 0.10, 0.20
                // kappa is 0.3 and h is -0.05, so the lag grows by 0.17. Requiring |kappa| > |h|
                // keeps the shift below one lag and avoids dividing by a flat curve.
                if (m > 0 && m < M) {
                    const double up = c[m + 1], down = c[m - 1];
                    const double kappa = up + down - 2.0 * static_cast<double>(c[m]);
                    const double h = (up - down) / 2.0;
                    if (std::abs(kappa) > 1e-12 && std::abs(kappa) > std::abs(h)) lag -= h / kappa;
                }
                const double f = sr / lag;
                const std::int64_t bin = num::to_i64(num::round_half(120.0 * std::log2(f / set.f_lo)));
                // Rounded lags and the interpolation can put f slightly outside f_lo .. f_hi,
                // hence the clamp to an existing bin.
                const std::size_t j =
                    static_cast<std::size_t>(std::clamp<std::int64_t>(bin, 0, static_cast<std::int64_t>(B - 1)));
                // Added weights are positive, so both values are 0 only at a bin's first trough
                // and no bin is listed twice.
                if (obs[j] == 0.0f && best_p[j] == 0.0f) touched.push_back(j);
                obs[j] += p;
                if (p > best_p[j]) {
                    best_p[j] = p;
                    cand_hz[j] = static_cast<float>(f);
                }
            }
            // Fixes the order of the float summation and stores each frame's candidates by
            // ascending bin.
            std::sort(touched.begin(), touched.end());
            for (std::size_t j : touched) {
                voiced_sum += obs[j];
                ln_obs[j] = std::log(static_cast<double>(obs[j]) + kEpsilon);
                if (cand_hz[j] > 0.0f) cands.push_back({static_cast<std::uint16_t>(j), cand_hz[j]});
            }
        }
        cand_start[i + 1] = static_cast<std::uint32_t>(cands.size());
        const float voicing = std::min(voiced_sum, 1.0f);
        track.voicing[i] = voicing;

        // Viterbi step.
        std::size_t n_best = 0;
        double n_score = prev[0];
        for (std::size_t j = 1; j < B; ++j)
            if (prev[j] > n_score) {
                n_score = prev[j];
                n_best = j;
            }
        // The score of a single unvoiced state, not of all B together; as they are equal, one
        // stands for the group.
        const double o_score = prev_unvoiced;
        const std::uint16_t from_unvoiced = static_cast<std::uint16_t>(B);  // the first unvoiced state
        std::uint16_t* bp = back.data() + i * (B + 1);
        const double from_u = ln_switch + o_score;
        for (std::size_t j = 0; j < B; ++j) {
            double best = from_u;
            std::uint16_t from = from_unvoiced;
            const std::size_t lo = j >= S ? j - S : 0;
            const std::size_t hi = std::min(B - 1, j + S);
            const double* row = ln_t.data() + j * width;  // row[s + S - j] is ln T(j, s)
            for (std::size_t s = lo; s <= hi; ++s) {
                const double v = row[s + S - j] + prev[s];
                if (v > best) {
                    best = v;
                    from = static_cast<std::uint16_t>(s);
                }
            }
            // Starting from the unvoiced score and replacing it only on a strictly higher one
            // means a tie is resolved in favour of having come from unvoiced.
            next[j] = best + ln_obs[j];
            bp[j] = from;
        }
        const double u = o_score + ln_stay_unvoiced;
        const double v = n_score + ln_switch;
        const double unvoiced_best = u > v ? u : v;
        bp[B] = u > v ? from_unvoiced : static_cast<std::uint16_t>(n_best);
        // The probability not claimed by voiced candidates is spread evenly over the B unvoiced
        // states.
        const float rest = (1.0f - voicing) / fb;
        prev_unvoiced = unvoiced_best + std::log(static_cast<double>(rest) + kEpsilon);
        prev.swap(next);
    }

    // The last state: highest score in total order, the last index on ties
    // (so the unvoiced states, numbered last, win a tie).
    std::size_t state = 2 * B - 1;
    {
        std::size_t vbest = 0;
        for (std::size_t j = 1; j < B; ++j)
            if (num::total_key(prev[j]) >= num::total_key(prev[vbest])) vbest = j;
        if (num::total_key(prev[vbest]) > num::total_key(prev_unvoiced)) state = vbest;
    }
    // The pointer stored for frame i names the state at frame i - 1, so the pitch is written
    // before the state moves on. Unvoiced frames keep the 0 set at the start.
    for (std::size_t i = frames; i-- > 0;) {
        if (state < B) {
            float hz = 0.0f;
            for (std::uint32_t q = cand_start[i]; q < cand_start[i + 1]; ++q)
                if (cands[q].bin == state) hz = cands[q].hz;
            // The path may cross a bin without a candidate in this frame; the bin's centre then
            // stands in, for example 2 * f_lo for bin 120.
            track.f0_hz[i] =
                hz > 0.0f ? hz
                          : static_cast<float>(set.f_lo * std::pow(2.0, static_cast<double>(state) / 120.0));
        }
        const std::uint16_t* bp = back.data() + i * (B + 1);
        state = state < B ? bp[state] : bp[B];
    }
    return track;
}

}  // namespace line::f0
