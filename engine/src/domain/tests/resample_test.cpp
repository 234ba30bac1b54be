// The windowed-sinc resampler.

#include "domain/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace resample {
namespace {

// The right channel is the left one negated, so swapped or mixed channels would show.
std::vector<float> stereo_tone(std::size_t frames, double hz, std::uint32_t rate) {
    std::vector<float> s(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const double v = 0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / rate);
        s[2 * f] = static_cast<float>(v);
        s[2 * f + 1] = static_cast<float>(-v);
    }
    return s;
}

// A rate of zero gives no usable ratio, so the input is returned unchanged, as it is for equal
// rates.
TEST(Resample, EqualOrZeroRatesCopy) {
    const std::vector<float> in = {0.1f, 0.2f, 0.3f};
    EXPECT_EQ(resample_sinc(in, 1, 48000, 48000), in);
    EXPECT_EQ(resample_sinc(in, 1, 0, 48000), in);
    EXPECT_EQ(resample_sinc(in, 1, 44100, 0), in);
    EXPECT_TRUE(resample_sinc({}, 2, 44100, 48000).empty());
}

TEST(Resample, OutputLengthRoundsHalfAway) {
    struct Case {
        std::size_t frames;
        std::uint32_t from, to;
        std::size_t out;
    };
    // Three frames at half the rate make 1.5, rounded to 2, and one frame makes 0.5, rounded to 1.
    // One frame at a third of the rate makes 0.33, so the output is empty.
    for (const Case c : {Case{441, 44100, 48000, 480}, Case{480, 48000, 44100, 441}, Case{3, 48000, 24000, 2},
                         Case{1, 48000, 24000, 1}, Case{1, 48000, 16000, 0}, Case{1000, 22050, 96000, 4354}}) {
        EXPECT_EQ(resample_sinc(std::vector<float>(c.frames, 0.0f), 1, c.from, c.to).size(), c.out)
            << c.frames << " " << c.from << "->" << c.to;
    }
}

TEST(Resample, UpsampledToneKeepsItsShapeAwayFromTheEdges) {
    const auto in = stereo_tone(4410, 1000.0, 44100);
    const auto out = resample_sinc(in, 2, 44100, 48000);
    ASSERT_EQ(out.size(), 4800u * 2);
    // Leaves out 100 frames at each end, where part of the filter lies outside the input.
    for (std::size_t f = 100; f < 4700; ++f) {
        const double want = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(f) / 48000.0);
        ASSERT_NEAR(out[2 * f], want, 2e-3) << f;
        ASSERT_NEAR(out[2 * f + 1], -want, 2e-3) << f;
    }
}

TEST(Resample, DownsamplingAttenuatesTheEnds) {
    // 48000 -> 24000: cutoff 0.5, half width 48 input frames. A constant
    // signal comes out near 1 in the middle and near 3/4 at the ends, where
    // one side of the window falls outside the input.
    const std::vector<float> ones(4800, 1.0f);
    const auto out = resample_sinc(ones, 1, 48000, 24000);
    ASSERT_EQ(out.size(), 2400u);
    EXPECT_NEAR(out[1200], 1.0, 2e-3);
    // The sum is not scaled up for the missing part of the window; if it were, the ends would also
    // come out near 1.
    EXPECT_NEAR(out[0], 0.75, 0.05);
    EXPECT_LT(out[0], 0.9f);
}

// The 601 samples hold 200 frames, which double to 400. The output keeps all three channels, but
// the third stays exactly zero.
TEST(Resample, TrailingSamplesAndExtraChannels) {
    // Three channels: only the first two are filtered; a trailing sample that
    // does not fill a frame is ignored.
    std::vector<float> in(3 * 200 + 1, 0.5f);
    const auto out = resample_sinc(in, 3, 24000, 48000);
    ASSERT_EQ(out.size(), 400u * 3);
    EXPECT_NEAR(out[3 * 200], 0.5, 0.01);
    EXPECT_NEAR(out[3 * 200 + 1], 0.5, 0.01);
    EXPECT_EQ(out[3 * 200 + 2], 0.0f);
}

// With one channel there is no second one to filter, and output 750 lies in the middle, far from
// both edges.
TEST(Resample, MonoIsFilteredAlone) {
    const std::vector<float> in(1000, 0.25f);
    const auto out = resample_sinc(in, 1, 32000, 48000);
    ASSERT_EQ(out.size(), 1500u);
    EXPECT_NEAR(out[750], 0.25, 1e-3);
}

}  // namespace
}  // namespace resample
