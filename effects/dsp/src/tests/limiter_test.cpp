/*
 * Drives the look-ahead limiter with impulses, sines and noise and checks its delay, ceiling, gain
 * curve, readouts and parameter ranges. make builds and prepares a limiter, and process then works
 * in place on interleaved blocks, returns the gain reduction in decibels and delays the audio by
 * latency() frames. Peaks between samples are judged by oversampled_peak, either with the
 * limiter's own interpolation taps or with a longer independent interpolator. State carries over
 * from block to block, so several tests warm a limiter up with one buffer and measure it on the
 * next.
 */
#include "dsp/src/limiter.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "dsp/src/biquad.hpp"
#include "signal.hpp"

namespace dsp {
namespace {

using test::db;

Limiter make(unsigned channels, float ceiling_db, float release_ms, float drive_db, float rate) {
    auto l = Limiter::create(channels, ceiling_db, release_ms, drive_db);
    EXPECT_TRUE(l.has_value());
    // Preparation is part of the helper because an unprepared limiter refuses to process. Tests of
    // that refusal call create directly.
    EXPECT_TRUE(l->prepare(rate).has_value());
    return std::move(*l);
}

// 4x-oversampled peak of each channel, by the limiter's own interpolation
// phases (the detector's measure) or by an independent 64-tap Blackman
// windowed sinc. Points too near either end of the record are skipped, so
// that its edges do not read as steps.
enum class Oversampler { detector, reference };

// Returns the largest magnitude over all channels, taken at the samples themselves and at the
// three quarter points after each one. Records of 64 frames or fewer have no point far enough from
// both ends and give 0.
double oversampled_peak(const std::vector<float>& x, unsigned channels, Oversampler how) {
    const limiter::Taps taps = limiter::interpolation_taps();
    constexpr int kHalf = 32;
    double m = 0;
    for (unsigned c = 0; c < channels; ++c) {
        const std::vector<double> s = test::channel_of(x, channels, c);
        // Signed, so that i + t - 3 and i + k are computed without wrapping and can be compared
        // with 0.
        const long n = static_cast<long>(s.size());
        for (long i = kHalf; i + kHalf < n; ++i) {
            m = std::max(m, std::fabs(s[i]));
            for (int phase = 0; phase < 3; ++phase) {
                // Phases 0, 1 and 2 stand for the points 0.25, 0.5 and 0.75 of the way from sample
                // i to sample i + 1.
                const double p = 0.25 * (phase + 1);
                double sum = 0;
                if (how == Oversampler::detector) {
                    for (int t = 0; t < 8; ++t) {
                        // The eight taps cover samples i - 3 to i + 4, with taps 3 and 4 on either
                        // side of the interpolated point.
                        const long j = i + t - 3;
                        if (j >= 0 && j < n) sum += taps[phase][t] * s[j];
                    }
                } else {
                    for (int k = -kHalf + 1; k <= kHalf; ++k) {
                        const long j = i + k;
                        if (j < 0 || j >= n) continue;
                        // p is a fraction, so t is never zero and the sinc below needs no special
                        // case for 0 / 0.
                        const double t = k - p;
                        // The window falls to 0 at t = +-32 (0.42 - 0.5 + 0.08), which ends the
                        // sinc without a jump.
                        const double w = 0.42 + 0.5 * std::cos(test::kPi * t / kHalf) + 0.08 * std::cos(2 * test::kPi * t / kHalf);
                        sum += s[j] * std::sin(test::kPi * t) / (test::kPi * t) * w;
                    }
                }
                m = std::max(m, std::fabs(sum));
            }
        }
    }
    return m;
}

std::vector<float> band_limited_noise(std::size_t frames, unsigned channels, double cutoff, double rate,
                                      std::uint64_t seed, double gain) {
    std::vector<float> x = test::noise(frames * channels, seed);
    BiquadSection s(channels, 2);
    biquad::set_coefficients(s, biquad::low_pass(cutoff, rate));
    biquad::process(s, x);
    // The second pass through the same low-pass doubles the slope, so less energy is left above
    // the cutoff. The gain comes last because filtering has lowered the level.
    biquad::process(s, x);
    for (float& v : x) v = static_cast<float>(v * gain);
    return x;
}

TEST(Limiter, LookAheadAndLatencyFollowTheRate) {
    struct Case {
        float rate;
        std::size_t lookahead;
    };
    // The look-ahead is 1.5 ms in whole frames, but at least one: 44100 gives 66.15 and so 66,
    // while 100 gives 0.15 and so 1. Latency adds 4 frames, which makes 76 at 48000.
    for (const Case& c : {Case{48000, 72}, Case{44100, 66}, Case{100, 1}, Case{96000, 144}, Case{192000, 288},
                          Case{22050, 33}, Case{8000, 12}, Case{1, 1}}) {
        EXPECT_EQ(limiter::lookahead_frames(c.rate), c.lookahead) << c.rate;
        Limiter l = make(2, -1, 100, 0, c.rate);
        EXPECT_EQ(l.lookahead(), c.lookahead);
        EXPECT_EQ(l.latency(), c.lookahead + 4);
    }
}

TEST(Limiter, RefusesOtherChannelCountsRatesAndUnpreparedBlocks) {
    EXPECT_EQ(Limiter::create(0, -1, 100, 0).error(), Error::unsupported_channels);
    EXPECT_EQ(Limiter::create(3, -1, 100, 0).error(), Error::unsupported_channels);
    auto l = *Limiter::create(2, -1, 100, 0);
    // The refused rate leaves the limiter unprepared, so the process call below must fail too and
    // hand the block back unchanged.
    EXPECT_EQ(l.prepare(0).error(), Error::non_positive_rate);
    std::vector<float> x = test::noise(64, 1), before = x;
    auto r = l.process(x);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message(r.error()), "prepare the limiter first");
    EXPECT_EQ(x, before);
}

TEST(Limiter, InterpolationTapsHaveUnitGainAndMirrorEachOther) {
    const limiter::Taps taps = limiter::interpolation_taps();
    for (const auto& phase : taps) {
        double sum = 0;
        for (double t : phase) sum += t;
        // A sum of 1 means that a constant signal reads at its true level at all three phases.
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_NEAR(taps[1][t], taps[1][7 - t], 1e-12);
        // The points 0.25 and 0.75 lie equally far from their nearer sample, so one phase is the
        // other read backwards, and the half-way phase mirrors itself.
        EXPECT_NEAR(taps[0][t], taps[2][7 - t], 1e-12);
    }
    // The half-sample phase leans on the two middle samples.
    EXPECT_GT(taps[1][3], 0.5);
    EXPECT_LT(taps[1][0], 0.0);
}

TEST(Limiter, TheDelayIsTheLatency) {
    for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
        Limiter l = make(2, -1, 100, 0, rate);
        // 400 frames are more than the longest latency here, 148 at 96000, so the impulse comes
        // out within the block.
        std::vector<float> x(2 * 400, 0.0f);
        x[0] = 0.1f;
        x[1] = -0.2f;
        ASSERT_TRUE(l.process(x));
        const std::size_t at = l.latency();
        EXPECT_FLOAT_EQ(x[2 * at], 0.1f) << rate;
        EXPECT_FLOAT_EQ(x[2 * at + 1], -0.2f) << rate;
        // Both impulses are far below the -1 dB ceiling (about 0.891), so the gain stays at 1 and
        // all other frames must be exactly zero.
        for (std::size_t i = 0; i < x.size(); ++i)
            if (i / 2 != at) {
                EXPECT_EQ(x[i], 0.0f) << i;
            }
    }
}

