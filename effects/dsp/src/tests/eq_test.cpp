/*
 * Measures the equaliser from outside by sending sines, noise or silence through it and comparing
 * the result with formulas or with a second instance. The *_db helpers give the expected response
 * of a filter section in decibels, and since bands run in series their values add. gain_at
 * supplies the measured side, and it also moves the equaliser on by one second, so later checks in
 * a test see settled smoothing. The solo tests follow a fade that takes about 480 frames at 48000
 * Hz, and their block lengths are chosen to stop before, within or after it.
 */
#include "dsp/src/eq.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <limits>

#include "signal.hpp"

namespace dsp {
namespace {

using Complex = std::complex<double>;
using test::amplitude_at;
using test::db;

// Bands set on the result are changes to an already prepared equaliser, so their gain glides from
// the default instead of starting at its target.
Eq make(unsigned channels, float rate) {
    auto eq = Eq::create(channels);
    EXPECT_TRUE(eq.has_value());
    EXPECT_TRUE(eq->prepare(rate).has_value());
    return std::move(*eq);
}

// Takes the kind first for readable calls, while BandSettings is filled in its own member order:
// freq, gain, q, slope, kind, enabled.
BandSettings band(std::uint8_t kind, float freq, float gain = 0, float q = 1, std::uint16_t slope = 12,
                  bool enabled = true) {
    return BandSettings{freq, gain, q, slope, kind, enabled};
}

// Bilinear-transform magnitudes of the analog prototypes, warped at f0.
Complex s_at(double f, double f0, double rate) {
    // At f = f0 the two tangents cancel and s is exactly j, which makes each formula below easy to
    // check at its own frequency.
    return {0.0, std::tan(test::kPi * f / rate) / std::tan(test::kPi * f0 / rate)};
}
double peak_db(double f, double f0, double gain, double q, double rate) {
    const Complex s = s_at(f, f0, rate);
    // At s = j the s * s and 1 terms cancel, leaving (a / q) / (1 / (a * q)) = a * a. Dividing by
    // 40 makes that square equal the full gain, so 12 dB gives 12 dB at the centre.
    const double a = std::pow(10.0, gain / 40);
    return db(std::abs((s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0)));
}
double high_pass_db(double f, double f0, double rate) {
    const Complex s = s_at(f, f0, rate);
    // A Butterworth section: at f0 the magnitude is 1 / sqrt(2), about -3 dB.
    return db(std::abs(s * s / (s * s + s * std::sqrt(2.0) + 1.0)));
}
double high_shelf_db(double f, double f0, double gain, double rate) {
    const Complex s = s_at(f, f0, rate);
    const double a = std::pow(10.0, gain / 40), k = std::sqrt(a) * std::sqrt(2.0);  // slope 1
    // Far below f0 the ratio tends to a / a = 1, and far above it to a * a, the full shelf gain.
    return db(std::abs(a * (a * s * s + k * s + 1.0) / (s * s + k * s + a)));
}
double band_pass_db(double f, double f0, double q, double rate) {
    const Complex s = s_at(f, f0, rate);
    // The peak is 0 dB at f0 whatever the Q, so cascading sections narrows the band without
    // changing its centre level.
    return db(std::abs((s / q) / (s * s + s / q + 1.0)));
}

// Changes the state of eq: its gains glide and its filters run for one second of signal. Only half
// of that second goes into the measurement, and dividing by the input amplitude 0.25 makes an
// unchanged signal read 0 dB.
double gain_at(Eq& eq, double f, double rate, unsigned channel = 0) {
    const auto frames = static_cast<std::size_t>(rate);
    const unsigned ch = eq.channels();
    std::vector<float> x = test::sine(f, rate, frames, ch, 0.25);
    eq.process(x);
    return db(amplitude_at(test::channel_of(x, ch, channel, frames / 2), f, rate) / 0.25);
}

TEST(Eq, RefusesOtherChannelCountsAndRates) {
    for (unsigned ch : {0u, 3u, 8u}) {
        auto eq = Eq::create(ch);
        ASSERT_FALSE(eq.has_value());
        EXPECT_EQ(message(eq.error()), "only mono and stereo are supported");
    }
    auto eq = Eq::create(2);
    ASSERT_TRUE(eq.has_value());
    // NaN compares false with everything, so a plain test for rate <= 0 would let it through.
    for (float rate : {0.0f, -48000.0f, std::numeric_limits<float>::quiet_NaN()}) {
        auto r = eq->prepare(rate);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(message(r.error()), "sample rate must be positive");
    }
    // A refused prepare keeps the earlier rate, here the default 48000.
    EXPECT_EQ(eq->sample_rate(), 48000.0);
}

TEST(Eq, StartsWithTheDefaultBands) {
    const Eq eq = *Eq::create(2);
    struct Row {
        std::uint8_t kind;
        bool enabled;
        float freq;
    };
    const Row rows[8] = {{eq::kHighPass, false, 80},  {eq::kLowShelf, true, 120}, {eq::kPeak, true, 400},
                         {eq::kPeak, true, 2500},     {eq::kLowPass, false, 12000}, {eq::kPeak, true, 1000},
                         {eq::kPeak, true, 1000},     {eq::kPeak, true, 1000}};
    // All eight bands carry settings, although only the first five are active by default.
    for (unsigned i = 0; i < 8; ++i) {
        const BandSettings& s = eq.band(i).settings;
        EXPECT_EQ(s.kind, rows[i].kind) << i;
        EXPECT_EQ(s.enabled, rows[i].enabled) << i;
        EXPECT_EQ(s.freq, rows[i].freq) << i;
        EXPECT_EQ(s.gain, 0.0f);
        EXPECT_EQ(s.q, 1.0f);
        EXPECT_EQ(s.slope, 12);
    }
    EXPECT_EQ(eq.band_count(), 5u);
    EXPECT_EQ(eq.sample_rate(), 48000.0);
}

// The default pass filters are disabled and the enabled bands have 0 dB gain, so the response is
// flat. process works here at the default 48000 Hz without prepare.
TEST(Eq, DefaultsAreFlatAndWorkBeforePrepare) {
    Eq eq = *Eq::create(1);
    for (double f : {30.0, 400.0, 2500.0, 15000.0}) EXPECT_NEAR(gain_at(eq, f, 48000), 0.0, 1e-4) << f;
}

// Only the pass filters keep a slope of 24, and they need at least 24 to get it: 30 becomes 24 and
// 23 becomes 12. Other kinds, including the unknown kind 7, get 12. The last two cases go past
// both ends of the limits: 20 to 20000 Hz, -18 to 18 dB and Q 0.1 to 10.
TEST(Eq, SetBandClampsAndNormalisesTheSlope) {
    Eq eq = make(2, 48000);
    struct Case {
        BandSettings in;
        float freq, gain, q;
        std::uint16_t slope;
    };
    const Case cases[] = {
        {band(eq::kPeak, 1000, 0, 1, 24), 1000, 0, 1, 12},
        {band(eq::kLowPass, 1000, 0, 1, 30), 1000, 0, 1, 24},
        {band(eq::kHighPass, 1000, 0, 1, 24), 1000, 0, 1, 24},
        {band(eq::kHighPass, 1000, 0, 1, 23), 1000, 0, 1, 12},
        {band(eq::kLowShelf, 1000, 0, 1, 24), 1000, 0, 1, 12},
        {band(7, 1000, 0, 1, 24), 1000, 0, 1, 12},
        {band(eq::kPeak, 30000, 25, 20), 20000, 18, 10, 12},
        {band(eq::kPeak, 5, -30, 0.01f), 20, -18, 0.1f, 12},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(eq.set_band(3, c.in).has_value());
        const BandSettings& s = eq.band(3).settings;
        EXPECT_EQ(s.freq, c.freq);
        EXPECT_EQ(s.gain, c.gain);
        EXPECT_EQ(s.q, c.q);
        EXPECT_EQ(s.slope, c.slope) << int(c.in.kind) << " " << c.in.slope;
    }
    // Valid indices are 0 to 7, so 8 is the first one refused.
    auto r = eq.set_band(8, band(eq::kPeak, 1000));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message(r.error()), "band index out of range");
}

TEST(Eq, BandCountIsClamped) {
    Eq eq = make(2, 48000);
    // At least one band stays active and at most eight: 0 becomes 1, and 9 or 1000 becomes 8.
    const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {5, 5}, {8, 8}, {9, 8}, {1000, 8}};
    for (auto [asked, got] : cases) {
        eq.set_band_count(asked);
        EXPECT_EQ(eq.band_count(), got) << asked;
    }
}

