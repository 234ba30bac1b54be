// Routed buses and sends: delay compensation, pre-fader sends, send ramps.

#include "domain/renderer/tests/render_fixture.hpp"

namespace {

using namespace render_test;
namespace cmd = renderer::command;
namespace rc = renderer::commands;

// A spec lists the track id, whether it is a bus, its output (empty for the master) and its sends,
// each with a target, a level in dB and a pre-fader flag.
std::unique_ptr<routing::RoutingPlan> plan(std::vector<std::uint32_t> ids, std::vector<routing::TrackRoutingSpec> specs) {
    // The error text is read only if the check fails, when the result does hold an error. EXPECT
    // is used because ASSERT cannot return from a function with a result.
    auto p = routing::build_routing_plan(ids, specs);
    EXPECT_TRUE(p) << p.error();
    return std::make_unique<routing::RoutingPlan>(std::move(*p));
}

// A convolver with its unit impulse and full wet: a pure 512-frame delay.
std::unique_ptr<inserts::ProcessorChain> delay_chain(std::uint32_t rate) {
    auto conv = dsp::Convolver::create(2, 1.0f, 0.0f, 1.0f);
    EXPECT_TRUE(conv);
    EXPECT_TRUE(conv->prepare(static_cast<float>(rate)));
    auto c = std::make_unique<inserts::ProcessorChain>();
    c->inserts.push_back(inserts::make_insert("conv", std::move(*conv), rate));
    return c;
}

// Half scale, so that two paths landing on the same frame add up to 1.0.
std::vector<float> impulse_at(std::size_t frames, std::size_t at) {
    std::vector<float> v(frames, 0.0f);
    v[at] = 0.5f;
    return v;
}

class RoutedOverBlocks : public testing::TestWithParam<RateBlock> {};

TEST_P(RoutedOverBlocks, PathsOfDifferentLatencyArriveTogether) {
    const auto [rate, block] = GetParam();
    // Track 1 outputs to bus 2 (512 frames of latency) and sends to bus 3.
    Rig rig(project(rate, {track(1, {{buffer(impulse_at(4000, 1000)), 0}}), track(2), track(3)}));
    // Track 1 reaches the master twice, through bus 2 with its 512-frame delay and through bus 3
    // without one. The faster path has to be held back by 512 frames or the impulse would show up
    // as two hits of 0.5.
    ASSERT_TRUE(rc::send_routing(rig.handle, plan({1, 2, 3}, {{2, true, {}, {}}, {3, true, {}, {}},
                                                               {1, false, 2, {{3, 0.0f, false}}}})));
    ASSERT_TRUE(rc::send_insert_chain(rig.handle, 2, delay_chain(rate)));
    rig.play_from(0);
    const auto left = channel(rig.render(2000, block), 0);
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (std::abs(left[i]) > 1e-4f) hits.push_back(i);
    // Both paths land on frame 1000 (the convolver's resampled unit impulse
    // may spread one frame further at 96 kHz).
    ASSERT_FALSE(hits.empty());
    // The impulse sits at frame 1000 in the clip and must be heard there, not at 1512, so the
    // delay of the slower path is made up for as well.
    EXPECT_EQ(hits.front(), 1000u);
    EXPECT_LE(hits.back(), 1001u);
    EXPECT_NEAR(left[1000], 1.0f, 1e-3);
    std::array<std::int64_t, renderer::kMaxTracks> lat{};
    renderer::routed::latency_to_master(*rig.r, lat);
    // Counts the latency that follows a strip's own output: 512 for track 1 because of the insert
    // on bus 2, and 0 for bus 2 itself, whose own insert is not included.
    EXPECT_EQ(lat[0], 512);
    EXPECT_EQ(lat[1], 0);
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, RoutedOverBlocks, testing::ValuesIn(rates_and_blocks()), rate_block_name);

// Track 1 is muted, so its pre-fader send must be silent too. Track 2 is merely faded down, so its
// send still brings the full 0.25; a leak from track 1 would add 0.5.
TEST(Routed, PreFaderSendsFollowMuteButNotTheFader) {
    Rig rig(project(48000, {track(1, {constant_clip(0.5f, 8000)}, 0, 0, true), track(2, {constant_clip(0.25f, 8000)}, -200),
                            track(3)}));
    ASSERT_TRUE(rc::send_routing(rig.handle, plan({1, 2, 3}, {{3, true, {}, {}}, {1, false, {}, {{3, 0.0f, true}}},
                                                               {2, false, {}, {{3, 0.0f, true}}}})));
    rig.play_from(0);
    const auto out = rig.render(512, 512);
    // Only track 2's send, its fader at -200 dB, from the first block on.
    for (std::size_t k = 0; k < 1024; k += 101) EXPECT_NEAR(out[k], 0.25f, 1e-6) << k;
    EXPECT_NEAR(out[101], 0.25f, 1e-6);
}

TEST(Routed, SendLevelChangeRampsOverExactlyOneBlock) {
    // The fader at -200 dB removes the direct path, so the output is the pre-fader send alone.
    Rig rig(project(48000, {track(1, {constant_clip(0.5f, 8000)}, -200), track(2)}));
    ASSERT_TRUE(rc::send_routing(rig.handle, plan({1, 2}, {{2, true, {}, {}}, {1, false, {}, {{2, 0.0f, true}}}})));
    rig.play_from(0);
    rig.render(512, 512);
    rig.push(cmd::send_level(0, 1, -6.0206f));
    const auto ramp = channel(rig.render(512, 512), 0);
    // The level goes from 0.5 to 0.25 across the block. Its first frame is still at the old level,
    // frame 256 is halfway at 0.375, and the next block is at the target from its first frame.
    EXPECT_NEAR(ramp[0], 0.5f, 1e-6);
    EXPECT_NEAR(ramp[256], 0.375f, 1e-5);
    const auto after = channel(rig.render(512, 512), 0);
    EXPECT_NEAR(after[0], 0.25f, 1e-5);
    EXPECT_NEAR(after[511], 0.25f, 1e-5);
}

// Soloing bus 3 must keep track 2 audible, because it feeds the bus. Track 1 feeds it as well but
// is muted, and track 4 does not go through it, so 0.25 is left; either of the others would add
// 0.5 or 0.125.
TEST(Routed, SoloedBusKeepsItsUnmutedFeedersOnly) {
    Rig rig(project(48000, {track(1, {constant_clip(0.5f, 8000)}, 0, 0, true), track(2, {constant_clip(0.25f, 8000)}),
                            track(3, {}, 0, 0, false, true), track(4, {constant_clip(0.125f, 8000)})}));
    ASSERT_TRUE(rc::send_routing(rig.handle, plan({1, 2, 3, 4}, {{3, true, {}, {}}, {1, false, 3, {}}, {2, false, 3, {}}})));
    rig.play_from(0);
    // Gives the gains a block to settle before the level is read from the next one.
    rig.render(512, 512);
    EXPECT_NEAR(rig.render(512, 512)[10], 0.25f, 1e-6);
}

}  // namespace
