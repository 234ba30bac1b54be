#pragma once
// Planned, in-place, iterative radix-2 complex FFT (stages done in pairs, the
// bit reversal within the first pass) on separate real and imaginary arrays
// of 32-bit floats. A plan is built once per size (it allocates its tables)
// and then reused; the transforms allocate nothing and do no trigonometry. A plan holds no mutable state: one plan may serve any
// number of transforms, one thread at a time per call.
//
//   forward:  X[k] = sum_j x[j] e^(-2 pi i jk/n), unscaled
//   inverse:  x[j] = 1/n sum_k X[k] e^(+2 pi i jk/n), so inverse(forward(x)) == x
//
// Both arrays must hold at least size() elements and must not overlap; only
// the first size() elements are read or written.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "dsp/src/error.hpp"

namespace dsp {

namespace fft {
enum class Direction : std::uint8_t { forward, inverse };
}  // namespace fft

class Fft {
public:
    // Error::fft_size unless size is a power of two from 2 to 2^31.
    static std::expected<Fft, Error> create(std::size_t size);

    std::size_t size() const noexcept { return size_; }

    // Error::fft_arrays_too_short (arrays untouched) when either array holds
    // fewer than size() elements.
    std::expected<void, Error> forward(std::span<float> re, std::span<float> im) const noexcept;
    std::expected<void, Error> inverse(std::span<float> re, std::span<float> im) const noexcept;

    // The unscaled transform in either direction (inverse() is this followed
    // by the 1/n scaling).
    std::expected<void, Error> transform(std::span<float> re, std::span<float> im,
                                         fft::Direction direction) const noexcept;

    // cos(-2 pi k/n) and sin(-2 pi k/n) for k < n/2, and the bit-reversed
    // value of each index over log2(n) bits.
    std::span<const float> cos_table() const noexcept { return cos_table_; }
    std::span<const float> sin_table() const noexcept { return sin_table_; }
    std::span<const std::uint32_t> bit_reverse() const noexcept { return bit_reverse_; }

private:
    Fft() = default;
    // The outputs are multiplied by factor unless it is 1.
    void run(float* re, float* im, fft::Direction direction, float factor) const noexcept;

    std::size_t size_ = 0;
    unsigned log2_size_ = 0;
    std::vector<float> cos_table_;
    std::vector<float> sin_table_;
    std::vector<std::uint32_t> bit_reverse_;
    // Below 16 points: index pairs (j, bit_reverse[j]) with j < bit_reverse[j].
    std::vector<std::uint32_t> swaps_;
    // From 16 points: column pairs (c, r) with c <= r, r being c reversed
    // over log2(n) - 4 bits; the first pass reverses and does two stages.
    std::vector<std::uint32_t> columns_;
    // The twiddles of each stage laid out contiguously: the stage of half
    // size h uses entries h .. 2h-1, entry h + i being table entry i * n/(2h).
    // The inverse's sines are the forward's negated.
    std::vector<float> stage_cos_;
    std::vector<float> stage_sin_forward_;
    std::vector<float> stage_sin_inverse_;
};

}  // namespace dsp
