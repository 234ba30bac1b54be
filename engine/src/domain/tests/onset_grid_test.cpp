// Take timing against the beat grid: the Kaiser resampler, the onset
// envelope, the grid fit, and whole measurements of synthetic takes.

#include "domain/onset_grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace onset_grid {
namespace {

constexpr double kPi = std::numbers::pi;

// I0 by its integral (1/pi) int_0^pi exp(x cos t) dt, Simpson's rule.
double i0_integral(double x) {
    // Simpson's rule needs an even number of intervals. The two end points are exp(x) and exp(-x),
    // since cos t runs from 1 to -1. For x = 0 the weighted sum is 2 + 4 * 10000 + 2 * 9999 =
    // 60000, which times h / 3 is pi, giving I0(0) = 1.
    const int n = 20000;
    const double h = kPi / n;
    double sum = std::exp(x) + std::exp(-x);
    for (int k = 1; k < n; ++k) sum += (k % 2 ? 4.0 : 2.0) * std::exp(x * std::cos(k * h));
    return sum * h / 3.0 / kPi;
}

// The ratio is compared with 1 so that the tolerance is relative; I0 grows roughly exponentially,
// and an absolute bound would be much stricter for the large arguments.
TEST(Bessel, MatchesTheIntegral) {
    for (double x : {0.0, 0.5, 1.0, 2.0, 5.0, 8.6}) EXPECT_NEAR(bessel_i0(x) / i0_integral(x), 1.0, 1e-12) << x;
}

TEST(Kaiser, PlanOfA48kTake) {
    const KaiserPlan p = kaiser_plan(48000, 22050);
    EXPECT_EQ(p.up, 147u);
    EXPECT_EQ(p.down, 320u);
    EXPECT_DOUBLE_EQ(p.cutoff, 0.44559375);
    EXPECT_EQ(p.half_width, 72);
    EXPECT_EQ(2 * p.half_width + 1, 145);
}

// Equal rates must return the samples bit for bit, hence the exact comparison.
TEST(Kaiser, TakeAt22050IsNotFiltered) {
    const std::vector<float> in = {0.1f, -0.2f, 0.3f};
    EXPECT_EQ(resample_kaiser(in, 22050, 22050), in);
    EXPECT_TRUE(resample_kaiser({}, 48000, 22050).empty());
}

// The last case fixes the length rule: 1601 * 22050 / 16000 is 2206.4 and 2207 samples are
// expected, so the length rounds up.
TEST(Kaiser, ResampledToneFollowsTheTone) {
    struct Case {
        std::uint32_t from;
        std::size_t in_len, out_len;
    };
    for (const Case c : {Case{48000, 48000, 22050}, Case{44100, 44100, 22050}, Case{96000, 9600, 2205},
                         Case{16000, 1601, 2207}}) {
        std::vector<float> in(c.in_len);
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 700.0 * static_cast<double>(i) / c.from));
        const auto out = resample_kaiser(in, c.from, 22050);
        ASSERT_EQ(out.size(), c.out_len) << c.from;
        // The first and last 200 outputs are left out because the filter reaches past the input
        // there. The bound is written as a sum because out.size() - 200 would wrap around for a
        // short output.
        for (std::size_t i = 200; i + 200 < out.size(); ++i) {
            const double want = 0.5 * std::sin(2.0 * kPi * 700.0 * static_cast<double>(i) / 22050.0);
            ASSERT_NEAR(out[i], want, 2e-3) << c.from << " " << i;
        }
    }
}

// The scale is linear up to 1000 Hz, at 200 / 3 Hz per mel, so 500 Hz gives 7.5. Above that it is
// logarithmic, and 6400 Hz lies 27 mels higher. The literal for 1000 Hz is 15 less one rounding
// step of a double.
TEST(Mel, SlaneyScale) {
    EXPECT_DOUBLE_EQ(hz_to_mel(500.0), 7.5);
    EXPECT_DOUBLE_EQ(hz_to_mel(1000.0), 14.999999999999998);
    EXPECT_NEAR(hz_to_mel(6400.0), 15.0 + 27.0, 1e-9);
    for (double hz : {20.0, 700.0, 999.0, 1000.0, 2500.0, 11025.0}) EXPECT_NEAR(mel_to_hz(hz_to_mel(hz)), hz, 1e-9);
}

