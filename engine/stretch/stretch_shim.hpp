#pragma once
// The plain-function boundary over the Rubber Band Library: raw float
// buffers, 32-bit counts, integer result codes and an opaque handle. Nothing
// thrown inside crosses it.

#include <cstdint>

namespace stretch_shim {

// Stretches `input` (interleaved, input_frames x channels) to exactly
// output_frames frames in `output`, pinning the source frames of the key
// frames to their targets. Key frames with a source frame <= 0 or at or past
// the input's end, or a target <= 0, are dropped; of two with the same
// source the later wins. Frames the library does not deliver are 0.0, frames
// it delivers past the end are dropped.
// 0 on success; -1 for null buffers, counts <= 0, channels other than 1 or 2,
// or a failure inside the library.
std::int32_t stretch_offline(const float* input, std::int32_t input_frames, std::int32_t channels,
                             double sample_rate, const std::int64_t* source_frames,
                             const std::int64_t* target_frames, std::int32_t key_frame_count,
                             std::int32_t output_frames, float* output) noexcept;

// A live pitch shifter: two library instances, one active on the rendering
// thread and one primed by the handle's own worker thread.
struct LiveShifter;

// Null when channels is not 1 or 2, max_block_frames < 1, or the shifter
// could not start. Sets up and warms both instances (about 0.3 s at 48 kHz,
// the two side by side). Never call on the audio thread.
LiveShifter* create_live_shifter(double sample_rate, std::int32_t channels, std::int32_t max_block_frames) noexcept;

// Shifts frames of interleaved audio by `ratio` (quantised to 2 cents,
// clamped to one octave; 1.0 when not finite or not positive), formants
// preserved when formant_flag is non-zero. input may equal output. Calls of
// more than max_block_frames frames pass the audio through unchanged.
// Rendering thread only; allocates, frees, locks and waits for nothing.
void process_live_shifter(LiveShifter* shifter, const float* input, float* output, std::int32_t frames,
                          double ratio, std::int32_t formant_flag) noexcept;

// After a jump: the primed instance becomes active at once and the worker
// primes the other. Without a primed instance nothing happens.
// Rendering thread only; never waits.
void swap_live_shifter(LiveShifter* shifter) noexcept;

// Frames by which the output lags the input at unity; shifted audio comes
// somewhat later below unity and earlier above it (the library's own delay
// follows the ratio). 0 for null. Any thread.
std::int32_t live_shifter_latency(const LiveShifter* shifter) noexcept;

// Stops the worker (a priming in progress finishes first) and frees
// everything. Null is ignored. Never on the audio thread or the worker.
void destroy_live_shifter(LiveShifter* shifter) noexcept;

}  // namespace stretch_shim
