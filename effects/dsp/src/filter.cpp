/*
 * Runs one biquad band whose frequency, gain and Q are smoothed frame by frame. Processing steps
 * the three smoothers, compares their values with the cached ones and redesigns only on a change.
 * The design step also decides the bypass, under which samples pass unchanged. prepare() has to
 * come first: the rate starts at 0, and at that rate every frequency is bypassed.
 */
#include "dsp/src/filter.hpp"

#include <limits>

namespace dsp {

namespace {
constexpr float kInvalid = std::numeric_limits<float>::quiet_NaN();
constexpr double kZeroFrequency = 0x1p-150;  // anything at or below counts as zero
}  // namespace

Filter::Filter(unsigned channels, FilterKind kind, float frequency_hz) noexcept
    : frequency_(frequency_hz),
      gain_(0.0, 0.01),
      q_(1.0, 0.01),
      section_(channels, 1),
      cached_frequency_(kInvalid),
      cached_gain_(kInvalid),
      cached_q_(kInvalid),
      kind_(kind) {}

void Filter::prepare(double sample_rate) noexcept {
    sample_rate_ = sample_rate;
    frequency_.prepare(sample_rate);
    gain_.prepare(sample_rate);
    q_.prepare(sample_rate);
    biquad::clear(section_);
    cached_frequency_ = frequency_.value();
    cached_gain_ = gain_.value();
    cached_q_ = q_.value();
    design();
}

void Filter::design() noexcept {
    const float freq = frequency_.value();
    // The negated comparison also sends a NaN frequency to the bypass. At 48000 Hz the limit is
    // 22800 Hz. The section keeps its earlier coefficients meanwhile.
    if (static_cast<double>(freq) <= kZeroFrequency || !(freq < 0.475 * sample_rate_)) {
        bypassed_ = true;
        return;
    }
    BiquadCoefficients c;
    switch (kind_) {
        case FilterKind::peaking:
            bypassed_ = gain_.value() == 0.0f;
            if (bypassed_) return;
            c = biquad::peaking(freq, gain_.value(), q_.value(), sample_rate_);
            break;
        case FilterKind::high_pass:
            c = biquad::high_pass(freq, sample_rate_);
            bypassed_ = false;
            break;
        default:
            c = biquad::low_pass(freq, sample_rate_);
            bypassed_ = false;
            break;
    }
    biquad::set_coefficients(section_, c);
}

void Filter::process(std::span<float> samples) noexcept {
    const std::size_t ch = section_.channels;
    // A trailing partial frame is left untouched: 7 stereo samples give 3 frames.
    const std::size_t frames = samples.size() / ch;
    float* p = samples.data();
    for (std::size_t i = 0; i < frames; ++i, p += ch) {
        frequency_.step();
        gain_.step();
        q_.step();
        const float f = frequency_.value(), g = gain_.value(), q = q_.value();
        if (f != cached_frequency_ || g != cached_gain_ || q != cached_q_) {
            // Cached before designing, so a steady bypassed band is not redesigned on every frame
            // either.
            cached_frequency_ = f;
            cached_gain_ = g;
            cached_q_ = q;
            design();
        }
        if (!bypassed_) biquad::process_frame(section_, p);
    }
}

}  // namespace dsp
