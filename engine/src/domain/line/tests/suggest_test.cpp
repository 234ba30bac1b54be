/*
 * Checks how a pitch track is turned into suggested frequency bands, and the percentile helper.
 * Tracks are built from groups of equal MIDI pitches, passed to suggest_bands, and the edges,
 * median and share of each band are compared in the order returned, higher band first.
 */
#include "domain/line/suggest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using line::suggest::suggest_bands;

float hz(double midi) { return static_cast<float>(440.0 * std::exp2((midi - 69.0) / 12.0)); }

// Unvoiced frames are zeros put at positions 0, 2, 4 and so on, so they alternate with the first
// voiced ones. Voicing is filled last to match the final length and is 1 throughout, so only a
// zero f0 marks a frame as unvoiced.
line::PitchTrack track_of(std::vector<std::pair<double, int>> groups, int unvoiced = 0) {
    line::PitchTrack t;
    t.hop_s = 0.01;
    for (auto [midi, count] : groups)
        for (int i = 0; i < count; ++i) t.f0_hz.push_back(hz(midi));
    for (int i = 0; i < unvoiced; ++i)
        t.f0_hz.insert(t.f0_hz.begin() + std::min<std::ptrdiff_t>(i * 2, std::ssize(t.f0_hz)), 0.0f);
    t.voicing.assign(t.f0_hz.size(), 1.0f);
    return t;
}

TEST(Percentile, LinearInterpolation) {
    // The position is p * (n - 1): for 0.25 it is 0.75, which gives 1 + 0.75 * (2 - 1) = 1.75.
    const std::vector<float> v = {1, 2, 4, 8};
    EXPECT_FLOAT_EQ(line::suggest::percentile(v, 0.0f), 1);
    EXPECT_FLOAT_EQ(line::suggest::percentile(v, 1.0f), 8);
    EXPECT_FLOAT_EQ(line::suggest::percentile(v, 0.5f), 3);   // position 1.5
    EXPECT_FLOAT_EQ(line::suggest::percentile(v, 0.25f), 1.75f);  // position 0.75
    EXPECT_FLOAT_EQ(line::suggest::percentile(std::vector<float>{5}, 0.97f), 5);
}

TEST(SuggestBands, Cases) {
    struct Band {
        double low_midi, high_midi, median_midi;
        float share;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<double, int>> groups;
        std::vector<Band> bands;
    };
    // Expected edges lie 1.5 semitones outside the outermost groups: 60.5 gives 59 to 62. A median
    // of 62.0 between 60.5 and 63.5 shows interpolation in semitones, not in hertz.
    for (const Case& c : std::vector<Case>{
             {"one register", {{60.5, 100}}, {{59, 62, 60.5, 1.0f}}},
             {"two registers", {{60.5, 50}, {72.5, 50}}, {{71, 74, 72.5, 0.5f}, {59, 62, 60.5, 0.5f}}},
             {"a small upper group", {{60.5, 90}, {72.5, 10}}, {{59, 74, 60.5, 1.0f}}},
             {"three semitones apart", {{60.5, 50}, {63.5, 50}}, {{59, 65, 62.0, 1.0f}}},
             {"no voiced frame", {}, {}},
         }) {
        // The 7 unvoiced frames must not count: 50 of 100 voiced frames is a share of 0.5, not 50
        // / 107.
        const auto got = suggest_bands(track_of(c.groups, 7));
        ASSERT_EQ(got.size(), c.bands.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].low_hz, hz(c.bands[i].low_midi), 0.01) << c.name << " " << i;
            EXPECT_NEAR(got[i].high_hz, hz(c.bands[i].high_midi), 0.01) << c.name << " " << i;
            EXPECT_NEAR(got[i].median_hz, hz(c.bands[i].median_midi), 0.05) << c.name << " " << i;
            EXPECT_FLOAT_EQ(got[i].share, c.bands[i].share) << c.name << " " << i;
        }
    }
}

// Literal frequencies keep an error in hz() from cancelling out, as it could where both sides use
// it.
TEST(SuggestBands, KnownFrequencies) {
    const auto one = suggest_bands(track_of({{60.5, 100}}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(one[0].low_hz, 246.94, 0.01);
    EXPECT_NEAR(one[0].high_hz, 293.66, 0.01);
    EXPECT_NEAR(one[0].median_hz, 269.29, 0.01);
    const auto two = suggest_bands(track_of({{60.5, 50}, {72.5, 50}}));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NEAR(two[0].low_hz, 493.88, 0.01);
    EXPECT_NEAR(two[0].high_hz, 587.33, 0.01);
    EXPECT_NEAR(two[0].median_hz, 538.58, 0.01);
}

}  // namespace
