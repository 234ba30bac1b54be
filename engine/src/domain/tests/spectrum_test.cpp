#include "domain/spectrum.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "domain/line/tests/reference_audio.hpp"
#include "testing/support.hpp"

namespace {

using spectrum::band_spectrum;
using spectrum::kBands;
using spectrum::kBlock;

// Magnitudes of bins 0..1023 of the Hann-windowed block by a direct DFT.
std::vector<double> direct_magnitudes(const std::array<float, kBlock>& x) {
    std::vector<double> mag(kBlock / 2);
    for (std::size_t k = 0; k < kBlock / 2; ++k) {
        std::complex<double> acc = 0;
        for (std::size_t n = 0; n < kBlock; ++n) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * n / kBlock);
            acc += x[n] * w * std::polar(1.0, -2 * M_PI * static_cast<double>((n * k) % kBlock) / kBlock);
        }
        mag[k] = std::abs(acc);
    }
    return mag;
}

// The bands from the bins, as the view defines them.
std::array<double, kBands> bands_from(const std::vector<double>& mag, double rate) {
    std::array<double, kBands> out{};
    const double w = rate / kBlock, r = std::pow(2.0, 1.0 / 12);
    for (std::size_t k = 0; k < kBands; ++k) {
        const double fc = 20 * std::pow(2.0, k / 6.0);
        const long lo = std::max<long>(static_cast<long>(std::ceil(fc / r / w)), 1);
        const long hi = std::min<long>(static_cast<long>(std::floor(fc * r / w)), 1023);
        if (hi >= lo) {
            double s = 0;
            for (long b = lo; b <= hi; ++b) s += mag[b];
            out[k] = s / (hi - lo + 1);
        } else {
            const double v = std::max(fc / w, 1.0);
            const long i = std::min<long>(static_cast<long>(std::floor(v)), 1022);
            out[k] = (1 - (v - i)) * mag[i] + (v - i) * mag[i + 1];
        }
    }
    return out;
}

TEST(BandSpectrum, ZerosGiveZeros) {
    const std::array<float, kBlock> x{};
    std::array<double, kBands> out;
    out.fill(7.0);
    band_spectrum(x, 48000, out);
    for (double v : out) EXPECT_EQ(v, 0.0);
}

TEST(BandSpectrum, MatchesADirectTransform) {
    std::mt19937 gen(5);
    std::normal_distribution<float> d(0.0f, 0.3f);
    for (std::uint32_t rate : {48000u, 44100u, 96000u, 22050u, 8000u}) {
        std::array<float, kBlock> x;
        for (float& v : x) v = d(gen);
        const auto want = bands_from(direct_magnitudes(x), rate);
        std::array<double, kBands> got;
        band_spectrum(x, rate, got);
        for (std::size_t k = 0; k < kBands; ++k)
            EXPECT_NEAR(got[k], want[k], 1e-9 * std::max(1.0, std::abs(want[k]))) << rate << " band " << k;
    }
}

// A tone on bin 43 at 48 kHz: a Hann window gives 512 A at the bin and
// 256 A at its neighbours, and bin 0 (the DC value) enters no band.
TEST(BandSpectrum, ToneOnABinAndTheLowBands) {
    const double amp = 0.5, w = 48000.0 / kBlock;
    std::array<float, kBlock> x;
    for (std::size_t n = 0; n < kBlock; ++n) x[n] = static_cast<float>(amp * std::cos(2 * M_PI * 43 * n / kBlock) + 0.25);
    std::array<double, kBands> got;
    band_spectrum(x, 48000, got);
    for (std::size_t k = 0; k < kBands; ++k) {
        const double fc = 20 * std::pow(2.0, k / 6.0), r = std::pow(2.0, 1.0 / 12);
        const long lo = std::max<long>(static_cast<long>(std::ceil(fc / r / w)), 1);
        const long hi = std::min<long>(static_cast<long>(std::floor(fc * r / w)), 1023);
        const auto bin = [&](long b) {  // analytic magnitudes: the DC of 0.25 leaks into bin 1 as 512 * 0.25
            return (b == 43 ? 512 * amp : (b == 42 || b == 44) ? 256 * amp : 0.0) + (b == 1 ? 512 * 0.25 : 0.0);
        };
        double want = 0;
        if (hi >= lo) {
            for (long b = lo; b <= hi; ++b) want += bin(b);
            want /= hi - lo + 1;
        } else {
            const double v = std::max(fc / w, 1.0);
            const long i = std::min<long>(static_cast<long>(std::floor(v)), 1022);
            want = (1 - (v - i)) * bin(i) + (v - i) * bin(i + 1);
        }
        EXPECT_NEAR(got[k], want, 1e-6) << k;
    }
    // Band 0 (20 Hz) encloses no bin and interpolates from position 1: bin 1
    // alone, never the DC value of bin 0 (256).
    EXPECT_NEAR(got[0], 128.0, 1e-6);
}

// Tones made by sox: the loudest band holds the tone; at low frequencies,
// where the window's main lobe spans several bands, it is a neighbour at worst.
TEST(BandSpectrum, SoxTonesLandInTheirBand) {
    if (auto m = refaudio::missing_for_sox(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    testing_support::TempDir dir;
    for (double hz : {63.0, 125.0, 250.0, 440.0, 1000.0, 3150.0, 10000.0}) {
        const auto y = refaudio::sox_make(dir.path(), "tone", 48000, "synth 0.2 sine " + std::to_string(hz));
        ASSERT_GE(y.size(), kBlock);
        std::array<float, kBlock> x;
        std::copy_n(y.begin() + 1000, kBlock, x.begin());
        std::array<double, kBands> got;
        band_spectrum(x, 48000, got);
        std::size_t best = 0;
        for (std::size_t k = 0; k < kBands; ++k)
            if (got[k] > got[best]) best = k;
        const double fc = spectrum::band_centre_hz(best);
        const double reach = hz < 200 ? 1.0 / 12 + 1.0 / 6 : 1.0 / 12;  // the band's edges, or a neighbour's
        EXPECT_LT(std::abs(std::log2(hz / fc)), reach + 1e-9) << hz;
    }
}

TEST(BandSpectrum, LowRatesExtrapolateTheTopBands) {
    std::array<float, kBlock> x;
    for (std::size_t n = 0; n < kBlock; ++n) x[n] = static_cast<float>(std::sin(0.3 * n) + 0.1 * std::sin(2.9 * n));
    std::array<double, kBands> got;
    band_spectrum(x, 22050, got);
    const auto mag = direct_magnitudes(x);
    // At 22050 Hz band 59 (about 18.2 kHz) lies past bin 1023.
    const double w = 22050.0 / kBlock, v = spectrum::band_centre_hz(59) / w;
    EXPECT_GT(v, 1023.0);
    EXPECT_NEAR(got[59], (1 - (v - 1022)) * mag[1022] + (v - 1022) * mag[1023], 1e-9 * std::max(1.0, mag[1022]));
    for (double g : got) EXPECT_TRUE(std::isfinite(g));
}

TEST(BandSpectrum, NoRateGivesZeros) {
    std::array<float, kBlock> x;
    x.fill(0.5f);
    std::array<double, kBands> got;
    band_spectrum(x, 0, got);
    for (double v : got) EXPECT_EQ(v, 0.0);
}

}  // namespace
