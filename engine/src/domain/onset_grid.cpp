/*
 * Measures how far the onsets in a recording lie from a beat grid of known tempo and origin. The
 * audio is resampled to a fixed rate and reduced to an envelope that rises where mel bands get
 * louder. The grid fit then slides a comb of beats over windows of that envelope and takes the
 * best shift of each window. Those shifts are averaged as angles on a circle of one beat, which
 * gives the common offset and the typical deviation from it. Each stage needs only the result of
 * the one before, and no state is kept between calls.
 */
#include "domain/onset_grid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "dsp/src/fft.hpp"

namespace onset_grid {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kBeta = 8.6;
constexpr std::size_t kFft = 512;
constexpr std::size_t kBins = kFft / 2 + 1;
constexpr std::size_t kBands = 128;
constexpr double kMelStep = 66.66666666666667;     // Hz per mel below 1000 Hz
constexpr double kLogStep = 0.06875177742094912;   // ln(6.4) / 27
constexpr double kMelBreak = 14.999999999999998;   // 1000 Hz in mels
constexpr double kFloorDb = 80.0;

// Truncation to a signed 64-bit integer, saturating; NaN gives 0.
std::int64_t trunc_i64(double v) {
    if (std::isnan(v)) return 0;
    // The limits are tested first because casting a double outside the integer's range is
    // undefined.
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Holds only the bins with a weight above zero, so summing a band skips the rest of the spectrum.
struct Band {
    std::vector<std::pair<std::size_t, float>> weights;
};

// Builds overlapping triangles: each band rises from one edge to the next and falls to the one
// after. The edges are evenly spaced in mels, from 0 up to half the sample rate.
std::vector<Band> mel_bank(double rate) {
    const double top = hz_to_mel(rate / 2.0);
    std::array<double, kBands + 2> edges{};
    for (std::size_t j = 0; j < edges.size(); ++j)
        edges[j] = mel_to_hz(static_cast<double>(j) * top / static_cast<double>(kBands + 1));
    std::vector<Band> bank(kBands);
    for (std::size_t m = 0; m < kBands; ++m) {
        const double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
        // Scales each triangle by its width, so that a wide band does not weigh more than a narrow
        // one.
        const double norm = 2.0 / (hi - lo);
        for (std::size_t k = 0; k < kBins; ++k) {
            const double b = static_cast<double>(k) * (rate / 2.0) / static_cast<double>(kFft / 2);
            const double w = std::max(0.0, std::min((b - lo) / (mid - lo), (hi - b) / (hi - mid))) * norm;
            // A band narrower than the spacing of the bins may catch none and stay empty.
            if (w > 0.0) bank[m].weights.emplace_back(k, static_cast<float>(w));
        }
    }
    return bank;
}

// Rounds half to even (the default rounding of the floating-point unit).
double rint_even(double v) { return std::nearbyint(v); }

}  // namespace

double hz_to_mel(double hz) { return hz < 1000.0 ? hz / kMelStep : kMelBreak + std::log(hz / 1000.0) / kLogStep; }

double mel_to_hz(double mel) { return mel < kMelBreak ? mel * kMelStep : 1000.0 * std::exp((mel - kMelBreak) * kLogStep); }

// Sums the power series of the modified Bessel function of order zero. Each term follows from the
// last by a factor of (x / 2k) squared, so no factorial is needed: for x = 2 the terms are 1, 1,
// 0.25 and so on.
double bessel_i0(double x) {
    const double half = x / 2.0;
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 50; ++k) {
        const double r = half / static_cast<double>(k);
        term *= r * r;
        sum += term;
        if (term < 1e-16 * sum) break;
    }
    return sum;
}