TEST(Limiter, SamplesNeverCrossTheCeiling) {
    for (float rate : test::kRates) {
        for (auto blocks : {std::span<const std::size_t>(test::kOddBlocks), std::span<const std::size_t>(test::kEngineBlocks)}) {
            for (float ceiling_db : {-1.0f, -6.0f, 0.0f}) {
                Limiter l = make(2, ceiling_db, 50, 6, rate);
                std::vector<float> x = test::noise(2 * 20000, 2, 1.5);
                // Ten frames of 8.0 on the left channel only, which the 6 dB of drive roughly
                // doubles again. The gain has to cope with a sudden overload on top of noise that
                // is already too loud.
                for (std::size_t i = 5000; i < 5010; ++i) x[2 * i] = 8.0f;
                test::in_blocks(x, 2, blocks, [&](std::span<float> b) { ASSERT_TRUE(l.process(b)); });
                const double ceiling = std::pow(10.0, ceiling_db / 20.0);
                // There is no tolerance here: the ceiling is a hard limit for samples, and
                // comparing in double keeps a float rounded up past it from passing.
                for (float v : x) ASSERT_LE(std::fabs(static_cast<double>(v)), ceiling) << rate;
            }
        }
    }
}

TEST(Limiter, OversampledPeaksStayUnderTheCeiling) {
    // The output's 4x-oversampled peak by the detector's own phases.
    const double ceiling = std::pow(10.0, -1.0 / 20.0);
    for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
        struct Signal {
            const char* what;
            std::vector<float> x;
        };
        const std::size_t n = static_cast<std::size_t>(rate);
        std::vector<Signal> signals;
        signals.push_back({"white noise", test::noise(2 * n, 3, 2.0)});
        // Samples of this sine sit at 0.707 of its peak, about 1.06 for an amplitude of 1.5, so
        // most of the overshoot lies between them.
        signals.push_back({"quarter-rate sine at 45 degrees", test::sine(rate / 4, rate, n, 2, 1.5, test::kPi / 4)});
        signals.push_back({"sine near Nyquist", test::sine(0.45 * rate, rate, n, 2, 1.2, 0.3)});
        signals.push_back({"band-limited noise", band_limited_noise(n, 2, 0.3 * rate, rate, 4, 4.0)});
        for (Signal& s : signals) {
            Limiter l = make(2, -1, 50, 0, rate);
            test::in_blocks(s.x, 2, test::kOddBlocks, [&](std::span<float> b) { ASSERT_TRUE(l.process(b)); });
            // The factor 1 + 1e-4 allows less than 0.001 dB for rounding, because the same taps
            // both steer the gain and measure the result.
            EXPECT_LE(oversampled_peak(s.x, 2, Oversampler::detector), ceiling * (1 + 1e-4)) << s.what << " " << rate;
        }
    }
}

