/*
 * Runs the producer and the recorder together on one thread, so each push and drain happens at a
 * known point. Samples are ramps that hold their own capture frame, which lets a test read from a
 * value where a frame was placed. The cases cover chunk splitting, ring overflow, the cut at the
 * take's start, mismatched channel counts and block growth.
 */
#include "application/recorder/recorder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Frame f of channel c holds f + c / 100 (ramps make positions checkable).
std::vector<float> ramp(std::uint64_t from, std::size_t frames, std::size_t channels) {
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = static_cast<float>(from + f) + c / 100.0f;
    return out;
}

void push(recorder::CaptureProducer& p, std::size_t frames, std::size_t channels) {
    // The ramp starts at the producer's position before the push moves it, so each sample's value
    // agrees with the capture frame it is stored under.
    auto s = ramp(p.position, frames, channels);
    recorder::push_input_block(p, p.position, s.data(), s.size(), channels);
}

struct Taps : recorder::DrainTaps {
    std::size_t voice = 0, preview_frames = 0;
    bool ended = false;
    void offer_voice(const recorder::RecordChunk&, std::uint32_t) override { ++voice; }
    void push_preview(const float*, std::size_t count, std::size_t channels) override {
        // Counts frames rather than samples, so the totals compare directly with capture
        // positions.
        preview_frames += count / channels;
    }
    void end_preview() override { ended = true; }
};

TEST(Recorder, PushSplitsIntoChunksAndPacksChannels) {
    auto [rec, prod] = recorder::new_recorder();
    prod.position = 100;
    push(prod, 1300, 2);
    EXPECT_EQ(prod.position, 1400u);
    EXPECT_EQ(prod.published_position->load(), 1400u);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    while (auto* c = rec.ring->front()) {
        seen.emplace_back(c->position, c->frames);
        rec.ring->release();
    }
    // 1300 frames from 100 split into 512, 512 and the remaining 276, each chunk starting where
    // the one before it ended.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 512}, {612, 512}, {1124, 276}}));

    // Continues at position 1400 with more channels than a chunk keeps: 24 go in and 16 are
    // stored, so frame 1 begins at value 16 and holds 1401.
    push(prod, 10, 24);
    auto* wide = rec.ring->front();
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->channels, 16u);
    EXPECT_FLOAT_EQ(wide->samples[16], 1401.0f);  // frame 1 channel 0, after 16 packed values
    rec.ring->release();
    std::vector<float> mono = {1, 2, 3};
    // A channel count of 0 is stored as one channel.
    recorder::push_input_block(prod, prod.position, mono.data(), mono.size(), 0);
    EXPECT_EQ(rec.ring->front()->channels, 1u);
}

TEST(Recorder, RingOverflowLeavesTheGapAsSilenceInPlace) {
    auto [rec, prod] = recorder::new_recorder(4);
    recorder::reset_take(rec);
    recorder::start_take_at(rec, 0, 0);
    push(prod, 512 * 4, 2);  // fills the ring
    // The position moves on although the chunk is lost, so the next accepted chunk starts at 2560
    // and the gap can be measured.
    push(prod, 512, 2);      // lost
    EXPECT_EQ(rec.dropped_frames->load(), 512u);
    Taps taps;
    recorder::drain_capture_ring(rec, &taps, 48000);
    push(prod, 512, 2);  // accepted, 512 frames after the last accepted chunk
    recorder::drain_capture_ring_final(rec, &taps, 48000);
    EXPECT_TRUE(taps.ended);
    EXPECT_EQ(taps.voice, 5u);

    auto take = recorder::take_finished(rec);
    EXPECT_EQ(take.dropped_frames, 512u);
    // Four chunks, one chunk's length of silence and the last chunk make 3072 frames.
    ASSERT_EQ(take.frames(), 512u * 6);
    EXPECT_EQ(take.end_frame, 512u * 6);
    // These are the first and last frames of the audio on either side of the gap, so a shift by
    // one frame would show.
    for (std::uint64_t f : {0ull, 2047ull, 2560ull, 3071ull}) {
        EXPECT_FLOAT_EQ(take.at(f, 0), static_cast<float>(f)) << f;
        EXPECT_FLOAT_EQ(take.at(f, 1), f + 0.01f) << f;
    }
    for (std::uint64_t f : {2048ull, 2559ull}) EXPECT_EQ(take.at(f, 0), 0.0f) << "gap frame " << f;
    // The handed-over buffer leaves an empty one behind.
    std::lock_guard lock(rec.take->lock);
    EXPECT_TRUE(rec.take->buffer.empty());
}

