#pragma once
// Smoothed parameters and the denormal guard shared by every processor.

#include <cmath>
#include <limits>

namespace dsp {

// Magnitudes below this are replaced by 0 in every state, envelope, smoothed
// value, delay-line write and output sample.
inline constexpr double kDenormalFloor = 1e-20;

inline double flush(double x) noexcept { return std::fabs(x) < kDenormalFloor ? 0.0 : x; }
inline float flush(float x) noexcept { return std::fabs(x) < static_cast<float>(kDenormalFloor) ? 0.0f : x; }

inline constexpr double kUnlimitedStep = std::numeric_limits<double>::infinity();

// 1 - exp(-1 / (0.020 * rate)): a one-pole law with a 20 ms time constant.
double smoothing_coefficient(double sample_rate) noexcept;

// A parameter that glides from its current value toward a target, by a
// one-pole law with at most max_step of change per frame. The coefficient is
// 0 until prepare, so the value stays put before then.
struct Smoother {
    double current = 0.0;
    double target = 0.0;
    double coefficient = 0.0;
    double max_step = kUnlimitedStep;

    Smoother() = default;
    explicit Smoother(double value, double step_limit = kUnlimitedStep) noexcept
        : current(value), target(value), max_step(step_limit) {}

    // Sets the 20 ms coefficient for the rate and jumps to the target.
    void prepare(double sample_rate) noexcept {
        coefficient = smoothing_coefficient(sample_rate);
        current = target;
    }

    void set_target(double value) noexcept { target = value; }

    // One frame's step; returns the new current value.
    double step() noexcept {
        double delta = (target - current) * coefficient;
        if (delta > max_step) delta = max_step;
        if (delta < -max_step) delta = -max_step;
        const double next = flush(current + delta);
        // A step too small to move the value lands on the target, so that
        // the glide ends and the value can settle.
        current = next == current && delta != 0.0 ? target : next;
        return current;
    }

    // Whether step() would leave the value exactly as it is, so that a block
    // can skip stepping: at its target, finite, not a lone -0.0 and not in the
    // range that the flush would zero.
    bool settled() const noexcept {
        return current == target && std::isfinite(current) &&
               (current == 0.0 ? !std::signbit(current) : std::fabs(current) >= kDenormalFloor);
    }

    // The current value narrowed to 32 bits, the form processors compare.
    float value() const noexcept { return static_cast<float>(current); }
};

}  // namespace dsp