TEST(Limiter, ProgrammeMaterialStaysWithinAQuarterDecibelOfAnIndependentTruePeak) {
    // The 8-tap detector estimates inter-sample peaks less well than a long
    // interpolator: on band-limited noise an independent 4x measure reads up
    // to about 0.2 dB above the ceiling. Full-band noise reads far more.
    const double ceiling = std::pow(10.0, -1.0 / 20.0);
    // A ceiling of -1 dB plus 0.25 dB puts the limit at -0.75 dB, about 0.917.
    const double margin = std::pow(10.0, 0.25 / 20.0);
    for (float rate : {44100.0f, 48000.0f}) {
        const std::size_t n = static_cast<std::size_t>(rate) / 2;
        for (double cutoff : {0.05, 0.1, 0.2, 0.3}) {
            Limiter l = make(2, -1, 50, 0, rate);
            std::vector<float> x = band_limited_noise(n, 2, cutoff * rate, rate, 5, 3.0);
            ASSERT_TRUE(l.process(x));
            EXPECT_LE(oversampled_peak(x, 2, Oversampler::reference), ceiling * margin) << cutoff << " " << rate;
        }
        for (double f : {0.02, 0.1, 0.25, 0.4}) {
            Limiter l = make(1, -1, 50, 0, rate);
            std::vector<float> x = test::sine(f * rate, rate, 8000, 1, 2.0, 0.7);
            ASSERT_TRUE(l.process(x));
            // Drops the start, where the delayed silence turns into a sine and the gain is still
            // settling. The signal is mono, so 2000 samples are 2000 frames.
            x.erase(x.begin(), x.begin() + 2000);
            EXPECT_LE(oversampled_peak(x, 1, Oversampler::reference), ceiling * margin) << f << " " << rate;
        }
    }
}

TEST(Limiter, DetectsTheTruePeakOfAQuarterRateSine) {
    // Samples at +-0.707 of a full-scale sine: a sample-peak detector would
    // see -3 dB, under a -1 dB ceiling; the true peak of 0 dB needs 1 dB.
    Limiter l = make(1, -1, 100, 0, 48000);
    std::vector<float> warm = test::sine(12000, 48000, 4800, 1, 1.0, test::kPi / 4);
    ASSERT_TRUE(l.process(warm));
    // Continues the phase of the warm-up: 12000 Hz at 48000 advances by pi / 2 per sample, so 4800
    // samples are 1200 whole turns. A jump here would add a peak of its own to the reading.
    std::vector<float> x = test::sine(12000, 48000, 512, 1, 1.0, test::kPi / 4 + test::kPi / 2 * 4800);
    auto r = l.process(x);
    ASSERT_TRUE(r);
    EXPECT_NEAR(*r, -1.0f, 0.1f);
}

