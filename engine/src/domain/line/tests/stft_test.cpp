/*
 * Checks the short-time Fourier transform and its inverse by window shape, frame counts, frame
 * values, frame position and reconstruction. Forward results are held against a direct
 * double-precision sum, and the inverse is fed the output of stft_frames, with or without changed
 * bins. Spectra lie frame after frame in the flat arrays re and im, so bin b of frame i is at i *
 * bins + b.
 */
#include "domain/line/stft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

using line::stft::istft;
using line::stft::stft_frames;

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = d(gen);
    return x;
}

// The window is periodic: w[0] is 0 and has no twin at the far end, so w[k] pairs with w[n - k]
// and the peak of 1 falls exactly on n / 2. For n = 2 the window is 0, 1.
TEST(HannWindow, PeriodicShape) {
    for (std::size_t n : {2u, 64u, 2048u}) {
        const auto w = line::stft::hann_window(n);
        ASSERT_EQ(w.size(), n);
        EXPECT_EQ(w[0], 0.0f);
        EXPECT_EQ(w[n / 2], 1.0f);
        for (std::size_t k = 1; k < n; ++k) EXPECT_NEAR(w[k], w[n - k], 1e-7) << k;  // periodic symmetry
    }
}

TEST(Stft, FrameCounts) {
    struct Case {
        std::size_t length, size, hop, frames;
    };
    // The count is length / hop + 1 in integer division: 1000 / 256 gives 3, hence 4 frames. Empty
    // input still gives one frame, which is all zeros.
    for (const Case& c : {
             Case{1000, 512, 256, 4}, Case{0, 64, 16, 1}, Case{1024, 256, 256, 5},
             Case{10, 64, 0, 11},  // hop 0 counts as 1
         }) {
        const auto st = stft_frames(std::vector<float>(c.length, 0.1f), c.size, c.hop);
        EXPECT_EQ(st.frames, c.frames) << c.length;
        EXPECT_EQ(st.bins, c.size / 2 + 1);
        EXPECT_EQ(st.hop, std::max<std::size_t>(c.hop, 1));
        EXPECT_EQ(st.re.size(), c.frames * st.bins);
        EXPECT_EQ(st.im.size(), c.frames * st.bins);
    }
    EXPECT_EQ(stft_frames({}, 64, 16).re, std::vector<float>(33, 0.0f));
}

// Each frame against a direct DFT of the windowed, centred, zero-padded samples.
TEST(Stft, FramesMatchADirectTransform) {
    const auto x = noise(1000, 7);
    const std::size_t n = 256, hop = 100;
    const auto st = stft_frames(x, n, hop);
    ASSERT_EQ(st.frames, 11u);
    // Frames 0, 1, 9 and 10 reach past an end of the signal and so test the zero padding; frame 5
    // covers samples 372 to 627, wholly inside.
    for (std::size_t i : {0u, 1u, 5u, 9u, 10u}) {
        for (std::size_t b : {0u, 1u, 17u, 64u, 128u}) {
            std::complex<double> acc = 0;
            for (std::size_t k = 0; k < n; ++k) {
                // Signed arithmetic is needed here, since frame 0 starts at sample -128.
                const long t = static_cast<long>(i * hop) - static_cast<long>(n / 2) + static_cast<long>(k);
                const double s = (t >= 0 && t < 1000) ? x[t] : 0.0;
                const double w = 0.5 - 0.5 * std::cos(2 * M_PI * k / n);
                acc += s * w * std::polar(1.0, -2 * M_PI * static_cast<double>(k * b) / n);
            }
            EXPECT_NEAR(st.re[i * st.bins + b], acc.real(), 1e-4) << i << " " << b;
            EXPECT_NEAR(st.im[i * st.bins + b], acc.imag(), 1e-4) << i << " " << b;
        }
    }
}

