#pragma once
// Integrated loudness (LUFS) of an interleaved buffer: K-weighting, 400 ms
// blocks with 75 % overlap, an absolute gate at -70 LUFS and a relative gate
// 10 LU below the level of the blocks that pass it. Stateless.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace loudness {

// One channel of the whole frames, K-weighted in double from zero state.
std::vector<double> k_weight_channel(const float* samples, std::size_t frames, std::size_t channels,
                                     std::size_t channel, std::uint32_t sample_rate);

// P[0] = 0, P[j] = P[j-1] + y[j-1]^2; one entry more than `y`.
std::vector<double> square_prefix_sums(const std::vector<double>& y);

// The mean-square energy, summed over channels, of every block of `block`
// frames starting every block / 4 frames (at least 1).
std::vector<double> block_energies(const std::vector<std::vector<double>>& prefix_sums, std::size_t frames,
                                   std::size_t block);

// The loudness of the blocks passing both gates, or none when none passes.
std::optional<double> gate_blocks(const std::vector<double>& energies);

// None when the buffer is shorter than one block, or nothing passes the gates.
// A channel count of 0 is read as 1; a trailing partial frame is ignored.
std::optional<double> integrated_lufs(const float* samples, std::size_t sample_count, std::size_t channels,
                                      std::uint32_t sample_rate);

}  // namespace loudness
