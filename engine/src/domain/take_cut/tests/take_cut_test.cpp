/*
 * Checks the take cutting and level analysis with hand-computed frames. Most cases use a constant
 * 120 BPM map in 4/4 at 48000, where a beat is 24000 frames and a bar 96000, so expected values
 * can be worked out directly. Tables of named cases cover the boundary rules and level classes,
 * and the other tests walk through single examples.
 */
#include "domain/take_cut/take_cut.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "domain/take_cut/take_levels.hpp"

namespace {

const tempo::TempoMap kMap = tempo::constant_tempo_map(120.0, 4);
constexpr std::uint32_t kRate = 48000;

struct BoundaryCase {
    const char* name;
    std::vector<std::int64_t> marks;
    std::int64_t end_limit;
    take_cut::Snapping snapping;
    std::vector<take_cut::Segment> expected;
};

// Each row isolates one rule of lap_boundaries. In the bar row, 105600 is bar 2.1 and 379200 is
// bar 4.95, so they snap to bars 2 and 5, at 2 s and 8 s.
TEST(TakeCut, PunchSegmentsPairMergeAndSnap) {
    const std::vector<BoundaryCase> cases = {
        {"odd marks close at the end limit", {1000, 3000, 5000}, 8000, take_cut::Snapping::none(),
         {{1000, 3000}, {5000, 8000}}},
        {"overlapping pairs merge", {1000, 3000, 2500, 6000}, 100000, take_cut::Snapping::none(), {{1000, 6000}}},
        {"bar snapping", {105600, 379200}, 10000000, take_cut::Snapping::bar(), {{96000, 384000}}},
        {"end limit cuts the out mark", {1000, 9000}, 4000, take_cut::Snapping::none(), {{1000, 4000}}},
        {"empty pair dropped", {5000, 5000}, 9000, take_cut::Snapping::none(), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take_cut::lap_boundaries(c.marks, c.end_limit, kMap, kRate, c.snapping), c.expected) << c.name;
    }
}

TEST(TakeCut, GridSnapsToHalfBeats) {
    // 1.13 s at 120 BPM is 2.26 beats, which snaps to 2.5 beats = 1.25 s.
    std::vector<std::int64_t> marks = {54240, 200000};
    // The out mark lies at 8.33 beats and snaps to 8.5, well below the end limit, so the pair
    // survives as one segment.
    auto segs = take_cut::lap_boundaries(marks, 1000000, kMap, kRate, take_cut::Snapping::grid(0.5));
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].start, 60000);
}

TEST(TakeCut, LoopLapsKeepPiecesOfHalfASecond) {
    // 192000 frames, or 4 s.
    const std::int64_t loop = 4 * kRate;
    {
        // The range crosses loop boundaries at 192000 and 384000, giving pieces of 168000, 192000
        // and 24000 frames. The last is exactly the half-second minimum and is kept, since only
        // shorter pieces are dropped.
        std::vector<take_cut::Segment> pairs = {{24000, 408000}};
        auto laps = take_cut::laps_from_pairs(pairs, 0, loop, kRate, 0.5);
        ASSERT_TRUE(laps);
        ASSERT_EQ(laps->laps.size(), 3u);
        EXPECT_EQ(laps->laps[0], (take_cut::Lap{1, 0.5, 0.0, 3.5}));
        EXPECT_DOUBLE_EQ(laps->laps[1].position_s, 0.0);
        EXPECT_DOUBLE_EQ(laps->laps[1].start_s, 3.5);
        EXPECT_DOUBLE_EQ(laps->laps[1].duration_s, 4.0);
        EXPECT_DOUBLE_EQ(laps->laps[2].start_s, 7.5);
        EXPECT_DOUBLE_EQ(laps->laps[2].duration_s, 0.5);
        EXPECT_EQ(laps->first, 24000);
        EXPECT_EQ(laps->last, 408000);
    }
    {
        // One frame less leaves a last piece of 23999 frames, just under the minimum.
        std::vector<take_cut::Segment> pairs = {{24000, 407999}};
        auto laps = take_cut::laps_from_pairs(pairs, 0, loop, kRate, 0.5);
        ASSERT_TRUE(laps);
        EXPECT_EQ(laps->laps.size(), 2u);
    }
    // With its only lap too short, the result is empty as a whole rather than a list without laps.
    std::vector<take_cut::Segment> tiny = {{0, 100}};
    EXPECT_FALSE(take_cut::laps_from_pairs(tiny, 0, loop, kRate, 0.5));
}

TEST(TakeCut, PairingIsRelativeToTheOrigin) {
    // Less the origin these are 100, 500 and 1000; the open third mark is closed by 1800, which is
    // used as given.
    std::vector<std::int64_t> marks = {1100, 1500, 2000};
    EXPECT_EQ(take_cut::pair_lap_points(marks, 1000, 1800),
              (std::vector<take_cut::Segment>{{100, 500}, {1000, 1800}}));
    // A closing mark before the last open mark leaves that pair out.
    EXPECT_EQ(take_cut::pair_lap_points(marks, 1000, 900), (std::vector<take_cut::Segment>{{100, 500}}));
}

