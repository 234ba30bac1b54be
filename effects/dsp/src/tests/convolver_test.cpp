/*
 * Checks the partitioned convolver against a direct double-precision convolution and against
 * impulses whose response can be written down by hand. noise_impulse and direct supply the test
 * impulse and the expected output, and make builds a ready convolver. The output arrives one
 * partition of 512 frames late, so expected positions carry that offset, plus any pre-delay for
 * the wet part. The impulse is set before prepare, which fits it to the processing rate;
 * processing needs a successful prepare first and keeps its tail between calls until reset.
 */
#include "dsp/src/convolver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "signal.hpp"

namespace dsp {
namespace {

// A null ir leaves the default single-sample impulse in place.
Convolver make(unsigned channels, float mix, float pre_delay_ms, float length, const ImpulseResponse* ir, float rate) {
    auto c = Convolver::create(channels, mix, pre_delay_ms, length);
    EXPECT_TRUE(c.has_value());
    if (ir) {
        EXPECT_TRUE(c->set_impulse(*ir));
    }
    EXPECT_TRUE(c->prepare(rate).has_value());
    return std::move(*c);
}

ImpulseResponse noise_impulse(std::size_t frames, unsigned channels, float rate, std::uint64_t seed) {
    ImpulseResponse ir;
    ir.sample_rate = rate;
    for (unsigned c = 0; c < channels; ++c) {
        // A different seed for each channel, so that swapped or shared channels would give a wrong
        // result.
        std::vector<float> h = test::noise(frames, seed + c, 0.5);
        // Decays to exp(-3), about 5 percent, at the end, so the last partitions still weigh
        // enough for an error in them to show.
        for (std::size_t i = 0; i < frames; ++i) h[i] *= static_cast<float>(std::exp(-3.0 * i / frames));
        ir.channels.push_back(std::move(h));
    }
    return ir;
}

// y[n] = sum_k h[k] x[n - delay - k], in double precision.
std::vector<double> direct(const std::vector<double>& x, const std::vector<float>& h, std::size_t delay) {
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t n = delay; n < x.size(); ++n) {
        double sum = 0;
        // Stops the sum before x would be read ahead of its first sample: at n = delay a single
        // product remains.
        const std::size_t last = std::min(h.size(), n - delay + 1);
        for (std::size_t k = 0; k < last; ++k) sum += h[k] * x[n - delay - k];
        y[n] = sum;
    }
    return y;
}

// Runs over the length of got, so want must be at least as long.
double worst_error(const std::vector<double>& got, const std::vector<double>& want) {
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    return worst;
}

TEST(Convolver, MatchesDirectConvolutionOfAShortImpulse) {
    // Sizes around the partition length of 512: below it, exactly one, one sample into a second,
    // and 1700 frames, which take four partitions.
    for (std::size_t ir_frames : {1u, 300u, 512u, 513u, 1700u}) {
        for (auto blocks : {std::span<const std::size_t>(test::kOddBlocks), std::span<const std::size_t>(test::kEngineBlocks),
                            std::span<const std::size_t>(test::kSingleFrames)}) {
            const ImpulseResponse ir = noise_impulse(ir_frames, 2, 48000, ir_frames);
            Convolver c = make(2, 1, 0, 1, &ir, 48000);
            const std::vector<float> in = test::noise(2 * 6000, 9);
            std::vector<float> out = in;
            // Blocks down to a single frame make the convolver collect its 512-frame partitions
            // across calls, and the result must not depend on the cuts.
            test::in_blocks(out, 2, blocks, [&](std::span<float> b) { ASSERT_TRUE(c.process(b)); });
            for (unsigned ch = 0; ch < 2; ++ch) {
                const auto want = direct(test::channel_of(in, 2, ch), ir.channels[ch], convolver::kLatency);
                EXPECT_LT(worst_error(test::channel_of(out, 2, ch), want), 2e-5) << ir_frames << " channel " << ch;
            }
        }
    }
}

TEST(Convolver, AMonoImpulseServesBothChannels) {
    const ImpulseResponse ir = noise_impulse(900, 1, 44100, 3);
    Convolver c = make(2, 1, 0, 1, &ir, 44100);
    const std::vector<float> in = test::noise(2 * 4000, 10);
    std::vector<float> out = in;
    ASSERT_TRUE(c.process(out));
    for (unsigned ch = 0; ch < 2; ++ch)
        EXPECT_LT(worst_error(test::channel_of(out, 2, ch), direct(test::channel_of(in, 2, ch), ir.channels[0], 512)), 2e-5);
}

TEST(Convolver, PartitionsOfAOneSecondImpulse) {
    const ImpulseResponse ir = noise_impulse(48000, 1, 48000, 4);
    Convolver c = make(1, 1, 0, 1, &ir, 48000);
    // 48000 / 512 = 93.75, rounded up because the last partition is filled partly.
    EXPECT_EQ(c.partitions(), 94u);
    EXPECT_EQ(c.impulse_frames(), 48000u);
}

TEST(Convolver, ImpulsesAreResampledToTheProcessingRate) {
    const ImpulseResponse ir = noise_impulse(44100, 2, 44100, 5);
    Convolver c = make(2, 1, 0, 1, &ir, 48000);
    // 44100 frames at 44100 Hz last one second, which is 48000 frames at the processing rate.
    EXPECT_EQ(c.impulse_frames(), 48000u);
    EXPECT_EQ(c.partitions(), 94u);
    // Linear interpolation between neighbours, zero past the end.
    const std::vector<float> src = {0.0f, 1.0f, 0.5f};
    // From rate 1 to rate 2, output i reads position i / 2: i = 3 lies midway between 1 and 0.5
    // and gives 0.75, and i = 5 lies between 0.5 and the zero past the end, giving 0.25.
    const std::vector<float> up = convolver::resample_channel(src, 1, 2);
    ASSERT_EQ(up.size(), 6u);
    const std::vector<float> expected_up = {0.0f, 0.5f, 1.0f, 0.75f, 0.5f, 0.25f};
    for (std::size_t i = 0; i < up.size(); ++i) EXPECT_FLOAT_EQ(up[i], expected_up[i]) << i;
    // Three samples at a third of the rate leave one, taken at position 0.
    const std::vector<float> down = convolver::resample_channel(src, 3, 1);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0], 0.0f);
}

