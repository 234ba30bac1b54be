// Blocks with settled parameters take the fast paths; their results are
// those of the frame-by-frame paths.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/src/compressor.hpp"
#include "dsp/src/eq.hpp"
#include "dsp/src/fast_math.hpp"

namespace {

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 8388608.0f - 1.0f;
    return v;
}

// A mono equaliser filters frame by frame; the stereo one, settled, both
// channels at once in a wavefront, flat bands left out. Bit for bit the same.
TEST(Settled, StereoEqualiserMatchesTwoMonoOnesExactly) {
    auto settings = [](dsp::Eq& eq) {
        eq.set_band_count(8);
        (void)eq.set_band(6, {700, 0, 2, 12, dsp::eq::kPeak, true});      // flat
        (void)eq.set_band(7, {5000, 0, 1, 12, dsp::eq::kHighShelf, true});  // flat
        (void)eq.set_band(0, {80, 0, 1, 24, dsp::eq::kHighPass, true});
        (void)eq.set_band(1, {120, 3, 1, 12, dsp::eq::kLowShelf, true});
        (void)eq.set_band(2, {400, -4, 1.5f, 12, dsp::eq::kPeak, true});
        (void)eq.set_band(3, {2500, 2, 0.8f, 12, dsp::eq::kPeak, false});
        (void)eq.set_band(4, {9000, 5, 0.7f, 12, dsp::eq::kHighShelf, true});
        (void)eq.set_band(5, {15000, 0, 1, 24, dsp::eq::kLowPass, true});
        (void)eq.prepare(48000);
    };
    auto stereo = *dsp::Eq::create(2);
    auto left = *dsp::Eq::create(1);
    auto right = *dsp::Eq::create(1);
    settings(stereo);
    settings(left);
    settings(right);
    for (std::size_t block : {1u, 37u, 512u}) {
        auto x = noise(2 * block, static_cast<std::uint32_t>(block));
        std::vector<float> l(block), r(block);
        for (std::size_t i = 0; i < block; ++i) {
            l[i] = x[2 * i];
            r[i] = x[2 * i + 1];
        }
        stereo.process(x);
        left.process(l);
        right.process(r);
        for (std::size_t i = 0; i < block; ++i) {
            ASSERT_EQ(x[2 * i], l[i]) << block << " " << i;
            ASSERT_EQ(x[2 * i + 1], r[i]) << block << " " << i;
        }
    }
}

TEST(Settled, FastLogarithmAndExponentialAgreeWithTheLibrary) {
    for (double x = 1e-9; x < 1e3; x *= 1.37) {
        EXPECT_NEAR(dsp::fast::log(x), std::log(x), 4e-16 * std::max(1.0, std::abs(std::log(x)))) << x;
        const dsp::fast::D4 v = {x, x * 2, x * 3, x * 4};
        EXPECT_EQ(dsp::fast::log(v)[2], dsp::fast::log(x * 3));
    }
    for (double y = -40; y < 40; y += 0.173) {
        EXPECT_NEAR(dsp::fast::exp(y), std::exp(y), 4e-16 * std::exp(y)) << y;
        const dsp::fast::D4 v = {y, y, y, y};
        EXPECT_EQ(dsp::fast::exp(v)[3], dsp::fast::exp(y));
    }
}

// The settled compressor against its law, frame by frame.
TEST(Settled, CompressorFollowsItsLawOverLongBlocks) {
    auto c = *dsp::Compressor::create(2, -18, 4, 5);
    c.set_knee_db(6);
    c.set_mix(0.8f);
    c.set_makeup_db(2);
    (void)c.prepare(48000);
    auto x = noise(2 * 700, 9);
    const auto in = x;
    c.process(x);
    const double a = std::exp(-1.0 / (48000 * 5.0 / 1000.0));
    const double makeup = std::pow(10.0, 2.0f / 20.0);
    double env = 0;
    for (std::size_t i = 0; i < 700; ++i) {
        const double l = in[2 * i], r = in[2 * i + 1];
        env = (1 - a) * ((l * l + r * r) / 2) + a * env;
        const double over = 20 * std::log10(std::sqrt(std::max(env, 1e-12))) + 18;
        const double red = dsp::compressor::curve(over, 4, 6);
        const double g = (1 - 0.8f) + 0.8f * makeup * std::pow(10.0, -red / 20);
        ASSERT_NEAR(x[2 * i], in[2 * i] * g, 2e-7) << i;
    }
}

}  // namespace
