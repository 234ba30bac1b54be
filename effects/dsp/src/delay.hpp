#pragma once
// Feedback delay of up to 2 s per channel: a smoothly variable, linearly
// interpolated time, feedback limited to 0.95 and a wet/dry cross-fade. The
// shortest delay is one frame: shorter times (0 ms included) read the frame
// before, never the slot about to be overwritten.

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "dsp/src/error.hpp"
#include "dsp/src/smoothing.hpp"

namespace dsp {

namespace delay {
// ceil(2 x rate) + 2 frames per channel.
std::size_t line_frames(double sample_rate) noexcept;
}  // namespace delay

class Delay {
public:
    // The three values become the smoothers' current and target values.
    static std::expected<Delay, Error> create(unsigned channels, float time_ms, float feedback, float mix);

    // Error::non_positive_rate unless the rate is above 0 (nothing changes).
    // Allocates and zeroes the line, settles the smoothers.
    std::expected<void, Error> prepare(float sample_rate);

    // Empties the line.
    void reset() noexcept;

    // Targets, limited where they are used: time to [1 frame, length - 2
    // frames], feedback to [0, 0.95], mix to [0, 1].
    void set_time_ms(float ms) noexcept { time_.set_target(ms); }
    void set_feedback(float feedback) noexcept { feedback_.set_target(feedback); }
    void set_mix(float mix) noexcept { mix_.set_target(mix); }

    // Whole frames, in place. Error::delay_not_prepared (block untouched)
    // before any prepare.
    std::expected<void, Error> process(std::span<float> samples) noexcept;

    std::size_t length() const noexcept { return length_; }
    unsigned channels() const noexcept { return channels_; }
    const Smoother& time() const noexcept { return time_; }

private:
    Delay(unsigned channels, float time_ms, float feedback, float mix) noexcept;

    std::vector<float> line_;  // channel k at [k x length, (k + 1) x length)
    std::size_t length_ = 0;
    std::size_t write_ = 0;
    Smoother time_;
    Smoother feedback_;
    Smoother mix_;
    unsigned channels_ = 2;
    double sample_rate_ = 0.0;
};

}  // namespace dsp
