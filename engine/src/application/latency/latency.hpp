#pragma once
// Round-trip latency of a device with output 1 cabled to input 1: a click is
// played, recorded back and its onset found, five times; the median run in
// frames. These callbacks, unlike the engine's, lock and grow a buffer; they
// run only while the engine's own streams are paused.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "adapters/device/devices.hpp"
#include "adapters/device/streams.hpp"

namespace latency {

inline constexpr int kRuns = 5;
inline constexpr float kClickLevel = 0.8f;
inline constexpr std::uint64_t kClickFrames = 48;
inline constexpr float kSilence = 0.0001f;
inline constexpr float kOnsetFraction = 0.5f;
inline constexpr int kRecordMs = 1700;

struct ClickSource {
    std::mutex mutex;
    std::uint64_t frame = 0;
    std::uint64_t click_start = 0;
    std::uint16_t channels = 2;
};

struct ClickCapture {
    std::mutex mutex;
    std::vector<float> samples;
    std::uint16_t channels = 1;
};

std::uint64_t click_start(std::uint32_t output_rate);
std::size_t analysis_window(std::uint32_t output_rate);

void write_click(float* buffer, std::size_t samples, ClickSource& source);
void write_click(std::int32_t* buffer, std::size_t samples, ClickSource& source);
void write_click(std::int16_t* buffer, std::size_t samples, ClickSource& source);
void capture_first_channel(const float* buffer, std::size_t samples, ClickCapture& capture);
void capture_first_channel(const std::int32_t* buffer, std::size_t samples, ClickCapture& capture);
void capture_first_channel(const std::int16_t* buffer, std::size_t samples, ClickCapture& capture);

// The onset in the first `window` samples, or none when there is no click.
std::optional<std::size_t> find_onset(std::span<const float> capture, std::size_t window);

// The median of the run values rounded half away from zero.
std::expected<std::int64_t, devices::DeviceError> median_run(std::span<const double> runs);

// Five click-and-record runs on the device's own output and input.
std::expected<std::int64_t, devices::DeviceError> calibrate_round_trip(const devices::DeviceRecord& device);

// Pause the engine's streams around a calibration; none does nothing.
std::expected<void, devices::DeviceError> pause_streams(streams::DeviceStreams* engine_streams);
std::expected<void, devices::DeviceError> resume_streams(streams::DeviceStreams* engine_streams);

}  // namespace latency
