#pragma once
// Short-time Fourier transform with a periodic Hann window and frames
// centred on multiples of the hop, and its inverse by weighted overlap-add
// with per-sample normalisation.

#include <cstddef>
#include <span>
#include <vector>

namespace line::stft {

// Bin b of frame i is at index i * bins + b; frame i is centred on sample
// i * hop and bin b stands for b * rate / size.
struct Stft {
    std::vector<float> re;
    std::vector<float> im;
    std::size_t size = 0;    // window and FFT length, a power of two
    std::size_t hop = 0;     // at least 1
    std::size_t frames = 0;
    std::size_t bins = 0;    // size / 2 + 1
};

// w[k] = 0.5 - 0.5 cos(2 pi k / n), computed in double precision.
std::vector<float> hann_window(std::size_t n);

// floor(length / hop) + 1 frames (hop 0 counts as 1). `size` must be a power
// of two of at least 2; any other size gives a transform without frames.
Stft stft_frames(std::span<const float> samples, std::size_t size, std::size_t hop);

// Exactly out_len samples: the window-weighted overlap-add of the inverse
// frames divided by the window power, 0 where that power is 1e-8 or less.
std::vector<float> istft(const Stft& transform, std::size_t out_len);

}  // namespace line::stft

namespace line {
using stft::Stft;
}
