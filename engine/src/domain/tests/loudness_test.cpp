/*
 * Checks the integrated loudness measurement, from its single steps up to the final value. Samples
 * pass through the K-weighting filter, their squares become prefix sums, blocks of 0.4 s are read
 * from those sums, and two gates drop quiet blocks before averaging. Test tones with known levels
 * check the whole path, while the filter and the block layout are also checked alone. The Meter
 * takes the same audio in pieces and has to agree exactly with the one-shot function.
 */
#include "domain/loudness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "domain/line/tests/reference_audio.hpp"
#include "testing/support.hpp"

namespace loudness {
namespace {

constexpr std::uint32_t kRate = 48000;

// Samples are interleaved, and each channel of a frame gets the same value, so a stereo tone has
// twice the energy of the mono one.
std::vector<float> sine(double seconds, double amplitude, std::size_t channels = 1, double hz = 1000.0,
                        std::uint32_t rate = kRate) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto x = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * f / rate));
        for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = x;
    }
    return out;
}

std::optional<double> measure(const std::vector<float>& v, std::size_t channels, std::uint32_t rate = kRate) {
    // The size passed on counts samples over all channels, not frames.
    return integrated_lufs(v.data(), v.size(), channels, rate);
}

TEST(Loudness, FullScaleSineMonoAndStereo) {
    const auto mono = measure(sine(3.0, 1.0), 1);
    ASSERT_TRUE(mono);
    EXPECT_NEAR(*mono, -3.0, 0.05);
    const auto stereo = measure(sine(3.0, 1.0, 2), 2);
    ASSERT_TRUE(stereo);
    EXPECT_NEAR(*stereo, 0.0, 0.05);
    // Channel energies are added, not averaged, so a second identical channel raises the level by
    // 10 log10(2), about 3.01 dB.
    EXPECT_NEAR(*stereo - *mono, 10.0 * std::log10(2.0), 1e-9);
}

TEST(Loudness, LevelFollowsAmplitude) {
    for (double db : {-6.0, -20.0, -40.0}) {
        const auto l = measure(sine(2.0, std::pow(10.0, db / 20.0)), 1);
        ASSERT_TRUE(l) << db;
        EXPECT_NEAR(*l, -3.0 + db, 0.05) << db;
    }
}

TEST(Loudness, ShorterThanOneBlockHasNoValue) {
    // A block is 0.4 s, 19200 frames at 48 kHz; 0.39 s gives 18720 and fills none.
    EXPECT_FALSE(measure(sine(0.39, 1.0), 1));
    const auto one = sine(0.4, 1.0);
    // Guards the input itself: the helper cuts off fractions, and one frame less would leave no
    // block.
    ASSERT_EQ(one.size(), 19200u);
    EXPECT_TRUE(measure(one, 1));
    const auto y = square_prefix_sums(k_weight_channel(one.data(), one.size(), 1, 0, kRate));
    EXPECT_EQ(block_energies({y}, one.size(), 19200).size(), 1u);
    EXPECT_FALSE(measure({}, 1));
    // At 2 Hz a block would be 0.8 frames, cut to 0, which must give no value instead of dividing
    // by zero.
    EXPECT_FALSE(measure(std::vector<float>(10, 0.5f), 1, 2));  // block of 0 frames
}

TEST(Loudness, SilenceAndSignalsBelowTheAbsoluteGateHaveNoValue) {
    EXPECT_FALSE(measure(std::vector<float>(kRate * 2, 0.0f), 1));
    EXPECT_FALSE(measure(std::vector<float>(kRate * 4, 0.0f), 2));
    // A full-scale tone reads about -3, so this one lies near -78, under the absolute gate of -70.
    EXPECT_FALSE(measure(sine(2.0, std::pow(10.0, -75.0 / 20.0)), 1));
}

TEST(Loudness, QuietHalfFailsTheRelativeGate) {
    auto v = sine(10.0, 1.0);
    const auto quiet = sine(10.0, std::pow(10.0, -30.0 / 20.0));
    v.insert(v.end(), quiet.begin(), quiet.end());
    const auto l = measure(v, 1);
    ASSERT_TRUE(l);
    EXPECT_LT(*l, -3.0);
    // The quiet half lies near -33 and is gated out; counting it would give about -6. The result
    // is a little under -3 because three blocks straddle the change, with 3/4, 1/2 and 1/4 of the
    // loud energy. With the 97 fully loud blocks that makes 98.5 / 100, or -0.07 dB.
    EXPECT_NEAR(*l, -3.07, 0.03);
}

TEST(Loudness, ChannelCountZeroIsOneAndPartialFramesAreIgnored) {
    const auto v = sine(1.0, 0.5);
    EXPECT_EQ(integrated_lufs(v.data(), v.size(), 0, kRate), measure(v, 1));
    // At 3 Hz a block is one frame: 3 samples of 2 channels are one frame.
    const std::vector<float> three{0.5f, -0.25f, 100.0f};
    const std::vector<float> two{0.5f, -0.25f};
    const auto a = integrated_lufs(three.data(), 3, 2, 3);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, integrated_lufs(two.data(), 2, 2, 3));
}

