// The offline stretch glue with the real library: refusals, exact output
// length, every output sample written, and the key-frame rules.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "stretch/stretch_shim.hpp"

namespace stretch_shim {
namespace {

constexpr double kRate = 48000.0;

// Samples are interleaved, and channel c plays hz * (1 + 0.5 * c). At 440 Hz a stereo buffer holds
// 440 Hz on the left and 660 Hz on the right, so swapped or mixed channels show up in a frequency
// check.
std::vector<float> tone(std::size_t frames, int channels, double hz) {
    std::vector<float> s(frames * static_cast<std::size_t>(channels));
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            s[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = static_cast<float>(
                0.4 * std::sin(2.0 * std::numbers::pi * hz * (1.0 + 0.5 * c) * static_cast<double>(f) / kRate));
    return s;
}

struct Stretched {
    int code;
    std::vector<float> out;
};

Stretched stretch(const std::vector<float>& in, int channels, int out_frames, std::vector<std::int64_t> src = {},
                  std::vector<std::int64_t> dst = {}) {
    Stretched r;
    // The output starts as NaN, so a sample the stretch leaves unwritten fails the isfinite
    // checks. It would also fail the whole-vector comparisons, since NaN never equals itself.
    r.out.assign(static_cast<std::size_t>(out_frames) * static_cast<std::size_t>(channels),
                 std::numeric_limits<float>::quiet_NaN());
    // Frame counts are per channel, so the interleaved size is divided by channels. The key-frame
    // count comes from src alone; dst must have at least as many entries.
    r.code = stretch_offline(in.data(), static_cast<std::int32_t>(in.size() / static_cast<std::size_t>(channels)),
                             channels, kRate, src.data(), dst.data(), static_cast<std::int32_t>(src.size()),
                             out_frames, r.out.data());
    return r;
}

// Covers samples from up to but not including to; the range must not be empty, because its length
// is the divisor.
double rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(StretchOffline, RefusesBadArgumentsAndWritesNothing) {
    const std::vector<float> in(2000, 0.1f);
    struct Case {
        const char* name;
        bool null_in, null_out;
        int in_frames, channels, out_frames;
    };
    // The buffers are large enough for the biggest case: three channels need 600 * 3 = 1800 input
    // samples of the 2000 and 500 * 3 = 1500 output samples. A call that wrongly went ahead would
    // therefore fail the checks below instead of running past a buffer.
    for (const Case c : {Case{"null input", true, false, 1000, 2, 500}, Case{"null output", false, true, 1000, 2, 500},
                         Case{"no input frames", false, false, 0, 2, 500},
                         Case{"negative input frames", false, false, -4, 2, 500},
                         Case{"no output frames", false, false, 1000, 2, 0},
                         Case{"negative output frames", false, false, 1000, 2, -1},
                         Case{"no channels", false, false, 1000, 0, 500},
                         Case{"three channels", false, false, 600, 3, 500}}) {
        std::vector<float> out(1500, 7.0f);
        const std::int32_t code = stretch_offline(c.null_in ? nullptr : in.data(), c.in_frames, c.channels, kRate,
                                                  nullptr, nullptr, 0, c.out_frames,
                                                  c.null_out ? nullptr : out.data());
        EXPECT_EQ(code, -1) << c.name;
        EXPECT_EQ(out, std::vector<float>(1500, 7.0f)) << c.name;
    }
}

TEST(StretchOffline, UniformStretchKeepsPitchAndLevelAtTheExactLength) {
    struct Case {
        int channels;
        int out_frames;
    };
    // The ratios are 1.5, 1.5, 0.625 and just over 1. The last asks for a single frame more than
    // the input has, which a length rounded to some block size would miss.
    for (const Case c : {Case{1, 72000}, Case{2, 72000}, Case{2, 30000}, Case{1, 48001}}) {
        const auto in = tone(48000, c.channels, 440.0);
        const auto r = stretch(in, c.channels, c.out_frames);
        ASSERT_EQ(r.code, 0);
        ASSERT_EQ(r.out.size(), static_cast<std::size_t>(c.out_frames) * static_cast<std::size_t>(c.channels));
        for (float v : r.out) ASSERT_TRUE(std::isfinite(v));
        // Left channel: same frequency, similar level in the middle.
        std::size_t crossings = 0;
        // Only the middle half is measured, which keeps the start and end of the stretch out of
        // the figures. For 72000 frames that is 18000 to 54000.
        const std::size_t from = static_cast<std::size_t>(c.out_frames) / 4, to = 3 * from;
        for (std::size_t f = from + 1; f < to; ++f) {
            const float a = r.out[(f - 1) * static_cast<std::size_t>(c.channels)];
            const float b = r.out[f * static_cast<std::size_t>(c.channels)];
            // An upward crossing happens once per cycle. At 440 Hz, 36000 frames hold about 330 of
            // them, and 330 * 48000 / 36000 gives 440. With the shortest window, 15000 frames, one
            // crossing more or less shifts the result by 3.2 Hz, still inside the tolerance of 5.
            if (a < 0.0f && b >= 0.0f) ++crossings;
        }
        const double hz = static_cast<double>(crossings) * kRate / static_cast<double>(to - from);
        EXPECT_NEAR(hz, 440.0, 5.0) << c.out_frames;
        std::vector<float> left;
        for (std::size_t f = from; f < to; ++f) left.push_back(r.out[f * static_cast<std::size_t>(c.channels)]);
        // A sine of amplitude 0.4 has an RMS of 0.4 / sqrt(2), about 0.283.
        EXPECT_NEAR(rms(left, 0, left.size()), 0.4 / std::sqrt(2.0), 0.05);
    }
}

TEST(StretchOffline, TinyInputStillFillsTheWholeOutput) {
    const std::vector<float> in = {0.5f, -0.5f, 0.25f};
    const auto r = stretch(in, 1, 5000);
    ASSERT_EQ(r.code, 0);
    for (float v : r.out) ASSERT_TRUE(std::isfinite(v));
}

// With all six pairs dropped, the call must act like one without key frames. The exact comparison
// also relies on separate calls with equal input giving identical samples.
TEST(StretchOffline, UnusableKeyFramesAreDropped) {
    const auto in = tone(24000, 1, 300.0);
    const auto plain = stretch(in, 1, 36000);
    // Source at 0, negative, at and past the end; targets at or below 0.
    const auto dropped = stretch(in, 1, 36000, {0, -5, 24000, 30000, 1000, 2000}, {10, 10, 30000, 30000, 0, -7});
    ASSERT_EQ(plain.code, 0);
    ASSERT_EQ(dropped.code, 0);
    EXPECT_EQ(plain.out, dropped.out);
}

TEST(StretchOffline, LaterKeyFrameWithTheSameSourceWins) {
    const auto in = tone(24000, 2, 300.0);
    const auto both = stretch(in, 2, 36000, {12000, 12000}, {9000, 24000});
    const auto later = stretch(in, 2, 36000, {12000}, {24000});
    // The uniform ratio would put source 12000 at 18000, so both targets differ from it and from
    // each other. Comparing with the earlier target as well shows that the key frames were not
    // simply ignored.
    const auto earlier = stretch(in, 2, 36000, {12000}, {9000});
    ASSERT_EQ(both.code, 0);
    EXPECT_EQ(both.out, later.out);
    EXPECT_NE(both.out, earlier.out);
}

TEST(StretchOffline, KeyFramesMoveTheAudio) {
    // A click at frame 12000; pinned to 24000 of a 36000-frame output it
    // lands near there, not near the uniform 18000.
    std::vector<float> in(24000, 0.0f);
    // The click is 64 samples at 0.4 radians each, about four cycles, on otherwise silent input,
    // so the loudest output sample marks where it landed.
    for (int k = 0; k < 64; ++k) in[12000 + static_cast<std::size_t>(k)] = static_cast<float>(0.9 * std::sin(0.4 * k));
    const auto r = stretch(in, 1, 36000, {12000}, {24000});
    ASSERT_EQ(r.code, 0);
    std::size_t loudest = 0;
    for (std::size_t i = 0; i < r.out.size(); ++i)
        if (std::abs(r.out[i]) > std::abs(r.out[loudest])) loudest = i;
    // The uniform position is 6000 frames away, four times the tolerance, so an ignored key frame
    // cannot pass.
    EXPECT_NEAR(static_cast<double>(loudest), 24000.0, 1500.0);
}

TEST(StretchOffline, ZeroKeyFrameCountIgnoresTheArrays) {
    const auto in = tone(10000, 1, 500.0);
    std::vector<float> out(15000);
    EXPECT_EQ(stretch_offline(in.data(), 10000, 1, kRate, nullptr, nullptr, 0, 15000, out.data()), 0);
}

}  // namespace
}  // namespace stretch_shim
