// The device format writers and the input conversion.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "adapters/device/samples.hpp"

namespace {

TEST(SampleFormats, I32Values) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Full scale is 2^31, so 0.5 gives 1073741824. 1.0 would land one past the largest value and
    // is clamped. The largest float below 1 falls short by 2^-24, which is 128 steps, hence
    // 2147483520. NaN has no integer value and becomes 0.
    const struct {
        float x;
        std::int32_t want;
    } cases[] = {{1.0f, 2147483647},  {-1.0f, -2147483647 - 1}, {0.5f, 1073741824}, {0.99999994f, 2147483520},
                 {1.5f, 2147483647},  {nan, 0},                 {-3.0f, -2147483647 - 1}, {0.0f, 0}};
    for (const auto& c : cases) EXPECT_EQ(samples::to_i32(c.x), c.want) << c.x;
}

TEST(SampleFormats, I16Values) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The same rules at a scale of 32768: -0.3 gives -9830.4, which is stored as -9830.
    const struct {
        float x;
        std::int16_t want;
    } cases[] = {{1.0f, 32767}, {-1.0f, -32768}, {0.5f, 16384}, {-0.3f, -9830}, {nan, 0}, {-2.0f, -32768}};
    for (const auto& c : cases) EXPECT_EQ(samples::to_i16(c.x), c.want) << c.x;
}

// Integers are divided by their full scale, so 32767 / 32768 gives 0.999969482421875 exactly and
// plain equality is enough. Float input is not clamped.
TEST(SampleFormats, InputConversion) {
    EXPECT_EQ(samples::from_device(std::int16_t{-32768}), -1.0f);
    EXPECT_EQ(samples::from_device(std::int16_t{32767}), 0.999969482421875f);
    EXPECT_EQ(samples::from_device(std::int32_t{-2147483647 - 1}), -1.0f);
    EXPECT_EQ(samples::from_device(std::int32_t{1073741824}), 0.5f);
    EXPECT_EQ(samples::from_device(1.25f), 1.25f);
}

TEST(SampleFormats, FloatPassesThroughAndWideFramesGetSilence) {
    const std::vector<float> stereo = {1.25f, -0.5f, 0.25f, 2.0f};
    std::vector<float> chunk(12, 9.0f);
    // 12 samples on 6 channels are two frames, one for each stereo pair. The float writer keeps
    // 2.0 as it is, while the integer writer below clamps it to 32767.
    samples::write_f32_frames(chunk.data(), chunk.size(), stereo.data(), stereo.size(), 6);
    EXPECT_EQ(chunk, (std::vector<float>{1.25f, -0.5f, 0, 0, 0, 0, 0.25f, 2.0f, 0, 0, 0, 0}));

    std::vector<std::int16_t> i16(12, 7);
    samples::write_i16_frames(i16.data(), i16.size(), stereo.data(), stereo.size(), 6);
    EXPECT_EQ(i16, (std::vector<std::int16_t>{32767, -16384, 0, 0, 0, 0, 8192, 32767, 0, 0, 0, 0}));
}

TEST(SampleFormats, PartialFramesAndShortBlocksStayUntouched) {
    // L = 13 with C = 4: three frames, the 13th sample left as it was.
    const std::vector<float> stereo(8, 0.5f);
    // Four stereo pairs are on offer, so the chunk sets the limit here: 13 / 4 gives three frames.
    std::vector<std::int32_t> chunk(13, 5);
    samples::write_i32_frames(chunk.data(), chunk.size(), stereo.data(), stereo.size(), 4);
    for (std::size_t f = 0; f < 3; ++f) {
        EXPECT_EQ(chunk[4 * f], 1073741824);
        EXPECT_EQ(chunk[4 * f + 1], 1073741824);
        EXPECT_EQ(chunk[4 * f + 2], 0);
        EXPECT_EQ(chunk[4 * f + 3], 0);
    }
    EXPECT_EQ(chunk[12], 5);

    // A block of one pair fills one frame; the rest of the chunk is kept.
    std::vector<float> wide(8, 3.0f);
    const float pair[] = {0.1f, 0.2f};
    // Here the source sets the limit: the chunk has room for four frames, but there is only one
    // pair.
    samples::write_f32_frames(wide.data(), wide.size(), pair, 2, 2);
    EXPECT_EQ(wide, (std::vector<float>{0.1f, 0.2f, 3, 3, 3, 3, 3, 3}));
}

TEST(SampleFormats, FewerThanTwoChannelsWriteNothing) {
    const std::vector<float> stereo(8, 0.5f);
    // Zero is tried as well as one, because the frame count divides by the channels; the writers
    // must turn back before that. The fill of 9 shows that no sample was touched.
    for (std::size_t channels : {0u, 1u}) {
        std::vector<float> f(8, 9.0f);
        std::vector<std::int32_t> i(8, 9);
        std::vector<std::int16_t> s(8, 9);
        samples::write_f32_frames(f.data(), f.size(), stereo.data(), stereo.size(), channels);
        samples::write_i32_frames(i.data(), i.size(), stereo.data(), stereo.size(), channels);
        samples::write_i16_frames(s.data(), s.size(), stereo.data(), stereo.size(), channels);
        EXPECT_EQ(f, std::vector<float>(8, 9.0f));
        EXPECT_EQ(i, std::vector<std::int32_t>(8, 9));
        EXPECT_EQ(s, std::vector<std::int16_t>(8, 9));
    }
}

}  // namespace