TEST(Limiter, ReadoutOfSilenceAndOfASixDecibelOvershoot) {
    Limiter l = make(2, -1, 100, 0, 48000);
    std::vector<float> silence(2 * 512, 0.0f);
    EXPECT_EQ(*l.process(silence), 0.0f);
    EXPECT_EQ(l.gain_reduction(), 0.0f);
    std::vector<float> none;
    EXPECT_EQ(*l.process(none), 0.0f);
    // Twice the ceiling, so the gain has to settle at one half, which is -6.02 dB.
    const double amplitude = 2.0 * std::pow(10.0, -1.0 / 20.0);
    std::vector<float> loud = test::sine(200, 48000, 9600, 2, amplitude);
    ASSERT_TRUE(l.process(loud));
    // A period of 200 Hz is 240 frames. The 9600 frames before end on a whole period, so this
    // block joins them without a step.
    std::vector<float> block = test::sine(200, 48000, 480, 2, amplitude);  // whole periods
    EXPECT_NEAR(*l.process(block), -6.02f, 0.1f);
    EXPECT_NEAR(l.gain_reduction(), -6.02f, 0.1f);
}

TEST(Limiter, ALoudImpulseIsMetBySmoothGainAndReleasedByTheLaw) {
    const float rate = 48000;
    Limiter l = make(1, 0, 20, 0, rate);
    const std::size_t n = 20000, at = 5000;
    // The constant 0.25 makes the gain visible on each frame: the output divided by 0.25 is the
    // gain. With a 0 dB ceiling only the 4.0 needs limiting, down to 1/4.
    std::vector<float> x(n, 0.25f);
    x[at] = 4.0f;
    ASSERT_TRUE(l.process(x));
    const std::size_t lat = l.latency(), lookahead = l.lookahead();
    std::vector<double> gain(n, 1.0);
    // The impulse frame would read 16 times too high when divided by 0.25, so it takes the gain of
    // the frame before. Frames ahead of the latency hold no input yet and stay at 1.
    for (std::size_t i = lat; i < n; ++i) gain[i] = (i - lat == at) ? gain[i - 1] : x[i] / 0.25;
    const std::size_t peak = at + lat;
    const double needed = 1.0 / 4.0;
    EXPECT_LE(x[peak], 1.0f);
    EXPECT_LE(gain[peak - 1], needed + 1e-6);
    // Before the peak: down from unity over the look-ahead, never a step.
    EXPECT_NEAR(gain[peak - lookahead - 2], 1.0, 1e-9);
    for (std::size_t i = peak - lookahead - 1; i < peak; ++i) {
        EXPECT_LE(gain[i], gain[i - 1] + 1e-12) << i;
        // Spread evenly over the 72 frames of look-ahead, the fall of 0.75 is about 0.0104 per
        // frame, and the factor 1.01 leaves one percent of slack.
        EXPECT_LE(gain[i - 1] - gain[i], (1 - needed) / static_cast<double>(lookahead) * 1.01) << i;
    }
    // After it: back toward unity with the 20 ms release law.
    const std::size_t later = peak + lookahead + static_cast<std::size_t>(0.020 * rate);
    // One time constant leaves 0.75 / e, about 0.276, of the reduction, so the gain is near 0.724.
    // After 0.2 s, ten constants, less than 0.0001 is left.
    EXPECT_NEAR(1 - gain[later], (1 - needed) * std::exp(-1.0), 0.05);
    EXPECT_GT(gain[peak + lookahead + static_cast<std::size_t>(0.2 * rate)], 0.999);
}