TEST(Eq, BandsInSeriesMatchTheirClosedFormsAtEveryRate) {
    for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
        auto eq = *Eq::create(2);
        // The default band 0 is disabled, so it has to be enabled explicitly to take part in the
        // sum.
        ASSERT_TRUE(eq.set_band(0, band(eq::kHighPass, 60, 0, 1, 24, true)));
        ASSERT_TRUE(eq.set_band(2, band(eq::kPeak, 1000, 12, 1.4f)));
        ASSERT_TRUE(eq.set_band(3, band(eq::kHighShelf, 8000, -6, 1)));
        ASSERT_TRUE(eq.prepare(rate));
        for (double f : {40.0, 120.0, 700.0, 1000.0, 3000.0, 12000.0}) {
            // A slope of 24 is two equal two-pole sections, hence the factor 2, which gives about
            // -6 dB at 60 Hz. Band 1 stays at its 0 dB default and adds nothing.
            const double expected = 2 * high_pass_db(f, 60, rate) + peak_db(f, 1000, 12, 1.4, rate) +
                                    high_shelf_db(f, 8000, -6, rate);
            EXPECT_NEAR(gain_at(eq, f, rate, 0), expected, 0.02) << rate << " " << f;
            EXPECT_NEAR(gain_at(eq, f, rate, 1), expected, 0.02) << rate << " " << f;
        }
    }
}

