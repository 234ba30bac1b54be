/*
 * Checks the biquad designs, and the section that runs them, by sending signals through and
 * comparing the output with closed forms or exact values. designs pairs digital designs with
 * analog prototypes; expected_db evaluates a prototype at the warped frequency, while measured_db
 * plays a sine through a section and reads its amplitude. Other tests look at state: separate
 * cascades per channel, flushing to zero, and when the state is cleared. A section is built, given
 * coefficients, then processed; processing rewrites the samples in place and carries state from
 * one call to the next.
 */
#include "dsp/src/biquad.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <string>

#include "dsp/src/smoothing.hpp"
#include "signal.hpp"

namespace dsp {
namespace {

using test::amplitude_at;
using test::db;
using Complex = std::complex<double>;

// Analog prototypes of the cookbook designs; the digital filter is their
// bilinear transform warped to meet at f0, so H(e^jw) = H(j tan(w/2)/tan(w0/2)).
struct Design {
    std::string name;
    std::function<BiquadCoefficients(double f0, double rate)> design;
    // Takes s normalised to f0, so s = j is the design frequency whatever f0 and the rate are.
    std::function<Complex(Complex s)> prototype;
};

constexpr double kGainDb = 9.0;
constexpr double kQ = 2.0;
// Square root of the amplitude gain: 10^(9/40) is about 1.679, and its square, 2.818, is 9 dB. The
// peaking prototype reaches a * a at s = j.
const double kA = std::pow(10.0, kGainDb / 40.0);

// 1/Q of a shelf with the given slope; slope 1 gives sqrt(2) at any gain. Slopes above 1 make the
// first term negative, so a large gain can push the radicand below 0. The 0.8 used by designs
// keeps both terms positive.
double shelf_inverse_q(double a, double slope) { return std::sqrt((a + 1 / a) * (1 / slope - 1) + 2); }

// The prototypes capture a and k by value because they outlive this call. The low shelf gives a *
// a, the full gain, at s = 0 and tends to 1 for large s; the high shelf does the reverse. The
// slope inside k has to equal the 0.8 passed to biquad::shelf, or the two sides would describe
// different filters.
std::vector<Design> designs() {
    const double a = kA;
    const double k = std::sqrt(a) * shelf_inverse_q(a, 0.8);
    return {
        {"low-pass", [](double f, double r) { return biquad::low_pass(f, r); },
         [](Complex s) { return 1.0 / (s * s + s * std::sqrt(2.0) + 1.0); }},
        {"high-pass", [](double f, double r) { return biquad::high_pass(f, r); },
         [](Complex s) { return s * s / (s * s + s * std::sqrt(2.0) + 1.0); }},
        {"peaking", [](double f, double r) { return biquad::peaking(f, kGainDb, kQ, r); },
         [a](Complex s) { return (s * s + s * (a / kQ) + 1.0) / (s * s + s / (a * kQ) + 1.0); }},
        {"band-pass", [](double f, double r) { return biquad::band_pass(f, kQ, r); },
         [](Complex s) { return (s / kQ) / (s * s + s / kQ + 1.0); }},
        {"low shelf", [](double f, double r) { return biquad::shelf(biquad::Shelf::low, f, kGainDb, 0.8, r); },
         [a, k](Complex s) { return a * (s * s + k * s + a) / (a * s * s + k * s + 1.0); }},
        {"high shelf", [](double f, double r) { return biquad::shelf(biquad::Shelf::high, f, kGainDb, 0.8, r); },
         [a, k](Complex s) { return a * (a * s * s + k * s + 1.0) / (s * s + k * s + a); }},
    };
}

// omega is 1 at f = f0 and is not simply f / f0 elsewhere: with f0 = 2000 at 48000 Hz, f = 4000
// maps to about 2.035.
double expected_db(const Design& d, double f, double f0, double rate) {
    const double omega = std::tan(test::kPi * f / rate) / std::tan(test::kPi * f0 / rate);
    return db(std::abs(d.prototype(Complex(0, omega))));
}

// Gain of a section at one frequency, measured on a sine after the transient.
double measured_db(BiquadSection section, double f, double rate) {
    // One second of signal, of which the second half is analysed. section is a copy, so the
    // caller's state stays as it was and repeated measurements start alike.
    const auto frames = static_cast<std::size_t>(rate);
    std::vector<float> x = test::sine(f, rate, frames, section.channels, 0.5);
    biquad::process(section, x);
    return db(amplitude_at(test::channel_of(x, section.channels, 0, frames / 2), f, rate) / 0.5);
}

TEST(Biquad, ResponsesMatchTheirClosedFormsAcrossRates) {
    for (const Design& d : designs()) {
        for (double rate : {44100.0, 48000.0, 96000.0}) {
            for (double f0 : {100.0, 1000.0, 5000.0}) {
                BiquadSection section(1, 1);
                biquad::set_coefficients(section, d.design(f0, rate));
                for (double ratio : {0.25, 0.5, 1.0, 2.0, 4.0}) {
                    const double f = f0 * ratio;
                    // Close to half the rate the sine is not measured: 4 * 5000 = 20000 Hz is
                    // skipped at 44100 Hz, where the limit is 19845, but tested at 48000 Hz, where
                    // it is 21600.
                    if (f < 20 || f > 0.45 * rate) continue;
                    EXPECT_NEAR(measured_db(section, f, rate), expected_db(d, f, f0, rate), 0.01)
                        << d.name << " f0 " << f0 << " at " << f << " Hz, rate " << rate;
                }
            }
        }
    }
}

TEST(Biquad, FixedPointsOfTheDesigns) {
    const double rate = 48000, f0 = 1000;
    struct Case {
        const char* what;
        BiquadCoefficients c;
        double f;
        double expected_db;
    };
    // -3.0103 dB is 10 log10(1/2), the half-power point of a Butterworth filter. A shelf has half
    // its decibel gain at f0, so 12 dB gives 6 there and the full 12 far below.
    const Case cases[] = {
        {"low-pass -3 dB at f0", biquad::low_pass(f0, rate), f0, -3.0103},
        {"high-pass -3 dB at f0", biquad::high_pass(f0, rate), f0, -3.0103},
        {"low-pass flat at 20 Hz", biquad::low_pass(f0, rate), 20, 0.0},
        {"peaking reaches its gain", biquad::peaking(f0, 6.0, 1.0, rate), f0, 6.0},
        {"peaking cut", biquad::peaking(f0, -12.0, 4.0, rate), f0, -12.0},
        {"band-pass 0 dB peak", biquad::band_pass(f0, 3.0, rate), f0, 0.0},
        {"low shelf half gain at f0", biquad::shelf(biquad::Shelf::low, f0, 12.0, 1.0, rate), f0, 6.0},
        {"low shelf full gain at 20 Hz", biquad::shelf(biquad::Shelf::low, f0, 12.0, 1.0, rate), 20, 12.0},
        {"high shelf half gain at f0", biquad::shelf(biquad::Shelf::high, f0, -10.0, 1.0, rate), f0, -5.0},
    };
    for (const Case& c : cases) {
        BiquadSection section(1, 1);
        biquad::set_coefficients(section, c.c);
        EXPECT_NEAR(measured_db(section, c.f, rate), c.expected_db, 0.05) << c.what;
    }
}

TEST(Biquad, TwoStagesDoubleTheSlope) {
    const double rate = 48000;
    for (double f : {4000.0, 8000.0, 16000.0}) {
        BiquadSection one(1, 1), two(1, 2);
        biquad::set_coefficients(one, biquad::low_pass(2000, rate));
        biquad::set_coefficients(two, biquad::low_pass(2000, rate));
        // Stages run in series with the same coefficients, so their decibels add: at 4000 Hz one
        // stage gives about -12.6 dB and two about -25.2 dB.
        EXPECT_NEAR(measured_db(two, f, rate), 2 * measured_db(one, f, rate), 0.02) << f;
    }
}

TEST(Biquad, ZeroStagesLeaveTheBlockUnchanged) {
    BiquadSection section(2, 0);
    biquad::set_coefficients(section, biquad::low_pass(100, 48000));
    // An odd count on two channels also leaves half a frame at the end.
    std::vector<float> x = test::noise(1001, 1);
    const std::vector<float> before = x;
    biquad::process(section, x);
    EXPECT_EQ(x, before);
}

TEST(Biquad, OnlyWholeFramesAreProcessed) {
    BiquadSection section(2, 1);
    // A plain gain of 0.5 without memory, so each processed sample is halved and an untouched one
    // is easy to tell. Five samples on two channels make two frames, and the fifth keeps its
    // value.
    biquad::set_coefficients(section, {0.5, 0, 0, 0, 0});
    std::vector<float> x = {1, 1, 1, 1, 1};
    biquad::process(section, x);
    EXPECT_EQ(x, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 1.0f}));
    // Less than one frame: nothing is processed.
    std::vector<float> one = {0.25f};
    biquad::process(section, one);
    EXPECT_EQ(one[0], 0.25f);
}

