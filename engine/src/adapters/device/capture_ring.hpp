#pragma once
// The audio thread's half of the recorder: a lock-free ring of fixed-size
// chunks of recorded input, the dropped-frames counter and the published
// capture position. The capture thread drains the other end.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace recorder {

inline constexpr std::size_t kChunkFrames = 512;
inline constexpr std::size_t kChunkChannels = 16;
inline constexpr std::size_t kChunkSamples = kChunkFrames * kChunkChannels;  // 8192
inline constexpr std::size_t kRingChunks = 512;

struct RecordChunk {
    std::array<float, kChunkSamples> samples{};
    std::uint64_t position = 0;  // capture frame of the first frame
    std::uint64_t frames = 0;    // 1 to 512
    std::uint64_t channels = 0;  // 1 to 16
};

// Single producer, single consumer; slots are filled and read in place.
class CaptureRing {
public:
    explicit CaptureRing(std::size_t capacity);
    std::size_t capacity() const { return slots_.size(); }

    // Producer: the next free slot, or null when full; publish() hands it over.
    RecordChunk* reserve() noexcept;
    void publish() noexcept;

    // Consumer: the oldest chunk, or null when empty; release() frees it.
    const RecordChunk* front() const noexcept;
    void release() noexcept;
    std::size_t size() const noexcept;

private:
    std::vector<RecordChunk> slots_;
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

struct CaptureProducer {
    std::shared_ptr<CaptureRing> ring;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames;
    std::shared_ptr<std::atomic<std::uint64_t>> published_position;
    std::uint64_t position = 0;  // running capture position
};

// The ring (capacity chunks) with its counters, and the producer on it.
CaptureProducer new_capture_producer(std::size_t capacity = kRingChunks);

// Audio thread: splits samples (sample_count values of `channels` channels,
// 0 read as 1) into chunks of at most 512 frames and 16 channels stamped
// from `position`, drops those that find the ring full, and advances the
// running and published capture positions by the whole frames.
void push_input_block(CaptureProducer& producer, std::uint64_t position, const float* samples,
                      std::size_t sample_count, std::size_t channels) noexcept;

}  // namespace recorder
