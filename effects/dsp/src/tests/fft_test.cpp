/*
 * Compares the single-precision transform, which works in place on separate real and imaginary
 * arrays, with results computed independently. The references are a direct sum in double
 * precision, known spectra and, where it is built in, FFTW. Errors are mostly judged through
 * relative_error against tolerance, a limit that grows with the logarithm of the size. Three
 * scalings matter throughout: forward and transform leave the sum unscaled, while inverse divides
 * by the size.
 */
#include "dsp/src/fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#ifdef CORVANE_HAVE_FFTW
#include <fftw3.h>
#endif

namespace dsp {
namespace {

using Complex = std::complex<double>;

// Deterministic noise in [-1, 1).
std::vector<float> noise(std::size_t n, std::uint64_t seed) {
    std::vector<float> v(n);
    // The + 1 keeps seed 0 from giving a zero state, which the xorshift steps below could never
    // leave.
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& x : v) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The shift keeps the top 24 bits, 0 to 2^24 - 1. Dividing by 2^23 and subtracting 1 maps
        // them to [-1, 1), and 24 bits fit a float without rounding.
        x = static_cast<float>(static_cast<double>(s >> 40) / 8388608.0 - 1.0);
    }
    return v;
}

Fft plan(std::size_t n) {
    auto p = Fft::create(n);
    EXPECT_TRUE(p.has_value()) << n;
    return std::move(*p);
}

// Direct DFT in double precision.
std::vector<Complex> direct_dft(const std::vector<float>& re, const std::vector<float>& im, int sign) {
    const std::size_t n = re.size();
    std::vector<Complex> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        Complex sum = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // The angle repeats every n steps, so the remainder keeps it within one turn and
            // preserves precision. For n = 1024 and j = k = 1023 the product 1046529 reduces to 1.
            const double a = sign * 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
            sum += Complex(re[j], im[j]) * Complex(std::cos(a), std::sin(a));
        }
        out[k] = sum;
    }
    return out;
}

// Largest error against a reference, relative to the reference's RMS.
double relative_error(const std::vector<float>& re, const std::vector<float>& im, const std::vector<Complex>& ref) {
    double worst = 0, energy = 0;
    for (std::size_t k = 0; k < ref.size(); ++k) {
        worst = std::max(worst, std::abs(Complex(re[k], im[k]) - ref[k]));
        energy += std::norm(ref[k]);
    }
    // std::norm is the squared magnitude, so this divides the worst bin error by the RMS of the
    // reference. One bad bin is not averaged away, and a bin that happens to be near zero does not
    // inflate the result.
    return worst / std::sqrt(energy / static_cast<double>(ref.size()));
}

// Single-precision radix-2 error grows with log2(n); this bound leaves a
// margin of several times the expected rounding.
double tolerance(std::size_t n) { return 4e-7 * (std::log2(static_cast<double>(n)) + 1) * 4; }

TEST(Fft, RefusesSizesThatAreNotPowersOfTwo) {
    // 1 is refused along with 0 although it is a power of two: the smallest plan is 2.
    for (std::size_t n : {0u, 1u, 3u, 6u, 1000u, 1023u, 1025u}) {
        auto p = Fft::create(n);
        ASSERT_FALSE(p.has_value()) << n;
        EXPECT_EQ(p.error(), Error::fft_size);
        EXPECT_EQ(message(p.error()), "FFT size must be a power of two");
    }
    for (std::size_t n : {2u, 4u, 1024u, 65536u}) {
        auto p = Fft::create(n);
        ASSERT_TRUE(p.has_value()) << n;
        EXPECT_EQ(p->size(), n);
    }
}

// A plan of 16 needs only 8 twiddles, the first half turn of exp(-2 pi i k / 16). The other table
// reverses four bits: 1 is 0001 and becomes 1000, or 8, and 3 becomes 1100, or 12.
TEST(Fft, TablesHoldTheTwiddlesAndTheBitReversal) {
    const Fft p = plan(16);
    ASSERT_EQ(p.cos_table().size(), 8u);
    ASSERT_EQ(p.sin_table().size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_FLOAT_EQ(p.cos_table()[k], static_cast<float>(std::cos(-2 * std::numbers::pi * k / 16.0)));
        EXPECT_FLOAT_EQ(p.sin_table()[k], static_cast<float>(std::sin(-2 * std::numbers::pi * k / 16.0)));
    }
    const std::uint32_t expected[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    ASSERT_EQ(p.bit_reverse().size(), 16u);
    for (std::size_t j = 0; j < 16; ++j) EXPECT_EQ(p.bit_reverse()[j], expected[j]) << j;
}

// Only the sample at index 0 is non-zero and its twiddle is 1 in every bin, so each output is
// exactly that sample.
TEST(Fft, UnitImpulseGivesAFlatSpectrum) {
    for (std::size_t n : {2u, 4u, 8u, 64u, 1024u}) {
        const Fft p = plan(n);
        std::vector<float> re(n, 0.0f), im(n, 0.0f);
        re[0] = 1.0f;
        ASSERT_TRUE(p.forward(re, im));
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_FLOAT_EQ(re[k], 1.0f) << n << " " << k;
            EXPECT_FLOAT_EQ(im[k], 0.0f) << n << " " << k;
        }
    }
}

