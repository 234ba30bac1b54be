/*
 * Checks the built-in reverb spaces by taking their impulse responses apart. synthesize_preset is
 * tested by name for length, refusal and repeatability, while build_channels and noise_tail are
 * compared with each other: a channel is its noise tail plus a few early reflections, with a fade
 * over the last twentieth. Generating the same tail again and subtracting it therefore exposes the
 * reflections and the fade. This works only because the noise is the same on each run for a given
 * preset, rate and channel. The last tests measure how the tail decays and darkens.
 */
#include "dsp/src/impulse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "signal.hpp"

namespace dsp {
namespace {

using impulse::find_preset;
using impulse::synthesize_preset;

TEST(Impulse, PresetLengthsAtTheRate) {
    struct Case {
        const char* name;
        float rate;
        std::size_t frames;
    };
    // The frame count is the length in seconds times the rate: 0.9 s for room, 3.4 s for hall and
    // 2.2 s for plate, so hall at 44100 has 149940 frames.
    const Case cases[] = {
        {"room", 48000, 43200},  {"hall", 48000, 163200}, {"plate", 48000, 105600},
        {"room", 44100, 39690},  {"hall", 44100, 149940}, {"plate", 44100, 97020},
        {"room", 96000, 86400},  {"plate", 22050, 48510},
    };
    for (const Case& c : cases) {
        const auto ir = synthesize_preset(c.name, c.rate);
        ASSERT_TRUE(ir.has_value()) << c.name;
        // Fatal on a mismatch, because the next lines index both channels.
        ASSERT_EQ(ir->channels.size(), 2u);
        EXPECT_EQ(ir->channels[0].size(), c.frames) << c.name << " " << c.rate;
        EXPECT_EQ(ir->channels[1].size(), c.frames) << c.name << " " << c.rate;
        EXPECT_EQ(ir->sample_rate, c.rate);
    }
}

TEST(Impulse, OnlyTheExactNamesAreSpaces) {
    for (const char* name : {"Room", "ROOM", "rooms", "roo", "", " hall", "hall ", "plate\n", "builtin:room", "chamber"})
        EXPECT_FALSE(synthesize_preset(name, 48000).has_value()) << '"' << name << '"';
}

// Samples of build_channels minus the bare noise tail, before the fade.
std::set<std::size_t> reflection_positions(const impulse::Preset& preset, float rate, unsigned ch) {
    const auto channels = impulse::build_channels(preset, rate);
    std::vector<float> tail(channels[ch].size());
    impulse::noise_tail(tail, preset, rate, ch);
    const std::size_t fade = std::max<std::size_t>(1, tail.size() / 20);
    std::set<std::size_t> at;
    // Exact comparison is enough, since a frame without a reflection holds the very same tail
    // sample. The loop stops before the fade, where scaling makes nearly all samples differ.
    for (std::size_t i = 0; i + fade < tail.size(); ++i)
        if (channels[ch][i] != tail[i]) at.insert(i);
    return at;
}

TEST(Impulse, EarlyReflectionsLandAtTheirTimesAndLaterOnTheRight) {
    const impulse::Preset room = *find_preset("room");
    EXPECT_EQ(reflection_positions(room, 48000, 0), (std::set<std::size_t>{336, 528, 816, 1104}));
    // Right-channel times are the left ones times 1.07, cut to whole frames: 7 ms is frame 336 on
    // the left, and 336 x 1.07 = 359.52 gives 359.
    EXPECT_EQ(reflection_positions(room, 48000, 1), (std::set<std::size_t>{359, 564, 873, 1181}));
    const impulse::Preset hall = *find_preset("hall");
    EXPECT_EQ(reflection_positions(hall, 48000, 0), (std::set<std::size_t>{912, 1488, 2064, 2832, 3408}));
    // Positions are truncated, not rounded: 19 ms at 44100 is 837.9 frames and lands on 837.
    EXPECT_EQ(reflection_positions(hall, 44100, 0), (std::set<std::size_t>{837, 1367, 1896, 2601, 3131}));
    EXPECT_TRUE(reflection_positions(*find_preset("plate"), 48000, 0).empty());
}

TEST(Impulse, ReflectionsAddTheirGains) {
    const impulse::Preset room = *find_preset("room");
    const auto channels = impulse::build_channels(room, 48000);
    std::vector<float> tail(channels[0].size());
    impulse::noise_tail(tail, room, 48000, 0);
    const std::pair<std::size_t, float> expected[] = {{336, 0.6f}, {528, 0.45f}, {816, 0.35f}, {1104, 0.3f}};
    for (auto [at, gain] : expected) EXPECT_NEAR(channels[0][at] - tail[at], gain, 1e-6f) << at;
}

TEST(Impulse, TheLastFivePercentFadeOut) {
    const impulse::Preset room = *find_preset("room");
    const auto channels = impulse::build_channels(room, 48000);
    for (unsigned ch = 0; ch < 2; ++ch) {
        std::vector<float> tail(channels[ch].size());
        impulse::noise_tail(tail, room, 48000, ch);
        // A twentieth of room's 43200 frames is 2160. The fade factor at its frame j is 1 - j /
        // 2160: 1 at the start, 0.5 at j = 1080 and 1/2160 on the last frame, so the response does
        // not quite reach zero.
        const std::size_t n = tail.size(), fade = 2160;
        EXPECT_EQ(channels[ch][n - fade - 1], tail[n - fade - 1]);
        EXPECT_EQ(channels[ch][n - fade], tail[n - fade]);  // the first sample keeps its value
        EXPECT_NEAR(channels[ch][n - 1], tail[n - 1] / 2160.0f, 1e-9f);
        EXPECT_NEAR(channels[ch][n - fade / 2], tail[n - fade / 2] * 0.5f, 1e-9f);
        for (std::size_t j = 0; j < fade; ++j) ASSERT_LE(std::fabs(channels[ch][n - fade + j]), std::fabs(tail[n - fade + j]));
    }
}

TEST(Impulse, IsDeterministicAndTheChannelsDiffer) {
    for (const char* name : {"room", "hall", "plate"}) {
        const auto a = synthesize_preset(name, 44100), b = synthesize_preset(name, 44100);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->channels, b->channels) << name;
        EXPECT_NE(a->channels[0], a->channels[1]) << name;
    }
}

TEST(Impulse, NoiseTailFallsSixtyDecibelsPerDecayTime) {
    for (const char* name : {"room", "hall", "plate"}) {
        const impulse::Preset preset = *find_preset(name);
        const float rate = 48000;
        // A length of 1.2 decay times leaves room for the later 2400-frame window, which starts at
        // 0.95 of the decay time.
        std::vector<float> tail(static_cast<std::size_t>(rate * preset.decay_s * 1.2f));
        impulse::noise_tail(tail, preset, rate, 0);
        auto level = [&](double t) {
            const auto at = static_cast<std::ptrdiff_t>(t * rate);
            const std::vector<double> v(tail.begin() + at, tail.begin() + at + 2400);
            return test::db(test::rms(v));
        };
        // The envelope's 54 dB over 90 % of the decay time, plus the loss of
        // the smoothed noise's own power as the tone darkens: a one-pole of
        // coefficient k keeps k / (2 - k) of white noise's power.
        const double length = preset.length_tenths_s / 10.0;
        auto tone = [&](double t) { return preset.tone_start + (preset.tone_end - preset.tone_start) * t / length; };
        auto power = [](double k) { return k / (2 - k); };
        // t0 and t1 are where the two windows start, and mid is half a window (2400 frames are 50
        // ms), so the tone is taken at each window's centre.
        const double t0 = 0.05 * preset.decay_s, t1 = 0.95 * preset.decay_s, mid = 0.025;
        // The 54 is 60 dB x (0.95 - 0.05). If k fell from 0.5 to 0.2, for example, the kept power
        // would drop from 1/3 to 1/9 and add about 4.8 dB.
        const double expected = 54.0 + 10 * std::log10(power(tone(t0 + mid)) / power(tone(t1 + mid)));
        EXPECT_NEAR(level(t0) - level(t1), expected, 1.5) << name;
        for (float v : tail) ASSERT_LE(std::fabs(v), 0.35f);
    }
}

TEST(Impulse, NoiseTailGrowsDarker) {
    for (const char* name : {"room", "hall", "plate"}) {
        const impulse::Preset preset = *find_preset(name);
        std::vector<float> tail(static_cast<std::size_t>(48000 * preset.length_tenths_s / 10));
        impulse::noise_tail(tail, preset, 48000, 1);
        // Share of the energy in the first difference (a high-frequency measure).
        auto brightness = [&](std::size_t from, std::size_t to) {
            double e = 0, d = 0;
            for (std::size_t i = from + 1; i < to; ++i) {
                e += double(tail[i]) * tail[i];
                d += (double(tail[i]) - tail[i - 1]) * (double(tail[i]) - tail[i - 1]);
            }
            // Dividing by the energy cancels the level, so the decay does not count as darkening.
            // White noise gives about 2, and slowly changing samples give values near 0.
            return d / e;
        };
        const std::size_t n = tail.size();
        EXPECT_GT(brightness(0, n / 10), 1.3 * brightness(n - n / 10, n)) << name;
    }
}

}  // namespace
}  // namespace dsp