TEST(Convolver, ImpulsesAreCutToTenSeconds) {
    const ImpulseResponse ir = noise_impulse(20 * 8000, 1, 8000, 6);
    Convolver c = make(1, 1, 0, 1, &ir, 8000);
    // Ten seconds are counted at the processing rate: 80000 frames at 8000 Hz, 480000 at 48000 Hz.
    EXPECT_EQ(c.impulse_frames(), 80000u);
    const ImpulseResponse long_ir = noise_impulse(20 * 48000, 1, 48000, 7);
    Convolver d = make(1, 1, 0, 1, &long_ir, 48000);
    EXPECT_EQ(d.impulse_frames(), 480000u);
    // 480000 / 512 = 937.5, rounded up.
    EXPECT_EQ(d.partitions(), 938u);
}

TEST(Convolver, LengthFactorUsesAndFadesPartitions) {
    EXPECT_EQ(convolver::used_partitions(94, 0.5f), 47u);
    EXPECT_EQ(convolver::used_partitions(94, 1.0f), 94u);
    // 94 * 0.05 = 4.7 gives 5, and a single partition stays in use however short the length.
    EXPECT_EQ(convolver::used_partitions(94, 0.05f), 5u);
    EXPECT_EQ(convolver::used_partitions(1, 0.05f), 1u);
    // With 47 of 94 partitions used, the weights are 1 up to index 35 and then fall in steps of
    // 1/12, from 11/12 at index 36 to 1/12 at index 46. The fade avoids an abrupt end to the
    // shortened tail.
    for (std::size_t j = 0; j < 36; ++j) EXPECT_EQ(convolver::partition_weight(j, 47, 94), 1.0) << j;
    for (std::size_t j = 36; j < 47; ++j)
        EXPECT_NEAR(convolver::partition_weight(j, 47, 94), (46.0 - static_cast<double>(j) + 1) / 12.0, 1e-12) << j;
    EXPECT_NEAR(convolver::partition_weight(36, 47, 94), 11.0 / 12.0, 1e-12);
    EXPECT_NEAR(convolver::partition_weight(46, 47, 94), 1.0 / 12.0, 1e-12);
    // With the full length in use there is nothing to fade, so the weights stay at 1 to the end.
    for (std::size_t j = 0; j < 94; ++j) EXPECT_EQ(convolver::partition_weight(j, 94, 94), 1.0);
}

TEST(Convolver, ShortenedImpulseIsHeardShortenedAndFaded) {
    // Partition j of an impulse of ones contributes w_j to the response.
    ImpulseResponse ones{{std::vector<float>(94 * 512, 1.0f)}, 48000};
    Convolver c = make(1, 1, 0, 0.5f, &ones, 48000);
    std::vector<float> x(512 * 100, 0.0f);
    x[0] = 1.0f;
    ASSERT_TRUE(c.process(x));
    for (std::size_t j = 0; j < 98; ++j) {
        const float expected = j < 47 ? static_cast<float>(convolver::partition_weight(j, 47, 94)) : 0.0f;
        // The first 512 is the latency; sample 100 within partition j reads that partition's
        // weight. From partition 47 on, the response must be silent.
        EXPECT_NEAR(x[512 + j * 512 + 100], expected, 1e-5f) << j;
    }
}

