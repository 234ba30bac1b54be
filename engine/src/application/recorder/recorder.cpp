/*
 * Moves captured chunks from the ring to the meter, the optional taps and, while a pass runs, the
 * take buffer. A pass goes through reset_take, start_take_at, repeated prepare_take and
 * drain_capture_ring, then drain_capture_ring_final and take_finished. Chunks are placed by
 * capture position, not by arrival, so lost audio keeps its length. Take and meter have separate
 * locks, but `taking` is a plain bool, so the calls that use it must not overlap.
 */
#include "application/recorder/recorder.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace recorder {

namespace {

void meter_chunk(Recorder& r, const RecordChunk& chunk) {
    // The block is stamped with the time of the drain, not of the capture, so the meter's window
    // runs on drain time.
    std::lock_guard lock(r.meter->lock);
    input_meter::push_block(r.meter->meter, chunk.samples.data(), chunk.frames * chunk.channels, chunk.channels,
                            input_meter::Clock::now());
}

void copy_dropped(Recorder& r) {
    const auto dropped = r.dropped_frames->load(std::memory_order_relaxed);
    std::lock_guard lock(r.take->lock);
    r.take->buffer.dropped_frames = dropped;
}

// The take's frames of one chunk: frames before end_frame were already
// placed; frames between end_frame and the chunk are lost audio and become
// silence; a chunk of another channel count becomes silence too.
std::uint64_t append_chunk(TakeBuffer& take, const RecordChunk& chunk, std::uint64_t first) {
    const std::uint64_t end = chunk.position + chunk.frames;
    // Only a take with nothing placed yet adopts the chunk's channel count; later chunks must
    // match it to be copied.
    if (take.empty() && take.end_frame == take.start_frame) take.channels = chunk.channels;
    // With end_frame at 2048, a chunk of 512 frames at 2560 first adds 512 silent frames, then its
    // own, and end_frame becomes 3072.
    first = std::max(first, take.end_frame);
    // A result at or past the chunk's end tells drain that nothing was added, so it skips the
    // preview.
    if (first >= end) return first;
    if (first > take.end_frame) take.append_silence(first - take.end_frame);
    const std::uint64_t n = end - first;
    if (chunk.channels == take.channels)
        take.append(chunk.samples.data() + (first - chunk.position) * chunk.channels, n);
    else
        take.append_silence(n);
    take.end_frame = end;
    return first;
}

void drain(Recorder& r, DrainTaps* taps, std::uint32_t sample_rate) {
    const std::uint64_t s = r.take_start_capture_frame->load(std::memory_order_acquire);
    while (const RecordChunk* chunk = r.ring->front()) {
        meter_chunk(r, *chunk);
        if (taps) taps->offer_voice(*chunk, sample_rate);
        if (r.taking) {
            const std::uint64_t p = chunk->position;
            // For a take starting at 1000, a chunk of 512 frames at 900 skips 100 and gives 412. A
            // chunk wholly before the start has a skip of at least its length.
            const std::uint64_t skip = s > p ? s - p : 0;
            if (skip < chunk->frames) {
                std::uint64_t first;
                {
                    // The lock covers only the append, so the preview tap below takes its own lock
                    // without this one held.
                    std::lock_guard lock(r.take->lock);
                    first = append_chunk(r.take->buffer, *chunk, p + skip);
                }
                if (taps && first < p + chunk->frames) {
                    const std::uint64_t from = first - p;
                    taps->push_preview(chunk->samples.data() + from * chunk->channels,
                                       (chunk->frames - from) * chunk->channels, chunk->channels);
                }
            }
        }
        // The chunk is read in place through the pointer from front(), so its slot is given back
        // only after the last use.
        r.ring->release();
    }
    copy_dropped(r);
}

}  // namespace

NewRecorder new_recorder(std::size_t capacity) {
    CaptureProducer producer = new_capture_producer(capacity);
    Recorder rec;
    rec.ring = producer.ring;
    rec.dropped_frames = producer.dropped_frames;
    rec.published_position = producer.published_position;
    return {std::move(rec), std::move(producer)};
}

void drain_discard(Recorder& r) {
    while (const RecordChunk* chunk = r.ring->front()) {
        meter_chunk(r, *chunk);
        r.ring->release();
    }
    copy_dropped(r);
}

void reset_take(Recorder& r) {
    r.taking = false;
    // This drain also copies the old dropped count into the buffer, so it has to run before the
    // counter and the buffer's copy are zeroed.
    drain_discard(r);
    r.dropped_frames->store(0, std::memory_order_relaxed);
    r.take_start_capture_frame->store(0, std::memory_order_release);
    std::lock_guard lock(r.take->lock);
    r.take->buffer.clear();
    r.take->buffer.channels = 2;
    r.take->buffer.dropped_frames = 0;
    r.take->buffer.start_frame = 0;
    r.take->buffer.end_frame = 0;
}

void start_take_at(Recorder& r, std::uint64_t session_frame, std::uint64_t capture_frame) {
    r.take_start_session_frame->store(session_frame, std::memory_order_release);
    r.take_start_capture_frame->store(capture_frame, std::memory_order_release);
    {
        std::lock_guard lock(r.take->lock);
        // Both ends start at the capture frame because append_chunk pads from end_frame. Left at
        // 0, a take starting at 1000 would open with 1000 silent frames.
        r.take->buffer.start_frame = capture_frame;
        r.take->buffer.end_frame = capture_frame;
    }
    r.taking = true;
}

void drain_capture_ring(Recorder& r, DrainTaps* taps, std::uint32_t sample_rate) { drain(r, taps, sample_rate); }

void drain_capture_ring_final(Recorder& r, DrainTaps* taps, std::uint32_t sample_rate) {
    // `taking` is still set here, so chunks waiting in the ring join the take before the pass and
    // its preview end.
    drain(r, taps, sample_rate);
    r.taking = false;
    if (taps) taps->end_preview();
}

void prepare_take(Recorder& r) {
    if (!r.taking) return;
    const std::uint64_t ahead = static_cast<std::uint64_t>(r.ring->capacity()) * kChunkFrames;
    std::size_t wanted = 0;
    std::uint64_t channels = 0;
    {
        std::lock_guard lock(r.take->lock);
        const TakeBuffer& take = r.take->buffer;
        channels = take.channels;
        // An empty take gets the channel count of the chunk that will start it.
        if (take.empty() && take.end_frame == take.start_frame)
            if (const RecordChunk* next = r.ring->front()) channels = next->channels;
        // The need is worked out under the lock, the blocks are made without it, and it is taken
        // again only to hand them over, so allocation never holds up another user of the take.
        wanted = take.spares_wanted(ahead, channels);
    }
    if (wanted == 0) return;
    std::vector<std::unique_ptr<float[]>> made;
    made.reserve(wanted);
    // Zeroed here, so that the drain does not fault the pages in either.
    for (std::size_t i = 0; i < wanted; ++i) made.push_back(std::make_unique<float[]>(TakeBuffer::kBlockFrames * channels));
    std::lock_guard lock(r.take->lock);
    r.take->buffer.add_spares(std::move(made), channels);
}

TakeBuffer take_finished(Recorder& r) {
    TakeBuffer out;
    std::lock_guard lock(r.take->lock);
    // The swap hands over the audio and any unused spares without copying samples. The buffer left
    // behind has 2 channels again, keeps the dropped count, and starts where the finished take
    // ended.
    std::swap(out, r.take->buffer);
    r.take->buffer.dropped_frames = out.dropped_frames;
    r.take->buffer.start_frame = r.take->buffer.end_frame = out.end_frame;
    return out;
}

}  // namespace recorder
