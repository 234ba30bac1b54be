/*
 * Checks a reverb from outside: line lengths, refused settings, decay, damping, first echoes,
 * width, mix, low cut, block sizes and reset. make() creates and prepares an instance, then a test
 * runs interleaved samples through process(), which overwrites them, and measures what comes back.
 * A reverb keeps its tail between calls, so tests that compare two signals give each its own
 * instance. With mix at 1 the output is the wet signal alone, which lets tests look for exact
 * zeros ahead of the first echo.
 */
#include "dsp/src/reverb.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "signal.hpp"

namespace dsp {
namespace {

// The checks are EXPECTs because an ASSERT returns void and does not compile in a function that
// returns a Reverb.
Reverb make(unsigned channels, float size, float damping, float pre_delay_ms, float width, float mix, float low_cut,
            float rate) {
    auto r = Reverb::create(channels, size, damping, pre_delay_ms, width, mix, low_cut);
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(r->prepare(rate).has_value());
    return std::move(*r);
}

TEST(Reverb, LinesAreTheTuningsScaledToTheRate) {
    struct Case {
        float rate;
        std::size_t first_left_comb;
    };
    // The first left tuning is 1116 frames at 44100 Hz. At 96000 Hz that gives 1116 x 96000 /
    // 44100 = 2429.4, rounded to 2429.
    for (const Case& c : {Case{44100, 1116}, Case{48000, 1215}, Case{96000, 2429}, Case{192000, 4859}}) {
        Reverb r = make(2, 0.5f, 0.35f, 20, 0.8f, 0.35f, 0, c.rate);
        EXPECT_EQ(r.comb_length(0, 0), c.first_left_comb) << c.rate;
        for (std::size_t i = 0; i < reverb::kCombs; ++i) {
            EXPECT_EQ(r.comb_length(0, i), reverb::scaled_length(reverb::kLeftCombs[i], c.rate));
            EXPECT_EQ(r.comb_length(1, i), reverb::scaled_length(reverb::kRightCombs[i], c.rate));
        }
        // The line is sized for 0.2 s whatever pre-delay is set (20 ms here), plus two frames:
        // 9600 + 2 = 9602 at 48000 Hz.
        EXPECT_EQ(r.pre_delay_length(), static_cast<std::size_t>(std::ceil(0.2 * c.rate)) + 2);
    }
    EXPECT_EQ(reverb::scaled_length(1116, 48000), 1215u);  // 1214.7
    EXPECT_EQ(reverb::scaled_length(225, 8000), 41u);      // 40.8
}

TEST(Reverb, NoLineIsShorterThanEightFrames) {
    // Scaling alone would give the 1116 comb 0 frames at 1 Hz and 3 at 100 Hz, so the low rates
    // reach the lower bound.
    for (float rate : {1.0f, 100.0f, 300.0f, 8000.0f}) {
        Reverb r = make(2, 0.5f, 0.5f, 0, 1, 1, 0, rate);
        for (unsigned c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < reverb::kCombs; ++i) EXPECT_GE(r.comb_length(c, i), 8u) << rate;
            for (std::size_t i = 0; i < reverb::kAllPasses; ++i) EXPECT_GE(r.all_pass_length(c, i), 8u) << rate;
        }
    }
    Reverb r = make(2, 0.5f, 0.5f, 0, 1, 1, 0, 8000);
    // The bound leaves longer lines alone: this is the 225 tuning at 8000 Hz, 40.8 rounded to 41.
    EXPECT_EQ(r.all_pass_length(0, 3), 41u);
}

TEST(Reverb, RatesAboveTheMaximumAreRefusedAsAValue) {
    auto r = *Reverb::create(2, 0.5f, 0.35f, 20, 0.8f, 0.35f, 0);
    EXPECT_TRUE(r.prepare(192000).has_value());
    auto refused = *Reverb::create(2, 0.5f, 0.35f, 20, 0.8f, 0.35f, 0);
    // The first rate is a single hertz above the highest accepted one, which pins the limit
    // itself.
    for (float rate : {192001.0f, 384000.0f, 1e9f}) {
        auto e = refused.prepare(rate);
        // This must stop the test on failure, since error() may only be read from a result that
        // holds no value.
        ASSERT_FALSE(e.has_value()) << rate;
        EXPECT_EQ(e.error(), Error::rate_above_maximum);
        EXPECT_EQ(message(e.error()), "sample rate exceeds the preallocated buffer maximum");
    }
    // The refused reverb stays unprepared and leaves audio alone.
    std::vector<float> x = test::noise(2 * 256, 1), before = x;
    EXPECT_EQ(refused.process(x).error(), Error::reverb_not_prepared);
    EXPECT_EQ(x, before);
    // A refusal does not undo an earlier preparation.
    ASSERT_TRUE(refused.prepare(48000));
    EXPECT_FALSE(refused.prepare(200000).has_value());
    // 1215 is the length for 48000 Hz. Had the refused 200000 Hz been applied, the comb would have
    // 5061 frames.
    EXPECT_EQ(refused.comb_length(0, 0), 1215u);
    EXPECT_TRUE(refused.process(x).has_value());
}

TEST(Reverb, RefusesOtherChannelCountsAndRates) {
    EXPECT_EQ(Reverb::create(0, 0.5f, 0.5f, 0, 1, 1, 0).error(), Error::unsupported_channels);
    EXPECT_EQ(Reverb::create(4, 0.5f, 0.5f, 0, 1, 1, 0).error(), Error::unsupported_channels);
    auto r = *Reverb::create(1, 0.5f, 0.5f, 0, 1, 1, 0);
    EXPECT_EQ(r.prepare(0).error(), Error::non_positive_rate);
}

// Decay rate in dB per second of the wet impulse response between 20-30 %
// and 70-80 % of its T60.
double decay_rate(float size, float rate) {
    // Damping 0 and mix 1 leave one decay law and no dry impulse in the measurement.
    Reverb r = make(1, size, 0, 0, 1, 1, 0, rate);
    const double t60 = 0.25 + 7.75 * size;
    std::vector<float> x(static_cast<std::size_t>(rate * t60), 0.0f);
    x[0] = 1.0f;
    EXPECT_TRUE(r.process(x));
    auto level = [&](double t0, double t1) {
        const std::vector<double> v(x.begin() + static_cast<std::ptrdiff_t>(t0 * rate),
                                    x.begin() + static_cast<std::ptrdiff_t>(t1 * rate));
        return test::db(test::rms(v));
    };
    // The windows are centred on 25 % and 75 % of the T60, half a T60 apart, where an ideal tail
    // falls by 30 dB. For a T60 of 8 s that is 30 / 4 = 7.5 dB per second.
    return (level(0.2 * t60, 0.3 * t60) - level(0.7 * t60, 0.8 * t60)) / (0.5 * t60);
}

TEST(Reverb, SizeSetsTheDecayTime) {
    for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
        // T60 = 0.25 s at size 0 and 8 s at size 1: 240 and 7.5 dB per second.
        EXPECT_NEAR(decay_rate(0.0f, rate), 240.0, 240.0 * 0.2) << rate;
        // Size 0.5 gives a T60 of 0.25 + 7.75 x 0.5 = 4.125 s, so about 14.5 dB per second.
        EXPECT_NEAR(decay_rate(0.5f, rate), 60.0 / 4.125, 60.0 / 4.125 * 0.1) << rate;
        EXPECT_NEAR(decay_rate(1.0f, rate), 7.5, 7.5 * 0.1) << rate;
    }
    // Size is clamped to [0, 1].
    Reverb over = make(1, 2.0f, 0, 0, 1, 1, 0, 48000), full = make(1, 1.0f, 0, 0, 1, 1, 0, 48000);
    std::vector<float> a = test::noise(9600, 7), b = a;
    ASSERT_TRUE(over.process(a));
    ASSERT_TRUE(full.process(b));
    EXPECT_EQ(a, b);
}