TEST(Convolver, MixZeroAndTheDefaultImpulseBothDelayTheInputByOnePartition) {
    // Mix 0 at any rate; the default single-sample impulse at its own rate.
    struct Case {
        float rate;
        float mix;
    };
    // Rates other than 48000 appear with mix 0 alone, because there the wet path, and with it any
    // resampling of the default impulse, is not heard.
    for (const Case& k : {Case{44100, 0}, Case{48000, 0}, Case{96000, 0}, Case{48000, 1}, Case{48000, 0.4f}}) {
        Convolver c = make(2, k.mix, 0, 1, nullptr, k.rate);
        EXPECT_EQ(c.latency(), 512u);
        const std::vector<float> in = test::noise(2 * 3000, 11);
        std::vector<float> out = in;
        test::in_blocks(out, 2, test::kOddBlocks, [&](std::span<float> b) { ASSERT_TRUE(c.process(b)); });
        for (std::size_t i = 0; i < 2 * 512; ++i) ASSERT_EQ(out[i], 0.0f);
        // Dry and wet are both 512 frames late, so they line up: at mix 0.4 the sum 0.6 * x + 0.4
        // * x is again the input. Indices count samples, hence 2 * 512.
        for (std::size_t i = 2 * 512; i < out.size(); ++i)
            ASSERT_NEAR(out[i], in[i - 2 * 512], 2e-6f) << k.rate << " " << k.mix << " " << i;
    }
}

TEST(Convolver, PreDelayDelaysOnlyTheWet) {
    Convolver c = make(1, 1, 200, 1, nullptr, 48000);
    // 200 ms at 48000 Hz are 9600 frames, plus one.
    EXPECT_EQ(c.pre_delay_length(), 9601u);
    std::vector<float> x(512 + 9600 + 100, 0.0f);
    x[0] = 1.0f;
    ASSERT_TRUE(c.process(x));
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (i == 512 + 9600)
            EXPECT_NEAR(x[i], 1.0f, 1e-6f);
        else
            ASSERT_NEAR(x[i], 0.0f, 1e-6f) << i;
    }
    Convolver half = make(1, 0.5f, 10, 1, nullptr, 48000);
    std::vector<float> y(2000, 0.0f);
    y[0] = 1.0f;
    ASSERT_TRUE(half.process(y));
    // With 10 ms of pre-delay, 480 frames, the two halves separate: the dry one keeps the plain
    // latency and the wet one comes 480 frames later.
    EXPECT_NEAR(y[512], 0.5f, 1e-6f);        // dry
    EXPECT_NEAR(y[512 + 480], 0.5f, 1e-6f);  // wet
}

TEST(Convolver, StereoImpulsePairsLeftWithLeftAndRightWithRight) {
    ImpulseResponse ir{{{0.0f, 1.0f}, {0.0f, 0.0f, 0.0f, -0.5f}}, 48000};
    Convolver c = make(2, 1, 0, 1, &ir, 48000);
    std::vector<float> x(2 * 600, 0.0f);
    x[0] = 1.0f;   // left impulse
    x[3] = 2.0f;   // right impulse at frame 1
    ASSERT_TRUE(c.process(x));
    // Latency 512 plus the left response's offset of 1.
    EXPECT_NEAR(x[2 * 513], 1.0f, 1e-6f);
    // Input frame 1, latency 512 and offset 3 add up to 516, and 2 * -0.5 = -1.
    EXPECT_NEAR(x[2 * 516 + 1], -1.0f, 1e-6f);
    // The remaining samples must add up to almost nothing, which rules out leakage between the
    // channels.
    double others = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (i != 2 * 513 && i != 2 * 516 + 1) others += std::fabs(x[i]);
    EXPECT_LT(others, 1e-4);
}

