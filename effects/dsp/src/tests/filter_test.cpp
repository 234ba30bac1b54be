/*
 * Measures the filter from outside and compares it with closed-form Butterworth curves, with
 * untouched copies of the input or with the readouts of its gliding parameters. gain_through sends
 * a half-amplitude sine through a filter and turns the amplitude that comes out into decibels, so
 * a test has only to configure, prepare and compare. The filter keeps its state between calls, and
 * the glide tests rely on that: they process a little audio, look at the current values and go on
 * with the same object.
 */
#include "dsp/src/filter.hpp"

#include <gtest/gtest.h>

#include "signal.hpp"

namespace dsp {
namespace {

using test::amplitude_at;
using test::db;

// Butterworth second-order magnitudes after the bilinear transform.
double low_pass_db(double f, double f0, double rate) {
    // The tangents carry the frequency warping of the bilinear transform. At f = f0 w is 1, so
    // both curves give 1/sqrt(2), about -3 dB, there at any rate.
    const double w = std::tan(test::kPi * f / rate) / std::tan(test::kPi * f0 / rate);
    return db(1.0 / std::sqrt(1.0 + w * w * w * w));
}
double high_pass_db(double f, double f0, double rate) {
    const double w = std::tan(test::kPi * f / rate) / std::tan(test::kPi * f0 / rate);
    return db(w * w / std::sqrt(1.0 + w * w * w * w));
}

double gain_through(Filter& filter, double f, double rate) {
    const auto frames = static_cast<std::size_t>(rate);
    const unsigned ch = filter.channels();
    std::vector<float> x = test::sine(f, rate, frames, ch, 0.5);
    filter.process(x);
    // The last channel is read, so a stereo filter is judged by channel 1. Dividing by the input
    // amplitude 0.5 leaves the gain alone.
    return db(amplitude_at(test::channel_of(x, ch, ch - 1, frames / 2), f, rate) / 0.5);
}

TEST(Filter, PassesAndCutsByTheButterworthLaw) {
    for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
        for (double f : {50.0, 200.0, 800.0, 3200.0}) {
            Filter hp(2, FilterKind::high_pass, 400.0f);
            hp.prepare(rate);
            EXPECT_NEAR(gain_through(hp, f, rate), high_pass_db(f, 400, rate), 0.01) << rate << " " << f;
            Filter lp(1, FilterKind::low_pass, 400.0f);
            lp.prepare(rate);
            EXPECT_NEAR(gain_through(lp, f, rate), low_pass_db(f, 400, rate), 0.01) << rate << " " << f;
        }
    }
}

TEST(Filter, OffSettingsPassAudioUnchanged) {
    struct Case {
        const char* what;
        FilterKind kind;
        float freq;
        float gain;
    };
    // The upper limit is inclusive: 0.475 x 48000 is 22800, and that frequency already turns the
    // filter off.
    const Case cases[] = {
        {"frequency 0", FilterKind::high_pass, 0.0f, 0.0f},
        {"at 0.475 x rate", FilterKind::low_pass, 22800.0f, 0.0f},
        {"above 0.475 x rate", FilterKind::low_pass, 30000.0f, 0.0f},
        {"peaking at 0 dB", FilterKind::peaking, 1000.0f, 0.0f},
    };
    for (const Case& c : cases) {
        Filter filter(2, c.kind, c.freq);
        filter.set_gain_db(c.gain);
        filter.prepare(48000);
        EXPECT_TRUE(filter.bypassed()) << c.what;
        std::vector<float> x = test::noise(2000, 4);
        const std::vector<float> before = x;
        filter.process(x);
        EXPECT_EQ(x, before) << c.what;
    }
}

TEST(Filter, PeakingBoostsByItsGain) {
    Filter filter(1, FilterKind::peaking, 1000.0f);
    filter.set_gain_db(6.0f);
    filter.set_q(2.0f);
    filter.prepare(48000);
    EXPECT_FALSE(filter.bypassed());
    EXPECT_NEAR(gain_through(filter, 1000, 48000), 6.0, 0.01);
}

TEST(Filter, UnpreparedFilterIsBypassed) {
    Filter filter(1, FilterKind::high_pass, 500.0f);
    std::vector<float> x = test::noise(300, 8);
    const std::vector<float> before = x;
    filter.process(x);
    EXPECT_EQ(x, before);
}

TEST(Filter, FrequencyGlidesAndTurnsTheFilterOn) {
    Filter filter(1, FilterKind::high_pass, 0.0f);
    filter.prepare(48000);
    ASSERT_TRUE(filter.bypassed());
    filter.set_frequency(1000.0f);
    std::vector<float> x(1, 0.0f);
    filter.process(x);
    // One frame is enough to leave bypass, yet the frequency must still lie strictly between 0 and
    // its 1000 Hz target.
    EXPECT_FALSE(filter.bypassed());
    EXPECT_GT(filter.frequency().current, 0.0);
    EXPECT_LT(filter.frequency().current, 1000.0);
    // After 20 time constants it is settled: full high-pass attenuation at 100 Hz.
    std::vector<float> settle(48000, 0.0f);
    filter.process(settle);
    EXPECT_NEAR(gain_through(filter, 100, 48000), high_pass_db(100, 1000, 48000), 0.01);
}

TEST(Filter, GainAndQMoveAtMostOneHundredthPerFrame) {
    Filter filter(1, FilterKind::peaking, 1000.0f);
    filter.prepare(48000);
    filter.set_gain_db(12.0f);
    filter.set_q(10.0f);
    double gain = filter.gain().current, q = filter.q().current;
    float frame[1] = {0.0f};
    for (int i = 0; i < 1200; ++i) {
        filter.process(frame);
        // The 1e-12 absorbs rounding in the subtraction. The step limit alone would allow a rise
        // of 12 over 1200 frames, so a q still under 10 at the end shows that the glide also slows
        // down.
        EXPECT_LE(filter.gain().current - gain, 0.01 + 1e-12);
        EXPECT_LE(filter.q().current - q, 0.01 + 1e-12);
        gain = filter.gain().current;
        q = filter.q().current;
    }
    EXPECT_LT(gain, 12.0);
    EXPECT_LT(q, 10.0);
}

}  // namespace
}  // namespace dsp
