#pragma once
// A variable-ratio resampler over precomputed polyphase tables: Kaiser-
// windowed sinc kernels of 32 taps in 256 phases (linearly interpolated),
// one table per cutoff class, shared by every instance. Reading steps
// `step` input frames per output frame; steps above 1 use a kernel whose
// cutoff falls below the output's Nyquist frequency. Output frame k is
// centred on input position start + sum of the steps before it, so at step
// 1 with a whole position the output is the input, sample for sample.
// Nothing allocates after construction.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stretch_shim {

class PolyphaseResampler {
public:
    static constexpr int kHalf = 16;  // taps on each side
    static constexpr int kTaps = 2 * kHalf;
    static constexpr int kPhases = 256;

    // `capacity` input frames may wait per channel.
    PolyphaseResampler(std::size_t channels, std::size_t capacity);

    // Empty, at position 0 and step 1, without pending changes.
    void reset();

    // Appends n planar frames; frames beyond the capacity are dropped.
    void write(const float* const* in, std::size_t n) noexcept;

    // Writes up to max_out planar frames to out; returns how many. Stops
    // when the kernel would reach past the frames written so far.
    std::size_t read(float* const* out, std::size_t max_out) noexcept;

    // The step from now on, or from the input position `at` on (a later
    // change replaces one still pending).
    void set_step(double step) noexcept;
    void set_step_at(double step, double at) noexcept;

    // Absolute input position of the next output frame.
    double position() const noexcept { return static_cast<double>(base_) + pos_; }
    double step() const noexcept { return step_; }
    // Absolute input position just past the frames written so far.
    double written() const noexcept {
        return static_cast<double>(base_) + static_cast<double>(len_) - static_cast<double>(kHalf - 1);
    }

private:
    void select_table() noexcept;

    std::size_t channels_;
    std::size_t capacity_;
    std::vector<std::vector<float>> fifo_;  // per channel, kHalf - 1 frames of history first
    std::size_t len_ = 0;                   // frames held, history included
    std::uint64_t base_ = 0;                // absolute position of fifo index kHalf - 1
    double pos_ = 0.0;                      // position of the next output, relative to base_
    double step_ = 1.0;
    const float* table_ = nullptr;
    bool pending_ = false;
    double pending_step_ = 1.0;
    double pending_at_ = 0.0;
};

}  // namespace stretch_shim