TEST(Reverb, DampingDarkensTheTail) {
    // Energy of the sample-to-sample difference over the energy of the signal. For a sine of
    // angular frequency w per sample the ratio is 2 - 2 cos w, so it grows with the share of high
    // frequencies and does not depend on the level.
    auto high_share = [](float damping) {
        Reverb r = make(1, 0.5f, damping, 0, 1, 1, 0, 48000);
        std::vector<float> x(48000, 0.0f);
        x[0] = 1.0f;
        EXPECT_TRUE(r.process(x));
        double total = 0, diff = 0;
        // Starting half a second after the impulse leaves only the tail, and keeps x[i - 1] inside
        // the buffer.
        for (std::size_t i = 24000; i < x.size(); ++i) {
            total += double(x[i]) * x[i];
            diff += (double(x[i]) - x[i - 1]) * (double(x[i]) - x[i - 1]);
        }
        return diff / total;
    };
    const double bright = high_share(0.0f), mid = high_share(0.5f), dark = high_share(1.0f);
    EXPECT_GT(bright, mid);
    EXPECT_GT(mid, dark);
    EXPECT_LT(dark, bright * 0.2);
}

TEST(Reverb, PreDelayAndTheShortestCombSetTheFirstEcho) {
    for (float pre_delay : {0.0f, 10.0f}) {
        // Width 1 keeps the channels apart. Any blend would put the left echo at frame 1215 into
        // the right channel, which must stay zero up to frame 1240.
        Reverb r = make(2, 0.5f, 0.3f, pre_delay, 1, 1, 0, 48000);
        std::vector<float> x(2 * 4000, 0.0f);
        x[0] = x[1] = 1.0f;
        ASSERT_TRUE(r.process(x));
        // 48 frames make a millisecond at this rate, so a pre-delay of 10 ms moves the first left
        // echo to 480 + 1215 = 1695.
        const std::size_t left = static_cast<std::size_t>(pre_delay * 48) + 1215;   // first left comb
        const std::size_t right = static_cast<std::size_t>(pre_delay * 48) + 1240;  // round(1139 x 48000 / 44100)
        for (std::size_t i = 0; i < left; ++i) ASSERT_EQ(x[2 * i], 0.0f) << pre_delay << " " << i;
        EXPECT_NE(x[2 * left], 0.0f);
        for (std::size_t i = 0; i < right; ++i) ASSERT_EQ(x[2 * i + 1], 0.0f) << pre_delay << " " << i;
        EXPECT_NE(x[2 * right + 1], 0.0f);
    }
}