// Frames are centred on multiples of the hop: an impulse at sample i * hop
// gives a frame of magnitude 1 (the window's peak) in every bin.
TEST(Stft, FramesAreCentredOnMultiplesOfTheHop) {
    std::vector<float> x(1000, 0.0f);
    // 768 is 3 * 256, the centre of frame 3. Frame 0 covers samples -256 to 255, so the impulse
    // must not show in it.
    x[768] = 1.0f;
    const auto st = stft_frames(x, 512, 256);
    for (std::size_t b = 0; b < st.bins; ++b) {
        EXPECT_NEAR(std::hypot(st.re[3 * st.bins + b], st.im[3 * st.bins + b]), 1.0, 1e-6);
        EXPECT_NEAR(std::hypot(st.re[0 * st.bins + b], st.im[0 * st.bins + b]), 0.0, 1e-6);
    }
}

// 100 is not a power of two, unlike the other transform sizes used here. The inverse of a result
// without frames must still return the requested length, filled with zeros.
TEST(Stft, BadSizeGivesNoFrames) {
    const auto st = stft_frames(std::vector<float>(100, 1.0f), 100, 10);
    EXPECT_EQ(st.frames, 0u);
    EXPECT_EQ(istft(st, 50), std::vector<float>(50, 0.0f));
}

TEST(Istft, RoundTripForHopsUpToHalfTheSize) {
    const auto x = noise(5000, 11);
    for (std::size_t n : {64u, 512u, 2048u})
        for (std::size_t hop : {1u, 7u, 64u, 100u, 256u, 1024u}) {
            // For size 64 this leaves hops 1 and 7. Hops such as 7 and 100 do not divide the size,
            // so frames do not line up evenly with the window.
            if (hop > n / 2) continue;
            const auto y = istft(stft_frames(x, n, hop), x.size());
            ASSERT_EQ(y.size(), x.size());
            double worst = 0;
            for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(double(y[i]) - x[i]));
            EXPECT_LT(worst, 1e-5) << n << " " << hop;
        }
}

TEST(Istft, ShorterAndLongerOutputs) {
    const auto x = noise(1000, 3);
    const std::size_t n = 256, hop = 64;
    const auto st = stft_frames(x, n, hop);
    const auto prefix = istft(st, 300);
    ASSERT_EQ(prefix.size(), 300u);
    for (std::size_t i = 0; i < 300; ++i) EXPECT_NEAR(prefix[i], x[i], 1e-5);
    // Frames reach sample (frames - 1) * hop + n/2 - 1 = 1087; beyond it the
    // output is exactly 0. Near that edge the window power is small and the
    // division magnifies rounding.
    const auto longer = istft(st, 1500);
    ASSERT_EQ(longer.size(), 1500u);
    for (std::size_t i = 1000; i < 1088; ++i) EXPECT_NEAR(longer[i], 0.0f, i < 1060 ? 1e-5 : 1e-3) << i;
    for (std::size_t i = 1088; i < 1500; ++i) EXPECT_EQ(longer[i], 0.0f) << i;
}

TEST(Istft, ZeroedBinsComeBackAsTheLeastSquaresFilter) {
    // A tone at bin 8 plus one at bin 40 of a 256-point frame; zeroing the bins
    // from 24 up removes the second and leaves the first.
    const std::size_t n = 256, hop = 64, len = 4096;
    std::vector<float> a(len), b(len), x(len);
    for (std::size_t i = 0; i < len; ++i) {
        a[i] = 0.5f * std::sin(2 * M_PI * 8 * i / n);
        b[i] = 0.3f * std::sin(2 * M_PI * 40 * i / n);
        x[i] = a[i] + b[i];
    }
    auto st = stft_frames(x, n, hop);
    // The Hann window spreads a tone centred on a bin over one neighbour on each side, so the
    // tones fill bins 7 to 9 and 39 to 41. A cut at 24 falls clear of both.
    for (std::size_t f = 0; f < st.frames; ++f)
        for (std::size_t k = 24; k < st.bins; ++k) st.re[f * st.bins + k] = st.im[f * st.bins + k] = 0;
    const auto y = istft(st, len);
    double err = 0, ref = 0;
    // One frame length is left out at each end, where padding cuts the tones off and spreads them
    // over more bins.
    for (std::size_t i = n; i < len - n; ++i) {
        err += (y[i] - a[i]) * (y[i] - a[i]);
        ref += a[i] * a[i];
    }
    EXPECT_LT(10 * std::log10(err / ref), -60.0);
}

}  // namespace
