#pragma once
// Keeps one melodic line of a recording: the STFT is multiplied by a fixed
// band mask or by a harmonic comb that follows the line's pitch, resynthesised
// by overlap-add and scaled to a peak of 0.6.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "domain/line/notes_types.hpp"

namespace line::mask {

// Follow the pitch between low_hz and high_hz; where it is unvoiced, follow
// the fallback notes or a second track reaching down to gap_low_hz.
struct FollowMode {
    float low_hz = 0;
    float high_hz = 0;
    float gap_low_hz = 0;
};
// A fixed band with raised-cosine skirts of a sixth of an octave.
struct BandMode {
    float low_hz = 0;
    float high_hz = 0;
};
using LineMode = std::variant<FollowMode, BandMode>;

struct IsolationReportDto {
    float line_present = 0;  // share of voiced frames (1 in band mode)
    float gap_filled = 0;    // share of frames filled from the low track
    float low_hz = 0;
    float high_hz = 0;
};

struct IsolatedLine {
    std::vector<float> samples;
    IsolationReportDto report;
};

// 2^round(log2(0.043 rate)), at least 64; the hop is an eighth of it.
std::size_t fft_size(std::uint32_t sample_rate);

// The band-mode factor of one bin frequency.
float band_gain(float f, float low_hz, float high_hz);

// The harmonic comb of one frame with target v Hz: row[b] (bin b at
// b * bin_hz) is raised to a triangle 60 cents wide either side of each
// harmonic k * v <= 10000 Hz. By harmonic walks the bins of each triangle; by
// bin gives each bin its best harmonic, the same factors at a cost bounded by
// the bins, used when the harmonics outnumber the bins.
void add_comb_by_harmonic(float* row, std::size_t bins, float bin_hz, float v);
void add_comb_by_bin(float* row, std::size_t bins, float bin_hz, float v);

IsolatedLine isolate_line(std::span<const float> samples, std::uint32_t sample_rate, const LineMode& mode,
                          std::span<const Note> fallback, float tuning);

}  // namespace line::mask

namespace line {
using mask::LineMode;
}
