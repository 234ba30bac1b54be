// Offline time-stretch with key frames, through the real library.

#include "domain/time_stretch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace time_stretch {
namespace {

constexpr std::uint32_t kRate = 48000;

// The sample count is in floats, not frames, and the text is compared whole, so each case fixes
// the wording and the numbers of the message.
struct ErrorCase {
    const char* name;
    std::size_t samples;
    unsigned channels;
    std::uint64_t target;
    std::string text;
};

class Refusals : public ::testing::TestWithParam<ErrorCase> {};

// Without key frames stretch_with_key_frames hands the call straight to stretch_interleaved, so
// both must give the same text. The probe is not involved, and the channel count in the message is
// the caller's.
TEST_P(Refusals, NameTheCounts) {
    const ErrorCase& c = GetParam();
    const std::vector<float> in(c.samples, 0.1f);
    const auto r = stretch_interleaved(in, c.channels, kRate, {}, c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    const auto k = stretch_with_key_frames(in, c.channels, kRate, {}, c.target);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), c.text);
}

// Frames are samples divided by the channel count, with 0 channels counted as 1: 300 / 3 = 100,
// 300 / 1 = 300, and 1 / 2 = 0. The last target is one above the largest 32-bit signed count and
// is refused before any output is allocated.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(ErrorCase{"three_channels", 300, 3, 200, "stretch: 100 frames, 3 channels \u2192 200"},
                      ErrorCase{"no_channels", 300, 0, 200, "stretch: 300 frames, 0 channels \u2192 200"},
                      ErrorCase{"shorter_than_a_frame", 1, 2, 200, "stretch: 0 frames, 2 channels \u2192 200"},
                      ErrorCase{"empty", 0, 1, 200, "stretch: 0 frames, 1 channels \u2192 200"},
                      ErrorCase{"target_zero", 400, 2, 0, "stretch: 200 frames, 2 channels \u2192 0"},
                      ErrorCase{"target_too_long", 400, 2, 2147483648ull, "stretch: buffer too long"}),
    [](const auto& info) { return std::string(info.param.name); });

// With 0 frames the ratio is taken as 1000 / 1, so source 100 would belong at 100000 rather than
// 500 and the calibration starts. The error then comes from stretching the empty mono probe, which
// is why it speaks of 1 channel although the call passed 2.
TEST(Stretch, EmptyInputWithOffLineKeyFramesFailsInTheProbe) {
    const std::vector<KeyFrame> keys = {{100, 500}};
    const auto r = stretch_with_key_frames({}, 2, kRate, keys, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "stretch: 0 frames, 1 channels \u2192 1000");
}

// Neither sorting nor removal of duplicates may happen: source 30 appears twice and a negative
// target passes through unchanged.
TEST(Stretch, SplitKeepsTheOrder) {
    const std::vector<KeyFrame> keys = {{30, 10}, {5, -2}, {30, 90}};
    const auto [s, t] = split_key_frames(keys);
    EXPECT_EQ(s, (std::vector<std::int64_t>{30, 5, 30}));
    EXPECT_EQ(t, (std::vector<std::int64_t>{10, -2, 90}));
}

TEST(Stretch, ProbeCarriesABurstAtEverySource) {
    // Sources 400 and 9000 lie at or past the end of the 400 frames and must be skipped without a
    // write.
    const std::vector<KeyFrame> keys = {{0, 1}, {200, 2}, {250, 3}, {390, 4}, {400, 5}, {9000, 6}};
    const auto p = probe_signal(400, keys);
    ASSERT_EQ(p.size(), 400u);
    // The source frame itself is silent. The burst covers the offsets 1 to 95, so 96 is the first
    // silent frame after it. Exact comparison works because the expected values repeat the float
    // expression of probe_signal.
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_EQ(p[1], 0.8f * std::sin(0.3f));
    EXPECT_EQ(p[95], 0.8f * std::sin(0.3f * 95.0f));
    EXPECT_EQ(p[96], 0.0f);
    // The burst at 250 overwrites the tail of the one at 200.
    EXPECT_EQ(p[250], 0.0f);
    // The burst of 200 would run to 295, but from 250 on the later key frame wins: 251 is offset 1
    // of the new burst, while 249 is still offset 49 of the old one.
    EXPECT_EQ(p[251], 0.8f * std::sin(0.3f));
    EXPECT_EQ(p[249], 0.8f * std::sin(0.3f * 49.0f));
    // The last burst stops at the end of the buffer.
    EXPECT_EQ(p[399], 0.8f * std::sin(0.3f * 9.0f));
    // Frame 150 lies between the end of the first burst (95) and the second source (200).
    EXPECT_EQ(p[150], 0.0f);
}

// Interleaved stereo with the right channel as the negated left, at a peak of 0.3.
std::vector<float> stereo_tone(std::size_t frames) {
    std::vector<float> s(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const double v = 0.3 * std::sin(2.0 * std::numbers::pi * 330.0 * static_cast<double>(f) / kRate);
        s[2 * f] = static_cast<float>(v);
        s[2 * f + 1] = static_cast<float>(-v);
    }
    return s;
}

// One target shortens, one keeps the length and one lengthens. The result's size counts samples,
// hence twice the target frames.
TEST(Stretch, NoKeyFramesGiveExactlyTheTarget) {
    const auto in = stereo_tone(20000);
    for (std::uint64_t target : {10000ull, 20000ull, 33333ull}) {
        const auto r = stretch_with_key_frames(in, 2, kRate, {}, target);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->size(), target * 2);
    }
}