TEST(TakeCut, SpanExtractionKeepsSilenceAndReportsLostOrigins) {
    std::vector<float> capture(8 * 100 * 2, 0.5f);  // 8 s at a rate of 100, stereo
    struct Case {
        const char* name;
        std::int64_t first, start, end;
        std::optional<double> lost;
    };
    // Leads are -1000 and 300 frames at a rate of 100. The first skips past all 800 captured
    // frames, and the second reaches beyond the 100 frames wanted.
    const std::vector<Case> cases = {
        {"segment after the capture", 0, 1000, 1100, -10.0},
        {"capture after the segment", 400, 100, 200, 3.0},
    };
    for (const auto& c : cases) {
        auto span = take_cut::extract_span(capture, 2, c.first, c.start, c.end, 100);
        ASSERT_TRUE(std::holds_alternative<take_cut::OriginLost>(span)) << c.name;
        EXPECT_DOUBLE_EQ(std::get<take_cut::OriginLost>(span).offset_s, *c.lost) << c.name;
    }
    // The capture starts 25 frames into the range, so 25 stereo frames, samples 0 to 49, are
    // silent and audio begins at sample 50.
    auto span = take_cut::extract_span(capture, 2, 25, 0, 100, 100);
    auto& s = std::get<std::vector<float>>(span);
    ASSERT_EQ(s.size(), 200u);
    EXPECT_EQ(s[49], 0.0f);
    EXPECT_EQ(s[50], 0.5f);
    EXPECT_EQ(s[199], 0.5f);
}

TEST(TakeCut, BatchLapsStartAtTheLoopWithANegativeOffset) {
    // The take covers frames -12000 to 228000 relative to the loop. The quarter second before the
    // loop forms no lap but still counts in start_s, hence 0.25 and 4.25.
    auto laps = take_cut::split_loop_laps(0, 4 * kRate, -12000, 5 * kRate, kRate, kRate / 2);
    ASSERT_EQ(laps.size(), 2u);  // 4 s, then the 0.75 s that runs past the loop end
    EXPECT_DOUBLE_EQ(laps[0].position_s, 0.0);
    EXPECT_DOUBLE_EQ(laps[0].start_s, 0.25);
    EXPECT_DOUBLE_EQ(laps[1].start_s, 4.25);
    EXPECT_DOUBLE_EQ(laps[1].duration_s, 0.75);
    // A loop without length yields no laps, and the check comes before any division by it.
    EXPECT_TRUE(take_cut::split_loop_laps(0, 0, 0, 100, kRate, 1).empty());
}

// At 48000 the 440 Hz phase repeats every 1200 frames, and one frame in each such cycle lands on
// the crest. A one-second buffer therefore peaks at amp, which the cases next to a limit depend
// on.
std::vector<float> sine(double amp, std::size_t frames, std::size_t channels) {
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c)
            out[f * channels + c] = static_cast<float>(amp * std::sin(2.0 * M_PI * 440.0 * f / kRate));
    return out;
}

TEST(TakeLevels, ClassesFromThePeak) {
    struct Case {
        const char* name;
        double amp;
        session_take::LevelClass level;
    };
    // Amplitudes sit on each limit and 0.1 dB beyond it, the step to which the peak is rounded.
    // The limits themselves, -3.0 and -24.0, still count as ok.
    const std::vector<Case> cases = {
        {"full scale clips", 1.0, session_take::LevelClass::clipped},
        {"-1.9 dBFS is hot", 0.8, session_take::LevelClass::hot},
        {"-3.0 dBFS is ok", std::pow(10.0, -3.0 / 20), session_take::LevelClass::ok},
        {"-2.9 dBFS is hot", std::pow(10.0, -2.9 / 20), session_take::LevelClass::hot},
        {"-24.0 dBFS is ok", std::pow(10.0, -24.0 / 20), session_take::LevelClass::ok},
        {"-24.1 dBFS is quiet", std::pow(10.0, -24.1 / 20), session_take::LevelClass::quiet},
    };
    for (const auto& c : cases) {
        auto s = sine(c.amp, kRate, 2);
        auto lv = session_take::measure_levels(s, 2, 120.0, 4.0, kRate, true);
        EXPECT_EQ(lv.level, c.level) << c.name << " peak " << lv.peak_dbfs;
        EXPECT_TRUE(lv.latency_calibrated);
    }
}

TEST(TakeLevels, SilenceAndBars) {
    std::vector<float> silence(4 * kRate, 0.0f);
    // Four seconds at 120 BPM are 8 beats, or 1.33 bars of 6. Silence stays below the peak needed
    // for timing, so no grid offset is expected.
    auto lv = session_take::measure_levels(silence, 1, 120.0, 6.0, kRate, false);
    EXPECT_EQ(lv.peak_dbfs, -120.0);
    EXPECT_EQ(lv.rms_dbfs, -120.0);
    EXPECT_EQ(lv.level, session_take::LevelClass::quiet);
    EXPECT_FALSE(lv.grid_offset_ms);
    EXPECT_DOUBLE_EQ(lv.duration_bars, 1.33);
    EXPECT_EQ(lv.clipped_samples, 0u);
}

}  // namespace
