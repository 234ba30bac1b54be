/*
 * Checks the compressor's static curve, detector, gain stages and parameter glides against values
 * worked out by hand in decibels. Most level tests feed a constant signal through steady_gain and
 * compare the last output sample with the expected gain, while the others look at the envelope,
 * the smoothed parameters or exact sample equality. A setting made before prepare holds from the
 * first frame; one made afterwards glides, so those tests allow time for it to arrive. The
 * compressor keeps its envelope between calls, whereas the gain reduction readout starts afresh on
 * each call.
 */
#include "dsp/src/compressor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "signal.hpp"

namespace dsp {
namespace {

using test::db;

// Decibels to amplitude: -20 gives 0.1, and -9 about 0.355.
double lin(double decibels) { return std::pow(10.0, decibels / 20.0); }

// Returns a prepared compressor with the detector left in RMS mode. Setters called on the result
// therefore glide; tests that need a value at once build with create, set it, and call prepare
// themselves.
Compressor make(unsigned channels, float threshold, float ratio, float time_ms = 10, float rate = 48000) {
    auto c = Compressor::create(channels, threshold, ratio, time_ms);
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(c->prepare(rate).has_value());
    return std::move(*c);
}

// Output over input of a steady DC level after the envelope has settled.
double steady_gain(Compressor& c, double level, std::size_t frames = 48000) {
    // The default of 48000 frames is many times the 10 ms detector time used by the callers. The
    // state stays in c, so a second call continues from the first.
    const unsigned ch = c.channels();
    std::vector<float> x(frames * ch, static_cast<float>(level));
    c.process(x);
    return x.back() / level;
}

TEST(Compressor, RefusesOtherChannelCountsAndRates) {
    EXPECT_EQ(Compressor::create(0, -18, 4, 50).error(), Error::unsupported_channels);
    EXPECT_EQ(Compressor::create(3, -18, 4, 50).error(), Error::unsupported_channels);
    auto c = Compressor::create(2, -18, 4, 50);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->prepare(0).error(), Error::non_positive_rate);
    EXPECT_EQ(c->prepare(-1).error(), Error::non_positive_rate);
}

TEST(Compressor, StaticCurveFixedPoints) {
    // The slope is 1 - 1/ratio: at ratio 4, each decibel over the threshold is reduced by 0.75 dB.
    const double slope = 0.75;  // ratio 4
    struct Case {
        double over;
        float knee;
        double reduction;
    };
    // Inside the knee the reduction is slope * (over + knee/2)^2 / (2 * knee). For over 2 and knee
    // 6 that is slope * 25 / 12. At the knee's edges it meets the straight parts: 0 at -3 and 3 *
    // slope at 3.
    const Case cases[] = {
        {-3, 6, 0.0},          {3, 6, 3 * slope},    {0, 6, slope * 9 / 12}, {-10, 0, 0.0},
        {12, 0, 12 * slope},   {0, 0, 0.0},          {2, 6, slope * 25 / 12},
    };
    for (const Case& c : cases) EXPECT_NEAR(compressor::curve(c.over, 4.0f, c.knee), c.reduction, 1e-9) << c.over;
    EXPECT_DOUBLE_EQ(compressor::curve(10, 0.5f, 0), 0.0);  // ratios below 1 count as 1
}

TEST(Compressor, ThresholdAtZeroPassesEvenWithMakeup) {
    Compressor c = make(2, 0, 4);
    // The makeup must not be heard either: threshold 0 bypasses the whole gain stage, and the
    // block comes back bit for bit.
    c.set_makeup_db(12);
    std::vector<float> x = test::noise(2 * 4800, 1), before = x;
    c.process(x);
    EXPECT_EQ(x, before);
    EXPECT_EQ(c.gain_reduction(), 0.0f);
}

TEST(Compressor, RatioOnePasses) {
    Compressor c = make(1, -40, 1);
    std::vector<float> x = test::noise(4800, 2), before = x;
    c.process(x);
    EXPECT_EQ(x, before);
    EXPECT_EQ(c.gain_reduction(), 0.0f);
}

TEST(Compressor, HardKneeReductionOfASteadyLevel) {
    for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
        auto c = *Compressor::create(1, -20, 4, 10);
        c.set_peak_detector(true);
        ASSERT_TRUE(c.prepare(rate));
        // -8 dB is 12 dB over the threshold, and 12 * 0.75 = 9 dB of reduction. In peak mode the
        // detector reads a constant level as its magnitude.
        EXPECT_NEAR(steady_gain(c, lin(-8)), lin(-9), 1e-5) << rate;
        EXPECT_NEAR(c.gain_reduction(), 9.0f, 1e-4f) << rate;
    }
}

