// Blocks with settled parameters take the fast paths; their results are
// those of the frame-by-frame paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/src/compressor.hpp"
#include "dsp/src/eq.hpp"
#include "dsp/src/fast_math.hpp"
#include "dsp/src/limiter.hpp"
#include "dsp/src/smoothing.hpp"

namespace {

// Linear congruential generator that wraps modulo 2^32. The top 24 bits fit a float exactly, and
// dividing them by 2^23 and taking away 1 gives values in [-1, 1).
std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 8388608.0f - 1.0f;
    return v;
}

// A mono equaliser filters frame by frame; the stereo one, settled, both
// channels at once in a wavefront, flat bands left out. Bit for bit the same.
TEST(Settled, StereoEqualiserMatchesTwoMonoOnesExactly) {
    // The same bands go to all three equalisers, so only the channel count differs. Bands 6 and 7
    // are flat because their gain is 0; bands 0 and 5 also have gain 0 but still filter, and band
    // 3 is switched off. prepare() comes last, so that every band starts settled.
    auto settings = [](dsp::Eq& eq) {
        eq.set_band_count(8);
        (void)eq.set_band(6, {700, 0, 2, 12, dsp::eq::kPeak, true});      // flat
        (void)eq.set_band(7, {5000, 0, 1, 12, dsp::eq::kHighShelf, true});  // flat
        (void)eq.set_band(0, {80, 0, 1, 24, dsp::eq::kHighPass, true});
        (void)eq.set_band(1, {120, 3, 1, 12, dsp::eq::kLowShelf, true});
        (void)eq.set_band(2, {400, -4, 1.5f, 12, dsp::eq::kPeak, true});
        (void)eq.set_band(3, {2500, 2, 0.8f, 12, dsp::eq::kPeak, false});
        (void)eq.set_band(4, {9000, 5, 0.7f, 12, dsp::eq::kHighShelf, true});
        (void)eq.set_band(5, {15000, 0, 1, 24, dsp::eq::kLowPass, true});
        (void)eq.prepare(48000);
    };
    auto stereo = *dsp::Eq::create(2);
    auto left = *dsp::Eq::create(1);
    auto right = *dsp::Eq::create(1);
    settings(stereo);
    settings(left);
    settings(right);
    // The equalisers are not reset between sizes. Filter state left wrong by a short block would
    // therefore show in the next one.
    for (std::size_t block : {1u, 37u, 512u}) {
        auto x = noise(2 * block, static_cast<std::uint32_t>(block));
        std::vector<float> l(block), r(block);
        for (std::size_t i = 0; i < block; ++i) {
            l[i] = x[2 * i];
            r[i] = x[2 * i + 1];
        }
        stereo.process(x);
        left.process(l);
        right.process(r);
        for (std::size_t i = 0; i < block; ++i) {
            ASSERT_EQ(x[2 * i], l[i]) << block << " " << i;
            ASSERT_EQ(x[2 * i + 1], r[i]) << block << " " << i;
        }
    }
}

TEST(Settled, FastLogarithmAndExponentialAgreeWithTheLibrary) {
    for (double x = 1e-9; x < 1e3; x *= 1.37) {
        // The bound is absolute near x = 1, where the logarithm approaches 0, and relative once
        // its magnitude passes 1: about 8.3e-15 at x = 1e-9.
        EXPECT_NEAR(dsp::fast::log(x), std::log(x), 4e-16 * std::max(1.0, std::abs(std::log(x)))) << x;
        const dsp::fast::D4 v = {x, x * 2, x * 3, x * 4};
        // A vector lane must equal the scalar result exactly, or vector and scalar paths could not
        // match bit for bit.
        EXPECT_EQ(dsp::fast::log(v)[2], dsp::fast::log(x * 3));
    }
    for (double y = -40; y < 40; y += 0.173) {
        EXPECT_NEAR(dsp::fast::exp(y), std::exp(y), 4e-16 * std::exp(y)) << y;
        const dsp::fast::D4 v = {y, y, y, y};
        EXPECT_EQ(dsp::fast::exp(v)[3], dsp::fast::exp(y));
    }
}

