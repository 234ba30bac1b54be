#pragma once
// The engine's device streams: an output stream whose callback renders in
// chunks of at most 512 frames and converts to the device's format, and an
// input stream whose callback hands at most 16 channels of every frame to the
// recorder's ring. Neither callback locks, allocates, frees or waits.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "adapters/device/capture_ring.hpp"
#include "adapters/device/devices.hpp"
#include "adapters/device/sound.hpp"
#include "domain/renderer/metrics.hpp"

namespace renderer {
struct Renderer;
}

namespace streams {

inline constexpr std::size_t kRenderChunkFrames = 512;
inline constexpr std::size_t kInputScratch = 8192;

// What the output callback plays: interleaved stereo blocks of `samples`
// floats (at most 1024), and the play position after them.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    virtual void render(float* out, std::size_t samples) noexcept = 0;
    virtual std::int64_t play_position() const noexcept = 0;
};

// The live renderer as the output callback's source.
std::unique_ptr<BlockSource> renderer_source(std::unique_ptr<renderer::Renderer> r);

// Mono channel `a`, or the pair a and b; 0-based.
struct InputChannels {
    std::uint16_t a = 0;
    std::optional<std::uint16_t> b;
    std::uint16_t highest() const { return b && *b > a ? *b : a; }
};

struct CaptureRequest {
    recorder::CaptureProducer producer;
    InputChannels listen;
};

struct DeviceStreams {
    std::unique_ptr<sound::Stream> output;
    std::unique_ptr<sound::Stream> input;
    std::shared_ptr<std::atomic<std::uint64_t>> output_frames;
    std::shared_ptr<std::atomic<std::uint64_t>> capture_position;
    std::shared_ptr<std::atomic<std::int64_t>> output_offset;
    std::shared_ptr<std::atomic<std::uint64_t>> stream_errors;
    // Steady-clock nanoseconds of the latest output callback; 0 before one.
    std::shared_ptr<std::atomic<std::int64_t>> last_callback_ns;
};

struct OutputRender {
    std::unique_ptr<BlockSource> source;
    std::shared_ptr<std::atomic<std::uint64_t>> output_frames;
    std::shared_ptr<std::atomic<std::int64_t>> output_offset;
    std::size_t channels = 2;
    std::shared_ptr<std::atomic<std::int64_t>> last_callback_ns;  // none: not kept
};

struct InputCapture {
    std::vector<float> scratch = std::vector<float>(kInputScratch, 0.0f);
    recorder::CaptureProducer producer;
    std::size_t channels = 2;
};

// The data callbacks, one per device format.
void render_to_device(float* buffer, std::size_t samples, OutputRender& state) noexcept;
void render_to_device(std::int32_t* buffer, std::size_t samples, OutputRender& state) noexcept;
void render_to_device(std::int16_t* buffer, std::size_t samples, OutputRender& state) noexcept;
void capture_from_device(const float* buffer, std::size_t samples, InputCapture& state) noexcept;
void capture_from_device(const std::int32_t* buffer, std::size_t samples, InputCapture& state) noexcept;
void capture_from_device(const std::int16_t* buffer, std::size_t samples, InputCapture& state) noexcept;

// The error callbacks: count, never stop a stream.
void count_output_error(std::atomic<std::uint64_t>& stream_errors, renderer::RenderMetrics* metrics) noexcept;
void count_input_error(std::atomic<std::uint64_t>& stream_errors) noexcept;

// Builds, unstarted, the output stream and, with a capture request that fits
// the input, the input stream (on `input`, else on the output device).
std::expected<DeviceStreams, devices::DeviceError> build_streams(
    const devices::DeviceRecord& output, const std::optional<devices::DeviceRecord>& input, std::uint32_t sample_rate,
    std::unique_ptr<BlockSource> source, std::optional<CaptureRequest> capture,
    std::shared_ptr<renderer::RenderMetrics> metrics);

// Input then output; pause: output then input. None does nothing.
std::expected<void, devices::DeviceError> play_streams(DeviceStreams* s);
std::expected<void, devices::DeviceError> pause_streams(DeviceStreams* s);

bool accepted_format(sound::SampleFormat f);

}  // namespace streams