// Both rates must be above zero. From 44100 to 22050 the common divisor is 22050, so up is 1, down
// is 2, the cutoff is 0.485 and the half width is 66.
KaiserPlan kaiser_plan(std::uint32_t from_rate, std::uint32_t to_rate) {
    KaiserPlan p;
    const std::uint32_t g = std::gcd(to_rate, from_rate);
    p.up = to_rate / g;
    p.down = from_rate / g;
    // When the rate goes down, the cutoff drops with it, so content above the new Nyquist limit
    // does not fold back; the factor 0.97 leaves room for the filter's slope.
    p.cutoff = std::min(static_cast<double>(p.up) / static_cast<double>(p.down), 1.0) * 0.97;
    p.half_width = static_cast<std::int64_t>(std::ceil(32.0 / p.cutoff));
    return p;
}

std::vector<float> resample_kaiser(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate) {
    if (samples.empty()) return {};
    if (from_rate == to_rate || from_rate == 0 || to_rate == 0) return {samples.begin(), samples.end()};
    const KaiserPlan plan = kaiser_plan(from_rate, to_rate);
    const std::int64_t L = plan.half_width;
    const std::size_t taps = static_cast<std::size_t>(2 * L + 1);
    const std::uint64_t U = plan.up, V = plan.down;
    const double i0_beta = bessel_i0(kBeta);

    // The position of output i between two inputs depends only on i modulo U, so one row of filter
    // taps per remainder is enough.
    std::vector<float> table(static_cast<std::size_t>(U) * taps, 0.0f);
    for (std::uint64_t p = 0; p < U; ++p) {
        const double pos = static_cast<double>(V) * (static_cast<double>(p) / static_cast<double>(U));
        const double frac = pos - std::floor(pos);
        for (std::size_t k = 0; k < taps; ++k) {
            const double t = static_cast<double>(k) - static_cast<double>(L) - frac;
            const double r = t / static_cast<double>(L);
            // Taps outside the window stay zero; this also keeps the square root below from
            // getting a negative number.
            if (std::abs(r) > 1.0) continue;
            const double a = t * plan.cutoff * kPi;
            // The sinc is 0 / 0 at its centre, where its limit is 1.
            const double s = std::abs(a) < 1e-12 ? 1.0 : std::sin(a) / a;
            table[p * taps + k] =
                static_cast<float>(bessel_i0(kBeta * std::sqrt(1.0 - r * r)) / i0_beta * plan.cutoff * s);
        }
    }

    const std::uint64_t n = samples.size();
    // Rounds up: 5 samples at a ratio of 1 to 2 give 3.
    const std::uint64_t out_len = (n * U + V - 1) / V;
    std::vector<float> out(static_cast<std::size_t>(out_len));
    const auto ni = static_cast<std::int64_t>(n);
    for (std::uint64_t i = 0; i < out_len; ++i) {
        const std::int64_t base = static_cast<std::int64_t>((i * V) / U) - L;
        const float* row = table.data() + (i % U) * taps;
        // Limits the taps to those that fall on real samples, so the signal counts as silence
        // beyond both ends.
        const std::int64_t k0 = std::max<std::int64_t>(0, -base);
        const std::int64_t k1 = std::min<std::int64_t>(static_cast<std::int64_t>(taps), ni - base);
        float acc = 0.0f;
        for (std::int64_t k = k0; k < k1; ++k) acc += row[k] * samples[static_cast<std::size_t>(base + k)];
        out[i] = acc;
    }
    return out;
}