TEST(Compressor, MixIsAParallelBlendInOneGain) {
    auto c = *Compressor::create(1, -20, 4, 10);
    c.set_peak_detector(true);
    c.set_mix(0.5f);
    ASSERT_TRUE(c.prepare(48000));
    // The gain is (1 - mix) + mix * g: with g = lin(-9), about 0.355, half and half gives about
    // 0.677.
    EXPECT_NEAR(steady_gain(c, lin(-8)), 0.5 + 0.5 * lin(-9), 1e-5);
    c.set_mix(3.0f);  // clamped to 1
    EXPECT_NEAR(steady_gain(c, lin(-8)), lin(-9), 1e-5);
}

TEST(Compressor, RatioZeroLimitsAtTheThreshold) {
    auto c = *Compressor::create(1, -20, 0, 10);
    c.set_peak_detector(true);
    ASSERT_TRUE(c.prepare(48000));
    // Ratio 0 stands for an infinite ratio, slope 1, so the output sits at the threshold: -8 dB
    // in, 12 dB of reduction, -20 dB out.
    const double out = steady_gain(c, lin(-8)) * lin(-8);
    EXPECT_NEAR(db(out), -20.0, 1e-3);
    c.set_ratio(0.0f);
    // Set through the setter, 0 has the same meaning as in create: an input at -2 dB is also held
    // at -20.
    EXPECT_NEAR(db(steady_gain(c, lin(-2)) * lin(-2)), -20.0, 1e-3);
}

TEST(Compressor, AutoMakeupRestoresTheReductionAtMinusEighteen) {
    auto c = *Compressor::create(1, -30, 4, 10);
    c.set_auto_makeup(true);
    c.set_peak_detector(true);
    ASSERT_TRUE(c.prepare(48000));
    // Below the threshold only the makeup applies: curve(-18 - -30) = 9 dB.
    EXPECT_NEAR(db(steady_gain(c, lin(-50))), 9.0, 1e-4);
}

TEST(Compressor, ManualMakeupGlidesToItsTarget) {
    auto c = *Compressor::create(1, -30, 4, 10);
    c.set_makeup_db(6);
    ASSERT_TRUE(c.prepare(48000));
    // The input is 30 dB under the threshold, so the makeup is the whole gain. The last sample is
    // read, after the glide has ended.
    EXPECT_NEAR(db(steady_gain(c, lin(-60))), 6.0, 1e-4);
}

TEST(Compressor, SilenceInRmsModeMeansNoReduction) {
    Compressor c = make(2, -60, 20);
    std::vector<float> x(2 * 4800, 0.0f);
    c.process(x);
    // The logarithm of a zero envelope has no finite value; silence has to count as below any
    // threshold, not as NaN or as a huge reduction.
    EXPECT_EQ(c.gain_reduction(), 0.0f);
    EXPECT_EQ(c.envelope(), 0.0);
    for (float v : x) EXPECT_EQ(v, 0.0f);
}

TEST(Compressor, RmsDetectorAveragesThePowerOverTheChannels) {
    // Both channels at -8 dBFS: mean square a^2, detector -8 dB, over 12 dB.
    Compressor c = make(2, -20, 4);
    // Adding the channel powers without averaging would read about -5 dB and reduce by about 11.26
    // dB instead of 9.
    EXPECT_NEAR(steady_gain(c, lin(-8)), lin(-9), 1e-4);
}