TEST(Limiter, DriveRaisesAQuietSignal) {
    Limiter l = make(1, -1, 100, 12, 48000);
    std::vector<float> x = test::sine(1000, 48000, 9600, 1, 0.01);
    ASSERT_TRUE(l.process(x));
    // Driven up by 12 dB, 0.01 becomes about 0.04, still far under the ceiling, so the drive is
    // the only gain measured.
    EXPECT_NEAR(db(test::amplitude_at(test::channel_of(x, 1, 0, 4800), 1000, 48000) / 0.01), 12.0, 0.01);
    // Raised until the ceiling: a loud signal is held there.
    std::vector<float> y = test::sine(1000, 48000, 9600, 1, 0.5);
    ASSERT_TRUE(l.process(y));
    EXPECT_LE(test::peak(y), std::pow(10.0, -1.0 / 20.0));
}

TEST(Limiter, DriveChangesGlide) {
    Limiter l = make(1, 0, 100, 0, 48000);
    l.set_drive_db(12);
    double previous = l.drive().current;
    float frame[1] = {0.0f};
    for (int i = 0; i < 1199; ++i) {
        ASSERT_TRUE(l.process(frame));
        EXPECT_LE(l.drive().current - previous, 0.01 + 1e-12);
        previous = l.drive().current;
    }
    EXPECT_LT(l.drive().current, 12.0);
    // Step-limited to 2.4 dB (240 frames), then the 20 ms law.
    EXPECT_NEAR(l.drive().current, 12.0 - 9.6 * std::exp(-959.0 / 960.0), 0.05);
}

TEST(Limiter, SettersClampToTheirRanges) {
    Limiter l = make(2, -1, 100, 0, 48000);
    l.set_ceiling_db(-30);
    EXPECT_EQ(l.ceiling_db(), -24.0f);
    l.set_ceiling_db(3);
    EXPECT_EQ(l.ceiling_db(), 0.0f);
    l.set_release_ms(0);
    EXPECT_EQ(l.release_ms(), 1.0f);
    l.set_release_ms(5000);
    EXPECT_EQ(l.release_ms(), 2000.0f);
    // The coefficient follows the clamped time, not the 5000 ms asked for: 2000 ms at 48000 are
    // 96000 frames, giving exp(-1 / 96000).
    EXPECT_DOUBLE_EQ(l.release_coefficient(), std::exp(-1.0 / (2000 * 0.001 * 48000)));
    l.set_release_ms(500);
    EXPECT_DOUBLE_EQ(l.release_coefficient(), std::exp(-1.0 / (500 * 0.001 * 48000)));
    l.set_drive_db(-3);
    // The target is checked, since the current drive only glides toward it while audio is
    // processed.
    EXPECT_EQ(l.drive().target, 0.0);
    l.set_drive_db(30);
    EXPECT_EQ(l.drive().target, 24.0);
    // create keeps its values as given.
    auto raw = *Limiter::create(1, -40, 0.5f, 30);
    EXPECT_EQ(raw.ceiling_db(), -40.0f);
    EXPECT_EQ(raw.release_ms(), 0.5f);
}

TEST(Limiter, OutputDoesNotDependOnTheBlockSizes) {
    for (float rate : test::kRates) {
        std::vector<float> reference;
        for (auto blocks : {std::span<const std::size_t>(test::kOneBlock), std::span<const std::size_t>(test::kOddBlocks),
                            std::span<const std::size_t>(test::kSingleFrames)}) {
            Limiter l = make(2, -3, 30, 4, rate);
            std::vector<float> x = test::noise(2 * 6000, 6, 1.2);
            test::in_blocks(x, 2, blocks, [&](std::span<float> b) { ASSERT_TRUE(l.process(b)); });
            // The first layout, one block, becomes the reference, and the others must match it bit
            // for bit. The same seed gives all of them the same input.
            if (reference.empty())
                reference = x;
            else
                EXPECT_TRUE(x == reference) << rate;
        }
    }
}

TEST(Limiter, ResetEmptiesTheLine) {
    Limiter l = make(2, -1, 100, 0, 48000);
    // Loud noise leaves delayed samples in the line and the gain reduced. The 200 silent frames
    // that follow outlast the latency of 76, so anything that survived the reset would come out.
    std::vector<float> x = test::noise(2 * 500, 7, 3.0);
    ASSERT_TRUE(l.process(x));
    l.reset();
    std::vector<float> silence(2 * 200, 0.0f);
    EXPECT_EQ(*l.process(silence), 0.0f);
    for (float v : silence) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace dsp
