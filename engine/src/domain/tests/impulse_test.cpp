/*
 * Checks how an impulse response gets from a decoded file to separate channels of at most ten
 * seconds. The decoder is passed in as a function, so the tests hand over made-up samples or a
 * failure and need no file on disk. read_impulse_file is tested as a whole, and the frame limit
 * and the channel split are then tested directly.
 */
#include "domain/impulse.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A decoder that makes up a file of the given shape; sample i holds i.
inserts::WavDecoder fake_wav(std::uint16_t channels, std::uint32_t rate, std::size_t frames) {
    // With interleaved samples, frame f of channel k holds f x channels + k, so a value tells
    // exactly where it came from. The indexes used here stay far below 2^24, so float holds them
    // exactly.
    return [=](std::string_view) -> std::expected<inserts::DecodedWav, std::string> {
        auto samples = std::make_shared<std::vector<float>>(frames * channels);
        for (std::size_t i = 0; i < samples->size(); ++i) (*samples)[i] = static_cast<float>(i);
        return inserts::DecodedWav{samples, channels, rate};
    };
}

TEST(ImpulseFile, ChannelsAreSplitAndCutToTenSeconds) {
    struct Case {
        std::uint16_t channels;
        std::uint32_t rate;
        std::size_t frames;
        std::size_t kept;
    };
    for (const Case& c : {
             Case{2, 48000, 3 * 48000, 144000},   // 3 s stereo: all of it
             Case{1, 44100, 12 * 44100, 441000},  // 12 s mono: 10 s
             Case{2, 22050, 220500, 220500},      // exactly 10 s
             Case{4, 8000, 80001, 80000},         // one frame over
             Case{1, 48000, 0, 0},
         }) {
        auto impulse = inserts::read_impulse_file("room.wav", fake_wav(c.channels, c.rate, c.frames));
        ASSERT_TRUE(impulse) << c.channels << " " << c.rate;
        EXPECT_EQ(impulse->sample_rate, static_cast<float>(c.rate));
        ASSERT_EQ(impulse->channels.size(), c.channels);
        for (std::size_t k = 0; k < c.channels; ++k) {
            const std::vector<float>& ch = impulse->channels[k];
            ASSERT_EQ(ch.size(), c.kept) << k;
            // front() and back() are undefined on an empty vector.
            if (c.kept == 0) continue;
            EXPECT_EQ(ch.front(), static_cast<float>(k));
            // For the four-channel case the last sample of channel 3 is 79999 x 4 + 3 = 319999;
            // the frame after it was cut.
            EXPECT_EQ(ch.back(), static_cast<float>((c.kept - 1) * c.channels + k));
        }
    }
}

TEST(ImpulseFile, ADecoderFailureNamesThePath) {
    const inserts::WavDecoder missing = [](std::string_view) -> std::expected<inserts::DecodedWav, std::string> {
        return std::unexpected(std::string("No such file or directory (os error 2)"));
    };
    auto impulse = inserts::read_impulse_file("/irs/hall.wav", missing);
    ASSERT_FALSE(impulse);
    // The decoder's text is passed on unchanged behind the path.
    EXPECT_EQ(impulse.error(), "impulse response /irs/hall.wav: No such file or directory (os error 2)");
}

TEST(ImpulseFile, LimitIsComputedInSinglePrecision) {
    EXPECT_EQ(inserts::impulse_frame_limit(48000.0f), 480000u);
    EXPECT_EQ(inserts::impulse_frame_limit(44100.0f), 441000u);
    EXPECT_EQ(inserts::impulse_frame_limit(0.0f), 0u);
    // 10 x 16777217 is not representable in single precision.
    EXPECT_EQ(inserts::impulse_frame_limit(16777217.0f), static_cast<std::size_t>(10.0f * 16777216.0f));
    // A trailing partial frame: the first channel gets one sample more.
    const std::vector<float> odd{0, 1, 2, 3, 4};
    auto split = inserts::split_impulse(odd, 2, 48000.0f);
    EXPECT_EQ(split.channels[0], (std::vector<float>{0, 2, 4}));
    EXPECT_EQ(split.channels[1], (std::vector<float>{1, 3}));
}

}  // namespace