// Builds a take with a decaying 1500 Hz burst of 30 ms on each beat, moved by shift_s and by a
// random amount of up to jitter_s either way. The fixed seed makes a jittered take the same on
// each run with a given standard library.
std::vector<float> click_track(std::uint32_t rate, double seconds, double bpm, double shift_s, double jitter_s,
                               unsigned seed = 1) {
    std::vector<float> s(static_cast<std::size_t>(seconds * rate), 0.0f);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> j(-jitter_s, jitter_s);
    const double period = 60.0 / bpm;
    for (double t = 0.0; t < seconds; t += period) {
        const double at = t + shift_s + (jitter_s > 0.0 ? j(rng) : 0.0);
        // A click that would start before the take is dropped. With a shift of -25 ms this loses
        // the click of beat 0.
        if (at < 0.0) continue;
        const auto start = static_cast<std::size_t>(at * rate);
        // The second condition cuts a burst short at the end of the take, and skips it if jitter
        // moved its start past the end.
        for (std::size_t k = 0; k < static_cast<std::size_t>(0.03 * rate) && start + k < s.size(); ++k) {
            const double env = std::exp(-static_cast<double>(k) / (0.005 * rate));
            s[start + k] += static_cast<float>(0.8 * env * std::sin(2.0 * kPi * 1500.0 * k / rate));
        }
    }
    return s;
}

// One envelope value stands for 128 samples and an incomplete block gives none: 127 samples yield
// 0 values and 300 yield 2. The first two values are zero even though the signal starts at full
// level.
TEST(Envelope, LengthAndLeadingZeros) {
    for (std::size_t n : {0u, 127u, 128u, 300u, 22050u}) {
        std::vector<float> s(n, 0.2f);
        const auto e = onset_envelope(s, 22050);
        ASSERT_EQ(e.size(), n / 128) << n;
        if (e.size() >= 1) {
            EXPECT_EQ(e[0], 0.0f);
        }
        if (e.size() >= 2) {
            EXPECT_EQ(e[1], 0.0f);
        }
    }
}

TEST(Envelope, PeaksFollowTheClicks) {
    const auto s = click_track(22050, 4.0, 120.0, 0.25, 0.0);
    const auto e = onset_envelope(s, 22050);
    ASSERT_EQ(e.size(), s.size() / 128);
    // Each click at 0.25 + 0.5 k s shows as the strongest value within a
    // frame or two of its own frame.
    for (int k = 0; k < 7; ++k) {
        const double frame = (0.25 + 0.5 * k) * kEnvelopeFps;
        // The search spans 10 frames either side, while clicks are about 86 frames apart, so only
        // one click can win. The first click is near frame 43, which keeps the unsigned lower
        // bound above zero.
        const auto lo = static_cast<std::size_t>(frame) - 10, hi = static_cast<std::size_t>(frame) + 10;
        std::size_t best = lo;
        for (std::size_t i = lo; i < hi; ++i)
            if (e[i] > e[best]) best = i;
        EXPECT_NEAR(static_cast<double>(best), frame, 2.5) << k;
        EXPECT_GT(e[best], 1.0f);
    }
}

// An envelope with a spike at every beat, `shift` frames after the grid.
std::vector<float> spikes(std::size_t frames, double bpm, std::vector<int> shift_per_beat) {
    // The shifts are used in turn and start over when the list runs out, so the list must not be
    // empty. They are in frames, positive for late.
    std::vector<float> e(frames, 0.0f);
    const double x = kEnvelopeFps * 60.0 / bpm;
    for (std::size_t b = 0;; ++b) {
        const int shift = shift_per_beat[b % shift_per_beat.size()];
        const double at = static_cast<double>(b) * x + shift;
        // The loop has no condition of its own; the first beat beyond the envelope ends it.
        if (at >= static_cast<double>(frames)) break;
        if (at >= 0.0) e[static_cast<std::size_t>(std::nearbyint(at))] = 1.0f;
    }
    return e;
}