std::vector<float> onset_envelope(std::span<const float> samples, std::uint32_t sample_rate) {
    const std::size_t n = samples.size();
    const std::size_t T = n / kHop;
    std::vector<float> envelope(T, 0.0f);
    if (T == 0) return envelope;

    // Half a frame of zeros on each side centres frame t on sample t * kHop, and gives the last
    // frame, number T, enough samples to read.
    std::vector<float> padded(n + 2 * (kFft / 2), 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin() + kFft / 2);
    std::array<float, kFft> window{};
    for (std::size_t k = 0; k < kFft; ++k)
        window[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(k) / kFft));

    const auto bank = mel_bank(static_cast<double>(sample_rate));
    auto fft = dsp::Fft::create(kFft);
    const std::size_t frames = T + 1;
    // This value equals the floor of 1e-10 used for measured bands, so a band without bins stays
    // level and adds no rise.
    std::vector<double> levels(frames * kBands, -100.0);
    std::vector<float> re(kFft), im(kFft);
    std::array<float, kBins> power_a{}, power_b{};

    const auto band_levels = [&](const std::array<float, kBins>& power, std::size_t t) {
        for (std::size_t m = 0; m < kBands; ++m) {
            if (bank[m].weights.empty()) continue;
            double e = 0.0;
            for (const auto& [bin, w] : bank[m].weights) e += static_cast<double>(w) * power[bin];
            levels[t * kBands + m] = 10.0 * std::log10(std::max(e, 1e-10));
        }
    };
    // Two real frames share one complex transform: frame t in the real part,
    // frame t + 1 in the imaginary part.
    for (std::size_t t = 0; t < frames; t += 2) {
        const bool pair = t + 1 < frames;
        for (std::size_t k = 0; k < kFft; ++k) {
            re[k] = padded[t * kHop + k] * window[k];
            im[k] = pair ? padded[(t + 1) * kHop + k] * window[k] : 0.0f;
        }
        (void)fft->forward(re, im);
        for (std::size_t k = 0; k < kBins; ++k) {
            // Splits the shared transform by symmetry: a real signal's bins k and kFft - k are
            // conjugates, so sums and differences of the two separate both frames. The modulo maps
            // bin 0 onto itself.
            const std::size_t j = (kFft - k) % kFft;
            const double ar = 0.5 * (static_cast<double>(re[k]) + re[j]);
            const double ai = 0.5 * (static_cast<double>(im[k]) - im[j]);
            const double br = 0.5 * (static_cast<double>(im[k]) + im[j]);
            const double bi = -0.5 * (static_cast<double>(re[k]) - re[j]);
            power_a[k] = static_cast<float>(ar * ar + ai * ai);
            power_b[k] = static_cast<float>(br * br + bi * bi);
        }
        band_levels(power_a, t);
        if (pair) band_levels(power_b, t + 1);
    }

    const double top = *std::max_element(levels.begin(), levels.end());
    // Levels more than 80 dB below the loudest band of the whole buffer are raised to that floor,
    // so changes in near silence do not look like onsets.
    for (double& l : levels) l = std::max(l, top - kFloorDb);

    // Entry k holds the mean rise from frame k - 2 to frame k - 1, with falls counted as zero; the
    // first two entries therefore stay zero.
    for (std::size_t k = 2; k < T; ++k) {
        const std::size_t t = k - 1;
        double sum = 0.0;
        for (std::size_t m = 0; m < kBands; ++m)
            sum += std::max(0.0, levels[t * kBands + m] - levels[(t - 1) * kBands + m]);
        envelope[k] = static_cast<float>(sum / static_cast<double>(kBands));
    }
    return envelope;
}

