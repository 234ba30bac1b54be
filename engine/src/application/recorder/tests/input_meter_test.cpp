/*
 * Checks the meter's peaks and windowed levels, then the parsing of input texts with its exact
 * messages. The meter takes time points as arguments, so the tests set a block's age by adding to
 * a fixed start instead of sleeping.
 */
#include "application/recorder/input_meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;
using input_meter::Clock;

TEST(InputMeter, PeaksClampAndSkipNaN) {
    input_meter::InputMeter m;
    const Clock::time_point t0{};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Two interleaved frames: channel 0 gets 1.7 and -0.2, which peak at the clamped 1.0, and
    // channel 1 gets NaN and 0.25, which peak at 0.25.
    std::vector<float> block = {1.7f, nan, -0.2f, 0.25f};
    input_meter::push_block(m, block.data(), block.size(), 2, t0);
    EXPECT_EQ(m.history.back().peaks[0], 1.0f);
    EXPECT_EQ(m.history.back().peaks[1], 0.25f);
    EXPECT_EQ(m.channel_count, 2u);
}

TEST(InputMeter, LevelsOverTheLastHundredMilliseconds) {
    struct Case {
        const char* name;
        float peak;
        std::chrono::milliseconds age;
        std::optional<float> level;
    };
    // Half scale is about -6 dB. A peak of 1e-7 would be -140 dB and is held at -120. The 100 ms
    // case passes because the age must exceed the window to expire.
    const std::vector<Case> cases = {
        {"half scale", 0.5f, 0ms, 20.0f * std::log10(0.5f)},
        {"below the floor", 1e-7f, 0ms, -120.0f},
        {"exactly 100 ms old", 0.5f, 100ms, 20.0f * std::log10(0.5f)},
        {"too old", 0.5f, 150ms, std::nullopt},
    };
    for (const auto& c : cases) {
        input_meter::InputMeter m;
        std::vector<float> block = {c.peak, 0.0f};
        const Clock::time_point t0{};
        input_meter::push_block(m, block.data(), block.size(), 2, t0);
        auto level = input_meter::recent_peak(m, capture::InputChannels::mono(0), t0 + c.age);
        ASSERT_EQ(level.has_value(), c.level.has_value()) << c.name;
        if (level) EXPECT_NEAR(*level, *c.level, 1e-4) << c.name;
        auto per = input_meter::levels_per_channel(m, t0 + c.age);
        ASSERT_EQ(per.size(), 2u);
        // Channel 1 is silent throughout, yet it has a level whenever channel 0 does, since the
        // presence of a value depends on the block's age and not on its loudness.
        EXPECT_EQ(per[1].has_value(), c.level.has_value()) << c.name;
    }
    input_meter::InputMeter empty;
    EXPECT_FALSE(input_meter::recent_peak(empty, capture::InputChannels::stereo(0, 1), Clock::now()));
    // The list is sized by the channel count of the last block, which is 0 before the first push.
    EXPECT_TRUE(input_meter::levels_per_channel(empty, Clock::now()).empty());
}

TEST(SessionHelpers, InputChannelTexts) {
    struct Case {
        const char* text;
        std::optional<capture::InputChannels> value;
        const char* error;
    };
    // "3+" has an empty right side and "+5" an empty left one, hence the double space in their
    // messages. In the last case the literal is split because a hex escape would otherwise take in
    // the digit 4.
    const std::vector<Case> cases = {
        {"stereo", capture::InputChannels::stereo(0, 1), ""},
        {" 3 ", capture::InputChannels::mono(2), ""},
        {"3 + 4", capture::InputChannels::stereo(2, 3), ""},
        {"16", capture::InputChannels::mono(15), ""},
        {"0", std::nullopt, "unknown input 0 (1-16)"},
        {"17", std::nullopt, "unknown input 17 (1-16)"},
        {"1+x", std::nullopt, "unknown input x (1-16)"},
        {"3+", std::nullopt, "unknown input  (1-16)"},
        {"3+3", std::nullopt, "a stereo pair needs two inputs, got 3+3"},
        {"+5", std::nullopt, "unknown input  (1-16)"},
        {"1++2", capture::InputChannels::stereo(0, 1), ""},
        {"\xc2\xa0" "4\xe3\x80\x80", capture::InputChannels::mono(3), ""},
    };
    for (const auto& c : cases) {
        auto got = routes::parse_input_channels(c.text);
        if (c.value) {
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(*got, *c.value) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            // The messages are compared whole, so their wording is part of what this table fixes.
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

}  // namespace