// Every spike is late by the same two frames, so each window finds the same offset and the median
// distance from the mean is zero.
TEST(Fit, SteadyOffsetIsFound) {
    const auto e = spikes(3000, 120.0, {2});
    const auto t = fit_grid(e, kEnvelopeFps, 120.0, 0.0);
    ASSERT_TRUE(t);
    EXPECT_DOUBLE_EQ(t->grid_offset_ms, 11.6);  // 2 frames of 5.8 ms
    ASSERT_TRUE(t->median_deviation_ms);
    EXPECT_DOUBLE_EQ(*t->median_deviation_ms, 0.0);
}

TEST(Fit, EarlyAndLateAverageOnTheCircle) {
    // Half the windows two frames late, half two frames early: a mean near 0
    // and every window about 11.6 ms away from it.
    std::vector<float> e(6000, 0.0f);
    const double x = kEnvelopeFps * 60.0 / 120.0;
    for (std::size_t b = 0; b < 69; ++b) {
        // A spike two frames before the next beat sits at x - 2, about 84 frames into its own
        // beat. A plain average of 2 and 84 would land near the middle of the beat; taken as
        // angles on a circle, the two cancel to about 0.
        const double at = static_cast<double>(b) * x + (b < 34 ? 2.0 : x - 2.0);
        e[static_cast<std::size_t>(std::nearbyint(at))] = 1.0f;
    }
    const auto t = fit_grid(e, kEnvelopeFps, 120.0, 0.0);
    ASSERT_TRUE(t);
    EXPECT_NEAR(t->grid_offset_ms, 0.0, 1.0);
    ASSERT_TRUE(t->median_deviation_ms);
    EXPECT_NEAR(*t->median_deviation_ms, 11.6, 1.0);
}

TEST(Fit, OneWindowGivesItsOwnDeviation) {
    // 3.5 beats after the origin: windows of 2 beats, exactly one of them.
    const double x = kEnvelopeFps * 60.0 / 100.0;
    const auto e = spikes(static_cast<std::size_t>(3.5 * x), 100.0, {5});
    const auto t = fit_grid(e, kEnvelopeFps, 100.0, 0.0);
    ASSERT_TRUE(t);
    // Scaling by 10000 and dividing by 10 rounds seconds to tenths of a millisecond: 5 frames are
    // 29.02 ms, reported as 29.0.
    EXPECT_DOUBLE_EQ(t->grid_offset_ms, std::nearbyint(5.0 / kEnvelopeFps * 10000.0) / 10.0);
    ASSERT_TRUE(t->median_deviation_ms);
    EXPECT_DOUBLE_EQ(*t->median_deviation_ms, 0.0);
}

// Each of these returns an empty result instead of a number: no envelope, no onsets, a tempo that
// is zero or NaN. At 20000 bpm a beat lasts about 0.52 frames.
TEST(Fit, UnusableInputsGiveNothing) {
    EXPECT_FALSE(fit_grid({}, kEnvelopeFps, 120.0, 0.0));
    EXPECT_FALSE(fit_grid(std::vector<float>(5000, 0.0f), kEnvelopeFps, 120.0, 0.0));
    // A beat shorter than one envelope frame.
    EXPECT_FALSE(fit_grid(std::vector<float>(5000, 1.0f), kEnvelopeFps, 20000.0, 0.0));
    EXPECT_FALSE(fit_grid(std::vector<float>(5000, 1.0f), kEnvelopeFps, 0.0, 0.0));
    EXPECT_FALSE(fit_grid(std::vector<float>(5000, 1.0f), kEnvelopeFps, std::nan(""), 0.0));
    // An origin past the end.
    EXPECT_FALSE(fit_grid(std::vector<float>(500, 1.0f), kEnvelopeFps, 120.0, 100.0));
}

