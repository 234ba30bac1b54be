/*
 * Runs interleaved audio through cascades of second-order filters and computes the coefficients
 * for them. A design function turns frequency, gain and width into a coefficient set,
 * set_coefficients copies it into the section, and process then filters blocks in place. The
 * filter state lives in the caller's section and carries over between blocks, so consecutive
 * blocks join without a break.
 */
#include "dsp/src/biquad.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace dsp::biquad {

namespace {

// At 48 kHz the ceiling is 22800 Hz. Staying below half the rate keeps sin(w0) above zero, so
// alpha in the designs is positive.
double clamp_frequency(double freq, double sample_rate) noexcept {
    return std::min(std::max(freq, 1.0), 0.475 * sample_rate);
}

// Angle in radians per sample: 12 kHz at 48 kHz gives pi/2.
double omega(double freq, double sample_rate) noexcept {
    return 2.0 * std::numbers::pi * clamp_frequency(freq, sample_rate) / sample_rate;
}

BiquadCoefficients normalise(double b0, double b1, double b2, double a0, double a1, double a2) noexcept {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Smallest value of the shelf's (A + 1/A)(1/S - 1) + 2 term: 1/Q^2 at Q = 10.
constexpr double kShelfTermFloor = 0.01;

}  // namespace

void process(BiquadSection& section, std::span<float> samples) noexcept {
    if (section.stages == 0) return;
    const std::size_t ch = section.channels;
    const std::size_t frames = samples.size() / ch;
    float* p = samples.data();
    for (std::size_t i = 0; i < frames; ++i, p += ch) process_frame(section, p);
}

// Leaves z1 and z2 alone, so a running filter can be retuned without a reset. Stages not in use
// are skipped: after raising the stage count, call this again or the added stage keeps its old
// coefficients.
void set_coefficients(BiquadSection& section, const BiquadCoefficients& c) noexcept {
    for (unsigned ch = 0; ch < section.channels; ++ch) {
        for (unsigned s = 0; s < section.stages; ++s) {
            Biquad& f = section.biquads[ch][s];
            f.b0 = c.b0;
            f.b1 = c.b1;
            f.b2 = c.b2;
            f.a1 = c.a1;
            f.a2 = c.a2;
        }
    }
}

void set_stages(BiquadSection& section, unsigned stages) noexcept {
    // Capped before the comparison, so asking for 5 on a two-stage section changes nothing and
    // keeps its state.
    stages = std::min(stages, 2u);
    if (stages == section.stages) return;
    clear(section);
    section.stages = stages;
}

// Covers unused stages too, so one enabled later starts from silence.
void clear(BiquadSection& section) noexcept {
    for (auto& channel : section.biquads) {
        for (auto& f : channel) {
            f.z1 = 0.0;
            f.z2 = 0.0;
        }
    }
}

BiquadCoefficients high_pass(double freq, double sample_rate) noexcept {
    const double w0 = omega(freq, sample_rate);
    const double cw = std::cos(w0);
    // sin(w0) / (2Q) with Q = 1/sqrt(2), the Butterworth value: 3 dB down at the cutoff for one
    // stage.
    const double alpha = std::sin(w0) / std::numbers::sqrt2;
    return normalise((1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

BiquadCoefficients low_pass(double freq, double sample_rate) noexcept {
    const double w0 = omega(freq, sample_rate);
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / std::numbers::sqrt2;
    return normalise((1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

BiquadCoefficients peaking(double freq, double gain_db, double q, double sample_rate) noexcept {
    const double w0 = omega(freq, sample_rate);
    const double cw = std::cos(w0);
    // Square root of the linear gain, since the centre gain is a * a: +12 dB gives a = 1.995 and a
    // gain of 3.98. At 0 dB a is 1, numerator equals denominator and the filter is flat.
    const double a = std::pow(10.0, gain_db / 40.0);
    const double alpha = std::sin(w0) / (2.0 * std::max(q, 0.1));
    return normalise(1.0 + alpha * a, -2.0 * cw, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cw, 1.0 - alpha / a);
}

BiquadCoefficients band_pass(double freq, double q, double sample_rate) noexcept {
    const double w0 = omega(freq, sample_rate);
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * std::max(q, 0.1));
    return normalise(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

BiquadCoefficients shelf(Shelf kind, double freq, double gain_db, double slope, double sample_rate) noexcept {
    const double w0 = omega(freq, sample_rate);
    const double cw = std::cos(w0);
    const double a = std::pow(10.0, gain_db / 40.0);
    const double s = std::max(slope, 0.1);
    // With +24 dB and slope 2, a is 3.98 and the sum is 4.23 * -0.5 + 2 = -0.12, which the floor
    // lifts to 0.01 before the square root.
    const double term = std::max((a + 1.0 / a) * (1.0 / s - 1.0) + 2.0, kShelfTermFloor);
    const double alpha = std::sin(w0) / 2.0 * std::sqrt(term);
    const double k = 2.0 * std::sqrt(a) * alpha;
    if (kind == Shelf::low) {
        return normalise(a * ((a + 1.0) - (a - 1.0) * cw + k), 2.0 * a * ((a - 1.0) - (a + 1.0) * cw),
                         a * ((a + 1.0) - (a - 1.0) * cw - k), (a + 1.0) + (a - 1.0) * cw + k,
                         -2.0 * ((a - 1.0) + (a + 1.0) * cw), (a + 1.0) + (a - 1.0) * cw - k);
    }
    // The low shelf mirrored in frequency: cw changes sign throughout, and b1 and a1 are negated.
    return normalise(a * ((a + 1.0) + (a - 1.0) * cw + k), -2.0 * a * ((a - 1.0) + (a + 1.0) * cw),
                     a * ((a + 1.0) + (a - 1.0) * cw - k), (a + 1.0) - (a - 1.0) * cw + k,
                     2.0 * ((a - 1.0) - (a + 1.0) * cw), (a + 1.0) - (a - 1.0) * cw - k);
}

}  // namespace dsp::biquad
