/*
 * Checks the delay by feeding it known blocks and reading the processed samples back from the same
 * buffer. make builds a delay and prepares it for a sample rate, since process refuses a block
 * before prepare has succeeded. impulse_response then turns echoes into plain sample positions and
 * heights, so time, feedback and mix can be compared with hand-worked numbers. Other tests use
 * noise or a sine to cover clamping, gliding of the time, block splitting and reset. Samples are
 * interleaved, so frame i of a stereo buffer starts at index 2 * i.
 */
#include "dsp/src/delay.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "signal.hpp"

namespace dsp {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a void function. A failed create is therefore
// recorded but does not stop the dereference that follows.
Delay make(unsigned channels, float time_ms, float feedback, float mix, float rate) {
    auto d = Delay::create(channels, time_ms, feedback, mix);
    EXPECT_TRUE(d.has_value());
    EXPECT_TRUE(d->prepare(rate).has_value());
    return std::move(*d);
}

// Mono impulse response of `frames` frames.
std::vector<float> impulse_response(Delay& d, std::size_t frames) {
    std::vector<float> x(frames * d.channels(), 0.0f);
    // The first d.channels() samples are frame 0, so this puts the impulse in each channel at the
    // same instant.
    for (unsigned c = 0; c < d.channels(); ++c) x[c] = 1.0f;
    EXPECT_TRUE(d.process(x));
    return x;
}

// The line is twice the rate plus two frames: 22050.5 Hz gives 44101 + 2 = 44103.
TEST(Delay, LineHoldsTwoSecondsAndTwoFrames) {
    for (auto [rate, frames] : {std::pair{48000.0f, 96002u}, {44100.0f, 88202u}, {96000.0f, 192002u}, {22050.5f, 44103u}}) {
        EXPECT_EQ(delay::line_frames(rate), frames) << rate;
        Delay d = make(2, 250, 0, 1, rate);
        EXPECT_EQ(d.length(), frames);
    }
}

TEST(Delay, RefusesOtherChannelCountsRatesAndUnpreparedBlocks) {
    EXPECT_EQ(Delay::create(3, 250, 0.3f, 0.3f).error(), Error::unsupported_channels);
    auto d = *Delay::create(1, 250, 0.3f, 0.3f);
    // The failed prepare leaves the delay unprepared, which the next process call relies on for
    // its error.
    EXPECT_EQ(d.prepare(-5).error(), Error::non_positive_rate);
    std::vector<float> x = test::noise(100, 1), before = x;
    EXPECT_EQ(d.process(x).error(), Error::delay_not_prepared);
    EXPECT_EQ(x, before);
}

TEST(Delay, AnImpulseComesBackAfterTheTimeAndRepeatsWithTheFeedback) {
    for (float rate : {44100.0f, 48000.0f}) {
        Delay d = make(2, 250, 0.5f, 1, rate);
        // 250 ms is 11025 frames at 44100 Hz and 12000 at 48000 Hz.
        const std::size_t period = static_cast<std::size_t>(std::lround(0.25 * rate));
        const std::vector<float> y = impulse_response(d, 4 * period + 10);
        for (std::size_t i = 0; i < y.size() / 2; ++i) {
            const std::size_t repeat = i / period;
            // The first echo is not scaled by the feedback, hence repeat - 1: the echoes at one to
            // four periods are 1, 0.5, 0.25 and 0.125.
            const float expected = (i % period == 0 && repeat >= 1) ? std::pow(0.5f, static_cast<float>(repeat - 1)) : 0.0f;
            ASSERT_FLOAT_EQ(y[2 * i], expected) << i;
            ASSERT_FLOAT_EQ(y[2 * i + 1], expected) << i;
        }
    }
}

// 2000 ms is exactly 96000 frames at 48000 Hz, and 3000 ms must land on the same frame. The 96002
// frames examined reach just past that echo.
TEST(Delay, LongestTimesAreLimitedToTheLine) {
    for (float time : {2000.0f, 3000.0f}) {
        Delay d = make(1, time, 0, 1, 48000);
        const std::vector<float> y = impulse_response(d, 96002);
        for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], i == 96000 ? 1.0f : 0.0f) << time << " " << i;
    }
}

TEST(Delay, FeedbackIsLimitedToNinetyFivePercent) {
    Delay d = make(1, 10, 1.0f, 1, 48000);
    const std::vector<float> y = impulse_response(d, 480 * 6 + 1);
    // 10 ms is 480 frames, so neighbouring echoes are 480 samples apart and their ratio is the
    // feedback in force, 0.95 instead of the requested 1.0.
    for (int k = 1; k < 6; ++k) EXPECT_NEAR(y[480 * (k + 1)] / y[480 * k], 0.95f, 1e-6f) << k;
    Delay negative = make(1, 10, -2.0f, 1, 48000);
    const std::vector<float> z = impulse_response(negative, 961);
    EXPECT_EQ(z[480], 1.0f);
    // A negative feedback acts as zero: the first echo at 480 is whole and no second one follows
    // at 960.
    EXPECT_EQ(z[960], 0.0f);
}

