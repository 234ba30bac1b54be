/*
 * Passes recorded input from one producer thread to one consumer without locks. push_input_block
 * cuts a block into chunks, filling each slot between reserve and publish, while the consumer
 * reads between front and release. Each side advances its own counter, and the release stores hand
 * the slot contents across.
 */
#include "adapters/device/capture_ring.hpp"

#include <algorithm>

namespace recorder {

// At least one slot, since the index is taken modulo the slot count.
CaptureRing::CaptureRing(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

RecordChunk* CaptureRing::reserve() noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    // The counters run on and only their difference matters: with 512 slots, head 700 and tail 188
    // mean full. The acquire ensures the consumer has finished with a slot before it is refilled.
    if (head - tail_.load(std::memory_order_acquire) >= slots_.size()) return nullptr;
    return &slots_[head % slots_.size()];
}

void CaptureRing::publish() noexcept { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

const RecordChunk* CaptureRing::front() const noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return nullptr;
    return &slots_[tail % slots_.size()];
}

void CaptureRing::release() noexcept { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

std::size_t CaptureRing::size() const noexcept {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
}

CaptureProducer new_capture_producer(std::size_t capacity) {
    return CaptureProducer{std::make_shared<CaptureRing>(capacity), std::make_shared<std::atomic<std::uint64_t>>(0),
                           std::make_shared<std::atomic<std::uint64_t>>(0), 0};
}

void push_input_block(CaptureProducer& producer, std::uint64_t position, const float* samples,
                      std::size_t sample_count, std::size_t channels) noexcept {
    if (channels == 0) channels = 1;
    const std::size_t frames = sample_count / channels;
    const std::size_t k = std::min(channels, kChunkChannels);
    // 1200 frames become chunks of 512, 512 and 176.
    for (std::size_t g = 0; g < frames; g += kChunkFrames) {
        const std::size_t n = std::min(frames - g, kChunkFrames);
        RecordChunk* chunk = producer.ring->reserve();
        if (chunk == nullptr) {
            // Later chunks keep their true position, so a drop shows as a gap.
            producer.dropped_frames->fetch_add(n, std::memory_order_relaxed);
            continue;
        }
        chunk->samples.fill(0.0f);
        chunk->position = position + g;
        chunk->frames = n;
        chunk->channels = k;
        for (std::size_t f = 0; f < n; ++f)
            std::copy_n(samples + (g + f) * channels, k, chunk->samples.data() + f * k);
        producer.ring->publish();
    }
    producer.position = position + frames;
    producer.published_position->store(producer.position, std::memory_order_release);
}

}  // namespace recorder
