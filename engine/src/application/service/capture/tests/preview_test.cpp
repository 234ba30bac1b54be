/*
 * Exercises the capture preview, which reduces interleaved audio to one peak per channel for every
 * 20 ms bucket and hands out windows of those peaks. One test sends real blocks through
 * push_block; the other fills the peak list by hand through with_peaks, so the window arithmetic
 * of peaks_since is checked apart from the audio path.
 */
#include "application/service/capture/preview.hpp"

#include <gtest/gtest.h>

namespace {

using capture::InputChannels;

preview::CapturePreview with_peaks(std::size_t n, std::int64_t first = 0) {
    auto p = preview::new_preview(48000);
    preview::start(p, 1, first, 48000);
    for (std::size_t i = 0; i < n; ++i) {
        std::array<float, 16> e{};
        e[0] = 0.3f;
        e[1] = 0.6f;
        p.peaks.push_back(e);
    }
    return p;
}

TEST(CapturePreview, BucketsOfTwentyMilliseconds) {
    auto p = preview::new_preview(48000);
    EXPECT_EQ(p.bucket, 960u);
    std::vector<float> audio(2000 * 2, 0.25f);
    // Frame 5 of channel 0 falls in the first bucket; its 1.7 has to come out as 1.0, because
    // peaks are limited to full scale.
    audio[2 * 5] = 1.7f;
    preview::push_block(p, audio.data(), audio.size(), 2);
    EXPECT_TRUE(p.peaks.empty());  // inactive: nothing
    preview::start(p, 3, 0, 48000);
    preview::push_block(p, audio.data(), audio.size(), 2);
    ASSERT_EQ(p.peaks.size(), 2u);
    // 2000 frames fill two buckets of 960, and the other 2000 - 1920 = 80 wait in the third.
    EXPECT_EQ(p.fill, 80u);
    EXPECT_EQ(p.peaks[0][0], 1.0f);
    EXPECT_EQ(p.peaks[1][0], 0.25f);
}

TEST(CapturePreview, WindowsOfPeaks) {
    struct Case {
        const char* name;
        std::size_t available;
        std::uint32_t since;
        std::optional<std::int64_t> from;
        std::uint32_t total, window;
        std::int64_t start_frame;
    };
    // In the third case frame 12000 lies 2000 frames after the start, inside bucket 2, so three
    // buckets are skipped: 10 - 3 = 7 remain and the window starts at 10000 + 3 * 960 = 12880.
    const std::vector<Case> cases = {
        {"first 500 of 1200", 1200, 0, std::nullopt, 1200, 500, 10000},
        {"since past the end", 10, 20, std::nullopt, 10, 0, 10000},
        {"from a later frame", 10, 0, 12000, 7, 7, 12880},
        {"from an earlier frame", 10, 0, 5000, 10, 10, 10000},
    };
    for (const auto& c : cases) {
        auto w = preview::peaks_since(with_peaks(c.available, 10000), c.since, c.from, InputChannels::stereo(0, 1));
        EXPECT_EQ(w.total_peaks, c.total) << c.name;
        EXPECT_EQ(w.peaks.size(), c.window) << c.name;
        EXPECT_EQ(w.start_session_frame, c.start_frame) << c.name;
        EXPECT_EQ(w.pps, 50u);
    }
    auto w = preview::peaks_since(with_peaks(1), 0, std::nullopt, InputChannels::stereo(0, 1));
    EXPECT_EQ(w.peaks, std::vector<float>{0.6f});
    ASSERT_EQ(w.peaks_channels.size(), 2u);
    EXPECT_EQ(w.peaks_channels[0], std::vector<float>{0.3f});
    EXPECT_EQ(w.peaks_channels[1], std::vector<float>{0.6f});
    // Index 20 is past the 16 channels stored per bucket, so it reads as zero.
    auto mono = preview::peaks_since(with_peaks(1), 0, std::nullopt, InputChannels::mono(20));
    EXPECT_EQ(mono.peaks, std::vector<float>{0.0f});
    EXPECT_TRUE(mono.peaks_channels.empty());
    auto ended = with_peaks(4);
    ended.active = false;
    auto e = preview::peaks_since(ended, 0, std::nullopt, InputChannels::stereo(0, 1));
    EXPECT_FALSE(e.active);
    EXPECT_TRUE(e.peaks.empty());
    EXPECT_EQ(e.total_peaks, 4u);
}

}  // namespace