TEST(Reverb, PreDelayGlidesNoFasterThanTwoThousandthsOfAMillisecondPerFrame) {
    Reverb r = make(2, 0.5f, 0.3f, 0, 1, 1, 0, 48000);
    r.set_pre_delay_ms(20);
    // At 0.002 ms per frame the 20 ms glide needs at least 10000 frames. After 9999 it can have
    // reached 19.998 ms at most.
    std::vector<float> x(2 * 9999, 0.0f);
    ASSERT_TRUE(r.process(x));
    EXPECT_LE(r.pre_delay().current, 19.998 + 1e-9);
    // A further second lets the glide come to rest on its target.
    std::vector<float> more(2 * 48000, 0.0f);
    ASSERT_TRUE(r.process(more));
    EXPECT_NEAR(r.pre_delay().current, 20.0, 1e-6);
}

TEST(Reverb, WidthZeroMakesTheWetMono) {
    Reverb narrow = make(2, 0.6f, 0.4f, 0, 0, 1, 0, 44100), wide = make(2, 0.6f, 0.4f, 0, 1, 1, 0, 44100);
    std::vector<float> a(2 * 30000, 0.0f);
    a[0] = 1.0f;  // left only
    std::vector<float> b = a;
    ASSERT_TRUE(narrow.process(a));
    ASSERT_TRUE(wide.process(b));
    double difference = 0;
    for (std::size_t i = 0; i < a.size(); i += 2) {
        // Only the left input was excited, so exact equality shows that both outputs carry the
        // same wet sum.
        ASSERT_EQ(a[i], a[i + 1]) << i;
        difference += std::fabs(double(b[i]) - b[i + 1]);
    }
    // The wide reverb is the control: the same impulse must leave its channels clearly different.
    EXPECT_GT(difference, 1.0);
}

TEST(Reverb, MixZeroPassesTheDryInputWhileTheTankRuns) {
    Reverb r = make(2, 0.9f, 0.2f, 30, 0.8f, 0, 0, 48000);
    std::vector<float> x = test::noise(2 * 24000, 2), before = x;
    ASSERT_TRUE(r.process(x));
    EXPECT_EQ(x, before);
    // The tank was fed: raise the mix and the tail is there.
    r.set_mix(1.0f);
    std::vector<float> silence(2 * 48000, 0.0f);
    ASSERT_TRUE(r.process(silence));
    // Skips the first half second of silence, so what is measured still rings from noise that was
    // fed while the mix was 0.
    EXPECT_GT(test::peak(std::span<const float>(silence).subspan(2 * 24000)), 1e-3);
}

