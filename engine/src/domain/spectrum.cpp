/*
 * Turns one block of samples into band levels: it applies a Hann window, runs an in-place radix-2
 * FFT, takes magnitudes and reduces them to bands a sixth of an octave apart. The window, the
 * twiddle factors and the bit-reversed order come from tables built on the first use and then
 * shared by later calls. Wide bands average their bins, while bands too narrow to hold a bin are
 * interpolated.
 */
#include "domain/spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace spectrum {

namespace {

constexpr double kTwelfth = 1.0594630943592953;  // 2^(1/12)
// Has to match the block size, as 2^11 = 2048; the bit reversal and the FFT both rely on it.
constexpr std::size_t kLog2 = 11;

// cos and sin of -2 pi k / 2048 for k < 1024, and the periodic Hann window,
// computed once.
struct Tables {
    std::array<double, kBlock / 2> cos{}, sin{};
    std::array<double, kBlock> window{};
    std::array<std::uint16_t, kBlock> reversed{};
    Tables() {
        for (std::size_t n = 0; n < kBlock; ++n) {
            std::size_t r = 0;
            // Mirrors the 11 bits of n: 1 becomes 1024 and 3 becomes 1536.
            for (std::size_t b = 0; b < kLog2; ++b) r |= ((n >> b) & 1u) << (kLog2 - 1 - b);
            reversed[n] = static_cast<std::uint16_t>(r);
        }
        for (std::size_t k = 0; k < kBlock / 2; ++k) {
            const double a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kBlock);
            cos[k] = std::cos(a);
            sin[k] = std::sin(a);
        }
        for (std::size_t n = 0; n < kBlock; ++n)
            window[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kBlock);
    }
};

const Tables& tables() {
    // The language makes this initialisation happen once even with several threads, but the first
    // caller pays for building the tables.
    static const Tables t;
    return t;
}

// Saturating conversion of a bin position to an index (NaN and negatives give 0).
std::size_t to_index(double x) {
    // Written as a negated comparison so that NaN, which compares false, also ends here.
    if (!(x > 0.0)) return 0;
    if (x >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(x);
}

}  // namespace

// Six steps make an octave: band 0 is at 20 Hz and band 6 at 40 Hz.
double band_centre_hz(std::size_t k) { return 20.0 * std::exp2(static_cast<double>(k) / 6.0); }

void band_spectrum(std::span<const float, kBlock> block, std::uint32_t sample_rate, std::span<double, kBands> bands) {
    std::fill(bands.begin(), bands.end(), 0.0);
    // Without a rate there is no frequency axis to read bands from.
    if (sample_rate == 0) return;
    const Tables& t = tables();
    std::array<double, kBlock> re{}, im{};
    // Storing the input in bit-reversed order lets the in-place passes below end with the bins in
    // natural order.
    for (std::size_t n = 0; n < kBlock; ++n) re[t.reversed[n]] = static_cast<double>(block[n]) * t.window[n];
    for (std::size_t len = 2; len <= kBlock; len <<= 1) {
        // One table serves all passes: length 2 uses only entry 0, and length 2048 steps through
        // every entry.
        const std::size_t half = len / 2, stride = kBlock / len;
        for (std::size_t s = 0; s < kBlock; s += len)
            for (std::size_t j = 0; j < half; ++j) {
                const double wr = t.cos[j * stride], wi = t.sin[j * stride];
                const std::size_t a = s + j, b = a + half;
                const double xr = re[b] * wr - im[b] * wi;
                const double xi = re[b] * wi + im[b] * wr;
                // Index b is written first because it needs the old value at a, which the last two
                // lines overwrite.
                re[b] = re[a] - xr;
                im[b] = im[a] - xi;
                re[a] += xr;
                im[a] += xi;
            }
    }
    std::array<double, kBlock / 2> mag{};
    // The input is real, so the upper half of the bins would only mirror the lower one.
    for (std::size_t k = 0; k < kBlock / 2; ++k) mag[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);

    const double w = static_cast<double>(sample_rate) / static_cast<double>(kBlock);
    for (std::size_t k = 0; k < kBands; ++k) {
        const double fc = band_centre_hz(k);
        // A band reaches a twelfth of an octave to each side, and bin 0 is left out. At 48000 Hz a
        // bin is 23.4375 Hz wide, so the band at 640 Hz averages bins 26 to 28.
        const std::size_t lowest = std::max<std::size_t>(to_index(std::ceil(fc / kTwelfth / w)), 1);
        const std::size_t highest = std::min<std::size_t>(to_index(std::floor(fc * kTwelfth / w)), 1023);
        if (highest >= lowest) {
            double sum = 0.0;
            for (std::size_t b = lowest; b <= highest; ++b) sum += mag[b];
            bands[k] = sum / static_cast<double>(highest - lowest + 1);
        } else {
            // At 48000 Hz the 40 Hz band lies at 1.71 and holds no bin, so it mixes about 0.29 of
            // bin 1 with 0.71 of bin 2. The 20 Hz band is raised to position 1.
            const double v = std::max(fc / w, 1.0);
            // The cap at 1022 keeps i + 1 inside the 1024 magnitudes.
            const std::size_t i = std::min<std::size_t>(to_index(std::floor(v)), 1022);
            const double frac = v - static_cast<double>(i);
            bands[k] = (1.0 - frac) * mag[i] + frac * mag[i + 1];
        }
    }
}

}  // namespace spectrum