TEST(Fit, FarDeviationsCountInTheMeanOnly) {
    // 20 beats at 120 bpm: windows of 8 beats starting at beats 0, 4 and 8.
    // The first two windows sit on the grid; in the third, the beats it alone
    // holds (12 to 15) are strong and 34 frames late, more than a quarter
    // beat, so that window's offset pulls the mean but stays out of the
    // median.
    const double x = kEnvelopeFps * 60.0 / 120.0;
    const double period = 0.5;
    // The length is rounded up so that the envelope covers the full 20 beats; beats 16 to 19 stay
    // silent.
    std::vector<float> e(static_cast<std::size_t>(std::ceil(20.0 * x)), 0.0f);
    for (int b = 0; b < 16; ++b) {
        const double at = std::nearbyint(b * x) + (b >= 12 ? 34.0 : 0.0);
        e[static_cast<std::size_t>(at)] = b >= 12 ? 3.0f : 1.0f;
    }
    const auto t = fit_grid(e, kEnvelopeFps, 120.0, 0.0);
    ASSERT_TRUE(t);
    // The lateness as an angle on the beat circle: 34 frames are 0.197 s, or 0.395 of a beat,
    // about 2.48 radians.
    const double far = 2.0 * kPi * (34.0 / kEnvelopeFps) / period;
    // Sums three unit vectors, two at angle 0 for the windows on the grid and one at the late
    // angle. The result points to about 0.47 radians, or 37 ms.
    const double mu = std::atan2(std::sin(far), 2.0 + std::cos(far));
    // Confirms that the data suits the test: the late window lies about 160 ms from the mean,
    // beyond the quarter beat of 125 ms.
    EXPECT_GT(std::abs(far - mu) / (2.0 * kPi) * period, period / 4.0);
    EXPECT_DOUBLE_EQ(t->grid_offset_ms, std::nearbyint(period * (mu / (2.0 * kPi)) * 10000.0) / 10.0);
    ASSERT_TRUE(t->median_deviation_ms);
    // Only the two windows on the grid count here, and each is exactly the mean away from it, so
    // the expected median equals the offset.
    EXPECT_DOUBLE_EQ(*t->median_deviation_ms, std::nearbyint(std::abs(mu) / (2.0 * kPi) * period * 10000.0) / 10.0);
}

// One synthetic take and the closed ranges its measured offset and median deviation must fall in.
struct TakeCase {
    std::uint32_t rate;
    double bpm, shift_ms, jitter_ms;
    double offset_lo, offset_hi;   // ms
    double median_lo, median_hi;   // ms
};

class Takes : public ::testing::TestWithParam<TakeCase> {};

// Runs the whole chain on 20 seconds of clicks with the grid origin at 0. A late take must give a
// positive offset and an early one a negative offset.
TEST_P(Takes, AreMeasuredAgainstTheGrid) {
    const TakeCase c = GetParam();
    const auto s = click_track(c.rate, 20.0, c.bpm, c.shift_ms / 1000.0, c.jitter_ms / 1000.0);
    const auto t = measure_grid_deviation(s, c.rate, c.bpm, 0.0);
    ASSERT_TRUE(t);
    EXPECT_GE(t->grid_offset_ms, c.offset_lo);
    EXPECT_LE(t->grid_offset_ms, c.offset_hi);
    ASSERT_TRUE(t->median_deviation_ms);
    EXPECT_GE(*t->median_deviation_ms, c.median_lo);
    EXPECT_LE(*t->median_deviation_ms, c.median_hi);
    // One decimal.
    EXPECT_DOUBLE_EQ(t->grid_offset_ms * 10.0, std::nearbyint(t->grid_offset_ms * 10.0));
}

// Steady takes may miss their shift by 8 ms, somewhat more than one 5.8 ms envelope frame. The
// jittered take has no shift, so its offset range is centred on 0, and its median must reach at
// least 3 ms to show that the scatter is noticed.
INSTANTIATE_TEST_SUITE_P(Synthetic, Takes,
                         ::testing::Values(TakeCase{48000, 120.0, 0.0, 0.0, -8.0, 8.0, 0.0, 6.0},
                                           TakeCase{44100, 100.0, 30.0, 0.0, 22.0, 38.0, 0.0, 6.0},
                                           TakeCase{48000, 90.0, -25.0, 0.0, -33.0, -17.0, 0.0, 6.0},
                                           TakeCase{22050, 128.0, 15.0, 0.0, 7.0, 23.0, 0.0, 6.0},
                                           TakeCase{48000, 120.0, 0.0, 40.0, -25.0, 25.0, 3.0, 40.0}));

// At 22050 Hz, 200 samples of a 48000 Hz take amount to about 92, fewer than the 128 that one
// envelope value needs.
TEST(Takes, TooShortForAnEnvelopeGiveNothing) {
    EXPECT_FALSE(measure_grid_deviation(std::vector<float>(200, 0.5f), 48000, 120.0, 0.0));
    EXPECT_FALSE(measure_grid_deviation({}, 48000, 120.0, 0.0));
}

}  // namespace
}  // namespace onset_grid