// The settled compressor against its law, frame by frame.
TEST(Settled, CompressorFollowsItsLawOverLongBlocks) {
    auto c = *dsp::Compressor::create(2, -18, 4, 5);
    // Knee, mix and makeup are set before prepare(), and the law below uses their final values
    // from the first frame on.
    c.set_knee_db(6);
    c.set_mix(0.8f);
    c.set_makeup_db(2);
    (void)c.prepare(48000);
    auto x = noise(2 * 700, 9);
    const auto in = x;
    c.process(x);
    // One-pole coefficient for 5 ms: 48000 x 5 / 1000 = 240 frames, so a = exp(-1 / 240), about
    // 0.9958.
    const double a = std::exp(-1.0 / (48000 * 5.0 / 1000.0));
    const double makeup = std::pow(10.0, 2.0f / 20.0);
    double env = 0;
    for (std::size_t i = 0; i < 700; ++i) {
        const double l = in[2 * i], r = in[2 * i + 1];
        // The detector follows the mean square of both channels and takes in the current frame
        // before the gain is worked out, so there is no look-ahead.
        env = (1 - a) * ((l * l + r * r) / 2) + a * env;
        // The floor of 1e-12 keeps the logarithm finite in silence, at -120 dB. Adding 18 measures
        // the level from the -18 dB threshold.
        const double over = 20 * std::log10(std::sqrt(std::max(env, 1e-12))) + 18;
        // The curve is the compressor's own function, so the test covers the detector, makeup and
        // mix around it.
        const double red = dsp::compressor::curve(over, 4, 6);
        // With no reduction the gain is 0.2 + 0.8 x 1.259 = 1.207, since makeup applies to the wet
        // share only.
        const double g = (1 - 0.8f) + 0.8f * makeup * std::pow(10.0, -red / 20);
        ASSERT_NEAR(x[2 * i], in[2 * i] * g, 2e-7) << i;
    }
}

// Distance from the long-double value in units in the last place of the
// double nearest to it.
double ulps(double value, long double exact) {
    const auto nearest = static_cast<double>(exact);
    // The spacing is taken away from zero: for a nearest value of 1.0 it is 2^-52, about 2.2e-16.
    const double ulp = std::nextafter(std::fabs(nearest), INFINITY) - std::fabs(nearest);
    return static_cast<double>(std::fabs(static_cast<long double>(value) - exact) / ulp);
}

// Over the ranges the effects feed them: envelopes and detectors from the
// denormal floor up, exponents of any gain law.
TEST(Settled, FastLogarithmAndExponentialStayWithinAnUlpOfTheLibraryOverTheirRanges) {
    // Fixed seed, so failures repeat. It must not be zero, because a xorshift generator never
    // leaves zero.
    std::uint64_t s = 88172645463325252ull;
    double worst_log = 0, worst_exp = 0;
    for (int i = 0; i < 400000; ++i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The top 53 bits divided by 2^53 give an exact double in [0, 1).
        const double u = static_cast<double>(s >> 11) / 9007199254740992.0;
        const double x = std::exp(-46.06 + 60.0 * u);  // 1e-20 .. 1e6
        worst_log = std::max(worst_log, ulps(dsp::fast::log(x), std::log(static_cast<long double>(x))));
        // Runs from -700 to 40. At -700 the result is about 1e-304, still a normal double, so the
        // unit in the last place keeps its relative size.
        const double y = -700.0 + 740.0 * u;
        worst_exp = std::max(worst_exp, ulps(dsp::fast::exp(y), std::exp(static_cast<long double>(y))));
    }
    EXPECT_LT(worst_log, 1.0);
    EXPECT_LT(worst_exp, 1.0);
    // Powers of two and 1 exactly.
    EXPECT_EQ(dsp::fast::log(1.0), 0.0);
    EXPECT_EQ(dsp::fast::exp(0.0), 1.0);
    // Half a unit is the bound for correct rounding, stricter than the one unit allowed above.
    for (int k = -60; k <= 60; ++k) EXPECT_LE(ulps(dsp::fast::log(std::ldexp(1.0, k)), k * std::log(2.0L)), 0.5) << k;
}

