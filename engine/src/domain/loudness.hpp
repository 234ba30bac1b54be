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

// The same measurement fed block by block: the K-weighting, the running
// square sums and the block energies carry across calls, so only the
// energies of the 400 ms blocks are held, at the values the whole-buffer
// functions give.
class Meter {
public:
    // A channel count of 0 is read as 1.
    Meter(std::size_t channels, std::uint32_t sample_rate);
    // Interleaved whole frames (a trailing partial frame counts only in the
    // last call).
    void add(const float* samples, std::size_t sample_count);
    // None when fewer frames than one block came, or nothing passes the gates.
    std::optional<double> integrated() const;
    const std::vector<double>& energies() const { return energies_; }

private:
    struct Channel {
        double sx1 = 0, sx2 = 0, sy1 = 0, sy2 = 0;  // shelf
        double hx1 = 0, hx2 = 0, hy1 = 0, hy2 = 0;  // high pass
        double sum = 0;                             // squares so far
    };
    void run(const float* samples, std::size_t frames);
    void events();

    std::size_t channels_;
    std::size_t block_;
    std::size_t step_;
    double coef_[10];
    std::vector<Channel> state_;
    std::uint64_t frames_ = 0;
    std::uint64_t next_start_ = 0;
    // Square sums at the starts of blocks not yet ended, oldest first.
    std::vector<double> starts_;
    std::size_t first_start_ = 0;  // index of the oldest in starts_ / channels
    std::uint64_t oldest_start_ = 0;
    std::size_t pending_ = 0;
    std::vector<double> energies_;
};

// None when the buffer is shorter than one block, or nothing passes the gates.
// A channel count of 0 is read as 1; a trailing partial frame is ignored.
std::optional<double> integrated_lufs(const float* samples, std::size_t sample_count, std::size_t channels,
                                      std::uint32_t sample_rate);

}  // namespace loudness
