/*
 * Draws a window of audio as a greyscale image with a logarithmic frequency axis.
 * render_spectrogram takes the transform, asks row_edges and row_bins which bins each row reads,
 * and reduces every frame to one value per row. Only when the largest value of all frames is known
 * does a second pass group frames into columns and turn values into bytes relative to it.
 */
#include "domain/line/spectrogram.hpp"

#include <algorithm>
#include <cmath>

#include "domain/line/numeric.hpp"
#include "domain/line/stft.hpp"

namespace line::spectrogram {

std::size_t fft_size(std::uint32_t sample_rate) {
    // At 22050 Hz this is 1881.6, whose log2 of about 10.88 rounds to 11, giving 2048. Values up
    // to 1 return early, which also keeps a zero rate away from the logarithm.
    const double o = 4096.0 * static_cast<double>(sample_rate) / 48000.0;
    if (o <= 1.0) return 64;
    const std::uint64_t e = num::to_u64(num::round_half(std::log2(o)));
    const std::uint64_t n = e >= 63 ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << e);
    return std::max<std::uint64_t>(n, 64);
}

// Neighbouring edges share a constant factor: 100 Hz, ratio 16 and 4 rows give 100, 200, 400, 800
// and 1600. rows must not be 0, which render_spectrogram rules out first.
std::vector<double> row_edges(double f_lo, double ratio, std::size_t rows) {
    std::vector<double> edges(rows + 1);
    for (std::size_t k = 0; k <= rows; ++k)
        edges[k] = f_lo * std::pow(ratio, static_cast<double>(k) / static_cast<double>(rows));
    return edges;
}

std::vector<BandBins> row_bins(std::span<const double> edges, double bw, std::size_t last) {
    std::vector<BandBins> out;
    if (edges.size() < 2) return out;
    out.reserve(edges.size() - 1);
    for (std::size_t r = 0; r + 1 < edges.size(); ++r) {
        const double lower = edges[r], upper = edges[r + 1];
        const std::size_t lo = std::min<std::uint64_t>(num::to_u64(std::ceil(lower / bw)), last);
        const std::uint64_t hf = num::to_u64(std::floor(upper / bw));
        BandBins b;
        // Wide bands take the bins between their edges: with bw 10, 100 to 200 Hz reads bins 10 to
        // 20. A band from 102 to 108 Hz holds no bin (11 > 10), so it interpolates at its
        // geometric centre, about 10.5, between bins 10 and 11.
        if (hf >= lo) {
            b.lo_bin = lo;
            b.hi_bin = std::min<std::uint64_t>(hf, last);
        } else {
            const double centre = std::sqrt(lower * upper) / bw;
            b.interpolate = true;
            b.lo_bin = std::min<std::uint64_t>(num::to_u64(std::floor(centre)), last);
            b.hi_bin = std::min(b.lo_bin + 1, last);
            b.weight = static_cast<float>(std::clamp(centre - static_cast<double>(b.lo_bin), 0.0, 1.0));
        }
        out.push_back(b);
    }
    return out;
}

std::vector<std::uint8_t> render_spectrogram(std::span<const float> samples, std::uint32_t sample_rate, float fmin,
                                             float fmax, std::size_t rows, std::size_t cols) {
    if (samples.empty() || rows == 0 || cols == 0) return {};
    const std::size_t n = fft_size(sample_rate);
    const Stft st = stft::stft_frames(samples, n, n / 4);
    const double sr = sample_rate;
    const double bw = sr / static_cast<double>(n);
    // At least one bin width, which keeps the lower edge above 0 Hz as the logarithmic spacing
    // needs.
    const double f_lo = std::fmax(static_cast<double>(fmin), bw);  // the one that is a number
    const double half = sr / 2.0;
    // A NaN fmax fails the comparison and falls back to half the sample rate.
    const double f_hi = static_cast<double>(fmax) < half ? static_cast<double>(fmax) : half;
    // Keeps the top edge just above the bottom one when fmax lies at or below f_lo, so the edges
    // still rise.
    const double top = std::max(1.0001 * f_lo, f_hi);
    const std::vector<double> edges = row_edges(f_lo, top / f_lo, rows);
    const std::vector<BandBins> table = row_bins(edges, bw, st.bins - 1);

    // frames x rows band values; h is the largest.
    const std::size_t frames = st.frames;
    std::vector<float> values(frames * rows, 0.0f);
    std::vector<float> mag(st.bins);
    float h = 0.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        const float* re = st.re.data() + f * st.bins;
        const float* im = st.im.data() + f * st.bins;
        for (std::size_t b = 0; b < st.bins; ++b) mag[b] = std::sqrt(re[b] * re[b] + im[b] * im[b]);
        float* row = values.data() + f * rows;
        for (std::size_t r = 0; r < rows; ++r) {
            const BandBins& bb = table[r];
            float v = 0.0f;
            if (bb.interpolate) {
                v = mag[bb.lo_bin] + (mag[bb.hi_bin] - mag[bb.lo_bin]) * bb.weight;
            } else {
                for (std::size_t b = bb.lo_bin; b <= bb.hi_bin; ++b)
                    if (mag[b] > v) v = mag[b];
            }
            row[r] = v;
            if (v > h) h = v;
        }
    }

    std::vector<std::uint8_t> image(rows * cols, 0);
    // Silence has no peak to divide by, so the image stays all zero.
    if (!(h > 0.0f) || frames == 0) return image;
    __extension__ typedef unsigned __int128 wide;  // frames * col cannot overflow
    const wide fr = frames;
    for (std::size_t col = 0; col < cols; ++col) {
        // 10 frames over 4 columns split as 0-1, 2-4, 5-6 and 7-9. With more columns than frames,
        // fa + 1 still gives each column one frame, so frames repeat.
        const std::size_t fa = static_cast<std::size_t>(fr * col / cols);
        const std::size_t fb = std::min(std::max(fa + 1, static_cast<std::size_t>(fr * (col + 1) / cols)), frames);
        for (std::size_t i = 0; i < rows; ++i) {
            // Bands run from low to high while image rows run top down, hence the flip.
            const std::size_t band = rows - 1 - i;
            float v = 0.0f;
            for (std::size_t f = fa; f < fb; ++f)
                if (values[f * rows + band] > v) v = values[f * rows + band];
            // The 1e-9 floor avoids the logarithm of zero. The loudest cell gives 255, -35 dB
            // gives 128, and -70 dB or less gives 0.
            const float db = 20.0f * std::log10(std::max(v / h, 1e-9f));
            const float level = std::clamp((db + 70.0f) / 70.0f, 0.0f, 1.0f);
            image[i * cols + col] = static_cast<std::uint8_t>(std::clamp(std::round(255.0f * level), 0.0f, 255.0f));
        }
    }
    return image;
}

}  // namespace line::spectrogram