// The limiter's law frame by frame, as written: the line read modulo its
// length, the smallest required gain by a scan of all L + 1.
std::vector<float> limiter_by_the_law(std::vector<float> x, unsigned ch, float rate, float ceiling_db, float release_ms,
                                      float drive_db, const dsp::limiter::Taps& taps) {
    const std::size_t lookahead = dsp::limiter::lookahead_frames(rate), n = lookahead + 5;
    std::vector<float> line(n * ch, 0.0f);
    std::vector<double> required(lookahead + 1, 1.0), average(lookahead, 1.0);
    std::size_t w = 0, r = 0, a = 0;
    double sum = static_cast<double>(lookahead), envelope = 1.0;
    // The release lasts at least one frame. 20 ms is 960 frames at 48000 Hz but only 2 at 100 Hz.
    const double release = std::exp(-1.0 / std::max(1.0, release_ms * 0.001 * rate));
    const double ceiling = std::pow(10.0, ceiling_db / 20.0);
    float ceiling_f = static_cast<float>(ceiling);
    // Rounding to float may land above the ceiling, so the clamp value steps down to the next
    // float.
    if (static_cast<double>(ceiling_f) > ceiling) ceiling_f = std::nextafter(ceiling_f, 0.0f);
    dsp::Smoother drive(0.0, 0.01);
    drive.prepare(rate);
    // Set after prepare(), so the drive glides from 0 dB by at most 0.01 dB per frame. 6 dB takes
    // at least 600 frames.
    drive.set_target(drive_db);
    // NAN compares unequal to everything, which forces the gain to be computed on the first frame.
    float cached = NAN, linear = 1.0f;
    for (std::size_t f = 0; f < x.size() / ch; ++f) {
        drive.step();
        if (drive.value() != cached) {
            cached = drive.value();
            linear = static_cast<float>(std::pow(10.0, cached / 20.0));
        }
        w = (w + 1) % n;
        for (unsigned c = 0; c < ch; ++c) line[w * ch + c] = dsp::flush(x[f * ch + c] * linear);
        double peak = 0.0;
        for (unsigned c = 0; c < ch; ++c) {
            // Frame t of the detector window, where t = 7 is the newest. Adding 2n before taking 7
            // away keeps the unsigned index from going below zero even when the line is shorter
            // than the window.
            auto s = [&](std::size_t t) { return line[((w + 2 * n - 7 + t) % n) * ch + c]; };
            double channel_peak = std::fabs(static_cast<double>(s(3)));
            for (const auto& phase : taps) {
                double v = 0.0;
                for (std::size_t t = 0; t < dsp::limiter::kTaps; ++t) v += phase[t] * s(t);
                channel_peak = std::max(channel_peak, std::fabs(v));
            }
            peak = std::max(peak, channel_peak);
        }
        // One gain serves all channels. A peak at twice the ceiling requires 0.5, and the
        // comparison also keeps a silent frame from dividing by zero.
        required[r] = peak > ceiling ? ceiling / peak : 1.0;
        r = (r + 1) % required.size();
        const double m = *std::min_element(required.begin(), required.end());
        // Falls at once and rises by the release: from 0.5 towards 1 with a factor of 0.607 the
        // next value is 1 - 0.5 x 0.607 = 0.697.
        envelope = m < envelope ? m : m + (envelope - m) * release;
        sum += envelope - average[a];
        average[a] = envelope;
        // The running sum is rebuilt every L frames so that rounding errors do not pile up. A
        // bit-for-bit match needs the rebuild on the same frames.
        if (++a == lookahead) {
            a = 0;
            sum = 0.0;
            for (double v : average) sum += v;
        }
        const double gain = std::min(sum / static_cast<double>(lookahead), 1.0);
        const std::size_t oldest = (w + 1) % n;
        // The clamp catches what rounding may leave just above the ceiling.
        for (unsigned c = 0; c < ch; ++c)
            x[f * ch + c] =
                dsp::flush(std::clamp(static_cast<float>(line[oldest * ch + c] * gain), -ceiling_f, ceiling_f));
    }
    return x;
}

// Chunked detection and a sliding minimum change nothing: bit for bit the
// law, at rates whose lines are shorter than a window, just long enough, and
// usual, with a gliding drive, in uneven blocks.
TEST(Settled, LimiterFollowsItsLawBitForBit) {
    struct Case {
        float rate;
        unsigned channels;
    };
    for (const Case c : {Case{100, 2}, Case{1000, 2}, Case{2000, 2}, Case{48000, 2}, Case{48000, 1}, Case{96000, 2}}) {
        auto l = *dsp::Limiter::create(c.channels, -1.5f, 20, 0);
        (void)l.prepare(c.rate);
        // Set after prepare(), as in the model, so that the drive is still gliding while the first
        // blocks run.
        l.set_drive_db(6);
        auto x = noise(c.channels * 9000, 21);
        // Loud and quiet stretches of 1500 samples alternate, so the gain is both pulled down and
        // released.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] *= i % 3000 < 1500 ? 1.4f : 0.2f;
        // Computed before process() overwrites x, with the limiter's own taps so that both
        // detectors interpolate alike.
        const auto expected = limiter_by_the_law(x, c.channels, c.rate, -1.5f, 20, 6, l.taps());
        std::size_t at = 0;
        // These blocks add up to 8903 of the 9000 frames; the call after the loop takes the
        // remaining 97.
        for (std::size_t block : {1, 63, 64, 65, 512, 7, 8191}) {
            const std::size_t samples = std::min(block * c.channels, x.size() - at);
            ASSERT_TRUE(l.process(std::span<float>(x.data() + at, samples)));
            at += samples;
        }
        (void)l.process(std::span<float>(x.data() + at, x.size() - at));
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], expected[i]) << c.rate << " " << c.channels << " " << i;
    }
}

}  // namespace
