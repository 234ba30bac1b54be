#pragma once
// A single smoothed biquad band (high-pass, low-pass or peaking), one
// 12 dB/octave stage per channel. A frequency of 0, or one at or above
// 0.475 x rate, bypasses it; so does a peaking gain of 0 dB. Coefficients are
// redesigned only when a 32-bit smoothed value changes.

#include <cstdint>
#include <span>

#include "dsp/src/biquad.hpp"
#include "dsp/src/smoothing.hpp"

namespace dsp {

enum class FilterKind : std::uint8_t { high_pass = 0, low_pass = 1, peaking = 2 };

class Filter {
public:
    // channels is 1 or 2 (anything else counts as 2 above 1, 1 below).
    Filter(unsigned channels, FilterKind kind, float frequency_hz) noexcept;

    void set_frequency(float hz) noexcept { frequency_.set_target(hz); }
    void set_gain_db(float db) noexcept { gain_.set_target(db); }
    void set_q(float q) noexcept { q_.set_target(q); }

    // Stores the rate, sets the 20 ms coefficients, settles the smoothers,
    // zeroes the states and designs.
    void prepare(double sample_rate) noexcept;

    // Zeroes the states.
    void reset() noexcept { biquad::clear(section_); }

    // Designs from the current smoothed values.
    void design() noexcept;

    // Whole frames of the interleaved block, in place, smoothing per frame.
    void process(std::span<float> samples) noexcept;

    bool bypassed() const noexcept { return bypassed_; }
    unsigned channels() const noexcept { return section_.channels; }
    const Smoother& frequency() const noexcept { return frequency_; }
    const Smoother& gain() const noexcept { return gain_; }
    const Smoother& q() const noexcept { return q_; }
    const BiquadSection& section() const noexcept { return section_; }

private:
    Smoother frequency_;
    Smoother gain_;
    Smoother q_;
    BiquadSection section_;
    double sample_rate_ = 0.0;
    float cached_frequency_;
    float cached_gain_;
    float cached_q_;
    FilterKind kind_;
    bool bypassed_ = true;
};

}  // namespace dsp