TEST(Fft, CosineAtBinThreeLandsOnBinsThreeAndMirror) {
    // The sizes start at 8 because bin 3 must lie below n / 2. At n = 8 the two peaks are bins 3
    // and 5, each with magnitude 4.
    for (std::size_t n : {8u, 16u, 256u, 4096u}) {
        const Fft p = plan(n);
        std::vector<float> re(n), im(n, 0.0f);
        for (std::size_t j = 0; j < n; ++j)
            re[j] = static_cast<float>(std::cos(2 * std::numbers::pi * 3.0 * j / static_cast<double>(n)));
        ASSERT_TRUE(p.forward(re, im));
        const double half = static_cast<double>(n) / 2;
        for (std::size_t k = 0; k < n; ++k) {
            const double magnitude = std::hypot(re[k], im[k]);
            if (k == 3 || k == n - 3)
                EXPECT_NEAR(magnitude, half, half * 1e-5) << n << " " << k;
            else
                EXPECT_LT(magnitude, half * 1e-5) << n << " " << k;
        }
    }
}

TEST(Fft, MatchesADirectDftInBothDirections) {
    for (std::size_t n = 2; n <= 1024; n *= 2) {
        const Fft p = plan(n);
        const std::vector<float> re0 = noise(n, n), im0 = noise(n, n + 7);
        for (int sign : {-1, +1}) {
            std::vector<float> re = re0, im = im0;
            if (sign < 0) {
                ASSERT_TRUE(p.forward(re, im));
            } else {
                // transform in the inverse direction leaves out the division by n, so it matches
                // the direct sum as it stands.
                ASSERT_TRUE(p.transform(re, im, fft::Direction::inverse));
            }
            EXPECT_LT(relative_error(re, im, direct_dft(re0, im0, sign)), tolerance(n)) << n << " sign " << sign;
        }
    }
}

TEST(Fft, InverseScalesByOneOverN) {
    const std::size_t n = 32;
    const Fft p = plan(n);
    const std::vector<float> re0 = noise(n, 3), im0 = noise(n, 4);
    std::vector<float> re = re0, im = im0;
    ASSERT_TRUE(p.inverse(re, im));
    auto ref = direct_dft(re0, im0, +1);
    // The direct sum is unscaled, so it is brought to the scale of inverse before the comparison.
    for (auto& c : ref) c /= static_cast<double>(n);
    EXPECT_LT(relative_error(re, im, ref), tolerance(n));
}

TEST(Fft, RoundTripRestoresTheSignal) {
    for (std::size_t n = 2; n <= 65536; n *= 2) {
        const Fft p = plan(n);
        const std::vector<float> re0 = noise(n, 11 * n), im0 = noise(n, 13 * n);
        std::vector<float> re = re0, im = im0;
        ASSERT_TRUE(p.forward(re, im));
        ASSERT_TRUE(p.inverse(re, im));
        double worst = 0;
        for (std::size_t j = 0; j < n; ++j)
            worst = std::max({worst, std::abs(double(re[j]) - re0[j]), std::abs(double(im[j]) - im0[j])});
        // The input lies in [-1, 1), so the absolute error can be held against the same limit
        // without dividing by an RMS.
        EXPECT_LT(worst, tolerance(n)) << n;
    }
}

TEST(Fft, KeepsParsevalsEnergy) {
    for (std::size_t n : {128u, 2048u, 16384u}) {
        const Fft p = plan(n);
        std::vector<float> re = noise(n, 5), im = noise(n, 6);
        double time_energy = 0;
        for (std::size_t j = 0; j < n; ++j) time_energy += double(re[j]) * re[j] + double(im[j]) * im[j];
        ASSERT_TRUE(p.forward(re, im));
        double freq_energy = 0;
        for (std::size_t k = 0; k < n; ++k) freq_energy += double(re[k]) * re[k] + double(im[k]) * im[k];
        // With an unscaled forward transform the spectrum holds n times the energy of the signal,
        // hence the division.
        EXPECT_NEAR(freq_energy / static_cast<double>(n), time_energy, time_energy * 1e-5) << n;
    }
}

TEST(Fft, ShortArraysAreRefusedAndLeftAlone) {
    const Fft p = plan(16);
    std::vector<float> re(15, 0.5f), im(16, 0.25f);
    for (auto dir : {0, 1, 2}) {
        // re is one element short. The first two calls pass it as the real part and the third
        // swaps the arrays, so a short imaginary part is checked as well.
        auto r = dir == 0 ? p.forward(re, im) : dir == 1 ? p.inverse(re, im) : p.transform(im, re, fft::Direction::forward);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::fft_arrays_too_short);
    }
    for (float x : re) EXPECT_EQ(x, 0.5f);
    for (float x : im) EXPECT_EQ(x, 0.25f);
}