TEST(Loudness, KWeightingMatchesTheCoefficientsAt48k) {
    std::vector<float> impulse(64, 0.0f);
    impulse[0] = 1.0f;
    const auto y = k_weight_channel(impulse.data(), impulse.size(), 1, 0, kRate);
    // b and a belong to the first filter stage, a2 to the feedback of the second, whose input
    // weights are 1, -2, 1. The loop below writes the recurrence out directly as an independent
    // reference.
    const double b[3] = {1.5351248595869702, -2.6916961894063807, 1.19839281085285};
    const double a[2] = {-1.6906592931824103, 0.7324807742158501};
    const double a2[2] = {-1.9900474548339797, 0.9900722503662099};
    std::vector<double> s1(64), s2(64);
    // Samples before the start count as zero, matching a filter that begins at rest.
    auto at = [](const std::vector<double>& v, long i) { return i < 0 ? 0.0 : v[i]; };
    for (long n = 0; n < 64; ++n) {
        const double x0 = n == 0 ? 1.0 : 0.0, x1 = n == 1 ? 1.0 : 0.0, x2 = n == 2 ? 1.0 : 0.0;
        s1[n] = b[0] * x0 + b[1] * x1 + b[2] * x2 - a[0] * at(s1, n - 1) - a[1] * at(s1, n - 2);
        // Needs s1[n] from the line above, so the two stages cannot swap places.
        s2[n] = at(s1, n) - 2.0 * at(s1, n - 1) + at(s1, n - 2) - a2[0] * at(s2, n - 1) - a2[1] * at(s2, n - 2);
    }
    for (std::size_t n = 0; n < 64; ++n) EXPECT_NEAR(y[n], s2[n], 1e-9) << n;
}

TEST(Loudness, BlocksOverlapByThreeQuarters) {
    // 1 s at 48 kHz: blocks of 19200 every 4800 frames, starts 0 .. 28800.
    const std::vector<double> p(48001, 0.0);
    // (48000 - 19200) / 4800 + 1 = 7 blocks; in the 3-frame case below, starts 0 to 7 make 8.
    EXPECT_EQ(block_energies({p}, 48000, 19200).size(), 7u);
    // A block of 3 frames steps by 1.
    EXPECT_EQ(block_energies({std::vector<double>(11, 0.0)}, 10, 3).size(), 8u);
    const auto sums = square_prefix_sums({1.0, 2.0, 3.0});
    EXPECT_EQ(sums, (std::vector<double>{0.0, 1.0, 5.0, 14.0}));
}

// Tones made by sox at -20 dBFS, read back as raw floats by sox itself.
TEST(Loudness, SoxMadeSinesMeasureTheirKnownLevel) {
    // The reference tools may not be installed; the test is then skipped, not failed.
    if (auto m = refaudio::missing_for_sox(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    testing_support::TempDir dir;
    for (std::uint32_t rate : {44100u, 48000u, 96000u})
        for (int channels : {1, 2}) {
            const auto raw = dir.path() / ("tone" + std::to_string(rate) + "_" + std::to_string(channels) + ".f32");
            refaudio::run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                          " -t raw -e floating-point -b 32 " + refaudio::quote(raw) + " synth 5 sine 997 gain -20");
            const auto v = refaudio::read_raw_f32(raw);
            // Raw files have no header, so a wrong rate or channel count would show up here as a
            // wrong length.
            ASSERT_EQ(v.size(), static_cast<std::size_t>(5 * rate * channels));
            const auto l = measure(v, channels, rate);
            ASSERT_TRUE(l);
            EXPECT_NEAR(*l, channels == 1 ? -23.0 : -20.0, 0.1) << rate << " " << channels;
        }
}

// Fed in uneven pieces, the meter holds the same block energies and gives
// the same value, to the bit, as the whole buffer at once.
TEST(LoudnessMeter, PiecesGiveTheWholeBuffersValues) {
    struct Case {
        std::size_t channels;
        std::uint32_t rate;
        double seconds;
    };
    for (const Case c : {Case{1, 48000, 2.3}, Case{2, 44100, 3.1}, Case{3, 22050, 1.7}, Case{2, 11025, 0.9}}) {
        std::vector<float> v(static_cast<std::size_t>(c.seconds * c.rate) * c.channels);
        std::uint32_t x = 7;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // A fixed seed and wrapping unsigned arithmetic give the same noise on each run. The
            // upper 24 bits are scaled to -1 up to just under 1.
            x = x * 1664525u + 1013904223u;
            // The changing level gives the blocks different energies, so a shifted or swapped
            // block would not go unnoticed.
            const double swell = 0.2 + 0.8 * std::abs(std::sin(static_cast<double>(i) / c.rate));
            v[i] = static_cast<float>((static_cast<double>(x >> 8) / 8388608.0 - 1.0) * swell);
        }
        const std::size_t frames = v.size() / c.channels;
        std::vector<std::vector<double>> sums;
        for (std::size_t ch = 0; ch < c.channels; ++ch)
            sums.push_back(square_prefix_sums(k_weight_channel(v.data(), frames, c.channels, ch, c.rate)));
        const auto block = static_cast<std::size_t>(c.rate * 0.4);
        const auto whole = block_energies(sums, frames, block);

        Meter meter(c.channels, c.rate);
        std::size_t at = 0;
        // Piece sizes run 1, 8, 57, 400, 2801 and so on, so block edges fall inside pieces. The +
        // 1 keeps a piece from being empty, which would stall the loop, and each piece holds whole
        // frames.
        for (std::size_t piece = 1; at < frames; piece = piece * 7 % 5003 + 1) {
            const std::size_t n = std::min(piece, frames - at);
            meter.add(v.data() + at * c.channels, n * c.channels);
            at += n;
        }
        // Compared without tolerance: filter state and running sums have to carry over between
        // calls with the same additions in the same order.
        EXPECT_EQ(meter.energies(), whole) << c.channels << " " << c.rate;
        const auto once = integrated_lufs(v.data(), v.size(), c.channels, c.rate);
        ASSERT_TRUE(once);
        ASSERT_TRUE(meter.integrated());
        EXPECT_EQ(*meter.integrated(), *once);
    }
}

}  // namespace
}  // namespace loudness
