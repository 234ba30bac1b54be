// Peak pyramids, quantisation and views.

#include "domain/peaks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace peaks {
namespace {

// A level stores one value per channel for each bucket, side by side, so its size is divided by
// the channel count.
std::vector<std::size_t> bucket_counts(const WaveformPeaks& p) {
    std::vector<std::size_t> v;
    for (const auto& l : p.levels) v.push_back(l.size() / p.channels);
    return v;
}

// Level 0 has 40 frames a bucket, so 100 frames fill two buckets and part of a third. Frames 10,
// 45 and 99 fall in buckets 0, 1 and 2, and peaks are absolute values: -0.5 is stored as 0.5. Each
// coarser level takes the maximum of two neighbours, per channel; an odd last bucket moves up
// alone.
TEST(Peaks, HundredStereoFramesGiveThreeLevels) {
    std::vector<float> s(200, 0.0f);
    s[2 * 10] = -0.5f;      // frame 10, left
    s[2 * 45 + 1] = 0.75f;  // frame 45, right
    s[2 * 99] = 0.25f;      // frame 99, left
    const WaveformPeaks p = compute_peaks(s, 2, 48000);
    EXPECT_EQ(p.frames, 100u);
    EXPECT_EQ(p.channels, 2u);
    EXPECT_EQ(bucket_counts(p), (std::vector<std::size_t>{3, 2, 1}));
    EXPECT_EQ(p.levels[0], (std::vector<float>{0.5f, 0.0f, 0.0f, 0.75f, 0.25f, 0.0f}));
    EXPECT_EQ(p.levels[1], (std::vector<float>{0.5f, 0.75f, 0.25f, 0.0f}));
    EXPECT_EQ(p.levels[2], (std::vector<float>{0.5f, 0.75f}));
}

// A frame count and the buckets expected on each level, finest first.
struct LevelCase {
    std::uint64_t frames;
    std::vector<std::size_t> buckets;
};

class Levels : public ::testing::TestWithParam<LevelCase> {};

// Bucket counts round up at each halving until one is left: 400 frames give 10, 5, 3, 2 and 1.
// With no frames there is still one level, holding no buckets.
TEST_P(Levels, HalveDownToOneBucket) {
    const LevelCase c = GetParam();
    const WaveformPeaks p = compute_peaks(std::vector<float>(c.frames, 0.1f), 1, 44100);
    EXPECT_EQ(bucket_counts(p), c.buckets);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Levels,
                         ::testing::Values(LevelCase{0, {0}}, LevelCase{1, {1}}, LevelCase{40, {1}},
                                           LevelCase{41, {2, 1}}, LevelCase{80, {2, 1}}, LevelCase{81, {3, 2, 1}},
                                           LevelCase{400, {10, 5, 3, 2, 1}}));

// Five samples in two channels make two frames, and the fifth sample, 0.9, must not show. The left
// channel then holds NaN and 0.2, the right one -0.3 and NaN, which leaves 0.2 and 0.3.
TEST(Peaks, NanSamplesAreIgnoredAndPartialFramesDropped) {
    std::vector<float> s = {std::numeric_limits<float>::quiet_NaN(), -0.3f, 0.2f, std::nanf(""), 0.9f};
    const WaveformPeaks p = compute_peaks(s, 2, 8000);
    EXPECT_EQ(p.frames, 2u);
    EXPECT_EQ(p.levels[0], (std::vector<float>{0.2f, 0.3f}));
}

// With the count raised to one, both samples are mono frames in the same bucket.
TEST(Peaks, ZeroChannelsCountAsOne) {
    const WaveformPeaks p = compute_peaks(std::vector<float>{0.5f, -0.7f}, 0, 8000);
    EXPECT_EQ(p.channels, 1u);
    EXPECT_EQ(p.levels[0], (std::vector<float>{0.7f}));
}

// Feeds level 0 in directly, so a NaN can reach the merging step. The pair of NaN and 0.5 gives
// 0.5. Level 0 itself is not compared, since NaN is unequal to itself.
TEST(Peaks, CoarserLevelsIgnoreNan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const WaveformPeaks p = build_levels({nan, 0.5f, 0.25f}, 1, 8000, 120);
    EXPECT_EQ(p.levels[1], (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(p.levels[2], (std::vector<float>{0.5f}));
}

// A peak, its 16-bit stored form, and the float that comes back.
struct QuantCase {
    float value;
    std::uint16_t q;
    float back;
};

class Quantisation : public ::testing::TestWithParam<QuantCase> {};

// The range 0 to 4 is spread over 0 to 65535. For 1.0 that is 16383.75, stored as 16384 and
// restored as 1.0000153, so a round trip is close but not exact. Values above 4 are clipped, while
// negative values and NaN become 0.
TEST_P(Quantisation, StoresAndRestores) {
    const QuantCase c = GetParam();
    EXPECT_EQ(quantise(c.value), c.q);
    EXPECT_EQ(dequantise(c.q), c.back);
}

INSTANTIATE_TEST_SUITE_P(Table, Quantisation,
                         ::testing::Values(QuantCase{5.0f, 65535, 4.0f}, QuantCase{1.0f, 16384, 1.0000153f},
                                           QuantCase{0.3f, 4915, 0.29999238f}, QuantCase{0.0f, 0, 0.0f},
                                           QuantCase{-1.0f, 0, 0.0f},
                                           QuantCase{std::numeric_limits<float>::quiet_NaN(), 0, 0.0f},
                                           QuantCase{std::numeric_limits<float>::infinity(), 65535, 4.0f}));

// A mono pyramid of `frames` frames at 48000 Hz whose level-0 bucket b holds
// (b % 97) / 100.
WaveformPeaks ramp(std::uint64_t frames) {
    // Rounds up so that a last partial bucket gets its value. Neighbouring buckets differ, so a
    // view that reads the wrong one is noticed.
    std::vector<float> level0((frames + 39) / 40);
    for (std::size_t b = 0; b < level0.size(); ++b) level0[b] = static_cast<float>(b % 97) / 100.0f;
    return build_levels(std::move(level0), 1, 48000, frames);
}

// A resolution in points per second and the level a view should read for it.
struct LevelChoice {
    double pps;
    std::size_t level;
};

class ViewLevel : public ::testing::TestWithParam<LevelChoice> {};

// view_level takes frames per point. The table shows that the coarsest level whose bucket divides
// the point evenly wins: 100 pps is 480 frames, three buckets of 160, so level 2 and not the
// 320-frame level 3. When none divides it, the coarsest bucket that is no longer than the point is
// used: 96 pps is 500 frames, so level 3. Points shorter than 40 frames stay on level 0.
TEST_P(ViewLevel, PicksTheCoarsestFittingLevel) {
    const LevelChoice c = GetParam();
    const WaveformPeaks p = ramp(48000 * 60);
    EXPECT_EQ(view_level(p, 48000.0 / c.pps), c.level) << c.pps;
}

INSTANTIATE_TEST_SUITE_P(At48k, ViewLevel,
                         ::testing::Values(LevelChoice{1200, 0}, LevelChoice{600, 1}, LevelChoice{100, 2},
                                           LevelChoice{96, 3}, LevelChoice{1000, 0}, LevelChoice{2000, 0},
                                           LevelChoice{300, 2}, LevelChoice{0.5, 5}, LevelChoice{700, 0},
                                           LevelChoice{7, 7}));

// Thirty frames make a single bucket and so a single level. 80 frames a point would select level 1
// in a longer pyramid, but must stay within the levels that exist.
TEST(ViewLevel, SingleLevelPyramidUsesLevelZero) {
    const WaveformPeaks p = ramp(30);
    EXPECT_EQ(view_level(p, 80.0), 0u);
    EXPECT_EQ(view_level(p, 1000.0), 0u);
}

TEST(PeaksView, PointsAreMaximaOverTheirBuckets) {
    // 600 pps at 48000 Hz: 80 frames a point, level 1 (80-frame buckets).
    const WaveformPeaks p = ramp(48000);
    const auto v = peaks_view(p, 600.0, 0.0, std::nullopt);
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(v[0].size(), 600u);
    for (std::size_t i = 0; i < 600; ++i) {
        // Bucket i of level 1 merges buckets 2 i and 2 i + 1 of level 0. For i = 48 these hold
        // 0.96 and 0, as the ramp starts over at 97.
        const float a = static_cast<float>((2 * i) % 97) / 100.0f, b = static_cast<float>((2 * i + 1) % 97) / 100.0f;
        ASSERT_EQ(v[0][i], std::max(a, b)) << i;
    }
}

// The start is in seconds and the last argument limits the number of points: 0.5 s at 100 pps
// begins at point 50. A start at or past the end gives an empty list. A negative start still gives
// the points asked for, and a NaN start reads from the beginning.
TEST(PeaksView, StartAndLargestCountCutTheRange) {
    const WaveformPeaks p = ramp(48000 * 2);
    const auto all = peaks_view(p, 100.0, 0.0, std::nullopt);
    ASSERT_EQ(all[0].size(), 200u);
    const auto part = peaks_view(p, 100.0, 0.5, 30);
    ASSERT_EQ(part[0].size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(part[0][i], all[0][50 + i]);
    const auto rest = peaks_view(p, 100.0, 1.5, std::nullopt);
    EXPECT_EQ(rest[0].size(), 50u);
    EXPECT_TRUE(peaks_view(p, 100.0, 2.0, std::nullopt)[0].empty());
    EXPECT_TRUE(peaks_view(p, 100.0, 9.0, 10)[0].empty());
    EXPECT_EQ(peaks_view(p, 100.0, -3.0, 5)[0].size(), 5u);
    EXPECT_EQ(peaks_view(p, 100.0, std::nan(""), 5)[0], (std::vector<float>(all[0].begin(), all[0].begin() + 5)));
}

TEST(PeaksView, NonMultipleResolutionTakesWholeBucketsOfTheLevel) {
    // 96 pps: 500 frames a point, level 3 (320-frame buckets); point i spans
    // buckets floor(500 i / 320) .. ceil(500 (i + 1) / 320) - 1.
    const WaveformPeaks p = ramp(48000 * 10);
    const auto v = peaks_view(p, 96.0, 0.0, std::nullopt);
    ASSERT_EQ(v[0].size(), 960u);
    const auto& l3 = p.levels[3];
    for (std::size_t i = 0; i < 960; ++i) {
        const std::size_t first = (500 * i) / 320;
        // Adding 319 before dividing rounds the end up. Point 1 spans frames 500 to 999 and so
        // reads buckets 1 to 3; bucket 1 is also read by point 0, as it straddles both.
        const std::size_t end = std::min<std::size_t>((500 * (i + 1) + 319) / 320, l3.size());
        float m = 0.0f;
        for (std::size_t b = first; b < end; ++b) m = std::max(m, l3[b]);
        ASSERT_EQ(v[0][i], m) << i;
    }
}

// The outer list keeps one entry per channel even without audio, so a caller can index it by
// channel.
TEST(PeaksView, EmptyPyramidGivesEmptyListsPerChannel) {
    const WaveformPeaks p = compute_peaks({}, 2, 44100);
    ASSERT_EQ(p.levels.size(), 1u);
    EXPECT_TRUE(p.levels[0].empty());
    const auto v = peaks_view(p, 100.0, 0.0, std::nullopt);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_TRUE(v[0].empty());
    EXPECT_TRUE(v[1].empty());
}

TEST(PeaksView, TinyAndZeroRatesStayFinite) {
    WaveformPeaks p = ramp(4000);
    p.sample_rate = 0;  // counts as 1 frame a second
    // At one frame a second and one point a second, each point is a single frame, finer than a
    // bucket, and the count still follows the frames.
    EXPECT_EQ(peaks_view(p, 1.0, 0.0, std::nullopt)[0].size(), 4000u);
    const WaveformPeaks q = ramp(4000);
    // Zero points a second would mean an infinite number of frames per point, and the view is
    // empty instead.
    EXPECT_TRUE(peaks_view(q, 0.0, 0.0, std::nullopt)[0].empty());
}

// Converting a negative, NaN or too large double straight to an unsigned integer is undefined in
// C++, so each has a fixed result here. Fractions are cut off, not rounded.
TEST(Saturate, ConvertsWithLimits) {
    EXPECT_EQ(saturate_u64(-1.0), 0u);
    EXPECT_EQ(saturate_u64(std::nan("")), 0u);
    EXPECT_EQ(saturate_u64(3.9), 3u);
    EXPECT_EQ(saturate_u64(1e30), UINT64_MAX);
}

// Blocks of any size, cut inside buckets, give compute_peaks' pyramid.
TEST(PeakBuilder, BlocksGiveTheWholeBuffersPyramid) {
    for (std::uint64_t ch : {1u, 2u, 3u}) {
        // 1237 frames do not divide by 40: the 31st bucket holds only 37, so finish must also
        // close a partial bucket.
        std::vector<float> v(1237 * ch);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i) * 0.37f) * (i % 97) / 50.0f;
        // Frame 5 starts with a NaN, which must be ignored on both paths; a NaN left in a level
        // would make the comparison below fail.
        v[5 * ch] = std::numeric_limits<float>::quiet_NaN();
        const WaveformPeaks whole = compute_peaks(v, ch, 44100);
        PeakBuilder b(ch, 44100);
        std::size_t at = 0;
        // Piece sizes are in frames and run 3, 16, 81, 67, 110 and so on. The added 1 keeps a
        // piece from being empty, which would stall the loop.
        for (std::size_t piece = 3; at < v.size(); piece = piece * 5 % 113 + 1) {
            // Multiplying by the channel count keeps whole frames together in each block, and the
            // minimum shortens the last one.
            const std::size_t n = std::min(piece * ch, v.size() - at);
            b.add(std::span<const float>(v.data() + at, n));
            at += n;
        }
        const WaveformPeaks built = b.finish();
        EXPECT_EQ(built.levels, whole.levels) << ch;
        EXPECT_EQ(built.frames, whole.frames);
        EXPECT_EQ(built.channels, whole.channels);
    }
}

}  // namespace
}  // namespace peaks