TEST(Compressor, MonoKeyOnAStereoCompressorHalvesThePower) {
    Compressor c = make(2, -20, 4);
    const std::size_t frames = 48000;
    std::vector<float> x(2 * frames, 0.1f);
    const std::vector<float> key(frames, static_cast<float>(lin(-8)));
    // One key sample per frame is read as a mono key. Its power is still divided by the two
    // channels, which lowers the detector by 3.01 dB.
    ASSERT_TRUE(c.process_keyed(x, key));
    // Detector a / sqrt(2): -11.01 dB, over 8.99 dB, reduction 6.74 dB, both channels alike.
    const double expected = lin(-(20 * std::log10(lin(-8) / std::sqrt(2.0)) + 20) * 0.75);
    EXPECT_NEAR(x[2 * frames - 2] / 0.1, expected, 1e-4);
    EXPECT_NEAR(x[2 * frames - 1] / 0.1, expected, 1e-4);
}

TEST(Compressor, InterleavedKeyDrivesTheReduction) {
    Compressor keyed = make(2, -20, 4, 10), self = make(2, -20, 4, 10);
    const std::vector<float> signal = test::noise(2 * 9600, 3, 0.9);
    // At -40 dB the quiet signal is under the threshold by itself, so any reduction comes from the
    // key.
    std::vector<float> a = signal, quiet(2 * 9600, 0.01f);
    self.process(a);
    ASSERT_TRUE(keyed.process_keyed(quiet, signal));
    // a[i] / signal[i] is the gain that the self-keyed compressor applied to this sample; the
    // keyed one must apply the same gain to its own input.
    for (std::size_t i = 0; i < quiet.size(); ++i) ASSERT_NEAR(quiet[i], 0.01f * a[i] / signal[i], 1e-6) << i;
}

TEST(Compressor, ShortMonoKeyIsRefusedAndTheBlockKept) {
    Compressor c = make(2, -20, 4);
    std::vector<float> x = test::noise(2 * 100, 4), before = x;
    // One frame short of the 100 in the block. The length has to be checked before any sample is
    // written, since the block must come back unchanged.
    const std::vector<float> key(99, 1.0f);
    auto r = c.process_keyed(x, key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::key_too_short);
    EXPECT_EQ(x, before);
}

TEST(Compressor, ReadoutIsResetOnEveryCall) {
    Compressor c = make(1, -20, 4);
    std::vector<float> loud(4800, 0.9f);
    c.process(loud);
    EXPECT_GT(c.gain_reduction(), 3.0f);
    // An empty block still counts as a call and sets the readout back to 0.
    std::vector<float> none;
    c.process(none);
    EXPECT_EQ(c.gain_reduction(), 0.0f);
    std::vector<float> loud_again(4800, 0.9f), key(4800, 0.0f);
    c.process(loud_again);
    // The same holds for the keyed call, where a key longer than the empty block is accepted.
    ASSERT_TRUE(c.process_keyed(std::span<float>(), key));
    EXPECT_EQ(c.gain_reduction(), 0.0f);
}

TEST(Compressor, AttackAndReleaseFollowTheirTimeConstants) {
    for (float rate : {44100.0f, 48000.0f}) {
        auto c = *Compressor::create(1, -60, 2, 10);
        c.set_peak_detector(true);
        c.set_attack_ms(10);
        c.set_release_ms(100);
        ASSERT_TRUE(c.prepare(rate));
        // One time constant in frames, 441 or 480. After it the envelope has covered 1 - 1/e,
        // about 63.2 percent, of the way to the input.
        const auto attack_frames = static_cast<std::size_t>(std::lround(0.010 * rate));
        std::vector<float> x(attack_frames, 0.5f);
        c.process(x);
        EXPECT_NEAR(c.envelope() / 0.5, 1 - std::exp(-1.0), 2e-3) << rate;
        // A full second brings the envelope up to the level, so that the release starts from 0.5
        // and falls to 1/e of it, about 36.8 percent.
        std::vector<float> settle(static_cast<std::size_t>(rate), 0.5f);
        c.process(settle);
        const auto release_frames = static_cast<std::size_t>(std::lround(0.100 * rate));
        std::vector<float> silence(release_frames, 0.0f);
        c.process(silence);
        EXPECT_NEAR(c.envelope() / 0.5, std::exp(-1.0), 2e-3) << rate;
    }
}