TEST(Biquad, EachChannelHasItsOwnCascade) {
    const double rate = 44100;
    BiquadSection stereo(2, 2), mono(1, 2);
    biquad::set_coefficients(stereo, biquad::peaking(700, 5, 0.7, rate));
    biquad::set_coefficients(mono, biquad::peaking(700, 5, 0.7, rate));
    const std::vector<float> left = test::noise(4000, 2), right = test::noise(4000, 3);
    std::vector<float> both(8000);
    for (std::size_t i = 0; i < 4000; ++i) both[2 * i] = left[i], both[2 * i + 1] = right[i];
    std::vector<float> l = left, r = right;
    biquad::process(stereo, both);
    biquad::process(mono, l);
    // Without this the right channel would start from the left channel's final state, while in the
    // stereo section it starts from zero.
    biquad::clear(mono);
    biquad::process(mono, r);
    for (std::size_t i = 0; i < 4000; ++i) {
        // Exact equality, so the stereo and mono paths must round in the same way.
        ASSERT_EQ(both[2 * i], l[i]) << i;
        ASSERT_EQ(both[2 * i + 1], r[i]) << i;
    }
}

TEST(Biquad, TinyInputsAreSilence) {
    BiquadSection section(1, 2);
    biquad::set_coefficients(section, biquad::peaking(1000, 12, 1, 48000));
    // Just below the 1e-20 floor. The signs alternate, so the input is a tone at half the sample
    // rate and not a constant.
    std::vector<float> x(256, 9e-21f);
    for (std::size_t i = 1; i < x.size(); i += 2) x[i] = -9e-21f;
    biquad::process(section, x);
    for (float v : x) EXPECT_EQ(v, 0.0f);
    for (const Biquad& f : section.biquads[0]) {
        EXPECT_EQ(f.z1, 0.0);
        EXPECT_EQ(f.z2, 0.0);
    }
}

