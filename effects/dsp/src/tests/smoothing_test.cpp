/*
 * Steps a parameter smoother by hand and checks its speed, its step limit and where it comes to
 * rest. The order of calls matters: before prepare() a step moves nothing, and prepare() itself
 * jumps to the target. Tests that want a glide therefore prepare first and set the target
 * afterwards.
 */
#include "dsp/src/smoothing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace dsp {
namespace {

TEST(Smoother, CoefficientIsTheTwentyMillisecondLaw) {
    for (double rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        Smoother s(0.0);
        EXPECT_EQ(s.coefficient, 0.0);
        s.prepare(rate);
        // At 48000 Hz this is 1 - exp(-1 / 960), about 0.00104 of the remaining distance per
        // frame.
        EXPECT_DOUBLE_EQ(s.coefficient, 1.0 - std::exp(-1.0 / (0.020 * rate))) << rate;
    }
}

TEST(Smoother, UnlimitedStepCoversAllButOneOverEInTwentyMilliseconds) {
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        Smoother s(0.0);
        s.prepare(rate);
        s.set_target(1.0);
        const auto frames = static_cast<int>(std::lround(0.020 * rate));
        for (int i = 0; i < frames; ++i) s.step();
        // After one time constant, 960 steps at 48000 Hz, a share of 1 / e = 0.368 is left.
        EXPECT_NEAR(1.0 - s.current, std::exp(-1.0), 2e-3) << rate;
    }
}

TEST(Smoother, StepLimitBoundsEveryFrame) {
    Smoother s(0.0, 0.01);
    s.prepare(48000);
    // The law alone would now jump all 18 units in one frame, so the limit sets the pace: 18 /
    // 0.01 = 1800 frames, or one more through rounding.
    s.coefficient = 1.0;  // however large the coefficient
    s.set_target(18.0);
    int frames = 0;
    double previous = s.current;
    while (s.current < 18.0 && frames < 100000) {
        s.step();
        EXPECT_LE(s.current - previous, 0.01 + 1e-12);
        previous = s.current;
        ++frames;
    }
    EXPECT_GE(frames, 1800);
    EXPECT_LE(frames, 1801);
}

TEST(Smoother, DownwardStepsAreLimitedToo) {
    Smoother s(5.0, 0.002);
    s.prepare(48000);
    s.set_target(0.0);
    for (int i = 0; i < 1000; ++i) s.step();
    // 1000 steps of 0.002 take 5 down to 3. Even there the law asks for 0.0031 per frame, so the
    // limit governs throughout.
    EXPECT_NEAR(s.current, 3.0, 1e-9);
}

TEST(Smoother, AGlideEndsExactlyOnItsTargetAndSettles) {
    // Without the landing the one-pole law stalls a few ulps short, never
    // settled, and every block would take the frame-by-frame path.
    for (const auto& [from, to, limit] : {std::tuple{-18.0, -24.0, 0.01}, std::tuple{100.0, 500.0, kUnlimitedStep},
                                         std::tuple{1.0, 0.3, kUnlimitedStep}}) {
        Smoother s(from, limit);
        s.prepare(48000);
        s.set_target(to);
        int frames = 0;
        while (!s.settled() && frames < 200000) {
            const double before = s.current;
            s.step();
            EXPECT_LE(std::abs(s.current - to), std::abs(before - to)) << from;  // never overshoots
            ++frames;
        }
        EXPECT_EQ(s.current, to) << from;
        EXPECT_LT(frames, 100000) << from;
    }
}

TEST(Smoother, NothingMovesBeforePrepare) {
    Smoother s(3.0, 0.01);
    s.set_target(10.0);
    for (int i = 0; i < 1000; ++i) s.step();
    EXPECT_EQ(s.current, 3.0);
    s.prepare(48000);
    EXPECT_EQ(s.current, 10.0);
}

TEST(Smoother, TinyValuesBecomeZero) {
    Smoother s(1e-3);
    s.prepare(48000);
    s.set_target(0.0);
    int frames = 0;
    while (s.current != 0.0 && frames < 10'000'000) {
        s.step();
        ++frames;
        // Values between zero and the floor must not appear after any step, not only at the end.
        ASSERT_TRUE(s.current == 0.0 || std::fabs(s.current) >= kDenormalFloor);
    }
    EXPECT_EQ(s.current, 0.0);
}

TEST(Flush, ReplacesMagnitudesBelowTheFloor) {
    EXPECT_EQ(flush(9.9e-21), 0.0);
    EXPECT_EQ(flush(-9.9e-21), 0.0);
    // The floor itself is kept; only smaller magnitudes become zero.
    EXPECT_EQ(flush(1e-20), 1e-20);
    EXPECT_EQ(flush(-0.5), -0.5);
    EXPECT_EQ(flush(9.9e-21f), 0.0f);
    EXPECT_EQ(flush(0.25f), 0.25f);
}

}  // namespace
}  // namespace dsp
