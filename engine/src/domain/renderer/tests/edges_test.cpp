// Edge cases of the block: loop end against stop-at, tails after a stop
// inside the block, objects for tracks that are missing.

#include "domain/renderer/tests/render_fixture.hpp"

namespace {

using namespace render_test;
namespace cmd = renderer::command;
namespace rc = renderer::commands;

TEST(Edges, StopAtOnTheLoopEndStopsInsteadOfWrapping) {
    Rig rig(project(48000, {track(1, {constant_clip(0.5f, 10000)})}));
    rig.push(cmd::loop_region(true, 0, 300));
    rig.push(cmd::stop_at(300));
    rig.play_from(0);
    const auto out = channel(rig.render(512, 512), 0);
    EXPECT_FLOAT_EQ(out[299], 0.5f);
    EXPECT_EQ(out[300], 0.0f);
    EXPECT_FALSE(rig.handle.transport->playing.load());
    EXPECT_EQ(rig.handle.transport->position.load(), 300u);
}

TEST(Edges, StopInsideTheBlockAddsInstrumentTailsFromTheFirstFrame) {
    auto p = project(48000, {track(1)});
    p->instruments[0].slot = synth::make_synth(48000);
    Rig rig(std::move(p));
    rig.play_from(0);  // a locate stops every voice, so the note comes after it
    rig.push(cmd::preview_note(1, 69, 100, 0, 4000));
    rig.push(cmd::stop_at(100));
    const auto out = channel(rig.render(512, 512), 0);
    // After the stop the stopped path renders the voice over the whole block.
    double late = 0;
    for (std::size_t k = 200; k < 512; ++k) late += out[k] * out[k];
    EXPECT_GT(late, 0.01);
    EXPECT_FALSE(rig.r->playing);
}

TEST(Edges, MasterChainInstallsWithoutTracksAndUnknownTracksGetTheirObjectsBack) {
    Rig rig(project(48000, {}));
    ASSERT_TRUE(rc::send_insert_chain(rig.handle, 0, std::make_unique<inserts::ProcessorChain>()));
    ASSERT_TRUE(rc::send_pitch_points(rig.handle, 5, std::make_unique<renderer::PitchPointList>()));
    ASSERT_TRUE(rc::send_automation(rig.handle, 5, std::make_unique<automation::LaneList>()));
    ASSERT_TRUE(rc::send_pitch_shifter(rig.handle, 5, std::make_unique<renderer::LivePitchShifter>()));
    rig.render(4, 4);
    EXPECT_TRUE(rig.r->master_chain);
    EXPECT_EQ(rc::drain_returned(rig.handle), 3u);
}

TEST(Edges, PitchRatioFollowsThePointsAndIgnoresTinyShifts) {
    // A stand-in shifter (null handle) reports its latency: sources are read that far ahead.
    std::vector<float> ramp(4000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 8192.0f;
    Rig rig(project(48000, {track(1, {{buffer(ramp), 0}})}));
    ASSERT_TRUE(rc::send_pitch_shifter(rig.handle, 1,
                                       std::make_unique<renderer::LivePitchShifter>(
                                           nullptr, 64, renderer::PitchPointList{{0, 0.0005f}, {100, 12.0f}})));
    rig.play_from(0);
    const auto out = channel(rig.render(256, 256), 0);
    EXPECT_FLOAT_EQ(out[10], 74.0f / 8192.0f);  // read 64 frames ahead
}

TEST(Edges, KeyTrackThatIsTheTrackItselfGivesNoKey) {
    auto comp = dsp::Compressor::create(2, -40, 10, 1);
    ASSERT_TRUE(comp && comp->prepare(48000));
    auto chain = std::make_unique<inserts::ProcessorChain>();
    chain->inserts.push_back(inserts::make_insert("c", std::move(*comp), 48000, false, 1));
    Rig rig(project(48000, {track(1, {constant_clip(0.001f, 20000)}), track(2, {constant_clip(0.9f, 20000)}, -200)}));
    ASSERT_TRUE(rc::send_insert_chain(rig.handle, 1, std::move(chain)));
    rig.play_from(0);
    rig.render(4096, 512);
    // Self-keyed on a quiet signal: no reduction to speak of.
    EXPECT_LT(rig.r->chains[0]->inserts[0].gain_reduction->load(), 1000);
}

}  // namespace
