#pragma once
// The last 100 ms of per-channel input peaks, for the listened input's level
// and the per-channel levels of the status.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "application/recorder/input_channels.hpp"

namespace input_meter {

using Clock = std::chrono::steady_clock;

struct Entry {
    std::array<float, 16> peaks{};
    Clock::time_point time;
};

struct InputMeter {
    std::deque<Entry> history;
    std::optional<Clock::time_point> last_block;
    std::uint64_t channel_count = 0;
    capture::InputChannels listened = capture::InputChannels::stereo(0, 1);
};

void push_block(InputMeter& meter, const float* samples, std::size_t sample_count, std::size_t channels,
                Clock::time_point time);
float max_peak(const std::deque<Entry>& entries, const capture::InputChannels& input, float floor);
std::optional<float> recent_peak(InputMeter& meter, const capture::InputChannels& input, Clock::time_point now);
std::vector<std::optional<float>> levels_per_channel(InputMeter& meter, Clock::time_point now);

}  // namespace input_meter
