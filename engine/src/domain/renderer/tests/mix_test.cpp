// The block mix: gains, pan, solo, clamp, master ramp, lanes, loop, stop-at
// and silent-until, over several rates and block sizes.

#include "domain/renderer/tests/render_fixture.hpp"

namespace {

using namespace render_test;
namespace cmd = renderer::command;

class MixOverBlocks : public testing::TestWithParam<RateBlock> {};

// Pan acts as a balance: it lowers the far side and leaves the near side and the centre at full
// level. Left is 0.5 + 0.125 + 0.0625 = 0.6875 and right is 0.125 + 0.125 = 0.25.
TEST_P(MixOverBlocks, PanAndGainGiveTheLevelsOfEachChannel) {
    const auto [rate, block] = GetParam();
    const std::int64_t frames = 3000;
    Rig rig(project(rate, {track(1, {constant_clip(0.5f, frames)}, 0, -1),
                           track(2, {constant_clip(0.25f, frames)}, -6.0206f, 0),
                           track(3, {constant_clip(0.125f, frames)}, 0, 0.5f)}));
    rig.play_from(0);
    const auto out = rig.render(2000, block);
    const double g6 = std::pow(10.0, -6.0206 / 20.0);
    const double left = 0.5 + 0.25 * g6 + 0.125 * 0.5;
    const double right = 0.25 * g6 + 0.125;
    for (std::size_t k = 0; k < 2000; k += 97) {
        EXPECT_NEAR(out[2 * k], left, 1e-5) << k;
        EXPECT_NEAR(out[2 * k + 1], right, 1e-5) << k;
    }
}

TEST_P(MixOverBlocks, MasterGainReachesItsTargetOnTheLastFrameOfTheBlock) {
    const auto [rate, block] = GetParam();
    Rig rig(project(rate, {track(1, {constant_clip(0.5f, 40000)})}));
    rig.play_from(0);
    // This block settles the master at its starting gain, so the next one shows nothing but the
    // ramp from 0.5 to 0.25. With a block of one frame, that frame is already at the target.
    rig.render(block, block);
    rig.push(cmd::master_gain(-6.0206f));
    const auto out = rig.render(block, block);
    const double target = 0.5 * std::pow(10.0, -6.0206 / 20.0);
    EXPECT_NEAR(out[2 * (block - 1)], target, 1e-5);
    if (block > 1) {
        EXPECT_GT(out[0], target + 1e-4);  // the ramp starts from the old gain
        for (std::size_t k = 1; k < block; ++k) EXPECT_LE(out[2 * k], out[2 * (k - 1)] + 1e-7);
    }
}

TEST_P(MixOverBlocks, MuteLaneStepsAtItsPointAndVolumeLaneRises) {
    const auto [rate, block] = GetParam();
    // Hard left and hard right keep the two tracks apart in the output, so each lane can be read
    // from its own channel.
    Rig rig(project(rate, {track(1, {constant_clip(0.5f, 4000)}, 0, -1), track(2, {constant_clip(0.5f, 4000)}, 0, 1)}));
    auto lanes = [](automation::LaneTarget target) {
        auto l = std::make_unique<automation::LaneList>();
        // Both lanes have points at frames 0 and 1000. The mute lane holds its value until the
        // next point, while the volume lane moves in a straight line in dB, so frame 500 is at -10
        // dB.
        l->push_back({target, {}, {}, {{0, 0.0f}, {1000, target == automation::LaneTarget::mute ? 1.0f : -20.0f}}});
        return l;
    };
    ASSERT_TRUE(renderer::commands::send_automation(rig.handle, 1, lanes(automation::LaneTarget::mute)));
    ASSERT_TRUE(renderer::commands::send_automation(rig.handle, 2, lanes(automation::LaneTarget::volume)));
    rig.play_from(0);
    const auto out = rig.render(1200, block);
    const auto left = channel(out, 0);   // track 1, hard left
    const auto right = channel(out, 1);  // track 2, hard right
    // Frame 1000 falls inside a block for the larger sizes, so the mute must take effect on the
    // exact frame and not at the next block edge.
    EXPECT_NEAR(left[999], 0.5f, 1e-6);
    EXPECT_EQ(left[1000], 0.0f);
    EXPECT_EQ(left[1100], 0.0f);
    EXPECT_NEAR(right[0], 0.5f, 1e-6);
    EXPECT_NEAR(right[500], 0.5 * std::pow(10.0, -10.0 / 20.0), 1e-5);
    EXPECT_NEAR(right[1000], 0.05f, 1e-5);
}

TEST_P(MixOverBlocks, LoopWrapsToItsStartAndStopAtEndsPlayback) {
    const auto [rate, block] = GetParam();
    std::vector<float> ramp(3000);
    // Each sample encodes its own frame number, so an output value tells which source frame was
    // read. Dividing by 4096, a power of two, keeps the values exact.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 4096.0f;
    Rig rig(project(rate, {track(1, {{buffer(ramp), 0}})}));
    rig.push(cmd::loop_region(true, 100, 600));
    rig.play_from(100);
    // The loop end is exclusive: frames 100 to 599 repeat every 500, so output frame 500 is source
    // frame 100 again. At block size 8192 all 1500 frames are one block, which has to wrap more
    // than once.
    const auto looped = channel(rig.render(1500, block), 0);
    for (std::size_t k : {0, 250, 499, 500, 999, 1000, 1499})
        EXPECT_FLOAT_EQ(looped[k], static_cast<float>(100 + k % 500) / 4096.0f) << k;

    rig.push(cmd::loop_region(false, 0, 0));
    // The stop frame is exclusive too. From 2000 the last sounding frame is 2299, at output index
    // 299, and the position then rests at 2300.
    rig.push(cmd::stop_at(2300));
    rig.play_from(2000);
    const auto stopped = channel(rig.render(600, block), 0);
    EXPECT_FLOAT_EQ(stopped[299], 2299.0f / 4096.0f);
    EXPECT_EQ(stopped[300], 0.0f);
    EXPECT_FALSE(rig.handle.transport->playing.load());
    EXPECT_EQ(rig.handle.transport->position.load(), 2300u);
}

TEST_P(MixOverBlocks, SilentUntilZeroesTheStartButNotTheClick) {
    const auto [rate, block] = GetParam();
    Rig rig(project(rate, {track(1, {constant_clip(0.25f, 20000)})}));
    rig.push(cmd::silent_until(700));
    rig.push(cmd::click(click::ClickMode::On));
    rig.play_from(0);
    const auto out = channel(rig.render(800, block), 0);
    // Frames before 700 carry only the click that starts at frame 0.
    const double t = 1.0 / rate;
    // Frame 1 is checked because the click's sine is zero on frame 0. At 48 kHz the expected value
    // is about 0.112, with nothing of the clip's 0.25 in it.
    EXPECT_NEAR(out[1], std::sin(2 * M_PI * 2500 * t) * std::exp(-200 * t) * 0.35, 1e-5);
    EXPECT_NEAR(out[750], 0.25 + std::sin(2 * M_PI * 2500 * 750.0 / rate) * std::exp(-200 * 750.0 / rate) * 0.35,
                1e-4);
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, MixOverBlocks, testing::ValuesIn(rates_and_blocks()), rate_block_name);

// Solo wins over mute on the same track. Once the solo is cleared the mute counts again, and the
// gains need one block to ramp before the levels can be compared.
TEST(Mix, SoloedMutedTrackIsHeardAndOthersAreNot) {
    Rig rig(project(48000, {track(1, {constant_clip(0.5f, 2000)}, 0, 0, true, true),
                            track(2, {constant_clip(0.25f, 2000)})}));
    rig.play_from(0);
    const auto out = rig.render(512, 512);
    EXPECT_FLOAT_EQ(out[600], 0.5f);
    rig.push(cmd::track_solo(1, false));
    rig.render(512, 512);  // the ramp block
    EXPECT_FLOAT_EQ(rig.render(512, 512)[0], 0.25f);  // muted track 1 out, track 2 back
}

TEST(Mix, OutputIsClampedAndNaNBecomesZero) {
    Rig rig(project(48000, {track(1, {constant_clip(0.75f, 1000)}), track(2, {constant_clip(0.75f, 1000)}),
                            track(3, {constant_clip(-2.0f, 10, 2000)}),
                            track(4, {constant_clip(std::nanf(""), 10, 3000)})}));
    rig.play_from(0);
    // The two clips of 0.75 add up to 1.5, which is clamped to 1. The other two clips start at
    // 2000 and 3000, after the first pair has ended, so each locate hears one case alone.
    const auto a = rig.render(512, 512);
    EXPECT_EQ(a[0], 1.0f);
    rig.push(cmd::locate(2000));
    EXPECT_EQ(rig.render(512, 512)[0], -1.0f);
    rig.push(cmd::locate(3000));
    const auto nan = rig.render(512, 512);
    for (float x : nan) EXPECT_FALSE(std::isnan(x));
    EXPECT_EQ(nan[0], 0.0f);
}

TEST(Mix, TrackGainChangeRampsFromTheOldPairOverOneBlock) {
    Rig rig(project(48000, {track(1, {constant_clip(0.5f, 4000)})}));
    rig.play_from(0);
    rig.render(512, 512);
    rig.push(cmd::track_gain(1, -200.0f));
    const auto out = channel(rig.render(512, 512), 0);
    // The track ramp starts on the old gain and moves 1/512 of the way per frame: 0.5 at frame 0,
    // 0.25 at 256 and 0.5 / 512 at 511. The target is reached on the first frame of the next
    // block, whereas the master ramp reaches it on the last frame of its own.
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_NEAR(out[256], 0.25f, 1e-6);
    EXPECT_NEAR(out[511], 0.5f / 512.0f, 1e-6);
    EXPECT_NEAR(channel(rig.render(512, 512), 0)[0], 0.0f, 1e-9);
}

TEST(Mix, LoopWithStartNotBeforeEndStaysOff) {
    Rig rig(project(48000, {}));
    rig.push(cmd::loop_region(true, 500, 500));
    // Zero frames make no call to render_block, so the command stays queued until the one-frame
    // render below.
    rig.render(0, 1);
    rig.render(1, 1);
    EXPECT_FALSE(rig.r->loop_enabled);
    rig.push(cmd::loop_region(true, 600, 500));
    rig.render(1, 1);
    EXPECT_FALSE(rig.r->loop_enabled);
}

TEST(Mix, ZeroFrameBlockAppliesCommandsAndCountsNoOverrun) {
    Rig rig(project(48000, {}));
    rig.fake.step = 1'000'000'000;
    rig.push(cmd::locate(1234));
    // Called directly because Rig::render makes no call for zero frames. The clock moves a full
    // second per read, yet a block without a duration must not count as an overrun, though it
    // still counts as a block.
    renderer::mix::render_block(*rig.r, nullptr, 0);
    EXPECT_EQ(rig.handle.transport->position.load(), 1234u);
    EXPECT_EQ(rig.handle.metrics->overruns.load(), 0u);
    EXPECT_EQ(rig.handle.metrics->block_count.load(), 1u);
}

TEST(MixDeath, BlockAboveTheScratchCapacityAborts) {
    Rig rig(project(48000, {}));
    std::vector<float> buf(2 * 8193);
    // The length is in samples, so 2 * 8192 means 8192 stereo frames, exactly the capacity. The
    // death check below runs in a child process and looks for the message in its error output.
    renderer::mix::render_block(*rig.r, buf.data(), 2 * 8192);  // the largest block renders
    EXPECT_DEATH(renderer::mix::render_block(*rig.r, buf.data(), buf.size()),
                 "block of 8193 frames exceeds the renderer's prepared scratch capacity");
}

TEST(Mix, ClipsContributeOnlyWhereTheyOverlapAndFourChannelsGiveTheFirstTwo) {
    std::vector<float> quad;
    for (int i = 0; i < 100; ++i) quad.insert(quad.end(), {0.1f, 0.2f, 0.4f, 0.4f});
    // The clip covers frames 50 to 149, so in blocks of 64 it starts inside the first and ends
    // inside the third. The 0.4 of the last two source channels would show up in the sums if they
    // were mixed in.
    Rig rig(project(48000, {track(1, {{buffer(quad, 4), 50}})}));
    rig.play_from(0);
    const auto out = rig.render(200, 64);
    EXPECT_EQ(out[2 * 49], 0.0f);
    EXPECT_FLOAT_EQ(out[2 * 50], 0.1f);
    EXPECT_FLOAT_EQ(out[2 * 50 + 1], 0.2f);
    EXPECT_FLOAT_EQ(out[2 * 149 + 1], 0.2f);
    EXPECT_EQ(out[2 * 150], 0.0f);
}

}  // namespace
