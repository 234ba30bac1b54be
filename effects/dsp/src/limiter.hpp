#pragma once
// Look-ahead brick-wall limiter. The detector estimates inter-sample peaks by
// 4x interpolation (windowed-sinc phases at 1/4, 1/2 and 3/4); the gain takes
// the smallest required gain of the look-ahead window, releases
// exponentially and is smoothed by a moving average over the look-ahead, so
// it reaches each peak's gain by the time the peak leaves the line. A final
// clip holds every output sample within the ceiling. Latency: look-ahead + 4.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "dsp/src/error.hpp"
#include "dsp/src/smoothing.hpp"

namespace dsp {

namespace limiter {
inline constexpr std::size_t kPhases = 3;
inline constexpr std::size_t kTaps = 8;  // offsets -3 .. 4
using Taps = std::array<std::array<double, kTaps>, kPhases>;
// The interpolation taps for p = 0.25, 0.5, 0.75, each phase summing to 1.
Taps interpolation_taps() noexcept;
// round(0.0015 x rate), at least 1.
std::size_t lookahead_frames(double sample_rate) noexcept;
}  // namespace limiter

class Limiter {
public:
    // The three values are kept as given (the setters clamp).
    static std::expected<Limiter, Error> create(unsigned channels, float ceiling_db, float release_ms,
                                                float drive_db);

    // Error::non_positive_rate unless the rate is above 0 (nothing changes).
    // Sizes the line for the rate's look-ahead, settles the drive.
    std::expected<void, Error> prepare(float sample_rate);

    // Empties the line and returns the gain to unity, keeping the rate.
    void reset() noexcept;

    void set_ceiling_db(float db) noexcept;   // [-24, 0], from the next block
    void set_release_ms(float ms) noexcept;   // [1, 2000]
    void set_drive_db(float db) noexcept;     // [0, 24], glides

    // Whole frames, in place; returns the block's gain reduction in dB
    // (<= 0; 0 for a block without a whole frame), also kept as the readout.
    // Error::limiter_not_prepared (block untouched) before any prepare.
    std::expected<float, Error> process(std::span<float> samples) noexcept;

    float gain_reduction() const noexcept { return gain_reduction_; }
    std::size_t lookahead() const noexcept { return lookahead_; }
    std::size_t latency() const noexcept { return lookahead_ + 4; }
    unsigned channels() const noexcept { return channels_; }
    float ceiling_db() const noexcept { return ceiling_db_; }
    float release_ms() const noexcept { return release_ms_; }
    double release_coefficient() const noexcept { return release_coefficient_; }
    const Smoother& drive() const noexcept { return drive_; }
    const limiter::Taps& taps() const noexcept { return taps_; }

private:
    Limiter(unsigned channels, float ceiling_db, float release_ms, float drive_db) noexcept;
    // process() frame by frame, the line read modulo its length (lines
    // shorter than one interpolation window).
    std::expected<float, Error> process_frames(std::span<float> samples) noexcept;

    unsigned channels_ = 2;
    double sample_rate_ = 0.0;
    float ceiling_db_ = -1.0f;
    float release_ms_ = 100.0f;
    Smoother drive_;
    float cached_drive_db_;
    float drive_linear_ = 1.0f;
    limiter::Taps taps_{};
    std::size_t lookahead_ = 0;
    std::vector<float> line_;  // (L + 5) frames, interleaved
    std::size_t line_frames_ = 0;
    std::size_t write_ = 0;
    // The smallest required gain of the last L + 1 frames: a ring of
    // candidates, each smaller than every later one, oldest first.
    struct Required {
        std::int64_t frame;
        double gain;
    };
    std::vector<Required> required_;  // L + 1
    std::size_t required_head_ = 0, required_count_ = 0;
    std::int64_t frame_ = 0;
    std::vector<double> average_;  // L
    std::size_t average_position_ = 0;
    double average_sum_ = 0.0;
    double envelope_ = 1.0;
    double release_coefficient_ = 0.0;
    float gain_reduction_ = 0.0f;
};

}  // namespace dsp