TEST(Fft, ElementsBeyondThePlanAreNotTouched) {
    const std::size_t n = 64;
    const Fft p = plan(n);
    // The arrays exceed the plan by 5 and 9 elements. The plan must use its own size and not the
    // length of either array.
    std::vector<float> re = noise(n + 5, 1), im = noise(n + 9, 2);
    const std::vector<float> re0 = re, im0 = im;
    ASSERT_TRUE(p.forward(re, im));
    ASSERT_TRUE(p.inverse(re, im));
    for (std::size_t j = n; j < re.size(); ++j) EXPECT_EQ(re[j], re0[j]);
    for (std::size_t j = n; j < im.size(); ++j) EXPECT_EQ(im[j], im0[j]);
}

TEST(Fft, OnePlanServesManyTransforms) {
    const Fft p = plan(256);
    const std::vector<float> re0 = noise(256, 9), im0 = noise(256, 10);
    std::vector<float> first_re = re0, first_im = im0;
    ASSERT_TRUE(p.forward(first_re, first_im));
    for (int round = 0; round < 3; ++round) {
        std::vector<float> re = re0, im = im0;
        ASSERT_TRUE(p.forward(re, im));
        // Exact equality, since the same input through the same const plan must give the same
        // rounding on every run.
        EXPECT_EQ(re, first_re);
        EXPECT_EQ(im, first_im);
    }
}

#ifdef CORVANE_HAVE_FFTW
// FFTW in double precision as an independent reference.
std::vector<Complex> fftw_reference(const std::vector<float>& re, const std::vector<float>& im, int sign) {
    const int n = static_cast<int>(re.size());
    // Needs fftw_free, not delete or free, because FFTW aligns this memory itself.
    fftw_complex* buf = fftw_alloc_complex(n);
    for (int j = 0; j < n; ++j) {
        buf[j][0] = re[j];
        buf[j][1] = im[j];
    }
    // Input and output are the same buffer. It can be filled before planning only because
    // FFTW_ESTIMATE does not overwrite the arrays; FFTW_MEASURE would.
    fftw_plan plan_ = fftw_plan_dft_1d(n, buf, buf, sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
    fftw_execute(plan_);
    std::vector<Complex> out(n);
    for (int k = 0; k < n; ++k) out[k] = Complex(buf[k][0], buf[k][1]);
    fftw_destroy_plan(plan_);
    fftw_free(buf);
    return out;
}

TEST(Fft, MatchesFftwAtEverySize) {
    for (std::size_t n = 2; n <= 65536; n *= 2) {
        const Fft p = plan(n);
        const std::vector<float> re0 = noise(n, 21 + n), im0 = noise(n, 23 + n);
        std::vector<float> re = re0, im = im0;
        ASSERT_TRUE(p.forward(re, im));
        EXPECT_LT(relative_error(re, im, fftw_reference(re0, im0, -1)), tolerance(n)) << "forward " << n;
        // forward replaced the input with its spectrum, so the original noise is restored before
        // the inverse is checked.
        re = re0;
        im = im0;
        ASSERT_TRUE(p.inverse(re, im));
        auto ref = fftw_reference(re0, im0, +1);
        // FFTW's backward transform is unscaled too.
        for (auto& c : ref) c /= static_cast<double>(n);
        EXPECT_LT(relative_error(re, im, ref), tolerance(n)) << "inverse " << n;
    }
}

TEST(Fft, RealSignalSpectrumMatchesFftwRealTransform) {
    const int n = 1024;
    const std::vector<float> x = noise(n, 77);
    std::vector<double> in(x.begin(), x.end());
    // The real transform returns just the n / 2 + 1 = 513 independent bins; the rest are their
    // complex conjugates, so the loop below stops at n / 2.
    fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
    fftw_plan plan_ = fftw_plan_dft_r2c_1d(n, in.data(), out, FFTW_ESTIMATE);
    fftw_execute(plan_);
    std::vector<float> re = x, im(n, 0.0f);
    ASSERT_TRUE(plan(n).forward(re, im));
    double worst = 0;
    for (int k = 0; k <= n / 2; ++k) worst = std::max(worst, std::abs(Complex(re[k], im[k]) - Complex(out[k][0], out[k][1])));
    // Uniform noise in [-1, 1) has variance 1/3, so the RMS of its spectrum is about sqrt(n / 3),
    // or 18.5 here. That takes the place of the RMS that relative_error would compute.
    EXPECT_LT(worst / std::sqrt(n / 3.0), tolerance(n));
    fftw_destroy_plan(plan_);
    fftw_free(out);
}
#else
// Keeps the test's name in the results as skipped when FFTW is not built in, instead of letting it
// vanish.
TEST(Fft, MatchesFftwAtEverySize) { GTEST_SKIP() << "FFTW is not installed"; }
#endif

}  // namespace
}  // namespace dsp