TEST(Biquad, DecayingStatesAreFlushedToZero) {
    BiquadSection section(1, 1);
    biquad::set_coefficients(section, biquad::low_pass(1000, 48000));
    // An impulse followed by nearly a second of zeros. The poles of this low-pass decay by about
    // exp(-4443 t), so the state passes the 1e-20 floor after roughly 500 frames and has to be
    // exactly 0 at the end.
    std::vector<float> x(48000, 0.0f);
    x[0] = 1.0f;
    biquad::process(section, x);
    EXPECT_EQ(section.biquads[0][0].z1, 0.0);
    EXPECT_EQ(section.biquads[0][0].z2, 0.0);
    EXPECT_EQ(x.back(), 0.0f);
}

TEST(Biquad, FrequenciesAreClampedIntoTheDesignRange) {
    struct Case {
        double asked, designed, rate;
    };
    // The range runs from 1 Hz to 0.475 times the rate: 22800 at 48000 Hz and 20947.5 at 44100 Hz.
    // Negative requests also land on 1.
    for (const Case& c : {Case{30000, 22800, 48000}, Case{0.2, 1, 48000}, Case{-50, 1, 44100}, Case{40000, 20947.5, 44100}}) {
        const BiquadCoefficients got = biquad::low_pass(c.asked, c.rate);
        const BiquadCoefficients want = biquad::low_pass(c.designed, c.rate);
        EXPECT_DOUBLE_EQ(got.b0, want.b0) << c.asked;
        EXPECT_DOUBLE_EQ(got.a1, want.a1) << c.asked;
        EXPECT_DOUBLE_EQ(got.a2, want.a2) << c.asked;
    }
}

TEST(Biquad, SteepShelvesOnLargeGainsStayFiniteAndStable) {
    for (double gain : {18.0, -18.0}) {
        for (auto kind : {biquad::Shelf::low, biquad::Shelf::high}) {
            // Slope 10 at 18 dB is beyond the plain formula: a is about 2.818, so the radicand in
            // shelf_inverse_q would be 3.173 * -0.9 + 2 = -0.856 and its root NaN. The design has
            // to return finite, stable coefficients all the same.
            const BiquadCoefficients c = biquad::shelf(kind, 1000, gain, 10.0, 48000);
            for (double v : {c.b0, c.b1, c.b2, c.a1, c.a2}) ASSERT_TRUE(std::isfinite(v));
            // Poles inside the unit circle: |a2| < 1 and |a1| < 1 + a2.
            EXPECT_LT(std::fabs(c.a2), 1.0);
            EXPECT_LT(std::fabs(c.a1), 1.0 + c.a2);
            BiquadSection section(1, 1);
            biquad::set_coefficients(section, c);
            // Measured well inside the boosted or cut side, where the shelf has levelled out at
            // its full gain.
            const double far = kind == biquad::Shelf::low ? 20.0 : 20000.0;
            EXPECT_NEAR(measured_db(section, far, 48000), gain, 0.5);
        }
    }
}

TEST(Biquad, SetStagesClearsStateOnlyOnAChange) {
    BiquadSection section(1, 1);
    biquad::set_coefficients(section, biquad::low_pass(1000, 48000));
    // Ends on a nonzero sample, so the state is still nonzero when the stage count is set.
    std::vector<float> x = {1.0f, 0.5f};
    biquad::process(section, x);
    ASSERT_NE(section.biquads[0][0].z1, 0.0);
    // Setting the same count must keep the state, or a repeated call in mid-stream would break the
    // signal's continuity.
    biquad::set_stages(section, 1);
    EXPECT_NE(section.biquads[0][0].z1, 0.0);
    biquad::set_stages(section, 2);
    EXPECT_EQ(section.biquads[0][0].z1, 0.0);
    EXPECT_EQ(section.stages, 2u);
}

}  // namespace
}  // namespace dsp
