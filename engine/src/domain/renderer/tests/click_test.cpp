// The metronome click: beats, accents, count-in and its guard at rate 0.

#include "domain/renderer/tests/render_fixture.hpp"
#include "testing/signal.hpp"

namespace {

using namespace render_test;
namespace cmd = renderer::command;

// First frame of each run of non-zero samples at least `gap` frames apart.
std::vector<std::size_t> onsets(const std::vector<float>& x, std::size_t gap) {
    std::vector<std::size_t> out;
    std::size_t last = 0;
    bool any = false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] != 0.0f) {
            // `any` is needed for the first onset: a sample at index 1 is only one away from the
            // initial `last` of 0 and would fail the gap test.
            if (!any || i - last > gap) out.push_back(i);
            // Moves on with each non-zero sample, so the zero crossings inside a burst do not
            // split it into several onsets.
            last = i;
            any = true;
        }
    return out;
}

// The expected frames are worked out from the rate alone, so a click that depends on the block
// size fails for some of the pairs.
class ClickOverBlocks : public testing::TestWithParam<RateBlock> {};

TEST_P(ClickOverBlocks, BeatsAtTheTempoWithAccentsOnBarStarts) {
    const auto [rate, block] = GetParam();
    Rig rig(project(rate, {}));
    rig.push(cmd::click(click::ClickMode::On));
    rig.play_from(0);
    const std::size_t beat = rate / 2;  // 120 BPM
    // Four and a half beats, enough to include the fifth click, which opens the second bar.
    const auto left = channel(rig.render(4 * beat + beat / 2, block), 0);
    // A click lasts 25 ms, which is 1200 frames at 48000. Its last frame still sounds and the one
    // after it is silent.
    const std::size_t len = static_cast<std::size_t>(rate * 0.025);
    // Each burst is a sine from phase 0: its first non-zero sample is one frame after the beat.
    EXPECT_EQ(onsets(left, beat / 4), (std::vector<std::size_t>{1, beat + 1, 2 * beat + 1, 3 * beat + 1, 4 * beat + 1}));
    EXPECT_NE(left[len - 1], 0.0f);
    EXPECT_EQ(left[len], 0.0f);
    // Bar starts sound at 2500 Hz and other beats at 1500 Hz, so beat 4 is accented again.
    EXPECT_NEAR(testing_support::crossing_hz(left, rate, 0, len), 2500, 25);
    EXPECT_NEAR(testing_support::crossing_hz(left, rate, beat, beat + len), 1500, 25);
    EXPECT_NEAR(testing_support::crossing_hz(left, rate, 4 * beat, 4 * beat + len), 2500, 25);
}

// At 48000 the end is frame 24100, 100 frames into the click that begins at 24000. Frame 24099
// still sounds and all later ones are silent.
TEST_P(ClickOverBlocks, CountInStopsExactlyAtItsEnd) {
    const auto [rate, block] = GetParam();
    Rig rig(project(rate, {}));
    const std::int64_t end = rate / 2 + 100;  // inside the second click
    rig.push(cmd::click(click::ClickMode::CountIn, end));
    rig.play_from(0);
    const auto left = channel(rig.render(rate, block), 0);
    EXPECT_NE(left[static_cast<std::size_t>(end) - 1], 0.0f);
    for (std::size_t i = static_cast<std::size_t>(end); i < left.size(); ++i) ASSERT_EQ(left[i], 0.0f) << i;
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, ClickOverBlocks, testing::ValuesIn(rates_and_blocks()), rate_block_name);

// Frame 600 is halfway through a 1200-frame click. The buffers are interleaved stereo, so sample i
// of the part matches sample i + 1200 of the whole.
TEST(Click, BlockStartingInsideABeatGetsTheRestOfItsClick) {
    std::vector<float> whole(2 * 2000, 0.0f), part(2 * 1400, 0.0f);
    const auto map = tempo::constant_tempo_map(120, 4);
    const auto state = click::click_state(48000);
    click::render_click(state, whole, 0, click::ClickMode::On, 0, map);
    click::render_click(state, part, 600, click::ClickMode::On, 0, map);
    EXPECT_NE(part[0], 0.0f);
    for (std::size_t i = 0; i < part.size(); ++i) ASSERT_EQ(part[i], whole[i + 1200]) << i;
}

// Beats are 24000 frames apart at 120 BPM, and in 6/8 only beats 0 and 6 of the eight are
// accented.
TEST(Click, SixEightAccentsEverySixBeats) {
    auto map = tempo::build_tempo_map({{{1.0, 120.0, false}}, {{1, 6, 8}}});
    ASSERT_TRUE(map);
    const auto state = click::click_state(48000);
    std::vector<float> out(2 * 48000 * 4, 0.0f);  // 8 beats
    click::render_click(state, out, 0, click::ClickMode::On, 0, *map);
    const auto left = channel(out, 0);
    for (std::size_t b = 0; b < 8; ++b)
        EXPECT_NEAR(testing_support::crossing_hz(left, 48000, b * 24000, b * 24000 + 1200), b % 6 == 0 ? 2500 : 1500,
                    25)
            << b;
}

// A rate of 0 gives no usable beat length in frames. The clip must still come through unchanged,
// with no click added.
TEST(Click, NoClickAndNoTroubleAtRateZero) {
    Rig rig(project(0, {track(1, {constant_clip(0.5f, 100)})}));
    rig.push(cmd::click(click::ClickMode::On));
    rig.play_from(0);
    const auto out = rig.render(64, 64);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[2 * 63], 0.5f);
}

}  // namespace
