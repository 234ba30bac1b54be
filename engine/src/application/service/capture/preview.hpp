#pragma once
// The live preview of the take being recorded: one peak per channel every
// 20 ms, read by clients a window at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "application/recorder/input_channels.hpp"
#include "records/recording.hpp"

namespace preview {

struct CapturePreview {
    std::vector<std::array<float, 16>> peaks;
    std::uint64_t capture_id = 0;
    std::int64_t first_session_frame = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t bucket = 1;
    std::uint32_t fill = 0;
    std::array<float, 16> maxima{};
    bool active = false;
};

using PeaksWindow = control::CapturePreviewResponse;

CapturePreview new_preview(std::uint32_t sample_rate);
// Starts a pass: active, the next capture id, the pass's first session frame.
void start(CapturePreview& p, std::uint64_t capture_id, std::int64_t first_session_frame, std::uint32_t sample_rate);
void push_block(CapturePreview& p, const float* samples, std::size_t sample_count, std::size_t channels);
float listened_peaks(const std::array<float, 16>& entry, const capture::InputChannels& input);
std::vector<float> channel_peaks(const std::vector<std::array<float, 16>>& window, std::uint8_t channel);
PeaksWindow peaks_since(const CapturePreview& p, std::uint32_t since, std::optional<std::int64_t> from_frame,
                        const capture::InputChannels& input);

}  // namespace preview