TEST(Eq, FrequencyAboveTheDesignRangeIsDesignedAtItsLimit) {
    // 30000 Hz is stored as 20000; at 40000 Hz the design then uses 0.475 x rate.
    auto at_limit = *Eq::create(1);
    auto asked = *Eq::create(1);
    // 19000 is 0.475 x 40000, so this band sits exactly on the limit that the other one is brought
    // down to, and the two outputs can be compared exactly.
    ASSERT_TRUE(at_limit.set_band(2, band(eq::kPeak, 19000, 6, 2)));
    ASSERT_TRUE(asked.set_band(2, band(eq::kPeak, 30000, 6, 2)));
    ASSERT_TRUE(at_limit.prepare(40000));
    ASSERT_TRUE(asked.prepare(40000));
    EXPECT_EQ(asked.band(2).settings.freq, 20000.0f);
    std::vector<float> a = test::noise(4000, 5), b = a;
    at_limit.process(a);
    asked.process(b);
    EXPECT_EQ(a, b);
}

// Processing one mono frame at a time exposes every step of the glide. From 0 to 17.99 dB at no
// more than 0.01 dB per frame takes at least 1799 frames; the limit of 100000 ends the loop if the
// gain stalls. The 1e-12 only absorbs rounding.
TEST(Eq, GainGlidesNoFasterThanOneHundredthOfADecibelPerFrame) {
    Eq eq = make(1, 48000);
    ASSERT_TRUE(eq.set_band(2, band(eq::kPeak, 1000, 18)));
    float frame[1] = {0.0f};
    double previous = eq.band(2).gain.current;
    int frames = 0;
    while (eq.band(2).gain.value() < 17.99f && frames < 100000) {
        eq.process(frame);
        EXPECT_LE(eq.band(2).gain.current - previous, 0.01 + 1e-12);
        previous = eq.band(2).gain.current;
        ++frames;
    }
    EXPECT_GE(frames, 1799);
}

TEST(Eq, InactiveBandsAreNeitherSmoothedNorHeard) {
    Eq eq = make(1, 48000);
    ASSERT_TRUE(eq.set_band(6, band(eq::kPeak, 1000, 12)));
    EXPECT_NEAR(gain_at(eq, 1000, 48000), 0.0, 1e-4);
    // Index 6 lies outside the five active bands, so a whole second of processing has not moved
    // its gain from 0.
    EXPECT_EQ(eq.band(6).gain.current, 0.0);
    // Seven active bands include index 6. Its glide to 12 dB starts now and is over well before
    // the measured second ends.
    eq.set_band_count(7);
    EXPECT_NEAR(gain_at(eq, 1000, 48000), 12.0, 0.01);
}

TEST(Eq, DisabledActiveBandKeepsSmoothingAndStartsSettled) {
    Eq eq = make(1, 48000);
    ASSERT_TRUE(eq.set_band(2, band(eq::kPeak, 1000, 12, 1, 12, false)));
    EXPECT_NEAR(gain_at(eq, 1000, 48000), 0.0, 1e-4);
    // The gain reached its target while the band was inaudible. Without that, enabling it would
    // start a climb of at least 1200 frames from 0 dB.
    EXPECT_NEAR(eq.band(2).gain.current, 12.0, 1e-6);
    ASSERT_TRUE(eq.set_band(2, band(eq::kPeak, 1000, 12, 1, 12, true)));
    // The first frames after enabling already carry the full boost.
    std::vector<float> x = test::sine(1000, 48000, 4800, 1, 0.25);
    eq.process(x);
    EXPECT_NEAR(db(amplitude_at(test::channel_of(x, 1, 0, 2400), 1000, 48000) / 0.25), 12.0, 0.05);
}