TEST(Reverb, MonoUsesTheLeftTuningsAndIgnoresTheWidth) {
    // The two differ in width alone, 0 against 1, and must give identical samples.
    Reverb a = make(1, 0.5f, 0.5f, 5, 0, 1, 0, 48000), b = make(1, 0.5f, 0.5f, 5, 1, 1, 0, 48000);
    for (std::size_t i = 0; i < reverb::kCombs; ++i) EXPECT_EQ(a.comb_length(0, i), reverb::scaled_length(reverb::kLeftCombs[i], 48000));
    std::vector<float> x = test::noise(20000, 3), y = x;
    ASSERT_TRUE(a.process(x));
    ASSERT_TRUE(b.process(y));
    EXPECT_EQ(x, y);
    const double acd = [] {
        double sum = 0;
        for (std::size_t t : reverb::kLeftCombs) sum += static_cast<double>(reverb::scaled_length(t, 48000));
        // Mean of the eight scaled comb lengths in frames, then divided by the rate to give
        // seconds.
        return sum / 8 / 48000;
    }();
    EXPECT_DOUBLE_EQ(a.average_comb_delay(), acd);
}

TEST(Reverb, LowCutRemovesTheLowEndOfTheWet) {
    auto dc_left = [](float low_cut) {
        Reverb r = make(1, 0.3f, 0.3f, 0, 1, 1, low_cut, 48000);
        // A constant input has all its energy at 0 Hz, where a low cut must remove it.
        std::vector<float> x(96000, 0.25f);
        EXPECT_TRUE(r.process(x));
        // The first second is left out so that the onset does not count towards the mean.
        const std::vector<double> tail(x.begin() + 48000, x.end());
        double mean = 0;
        for (double v : tail) mean += v;
        return std::fabs(mean / static_cast<double>(tail.size()));
    };
    // Without a low cut the offset must survive, or the two checks below would prove nothing.
    EXPECT_GT(dc_left(0), 0.01);
    EXPECT_LT(dc_left(200), 1e-4);
    EXPECT_LT(dc_left(5000), 1e-4);  // clamped to 2000 Hz
}

TEST(Reverb, TailDecaysToExactSilence) {
    Reverb r = make(2, 0.0f, 0.5f, 0, 1, 1, 0, 48000);
    std::vector<float> x = test::noise(2 * 4800, 4);
    ASSERT_TRUE(r.process(x));
    std::vector<float> silence(2 * 48000 * 4, 0.0f);
    ASSERT_TRUE(r.process(silence));
    // Three seconds of silence come before the checked one. At a T60 of 0.25 s that is 12 x 60 =
    // 720 dB, a factor of 1e-36 that a float can still hold, so exact zeros also need tiny values
    // to be flushed.
    for (std::size_t i = silence.size() - 2 * 48000; i < silence.size(); ++i) ASSERT_EQ(silence[i], 0.0f) << i;
}

TEST(Reverb, OutputDoesNotDependOnTheBlockSizes) {
    for (float rate : test::kRates) {
        std::vector<float> reference;
        for (auto blocks : {std::span<const std::size_t>(test::kOneBlock), std::span<const std::size_t>(test::kOddBlocks),
                            std::span<const std::size_t>(test::kEngineBlocks)}) {
            // Each pattern starts from a fresh reverb, so only the block sizes differ. A pre-delay
            // of 7.3 ms is 350.4 frames at 48000 Hz, which brings in a fractional delay, and the
            // low cut adds filter state that must carry across block edges.
            Reverb r = make(2, 0.5f, 0.35f, 7.3f, 0.8f, 0.35f, 120, rate);
            std::vector<float> x = test::noise(2 * 8000, 5);
            test::in_blocks(x, 2, blocks, [&](std::span<float> b) { ASSERT_TRUE(r.process(b)); });
            // The first pattern, a single block, becomes the reference for the other two.
            if (reference.empty())
                reference = x;
            else
                EXPECT_TRUE(x == reference) << rate;
        }
    }
}

TEST(Reverb, ResetStopsTheTail) {
    // With a T60 of 8 s and no damping, the tail would lose under 1 dB in the 0.1 s checked below,
    // so zeros can only come from reset().
    Reverb r = make(2, 1.0f, 0.0f, 0, 1, 1, 0, 48000);
    std::vector<float> x = test::noise(2 * 4800, 6);
    ASSERT_TRUE(r.process(x));
    r.reset();
    std::vector<float> silence(2 * 4800, 0.0f);
    ASSERT_TRUE(r.process(silence));
    for (float v : silence) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace dsp