std::optional<GridTiming> fit_grid(std::span<const float> envelope, double fps, double tempo_bpm,
                                   double grid_origin_s) {
    const auto T = static_cast<std::int64_t>(envelope.size());
    const double period = 60.0 / tempo_bpm;
    // x is the length of a beat in envelope frames and d the grid's origin in frames.
    const double x = fps * period;
    const double d = grid_origin_s * fps;
    const double e = static_cast<double>(T) - d;
    const double beats = e / x;

    // Windows span 8 beats and start 4 beats apart. Below 12 beats they shrink and start at every
    // beat: 10.5 beats give n = 8 and windows at beats 0 and 1, while 4 beats give n = 2.
    std::int64_t n = 8, step = 4;
    if (beats < 12.0) {
        const std::int64_t b = trunc_i64(beats);
        // The first test keeps the subtraction from overflowing when the beat count was saturated.
        n = b >= std::numeric_limits<std::int64_t>::min() + 2 && b - 2 >= 3 ? b - 2 : 2;
        step = 1;
    }
    const std::int64_t windows =
        std::max<std::int64_t>(0, trunc_i64((e - static_cast<double>(trunc_i64(static_cast<double>(n) * x))) / x));
    // A beat shorter than one frame leaves no shift to try, so there is no result.
    const std::int64_t P = x < 1.0 ? 0 : trunc_i64(x);

    std::vector<double> offsets;
    if (P > 0 && T > 0) {
        for (std::int64_t o = 0; o < windows; o += step) {
            const double t = static_cast<double>(o) * x + d;
            double best = 0.0;
            std::int64_t best_v = 0;
            // Tries every whole-frame shift within a beat and sums the envelope at n beats from
            // there. On a tie the earliest shift stays.
            for (std::int64_t v = 0; v < P; ++v) {
                double a = 0.0;
                for (std::int64_t j = 0; j < n; ++j) {
                    // Clamping keeps a beat before the start or past the end of the envelope on
                    // its edge frame.
                    const std::int64_t at = std::clamp<std::int64_t>(
                        trunc_i64(rint_even(static_cast<double>(j) * x + (static_cast<double>(v) + t))), 0, T - 1);
                    a += envelope[static_cast<std::size_t>(at)];
                }
                if (v == 0 || a > best) {
                    best = a;
                    best_v = v;
                }
            }
            // A window whose best sum is zero holds no onset and is left out, rather than counted
            // as a shift of 0.
            if (best > 0.0) offsets.push_back(static_cast<double>(best_v) / fps);
        }
    }
    if (offsets.empty()) return std::nullopt;

    double sum_sin = 0.0, sum_cos = 0.0;
    std::vector<double> phases;
    phases.reserve(offsets.size());
    for (const double off : offsets) {
        const double phi = 2.0 * kPi * off / period;
        phases.push_back(phi);
        sum_sin += std::sin(phi);
        sum_cos += std::cos(phi);
    }
    // A circular mean is needed because shifts wrap at the beat: with a beat of 0.5 s, 0.01 s and
    // 0.49 s average to 0, where a plain mean would give 0.25 s.
    const double mu = std::atan2(sum_sin, sum_cos);
    std::vector<double> deviations;
    for (const double phi : phases) {
        // The inner sine and cosine wrap the difference, so the deviation is at most half a beat.
        const double dev = std::abs(std::atan2(std::sin(phi - mu), std::cos(phi - mu))) / (2.0 * kPi) * period;
        // Windows a quarter beat or more from the mean are left out of the median; if none remain,
        // the median keeps its default.
        if (dev < period / 4.0) deviations.push_back(dev);
    }
    GridTiming timing;
    if (!deviations.empty()) {
        std::sort(deviations.begin(), deviations.end());
        const std::size_t m = deviations.size();
        const double median = m % 2 == 1 ? deviations[m / 2] : (deviations[m / 2 - 1] + deviations[m / 2]) / 2.0;
        timing.median_deviation_ms = rint_even(median * 1000.0 * 10.0) / 10.0;
    }
    // The angle lies within half a turn either way, so the offset is signed: at 120 BPM a tenth of
    // a turn back gives -50 ms. Both results are rounded to 0.1 ms.
    timing.grid_offset_ms = rint_even(period * (mu / (2.0 * kPi)) * 1000.0 * 10.0) / 10.0;
    return timing;
}

std::optional<GridTiming> measure_grid_deviation(std::span<const float> samples, std::uint32_t sample_rate,
                                                 double tempo_bpm, double grid_origin_s) {
    const std::vector<float> resampled = resample_kaiser(samples, sample_rate, kEnvelopeRate);
    const std::vector<float> envelope = onset_envelope(resampled, kEnvelopeRate);
    return fit_grid(envelope, kEnvelopeFps, tempo_bpm, grid_origin_s);
}

}  // namespace onset_grid
