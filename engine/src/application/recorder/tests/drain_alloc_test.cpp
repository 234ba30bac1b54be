// The capture thread's drain allocates nothing while a take runs: the take
// buffer's blocks and the meter's window are made ahead of it.
#include <gtest/gtest.h>

#include <vector>

#include "application/recorder/recorder.hpp"
#include "testing/counting_hooks.hpp"

namespace {

TEST(RecorderDrain, ALongTakeDrainsWithoutAllocating) {
    constexpr std::size_t kChannels = 8;
    auto [rec, prod] = recorder::new_recorder();
    recorder::reset_take(rec);
    recorder::start_take_at(rec, 0, 0);
    std::vector<float> block(recorder::kChunkFrames * kChannels);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % kChannels) / 10.0f;
    // Six buffer blocks and a part of the seventh, a chunk per drain as a 2 ms poll sees them.
    const std::size_t chunks = 6 * recorder::TakeBuffer::kBlockFrames / recorder::kChunkFrames + 10;
    counting_hooks::Counts during;
    for (std::size_t c = 0; c < chunks; ++c) {
        recorder::push_input_block(prod, prod.position, block.data(), block.size(), kChannels);
        recorder::prepare_take(rec);
        {
            counting_hooks::Scope scope;
            recorder::drain_capture_ring(rec, nullptr, 48000);
            const auto counts = scope.counts();
            during.allocations += counts.allocations;
            during.frees += counts.frees;
        }
    }
    EXPECT_EQ(during.allocations, 0u);
    EXPECT_EQ(during.frees, 0u);
    recorder::drain_capture_ring_final(rec, nullptr, 48000);
    const recorder::TakeBuffer take = recorder::take_finished(rec);
    EXPECT_EQ(take.channels, kChannels);
    ASSERT_EQ(take.frames(), chunks * recorder::kChunkFrames);
    EXPECT_FLOAT_EQ(take.at(take.frames() - 1, 3), 0.3f);
    EXPECT_FLOAT_EQ(take.at(recorder::TakeBuffer::kBlockFrames, 7), 0.7f);
}

}  // namespace
