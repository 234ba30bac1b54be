// The producer half of the recorder: chunking, packing, stamping and drops.

#include <gtest/gtest.h>

#include <vector>

#include "adapters/device/capture_ring.hpp"

namespace {

struct Popped {
    std::uint64_t position, frames, channels;
    std::vector<float> samples;
};

// Empties the ring in order. Each chunk is copied before release(), because the pointer from
// front() refers to a slot the ring may reuse afterwards.
std::vector<Popped> drain(recorder::CaptureRing& ring) {
    std::vector<Popped> out;
    while (const recorder::RecordChunk* c = ring.front()) {
        out.push_back({c->position, c->frames, c->channels, {c->samples.begin(), c->samples.end()}});
        ring.release();
    }
    return out;
}

// Value of (frame, channel) in the pushed blocks.
float cell(std::size_t f, std::size_t ch) { return static_cast<float>(f * 100 + ch); }

// Interleaved samples whose value tells where they came from: frame 3, channel 1 holds 301. A
// misplaced sample therefore shows up as a wrong number.
std::vector<float> block(std::size_t frames, std::size_t channels) {
    std::vector<float> s(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c) s[f * channels + c] = cell(f, c);
    return s;
}

TEST(CaptureRing, ChunksOfAtMost512FramesStampedFromThePosition) {
    auto p = recorder::new_capture_producer();
    EXPECT_EQ(p.ring->capacity(), recorder::kRingChunks);
    const auto s = block(1300, 2);
    recorder::push_input_block(p, 5000, s.data(), s.size() + 1, 2);  // a trailing half frame is ignored
    EXPECT_EQ(p.position, 6300u);
    EXPECT_EQ(p.published_position->load(), 6300u);
    const auto got = drain(*p.ring);
    ASSERT_EQ(got.size(), 3u);
    // 1300 frames split into 512 + 512 + 276, and each stamp is the one before plus its frames:
    // 5000, 5512, 6024.
    const std::uint64_t want[3][2] = {{5000, 512}, {5512, 512}, {6024, 276}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].position, want[i][0]);
        EXPECT_EQ(got[i].frames, want[i][1]);
        EXPECT_EQ(got[i].channels, 2u);
        EXPECT_EQ(got[i].samples[0], cell(512 * i, 0));
        // The last sample of each chunk. For the third, index 551 must hold frame 1024 + 276 - 1 =
        // 1299 of channel 1.
        EXPECT_EQ(got[i].samples[2 * want[i][1] - 1], cell(512 * i + want[i][1] - 1, 1));
        EXPECT_EQ(got[i].samples[2 * want[i][1]], 0.0f);  // the rest is zero
    }
}

// Each case fits in one chunk, so a single pop shows the packing. Zero channels must behave
// exactly like one.
TEST(CaptureRing, PacksToSixteenChannelsAndReadsZeroAsMono) {
    const struct {
        std::size_t channels, frames, want_channels;
    } cases[] = {{24, 10, 16}, {16, 512, 16}, {1, 3, 1}, {0, 3, 1}};
    for (const auto& c : cases) {
        auto p = recorder::new_capture_producer(4);
        // block() needs a real channel count to make any data, so the zero case is filled as mono.
        const auto s = block(c.frames, c.channels == 0 ? 1 : c.channels);
        recorder::push_input_block(p, 0, s.data(), s.size(), c.channels);
        const auto got = drain(*p.ring);
        ASSERT_EQ(got.size(), 1u) << c.channels;
        EXPECT_EQ(got[0].channels, c.want_channels);
        EXPECT_EQ(got[0].frames, c.frames);
        const std::size_t last = c.frames - 1, k = c.want_channels;
        // With 24 channels cut to 16, the last of 10 frames ends at index 9 * 16 + 15 = 159 and
        // must hold 915. A stride still at 24 would put another value there.
        EXPECT_EQ(got[0].samples[last * k + k - 1], cell(last, k - 1)) << c.channels;
    }
    auto p = recorder::new_capture_producer(4);
    const float one = 1.0f;
    recorder::push_input_block(p, 7, &one, 1, 2);  // no whole frame: only the position
    EXPECT_EQ(p.ring->size(), 0u);
    EXPECT_EQ(p.position, 7u);
}

TEST(CaptureRing, FullRingDropsAndPositionsKeepTheGap) {
    auto p = recorder::new_capture_producer(2);
    const auto s = block(512, 2);
    // The ring holds two chunks and nothing drains it, so the third push finds it full and loses
    // its 512 frames.
    for (int i = 0; i < 3; ++i) recorder::push_input_block(p, p.position, s.data(), s.size(), 2);
    EXPECT_EQ(p.dropped_frames->load(), 512u);
    auto first = drain(*p.ring);
    ASSERT_EQ(first.size(), 2u);
    recorder::push_input_block(p, p.position, s.data(), s.size(), 2);
    auto next = drain(*p.ring);
    ASSERT_EQ(next.size(), 1u);
    // One 512 steps over the last kept block, the other over the dropped one. The producer's
    // position moves on even when a chunk is lost, so a reader can see the gap.
    EXPECT_EQ(next[0].position, first[1].position + 512 + 512);
}

}  // namespace