TEST(Delay, MixCrossFadesDryAndWet) {
    Delay dry = make(2, 100, 0.5f, 0, 48000);
    std::vector<float> x = test::noise(2 * 20000, 2), before = x;
    ASSERT_TRUE(dry.process(x));
    // At mix 0 the dry signal passes bit for bit, even with feedback running in the line.
    EXPECT_EQ(x, before);
    Delay half = make(1, 1, 0, 0.5f, 48000);
    const std::vector<float> y = impulse_response(half, 100);
    EXPECT_FLOAT_EQ(y[0], 0.5f);
    // 1 ms is 48 frames, so at mix 0.5 the dry impulse at 0 and its echo at 48 each carry half.
    EXPECT_FLOAT_EQ(y[48], 0.5f);
    Delay over = make(1, 1, 0, 7.0f, 48000);  // clamped to 1
    const std::vector<float> z = impulse_response(over, 100);
    EXPECT_FLOAT_EQ(z[0], 0.0f);
    EXPECT_FLOAT_EQ(z[48], 1.0f);
}

// A delay of 250.5 frames lies midway between two frames, so the impulse splits evenly over 250
// and 251 and must not spread to 249 or 252.
TEST(Delay, FractionalTimesInterpolateBetweenFrames) {
    const float rate = 48000;
    Delay d = make(1, static_cast<float>(250.5 * 1000.0 / rate), 0, 1, rate);
    const std::vector<float> y = impulse_response(d, 300);
    EXPECT_NEAR(y[250], 0.5f, 1e-3f);
    EXPECT_NEAR(y[251], 0.5f, 1e-3f);
    EXPECT_EQ(y[249], 0.0f);
    EXPECT_EQ(y[252], 0.0f);
}

TEST(Delay, ZeroAndSubFrameTimesDelayByOneFrameNotTwoSeconds) {
    for (float rate : test::kRates) {
        // 500 / rate milliseconds is half a frame at whichever rate is under test.
        for (float time : {0.0f, -10.0f, 0.001f, 500.0f / rate}) {
            Delay d = make(2, time, 0.5f, 1, rate);
            const std::vector<float> y = impulse_response(d, 8);
            EXPECT_EQ(y[0], 0.0f) << rate << " " << time;
            // One frame later, then each frame again scaled by the feedback.
            for (std::size_t i = 1; i < 8; ++i) EXPECT_FLOAT_EQ(y[2 * i], std::pow(0.5f, static_cast<float>(i - 1))) << i;
            // Nothing comes back from the far end of the line.
            Delay far = make(1, time, 0, 1, rate);
            const std::vector<float> z = impulse_response(far, far.length() + 4);
            // z[1] holds the single echo, so the search starts at 2. Running four frames past the
            // line's length would expose a read that wrapped round to the oldest frame.
            for (std::size_t i = 2; i < z.size(); ++i) ASSERT_EQ(z[i], 0.0f) << rate << " " << time << " " << i;
        }
    }
}

TEST(Delay, TimeChangesGlideTheReadPosition) {
    Delay d = make(1, 10, 0, 1, 48000);
    // Set after prepare, so the change glides from 10 ms instead of jumping.
    d.set_time_ms(20);
    std::vector<float> x = test::sine(1000, 48000, 960, 1, 0.5);
    ASSERT_TRUE(d.process(x));
    // Under the 20 ms law: about 1 - 1/e of the way after 20 ms.
    EXPECT_NEAR(d.time().current, 20.0 - 10.0 * std::exp(-1.0), 0.05);
    EXPECT_GT(d.time().current, 10.0);
    EXPECT_LT(d.time().current, 20.0);
    // One second is fifty time constants, enough for the remaining distance to fall below 1e-6.
    std::vector<float> settle(48000, 0.0f);
    ASSERT_TRUE(d.process(settle));
    EXPECT_NEAR(d.time().current, 20.0, 1e-6);
}

TEST(Delay, OutputDoesNotDependOnTheBlockSizes) {
    for (float rate : test::kRates) {
        std::vector<float> reference;
        for (auto blocks : {std::span<const std::size_t>(test::kOneBlock), std::span<const std::size_t>(test::kOddBlocks),
                            std::span<const std::size_t>(test::kSingleFrames)}) {
            // 3.3 ms is 158.4 frames at 48000 Hz, so interpolation and feedback both have to carry
            // over block borders. The comparison with the first split is exact.
            Delay d = make(2, 3.3f, 0.7f, 0.4f, rate);
            std::vector<float> x = test::noise(2 * 5000, 3);
            test::in_blocks(x, 2, blocks, [&](std::span<float> b) { ASSERT_TRUE(d.process(b)); });
            if (reference.empty())
                reference = x;
            else
                EXPECT_TRUE(x == reference) << rate;
        }
    }
}

TEST(Delay, ResetEmptiesTheLine) {
    Delay d = make(1, 5, 0.9f, 1, 48000);
    std::vector<float> x = test::noise(1000, 4);
    ASSERT_TRUE(d.process(x));
    d.reset();
    // 2000 frames span more than eight 240-frame delays. At full wet with 0.9 feedback, leftover
    // noise would show up here.
    std::vector<float> silence(2000, 0.0f);
    ASSERT_TRUE(d.process(silence));
    for (float v : silence) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace dsp
