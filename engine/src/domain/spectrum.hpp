#pragma once
// Band spectrum of a block of captured audio for the insert spectrum view:
// a Hann-windowed 2048-point DFT averaged into 60 bands a sixth of an octave
// apart from 20 Hz. Fixed sizes; nothing is allocated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace spectrum {

inline constexpr std::size_t kBlock = 2048;
inline constexpr std::size_t kBands = 60;

// Centre frequency of band k: 20 * 2^(k / 6) Hz.
double band_centre_hz(std::size_t k);

// Linear band magnitudes of a 2048-sample block (oldest first) into `bands`.
void band_spectrum(std::span<const float, kBlock> block, std::uint32_t sample_rate,
                   std::span<double, kBands> bands);

}  // namespace spectrum
