#pragma once
// A small greyscale picture of a mono window: rows of logarithmically spaced
// bands from the highest (row 0) to the lowest, columns of time, one byte per
// cell on a 70 dB scale below the loudest cell.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace line::spectrogram {

// How one image row reads a spectrum frame.
struct BandBins {
    bool interpolate = false;  // false: largest magnitude of lo_bin .. hi_bin
    float weight = 0.0f;       // weight of hi_bin when interpolating
    std::size_t lo_bin = 0;
    std::size_t hi_bin = 0;    // inclusive
    friend bool operator==(const BandBins&, const BandBins&) = default;
};

// 4096 at 48 kHz, scaled with the rate to the nearest power of two, at least 64.
std::size_t fft_size(std::uint32_t sample_rate);

// rows + 1 edges f_lo * ratio^(k / rows).
std::vector<double> row_edges(double f_lo, double ratio, std::size_t rows);

// One entry per pair of neighbouring edges; bw is the bin width, last the
// highest bin index.
std::vector<BandBins> row_bins(std::span<const double> edges, double bw, std::size_t last);

// rows * cols bytes, row-major; empty without samples, rows or cols.
std::vector<std::uint8_t> render_spectrogram(std::span<const float> samples, std::uint32_t sample_rate, float fmin,
                                             float fmax, std::size_t rows, std::size_t cols);

}  // namespace line::spectrogram