TEST(Eq, OutputDoesNotDependOnTheBlockSizes) {
    for (float rate : test::kRates) {
        std::vector<float> reference;
        for (auto blocks : {std::span<const std::size_t>(test::kOneBlock), std::span<const std::size_t>(test::kOddBlocks),
                            std::span<const std::size_t>(test::kSingleFrames)}) {
            Eq eq = make(2, rate);
            ASSERT_TRUE(eq.set_band(0, band(eq::kHighPass, 100, 0, 1, 24)));
            std::vector<float> first = test::noise(2 * 4000, 7), second = test::noise(2 * 5000, 8);
            test::in_blocks(first, 2, blocks, [&](std::span<float> block) { eq.process(block); });
            // The change falls between the two buffers, at frame 4000 for every way of splitting,
            // so the glide that follows must come out the same too.
            ASSERT_TRUE(eq.set_band(2, band(eq::kPeak, 2000, -9, 3)));
            test::in_blocks(second, 2, blocks, [&](std::span<float> block) { eq.process(block); });
            std::vector<float> x = first;
            x.insert(x.end(), second.begin(), second.end());
            if (reference.empty())
                reference = x;
            else
                EXPECT_TRUE(x == reference) << rate;
        }
    }
}

TEST(Eq, ATrailingPartialFrameIsLeftAlone) {
    Eq eq = make(2, 48000);
    ASSERT_TRUE(eq.set_band(2, band(eq::kPeak, 1000, 12)));
    // Five samples make two stereo frames and one leftover. The leftover must keep its value while
    // the first frame is already filtered.
    std::vector<float> x = {0.5f, 0.5f, 0.25f, 0.25f, 0.125f};
    eq.process(x);
    EXPECT_EQ(x[4], 0.125f);
    EXPECT_NE(x[0], 0.5f);
}

TEST(Eq, SoloFadesToTheBandsAuditionFilter) {
    const double rate = 48000;
    Eq eq = make(2, rate);
    ASSERT_TRUE(eq.set_band(2, band(eq::kPeak, 400, 9, 2)));
    ASSERT_TRUE(eq.solo_band(true, 2));
    // 470 frames stop just short of the roughly 480-frame fade, and the 20 frames after them take
    // it to exactly 1.
    std::vector<float> x(2 * 470, 0.0f);
    eq.process(x);
    EXPECT_EQ(eq.active_solo_band(), 2);
    EXPECT_GT(eq.solo_fade(), 0.9f);
    EXPECT_LT(eq.solo_fade(), 1.0f);
    std::vector<float> y(2 * 20, 0.0f);
    eq.process(y);
    EXPECT_EQ(eq.solo_fade(), 1.0f);
    // Dry input through two band-pass sections at the band's frequency and Q.
    for (double f : {100.0, 400.0, 1600.0}) {
        // The audition filters work on the dry input, so the band's own 9 dB boost does not
        // appear: at 400 Hz the expected level is 0 dB.
        EXPECT_NEAR(gain_at(eq, f, rate, 0), 2 * band_pass_db(f, 400, 2, rate), 0.02) << f;
        EXPECT_NEAR(gain_at(eq, f, rate, 1), 2 * band_pass_db(f, 400, 2, rate), 0.02) << f;
    }
}

TEST(Eq, SoloAuditionFiltersFollowTheBandKind) {
    const double rate = 48000;
    // Butterworth sections: s * s on top gives the high-pass form and 1 the low-pass form.
    // Multiplying the decibels by the stage count models the cascade.
    auto two_pole_db = [&](bool high, double f, double f0) {
        const Complex s = s_at(f, f0, rate);
        return db(std::abs((high ? s * s : Complex(1)) / (s * s + s * std::sqrt(2.0) + 1.0)));
    };
    struct Case {
        const char* what;
        BandSettings settings;
        bool high;
        int stages;
    };
    const Case cases[] = {
        {"low shelf: two low-pass stages", band(eq::kLowShelf, 500, 6), false, 2},
        {"high shelf: two high-pass stages", band(eq::kHighShelf, 500, 6), true, 2},
        {"high-pass 12: one stage", band(eq::kHighPass, 500, 0, 1, 12), true, 1},
        {"low-pass 24: two stages", band(eq::kLowPass, 500, 0, 1, 24), false, 2},
    };
    for (const Case& c : cases) {
        Eq eq = make(1, rate);
        ASSERT_TRUE(eq.set_band(1, c.settings));
        ASSERT_TRUE(eq.solo_band(true, 1));
        // 1000 frames outlast the fade, so only the audition path is measured afterwards.
        std::vector<float> settle(1000, 0.0f);
        eq.process(settle);
        // 125 and 2000 Hz lie two octaves below and above 500, so each case checks one passed and
        // one strongly damped tone.
        for (double f : {125.0, 2000.0})
            EXPECT_NEAR(gain_at(eq, f, rate), c.stages * two_pole_db(c.high, f, 500), 0.02) << c.what << " " << f;
    }
}

