#pragma once
// The capture thread's half of the recorder: drains the capture ring into
// the input meter, the voice detection, the take buffer and the live preview.
// Positions are capture frames.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "adapters/device/capture_ring.hpp"
#include "application/recorder/input_meter.hpp"
#include "application/recorder/take_buffer.hpp"

namespace recorder {

// Where a drain hands chunks beside the take buffer; each tap takes its own lock.
class DrainTaps {
public:
    virtual ~DrainTaps() = default;
    // Every drained chunk, for voice detection.
    virtual void offer_voice(const RecordChunk& chunk, std::uint32_t sample_rate) = 0;
    // The frames of a chunk that belong to the take.
    virtual void push_preview(const float* samples, std::size_t sample_count, std::size_t channels) = 0;
    // The pass has ended.
    virtual void end_preview() = 0;
};

struct SharedTake {
    std::mutex lock;
    TakeBuffer buffer;
};

struct SharedMeter {
    std::mutex lock;
    input_meter::InputMeter meter;
};

struct Recorder {
    std::shared_ptr<CaptureRing> ring;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames;
    std::shared_ptr<std::atomic<std::uint64_t>> published_position;
    std::shared_ptr<std::atomic<std::uint64_t>> take_start_session_frame = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> take_start_capture_frame = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<SharedTake> take = std::make_shared<SharedTake>();
    std::shared_ptr<SharedMeter> meter = std::make_shared<SharedMeter>();
    bool taking = false;
};

struct NewRecorder {
    Recorder recorder;
    CaptureProducer producer;
};

NewRecorder new_recorder(std::size_t capacity = kRingChunks);

void reset_take(Recorder& recorder);
void start_take_at(Recorder& recorder, std::uint64_t session_frame, std::uint64_t capture_frame);
void drain_capture_ring(Recorder& recorder, DrainTaps* taps, std::uint32_t sample_rate);
void drain_capture_ring_final(Recorder& recorder, DrainTaps* taps, std::uint32_t sample_rate);
void drain_discard(Recorder& recorder);
// Makes, outside the drains, the take buffer's blocks for a full ring past its
// end, so that a drain allocates nothing while a take runs.
void prepare_take(Recorder& recorder);

// Hands the finished take buffer over, leaving an empty one in its place.
TakeBuffer take_finished(Recorder& recorder);

}  // namespace recorder