TEST(Recorder, TakeStartCutsChunksAndOtherChannelCountsStaySilent) {
    auto [rec, prod] = recorder::new_recorder();
    prod.position = 400;
    push(prod, 500, 2);  // 400..899: before the take
    recorder::reset_take(rec);  // the waiting chunk is metered, not appended
    {
        std::lock_guard lock(rec.take->lock);
        EXPECT_TRUE(rec.take->buffer.empty());
        EXPECT_EQ(rec.take->buffer.channels, 2u);
    }
    EXPECT_EQ(rec.meter->meter.channel_count, 2u);
    // The two starts differ on purpose: only the capture frame, 1000, decides what is cut, while
    // the session frame is just stored.
    recorder::start_take_at(rec, 5000, 1000);
    push(prod, 512, 2);  // 900..1411 contributes 1000..1411
    Taps taps;
    recorder::drain_capture_ring(rec, &taps, 48000);
    // The chunk covers 900 to 1411, and the frames from 1000 on number 412.
    EXPECT_EQ(taps.preview_frames, 412u);
    push(prod, 100, 1);  // mono into a stereo take: silence, end still moves
    recorder::drain_capture_ring(rec, &taps, 48000);
    std::lock_guard lock(rec.take->lock);
    const auto& take = rec.take->buffer;
    EXPECT_EQ(take.frames(), 512u);
    // The mono chunk's 100 frames follow at 1412, so the end moves to 1512 and the take holds 412
    // + 100 frames.
    EXPECT_EQ(take.end_frame, 1512u);
    EXPECT_FLOAT_EQ(take.at(0, 0), 1000.0f);
    EXPECT_EQ(take.at(411, 0), 1411.0f);
    // Frame 412 is the first one from the mono chunk.
    EXPECT_EQ(take.at(412, 0), 0.0f);
    EXPECT_EQ(rec.take_start_session_frame->load(), 5000u);
}

TEST(Recorder, ChunkBeforeTheTakeNeverReachesIt) {
    auto [rec, prod] = recorder::new_recorder();
    recorder::reset_take(rec);
    prod.position = 400;
    // The chunk pushed next ends at 911, before this start, so its skip of 600 exceeds its 512
    // frames.
    recorder::start_take_at(rec, 0, 1000);
    push(prod, 512, 2);  // 400..911
    Taps taps;
    recorder::drain_capture_ring(rec, &taps, 48000);
    EXPECT_EQ(taps.preview_frames, 0u);
    std::lock_guard lock(rec.take->lock);
    EXPECT_TRUE(rec.take->buffer.empty());
    // The end stays at the start, so a later chunk would still be the first to set the channel
    // count.
    EXPECT_EQ(rec.take->buffer.end_frame, 1000u);
}

TEST(Recorder, BufferGrowsInBlocksWithoutMovingEarlierAudio) {
    recorder::TakeBuffer take;
    take.channels = 2;
    auto s = ramp(0, recorder::TakeBuffer::kBlockFrames + 10, 2);
    take.append(s.data(), 10);
    // This address must stay the same when a second block is added, since the index may move its
    // pointers but not the samples they own.
    const float* first = take.block(0).data();
    // The offset of 20 samples is the 10 stereo frames already appended. This append fills the
    // 32758 frames left in block 0 and puts 10 in block 1.
    take.append(s.data() + 20, recorder::TakeBuffer::kBlockFrames);
    EXPECT_EQ(take.block(0).data(), first);
    EXPECT_EQ(take.block_count(), 2u);
    // Reading both blocks back as one list shows that no frame was lost or repeated at the block
    // boundary.
    EXPECT_EQ(take.to_vector(), s);
}

}  // namespace