// The old band keeps sounding until its fade reaches zero, and only then does the new one take
// over. After 240 frames the fade is near 0.5 on band 2. After 720 it has gone down for about 480
// and up for about 240, so band 3 is partway in. The last 600 frames complete it.
TEST(Eq, SwitchingSoloBandsFadesOutThenIn) {
    Eq eq = make(2, 48000);
    ASSERT_TRUE(eq.solo_band(true, 2));
    std::vector<float> block(2 * 600, 0.0f);
    eq.process(block);
    ASSERT_EQ(eq.solo_fade(), 1.0f);
    ASSERT_TRUE(eq.solo_band(true, 3));
    std::vector<float> quarter(2 * 240, 0.0f);
    eq.process(quarter);
    EXPECT_EQ(eq.active_solo_band(), 2);
    EXPECT_NEAR(eq.solo_fade(), 0.5f, 0.01f);
    eq.process(quarter);
    eq.process(quarter);
    EXPECT_EQ(eq.active_solo_band(), 3);
    EXPECT_GT(eq.solo_fade(), 0.0f);
    EXPECT_LT(eq.solo_fade(), 1.0f);
    eq.process(block);
    EXPECT_EQ(eq.solo_fade(), 1.0f);
}

TEST(Eq, EndingTheSoloReturnsToTheEqualisedSignal) {
    Eq soloed = make(2, 48000), plain = make(2, 48000);
    for (Eq* eq : {&soloed, &plain}) ASSERT_TRUE(eq->set_band(2, band(eq::kPeak, 900, 8, 1.5f)));
    ASSERT_TRUE(soloed.solo_band(true, 2));
    std::vector<float> a = test::noise(2 * 3000, 9), b = a;
    soloed.process(a);
    plain.process(b);
    EXPECT_NE(a, b);
    ASSERT_TRUE(soloed.solo_band(false, 8));  // the band does not matter when disabling
    std::vector<float> c = test::noise(2 * 3000, 10), d = c;
    soloed.process(c);
    plain.process(d);
    // The 3000 frames before this contain the fade-out, so c and d are not compared. By now it has
    // ended, and -1 means no band is soloed.
    EXPECT_EQ(soloed.active_solo_band(), -1);
    EXPECT_EQ(soloed.solo_fade(), 0.0f);
    std::vector<float> e = test::noise(2 * 500, 11), f = e;
    soloed.process(e);
    plain.process(f);
    // Exact equality requires the normal bands to have kept running during the solo, with the same
    // filter memories and gains as the plain equaliser.
    EXPECT_EQ(e, f);
}

TEST(Eq, PrepareEndsASoloAtOnce) {
    Eq eq = make(2, 48000);
    ASSERT_TRUE(eq.solo_band(true, 4));
    // 100 frames leave the fade partway, so prepare has to cut it off instead of letting it run
    // out.
    std::vector<float> x(2 * 100, 0.0f);
    eq.process(x);
    ASSERT_GT(eq.solo_fade(), 0.0f);
    ASSERT_TRUE(eq.prepare(44100));
    EXPECT_EQ(eq.active_solo_band(), -1);
    EXPECT_EQ(eq.requested_solo_band(), -1);
    EXPECT_EQ(eq.solo_fade(), 0.0f);
}

TEST(Eq, SoloOfABandPastTheLastIsRefusedOnlyWhenEnabled) {
    Eq eq = make(2, 48000);
    auto r = eq.solo_band(true, 8);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::band_out_of_range);
    // The refused call must not leave a pending request behind.
    EXPECT_EQ(eq.requested_solo_band(), -1);
    EXPECT_TRUE(eq.solo_band(false, 8).has_value());
}

TEST(Eq, ResetSilencesTheFilterMemories) {
    Eq eq = make(1, 48000);
    // A narrow 18 dB boost at 100 Hz rings far longer than the 100 silent frames, so any memory
    // that survived reset would show as non-zero output.
    ASSERT_TRUE(eq.set_band(2, band(eq::kPeak, 100, 18, 10)));
    std::vector<float> x = test::noise(2000, 12);
    eq.process(x);
    eq.reset();
    std::vector<float> silence(100, 0.0f);
    eq.process(silence);
    for (float v : silence) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace dsp
