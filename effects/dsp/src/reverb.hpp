#pragma once
// Algorithmic reverb of the comb/all-pass family: per channel a pre-delay,
// eight damped feedback combs in parallel and four all-passes in series, then
// stereo width, an optional one-pole low cut on the wet signal and a wet/dry
// mix. Size sets the decay time (T60 from 0.25 s to 8 s), damping the
// high-frequency loss inside the combs.

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "dsp/src/error.hpp"
#include "dsp/src/smoothing.hpp"

namespace dsp {

namespace reverb {
inline constexpr std::size_t kCombs = 8;
inline constexpr std::size_t kAllPasses = 4;
// The highest rate a reverb can be prepared for.
inline constexpr double kMaxSampleRate = 192000.0;
// Line tunings at 44100 Hz.
inline constexpr std::array<std::size_t, kCombs> kLeftCombs = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
inline constexpr std::array<std::size_t, kCombs> kRightCombs = {1139, 1217, 1314, 1399, 1469, 1544, 1616, 1678};
inline constexpr std::array<std::size_t, kAllPasses> kLeftAllPasses = {556, 441, 341, 225};
inline constexpr std::array<std::size_t, kAllPasses> kRightAllPasses = {556, 448, 352, 238};
// A tuning scaled to the rate: the larger of 8 and round(tuning x rate / 44100).
std::size_t scaled_length(std::size_t tuning, double sample_rate) noexcept;
// ceil(0.2 x rate) + 2 frames.
std::size_t pre_delay_frames(double sample_rate) noexcept;
}  // namespace reverb

class Reverb {
public:
    // The values become the smoothers' current and target values.
    static std::expected<Reverb, Error> create(unsigned channels, float size, float damping, float pre_delay_ms,
                                               float width, float mix, float low_cut_hz);

    // Error::non_positive_rate unless the rate is above 0, and
    // Error::rate_above_maximum above 192000 Hz; on either nothing changes.
    // Sizes and empties every line, settles the smoothers.
    std::expected<void, Error> prepare(float sample_rate);

    // Empties every line and filter state (the tail stops).
    void reset() noexcept;

    // Targets, limited where they are used: size, damping, width and mix to
    // [0, 1], pre-delay to at least 0 ms (at most the line), low cut to
    // [0, 2000] Hz (0 is off).
    void set_size(float v) noexcept { size_.set_target(v); }
    void set_damping(float v) noexcept { damping_.set_target(v); }
    void set_pre_delay_ms(float v) noexcept { pre_delay_.set_target(v); }
    void set_width(float v) noexcept { width_.set_target(v); }
    void set_mix(float v) noexcept { mix_.set_target(v); }
    void set_low_cut_hz(float v) noexcept { low_cut_.set_target(v); }

    // Whole frames, in place. Error::reverb_not_prepared (block untouched)
    // before a successful prepare.
    std::expected<void, Error> process(std::span<float> samples) noexcept;

    unsigned channels() const noexcept { return channels_; }
    // Line lengths in frames after prepare (channel 0 left, 1 right).
    std::size_t comb_length(unsigned channel, std::size_t index) const noexcept {
        return channel_[channel & 1].combs[index % reverb::kCombs].line.length;
    }
    std::size_t all_pass_length(unsigned channel, std::size_t index) const noexcept {
        return channel_[channel & 1].all_passes[index % reverb::kAllPasses].length;
    }
    double average_comb_delay() const noexcept { return average_comb_delay_; }
    std::size_t pre_delay_length() const noexcept { return pre_delay_length_; }
    const Smoother& pre_delay() const noexcept { return pre_delay_; }

private:
    struct Line {
        float* data = nullptr;
        std::size_t length = 0;
        std::size_t position = 0;
    };
    struct Comb {
        Line line;
        double state = 0.0;
    };
    struct Channel {
        float* pre_delay = nullptr;
        std::array<Comb, reverb::kCombs> combs{};
        std::array<Line, reverb::kAllPasses> all_passes{};
        double low_cut_x = 0.0;
        double low_cut_y = 0.0;
    };

    Reverb(unsigned channels, float size, float damping, float pre_delay_ms, float width, float mix,
           float low_cut_hz) noexcept;

    std::vector<float> buffer_;  // every line of every channel
    std::array<Channel, 2> channel_{};
    unsigned channels_ = 2;
    double sample_rate_ = 0.0;
    std::size_t pre_delay_length_ = 0;
    std::size_t pre_delay_write_ = 0;
    double average_comb_delay_ = 0.0;
    Smoother size_;
    Smoother damping_;
    Smoother pre_delay_;
    Smoother width_;
    Smoother mix_;
    Smoother low_cut_;
    // Derived values and the 32-bit inputs they were computed from.
    float cached_size_;
    float cached_damping_;
    float cached_low_cut_;
    double feedback_ = 0.0;
    double damping_coefficient_ = 0.0;
    double low_cut_coefficient_ = 1.0;
};

}  // namespace dsp