TEST(Convolver, CutsFilterTheWetByTheButterworthLaw) {
    const double rate = 48000;
    // Builds a new convolver for each measurement, at mix 1 so that the filtered wet signal is the
    // whole output. Half a second is skipped before measuring, which covers the latency and the
    // filter's transient.
    auto gain_through = [&](float low, float high, double f) {
        auto c = *Convolver::create(1, 1, 0, 1);
        c.set_low_cut_hz(low);
        c.set_high_cut_hz(high);
        EXPECT_TRUE(c.prepare(static_cast<float>(rate)));
        std::vector<float> x = test::sine(f, rate, 48000, 1, 0.5);
        EXPECT_TRUE(c.process(x));
        return test::db(test::amplitude_at(test::channel_of(x, 1, 0, 24000), f, rate) / 0.5);
    };
    // Frequency ratio warped by the bilinear transform, as in a digital second-order section.
    auto w = [&](double f, double f0) { return std::tan(test::kPi * f / rate) / std::tan(test::kPi * f0 / rate); };
    for (double f : {100.0, 1000.0, 8000.0}) {
        EXPECT_NEAR(gain_through(0, 0, f), 0.0, 1e-3) << f;
        EXPECT_NEAR(gain_through(0, 22800, f), 0.0, 1e-3) << f;  // at 0.475 x rate: off
        // With a high cut at 2000 Hz, a 1000 Hz tone has w of about 0.498, so the loss is 10
        // log10(1 + w^4), about 0.26 dB.
        const double lp = test::db(1 / std::sqrt(1 + std::pow(w(f, 2000), 4)));
        EXPECT_NEAR(gain_through(0, 2000, f), lp, 0.01) << f;
        const double hp = test::db(w(f, 500) * w(f, 500) / std::sqrt(1 + std::pow(w(f, 500), 4)));
        EXPECT_NEAR(gain_through(500, 0, f), hp, 0.01) << f;
    }
}

TEST(Convolver, RejectedImpulsesLeaveThePreviousOne) {
    auto c = *Convolver::create(2, 1, 0, 1);
    const ImpulseResponse good{{{0.5f, 0.25f}}, 44100};
    ASSERT_TRUE(c.set_impulse(good));
    // An impulse without channels, or with one empty channel, is refused, and the earlier channels
    // and rate both stay.
    EXPECT_FALSE(c.set_impulse(ImpulseResponse{{}, 48000}));
    EXPECT_FALSE(c.set_impulse(ImpulseResponse{{{1.0f}, {}}, 48000}));
    EXPECT_EQ(c.impulse().channels, good.channels);
    EXPECT_EQ(c.impulse().sample_rate, 44100.0f);
    // This one is accepted but adjusted: three channels are cut to two, and a rate of 0 is raised
    // to 1.
    ASSERT_TRUE(c.set_impulse(ImpulseResponse{{{1.0f}, {2.0f}, {3.0f}}, 0.0f}));
    EXPECT_EQ(c.impulse().channels.size(), 2u);
    EXPECT_EQ(c.impulse().sample_rate, 1.0f);
}

TEST(Convolver, RefusesOtherChannelCountsRatesAndUnpreparedBlocks) {
    EXPECT_EQ(Convolver::create(3, 0.3f, 0, 1).error(), Error::unsupported_channels);
    auto c = *Convolver::create(2, 0.3f, 0, 1);
    std::vector<float> x = test::noise(2 * 64, 1), before = x;
    auto r = c.process(x);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message(r.error()), "prepare the convolver first");
    EXPECT_EQ(x, before);
    // A refused rate does not count as preparing, so the next process call still fails.
    EXPECT_EQ(c.prepare(0).error(), Error::non_positive_rate);
    EXPECT_EQ(c.process(x).error(), Error::convolver_not_prepared);
}

TEST(Convolver, SettersClamp) {
    auto c = *Convolver::create(1, 0.3f, 0, 1);
    c.set_length(0.0f);
    EXPECT_EQ(c.length(), 0.05f);
    c.set_length(3.0f);
    EXPECT_EQ(c.length(), 1.0f);
    // Pre-delay above 200 ms is held at 200: the same output as 200.
    Convolver a = make(1, 1, 0, 1, nullptr, 8000), b = make(1, 1, 0, 1, nullptr, 8000);
    // Both delays are set after prepare, so they glide. The outputs match from the first sample
    // only if 500 is clamped in the target itself, before the glide starts.
    a.set_pre_delay_ms(500);
    b.set_pre_delay_ms(200);
    std::vector<float> x = test::noise(4000, 2), y = x;
    ASSERT_TRUE(a.process(x));
    ASSERT_TRUE(b.process(y));
    EXPECT_EQ(x, y);
}

TEST(Convolver, ResetClearsTheTail) {
    const ImpulseResponse ir = noise_impulse(3000, 2, 48000, 8);
    Convolver c = make(2, 1, 20, 1, &ir, 48000);
    std::vector<float> x = test::noise(2 * 5000, 3);
    ASSERT_TRUE(c.process(x));
    c.reset();
    // Latency 512, pre-delay 960 and impulse 3000 make 4472 frames, so 6000 frames of silence
    // would bring out anything left in the delay line or the partitions.
    std::vector<float> silence(2 * 6000, 0.0f);
    ASSERT_TRUE(c.process(silence));
    for (float v : silence) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace dsp