TEST(Stretch, KeyFramesOnTheUniformLineSkipTheCalibration) {
    const auto in = stereo_tone(20000);
    // The ratio is 30000 / 20000 = 1.5, which puts the sources at 7500, 15000 and 22500. The
    // targets are off by 1, 1 and 0 frames, all below the slack of 2.
    const std::vector<KeyFrame> keys = {{5000, 7501}, {10000, 14999}, {15000, 22500}};
    const auto calibrated = stretch_with_key_frames(in, 2, kRate, keys, 30000);
    const auto once = stretch_interleaved(in, 2, kRate, keys, 30000);
    ASSERT_TRUE(calibrated) << calibrated.error();
    ASSERT_TRUE(once);
    // On this path both calls end in stretch_interleaved with the same arguments, so the outputs
    // are compared sample by sample.
    EXPECT_EQ(*calibrated, *once);
}

// A mono signal with a click of 64 samples at every position.
std::vector<float> clicks(std::size_t frames, const std::vector<std::size_t>& at) {
    std::vector<float> s(frames, 0.0f);
    // A click's first sample is sin(0) = 0, so it becomes audible one frame after its position.
    // Clicks near the end are cut off at the buffer.
    for (std::size_t a : at)
        for (std::size_t k = 0; k < 64 && a + k < frames; ++k)
            s[a + k] = static_cast<float>(0.9 * std::sin(0.5 * static_cast<double>(k)));
    return s;
}

// Where the click nearest `near` starts in the output.
std::int64_t landing(const std::vector<float>& y, std::int64_t near, std::int64_t radius) {
    // The search window is clamped to the buffer, so targets near either end can be measured too.
    const std::int64_t a = std::max<std::int64_t>(0, near - radius);
    const std::int64_t b = std::min<std::int64_t>(static_cast<std::int64_t>(y.size()), near + radius);
    // The start is the first sample reaching half the window's own peak, the same rule the
    // calibration applies to its bursts. A silent window has peak 0 and returns its first frame;
    // -1 comes back only for an empty window.
    float peak = 0.0f;
    for (std::int64_t t = a; t < b; ++t) peak = std::max(peak, std::abs(y[static_cast<std::size_t>(t)]));
    for (std::int64_t t = a; t < b; ++t)
        if (std::abs(y[static_cast<std::size_t>(t)]) >= 0.5f * peak) return t;
    return -1;
}

TEST(Stretch, CalibrationBringsClicksCloserToTheirTargets) {
    const std::vector<std::size_t> sources = {24000, 60000, 100000, 130000};
    const auto in = clicks(160000, sources);
    // The uniform ratio is 200000 / 160000 = 1.25, so source 24000 would land at 30000, not 40000.
    // All four key frames are thousands of frames off that line, which makes the calibration run.
    const std::vector<KeyFrame> keys = {{24000, 40000}, {60000, 70000}, {100000, 150000}, {130000, 170000}};
    const std::uint64_t target = 200000;
    const auto plain = stretch_interleaved(in, 1, kRate, keys, target);
    const auto calibrated = stretch_with_key_frames(in, 1, kRate, keys, target);
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_TRUE(calibrated) << calibrated.error();
    ASSERT_EQ(calibrated->size(), target);
    // The worst click decides for each version, so a gain at one key frame cannot hide a loss at
    // another.
    std::int64_t plain_err = 0, calibrated_err = 0;
    for (const KeyFrame& k : keys) {
        const std::int64_t p = landing(*plain, k.target, 4000);
        const std::int64_t c = landing(*calibrated, k.target, 4000);
        ASSERT_GE(p, 0);
        ASSERT_GE(c, 0);
        plain_err = std::max(plain_err, std::abs(p - k.target));
        calibrated_err = std::max(calibrated_err, std::abs(c - k.target));
    }
    // Calibration may not make the worst click worse. The absolute limit below is 4 * 48 = 192
    // frames.
    EXPECT_LE(calibrated_err, plain_err);
    // Within a few milliseconds of the targets.
    EXPECT_LE(calibrated_err, 4 * static_cast<std::int64_t>(kRate / 1000)) << "uncalibrated " << plain_err;
}

TEST(Stretch, KeyFrameAtSourceZeroStillStretches) {
    const auto in = clicks(48000, {0, 20000});
    // At ratio 1.25 source 0 belongs at 0, so a target of 3000 is off the line and the calibration
    // runs with a burst at the very start of the probe.
    const std::vector<KeyFrame> keys = {{0, 3000}, {20000, 40000}};
    const auto r = stretch_with_key_frames(in, 1, kRate, keys, 60000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 60000u);
}

TEST(Stretch, BurstsBeyondTheOutputKeepTheirTargets) {
    // A key frame whose burst ends up past a short output: its window holds
    // no burst, so its target is left alone and the stretch still completes.
    const auto in = clicks(40000, {10000, 39990});
    // The ratio is 0.25: source 10000 belongs at 2500 and 39990 at 9997.5, so both are off by more
    // than the slack. The second burst has only 9 samples before the probe ends.
    const std::vector<KeyFrame> keys = {{10000, 3000}, {39990, 9990}};
    const auto r = stretch_with_key_frames(in, 1, kRate, keys, 10000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 10000u);
}

}  // namespace
}  // namespace time_stretch
