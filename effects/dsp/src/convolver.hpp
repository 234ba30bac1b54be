#pragma once
// Uniformly partitioned FFT convolution (overlap-save): 512-frame partitions,
// 1024-point transforms. The wet signal passes through a pre-delay, a low cut
// and a high cut and is mixed with the dry signal, which is delayed by the
// same 512 frames. The impulse is resampled to the processing rate, limited
// to 10 s, and may be shortened by a length factor with a fade over its last
// used partitions. Latency: 512 frames.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "dsp/src/error.hpp"
#include "dsp/src/fft.hpp"
#include "dsp/src/filter.hpp"
#include "dsp/src/impulse.hpp"
#include "dsp/src/smoothing.hpp"

namespace dsp {

namespace convolver {
inline constexpr std::size_t kPartition = 512;
inline constexpr std::size_t kFftSize = 1024;
inline constexpr std::size_t kBins = 513;
inline constexpr std::size_t kLatency = kPartition;
inline constexpr double kMaxImpulseSeconds = 10.0;

// Linear-interpolation resampling of one impulse channel to the processing
// rate: floor(len x rate / impulse_rate) samples (1 when that is 0), at most
// floor(10 x rate).
std::vector<float> resample_channel(std::span<const float> source, double impulse_rate, double sample_rate);

// Partitions a length factor uses: clamp(ceil(P x length), 1, P).
std::size_t used_partitions(std::size_t partitions, float length) noexcept;

// Weight of partition j when k of P partitions are used: 1, except over the
// last max(1, floor(k / 4)) used partitions when k < P, which fade linearly
// toward 0.
double partition_weight(std::size_t j, std::size_t used, std::size_t partitions) noexcept;
}  // namespace convolver

class Convolver {
public:
    // The impulse starts as a single 1.0 at 48000 Hz (wet equals the input).
    static std::expected<Convolver, Error> create(unsigned channels, float mix, float pre_delay_ms, float length);

    // Accepted only with at least one channel and no empty channel; channels
    // past the second are dropped and the rate is raised to at least 1. Used
    // from the next prepare. Returns whether it was accepted.
    bool set_impulse(ImpulseResponse impulse);

    void set_mix(float mix) noexcept;               // [0, 1], smoothed
    void set_pre_delay_ms(float ms) noexcept;       // [0, 200], from the next block
    void set_length(float length) noexcept;         // [0.05, 1], from the next partition boundary
    void set_low_cut_hz(float hz) noexcept;         // at least 0; 0 is off
    void set_high_cut_hz(float hz) noexcept;        // at least 0; 0 is off

    // Error::non_positive_rate unless the rate is above 0 (nothing changes).
    // Resamples and partitions the impulse, sizes every buffer, resets.
    std::expected<void, Error> prepare(float sample_rate);

    // Zeroes histories, windows, blocks, dry and pre-delay lines and filter
    // states; every position back to 0.
    void reset() noexcept;

    // Whole frames, in place. Error::convolver_not_prepared (block untouched)
    // before any prepare.
    std::expected<void, Error> process(std::span<float> samples) noexcept;

    unsigned channels() const noexcept { return channels_; }
    std::size_t latency() const noexcept { return convolver::kLatency; }
    std::size_t partitions() const noexcept { return partitions_; }
    std::size_t pre_delay_length() const noexcept { return pre_delay_frames_; }
    // Resampled impulse length in frames (the longest channel) after prepare.
    std::size_t impulse_frames() const noexcept { return impulse_frames_; }
    const ImpulseResponse& impulse() const noexcept { return impulse_; }
    float length() const noexcept { return length_; }

private:
    Convolver(unsigned channels, float mix, float pre_delay_ms, float length) noexcept;
    void partition_boundary() noexcept;

    unsigned channels_ = 2;
    ImpulseResponse impulse_;
    Smoother mix_;
    float pre_delay_ms_ = 0.0f;
    float length_ = 1.0f;
    Filter low_cut_;
    Filter high_cut_;
    std::optional<Fft> fft_;
    double sample_rate_ = 0.0;
    std::size_t partitions_ = 0;
    std::size_t impulse_frames_ = 0;
    std::size_t impulse_channels_ = 1;
    // Spectra are stored kStride floats apart (513 bins padded with zeros).
    std::vector<float> spectra_re_, spectra_im_;  // [impulse channel][partition][bin]
    std::vector<float> history_re_, history_im_;  // [channel][partition][bin]
    std::size_t history_position_ = 0;
    std::vector<float> window_;        // [channel][1024]
    std::vector<float> output_block_;  // [channel][512]
    std::vector<float> dry_line_;      // [channel][512]
    std::vector<float> pre_delay_;     // B frames, interleaved
    std::size_t pre_delay_frames_ = 0;
    std::size_t pre_delay_write_ = 0;
    std::size_t block_position_ = 0;
    std::vector<float> scratch_re_, scratch_im_;  // one transform
    std::vector<float> sum_re_, sum_im_;          // the accumulation
    std::vector<float> filter_block_;             // 512 interleaved frames
};

}  // namespace dsp
