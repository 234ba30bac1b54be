#pragma once
// The last 100 ms of per-channel input peaks, for the listened input's level
// and the per-channel levels of the status.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <vector>

#include "application/recorder/input_channels.hpp"

namespace input_meter {

using Clock = std::chrono::steady_clock;

struct Entry {
    std::array<float, 16> peaks{};
    Clock::time_point time;
};

// The entries of the window, oldest first, in a fixed ring: pushing never
// allocates; when full, the oldest entry gives way.
class History {
public:
    static constexpr std::size_t kCapacity = 1024;
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    const Entry& operator[](std::size_t i) const { return slots_[(first_ + i) % kCapacity]; }
    const Entry& front() const { return (*this)[0]; }
    const Entry& back() const { return (*this)[size_ - 1]; }
    void push_back(const Entry& e) {
        if (size_ == kCapacity) pop_front();
        slots_[(first_ + size_) % kCapacity] = e;
        ++size_;
    }
    void pop_front() {
        first_ = (first_ + 1) % kCapacity;
        --size_;
    }

private:
    std::array<Entry, kCapacity> slots_{};
    std::size_t first_ = 0;
    std::size_t size_ = 0;
};

struct InputMeter {
    History history;
    std::optional<Clock::time_point> last_block;
    std::uint64_t channel_count = 0;
    capture::InputChannels listened = capture::InputChannels::stereo(0, 1);
};

void push_block(InputMeter& meter, const float* samples, std::size_t sample_count, std::size_t channels,
                Clock::time_point time);
float max_peak(const History& entries, const capture::InputChannels& input, float floor);
std::optional<float> recent_peak(InputMeter& meter, const capture::InputChannels& input, Clock::time_point now);
std::vector<std::optional<float>> levels_per_channel(InputMeter& meter, Clock::time_point now);

}  // namespace input_meter