TEST(Compressor, AttackAndReleaseGlideFromTheirInitialTime) {
    auto c = *Compressor::create(1, -18, 4, 50);
    ASSERT_TRUE(c.prepare(48000));
    c.set_attack_ms(0.0f);     // floor 0.1 ms
    c.set_release_ms(0.5f);    // floor 1 ms
    // The cast matters: 0.1f widened to double is not equal to the double 0.1.
    EXPECT_EQ(c.attack().target, static_cast<double>(0.1f));
    EXPECT_EQ(c.release().target, 1.0);
    // 960 frames are 20 ms at 48000 Hz, one time constant of the glide: 0.1 + 49.9 * 0.368 is
    // about 18.5 ms.
    std::vector<float> x(960, 0.0f);
    c.process(x);
    EXPECT_NEAR(c.attack().current, 0.1f + (50 - 0.1f) * std::exp(-1.0), 0.1);
}

TEST(Compressor, ThresholdMovesAtMostOneHundredthOfADecibelPerFrame) {
    Compressor c = make(1, -18, 4);
    c.set_threshold_db(-40);
    // 22 dB at 0.01 dB per frame takes at least 2200 frames, so after 2199 the threshold cannot
    // have arrived. The one-pole law alone would begin with steps of about 0.023 dB, so the limit
    // does act here.
    std::vector<float> x(2199, 0.0f);
    c.process(x);
    EXPECT_GT(c.threshold().current, -40.0 + 1e-9);
    std::vector<float> more(48000, 0.0f);
    c.process(more);
    EXPECT_NEAR(c.threshold().current, -40.0, 1e-6);
}

TEST(Compressor, DetectorHighPassIgnoresDcUntilSwitchedOff) {
    auto c = *Compressor::create(1, -20, 4, 10);
    c.set_peak_detector(true);
    c.set_detector_hz(100);
    ASSERT_TRUE(c.prepare(48000));
    // A DC level is removed by the detector's high-pass: no reduction.
    EXPECT_NEAR(steady_gain(c, lin(-8)), 1.0, 1e-6);
    // From 100 Hz down to the 1e-20 floor is a factor of 1e22, which takes 0.02 * ln(1e22), about
    // 1.01 s. One second would end just too early, hence the three seconds below.
    c.set_detector_hz(0);
    // The smoothed frequency reaches 0 (flushed) within about a second.
    EXPECT_NEAR(steady_gain(c, lin(-8), 3 * 48000), lin(-9), 1e-5);
}

TEST(Compressor, OutputDoesNotDependOnTheBlockSizes) {
    for (float rate : test::kRates) {
        std::vector<float> reference;
        for (auto blocks : {std::span<const std::size_t>(test::kOneBlock), std::span<const std::size_t>(test::kOddBlocks),
                            std::span<const std::size_t>(test::kEngineBlocks)}) {
            Compressor c = make(2, -24, 3, 5, rate);
            // Set after prepare, so the knee is still gliding while the blocks are cut in
            // different places; a glide advanced per block and not per frame would show up here.
            c.set_knee_db(6);
            std::vector<float> x = test::noise(2 * 12000, 5, 0.8);
            test::in_blocks(x, 2, blocks, [&](std::span<float> b) { c.process(b); });
            // The first pattern, a single block, supplies the reference, and the others must equal
            // it exactly.
            if (reference.empty())
                reference = x;
            else
                EXPECT_TRUE(x == reference) << rate;
        }
    }
}

TEST(Compressor, NeverAmplifiesWithoutMakeup) {
    Compressor c = make(2, -30, 8, 1);
    c.set_knee_db(12);
    const std::vector<float> in = test::noise(2 * 48000, 6);
    std::vector<float> out = in;
    c.process(out);
    // The 1e-7 allows for rounding to 32 bits.
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_LE(std::fabs(out[i]), std::fabs(in[i]) + 1e-7f) << i;
}

}  // namespace
}  // namespace dsp
