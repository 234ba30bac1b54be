#pragma once
// Offline time-stretch to an exact length, optionally pinning source frames
// to target frames (key frames). The library places key frames only roughly,
// so key frames off the uniform stretch line are first calibrated: a probe
// with a tone burst at every key frame is stretched, the bursts' landing
// points measured and the targets moved by the error, up to four times.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace time_stretch {

struct KeyFrame {
    std::uint64_t source = 0;  // frame of the input
    std::int64_t target = 0;   // frame of the output
    friend bool operator==(const KeyFrame&, const KeyFrame&) = default;
};

using StretchResult = std::expected<std::vector<float>, std::string>;

// The entry of the warp and retempo edits: calibrates key frames that are off
// the uniform line, then stretches. The output holds exactly
// target_frames x channels interleaved samples.
StretchResult stretch_with_key_frames(std::span<const float> input, unsigned channels, std::uint32_t sample_rate,
                                      std::span<const KeyFrame> key_frames, std::uint64_t target_frames);

// One stretch through the glue, without calibration.
StretchResult stretch_interleaved(std::span<const float> input, unsigned channels, std::uint32_t sample_rate,
                                  std::span<const KeyFrame> key_frames, std::uint64_t target_frames);

// Source frames and target frames, in the key frames' order.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> split_key_frames(std::span<const KeyFrame> key_frames);

// The mono probe of the calibration: silence with a 95-sample burst
// 0.8 sin(0.3 k) after every key frame's source position.
std::vector<float> probe_signal(std::uint64_t frames, std::span<const KeyFrame> key_frames);

}  // namespace time_stretch
