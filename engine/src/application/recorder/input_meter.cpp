/*
 * Stores one set of channel peaks per pushed block and answers levels in decibels from the entries
 * still inside the window. Both pushing and reading drop expired entries from the front, so even a
 * query changes the meter, and callers that share one must lock around both.
 */
#include "application/recorder/input_meter.hpp"

#include <algorithm>
#include <cmath>

namespace input_meter {

namespace {

constexpr auto kWindow = std::chrono::milliseconds(100);

// NaN counts as silence, so it cannot hide the other samples of its block.
float clipped_abs(float x) { return std::isnan(x) ? 0.0f : std::min(std::fabs(x), 1.0f); }

}  // namespace

void push_block(InputMeter& meter, const float* samples, std::size_t sample_count, std::size_t channels,
                Clock::time_point time) {
    // The clamp keeps the division below from dividing by zero and the channel index inside the 16
    // peaks. An incomplete last frame is left out.
    const std::size_t k = std::clamp<std::size_t>(channels, 1, 16);
    const std::size_t frames = sample_count / k;
    Entry e;
    e.time = time;
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < k; ++c) e.peaks[c] = std::max(e.peaks[c], clipped_abs(samples[f * k + c]));
    meter.history.push_back(e);
    meter.last_block = time;
    meter.channel_count = k;
    while (!meter.history.empty() && time - meter.history.front().time > kWindow) meter.history.pop_front();
}

float max_peak(const History& entries, const capture::InputChannels& input, float floor) {
    float peak = floor;
    auto take = [&](const Entry& e, std::uint8_t c) {
        if (c >= 16 || std::isnan(e.peaks[c])) return;
        peak = std::max(peak, e.peaks[c]);
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        take(e, input.first);
        if (input.is_stereo()) take(e, input.second);
    }
    return peak;
}

std::optional<float> recent_peak(InputMeter& meter, const capture::InputChannels& input, Clock::time_point now) {
    // No value means that no block arrived within the window; silence that did arrive reads -120
    // instead. An age of exactly 100 ms still counts.
    if (!meter.last_block || now - *meter.last_block > kWindow) return std::nullopt;
    while (!meter.history.empty() && now - meter.history.front().time > kWindow) meter.history.pop_front();
    const float peak = max_peak(meter.history, input, 0.0f);
    // 1e-6 is exactly -120 dB, and returning here keeps zero away from the logarithm.
    if (peak <= 1e-6f) return -120.0f;
    return std::max(20.0f * std::log10(peak), -120.0f);
}

std::vector<std::optional<float>> levels_per_channel(InputMeter& meter, Clock::time_point now) {
    std::vector<std::optional<float>> out;
    for (std::uint64_t k = 0; k < meter.channel_count; ++k)
        out.push_back(recent_peak(meter, capture::InputChannels::mono(static_cast<std::uint8_t>(k)), now));
    return out;
}

}  // namespace input_meter
