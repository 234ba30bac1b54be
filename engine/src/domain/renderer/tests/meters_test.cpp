// Mix meters, callback statistics, the metrics ring and the overrun rule.

#include "domain/renderer/tests/render_fixture.hpp"

namespace {

using namespace render_test;
namespace cmd = renderer::command;

// A publish happens each time the pending frames reach the period of 1600. Blocks of 512 get there
// on the fourth (2048, leaving 448) and again on the seventh (448 + 1536 = 1984, leaving 384). The
// remainder has to be carried, or the publish rate would depend on the block size.
TEST(MixMeters, PublishesEveryPeriodAndCarriesTheRest) {
    auto acc = mix_meters::new_accumulator(48000);
    auto block = mix_meters::new_meter_block();
    EXPECT_EQ(acc.period, 1600u);
    EXPECT_EQ(acc.hold_time, 2400u);
    for (int b = 1; b <= 7; ++b) {
        mix_meters::publish(acc, 512, *block);
        EXPECT_EQ(block->write_counter.load(), b < 4 ? 0u : (b < 7 ? 1u : 2u)) << b;
    }
    EXPECT_EQ(acc.pending, 7 * 512 - 2 * 1600u);
    auto one = mix_meters::new_accumulator(48000);
    auto b2 = mix_meters::new_meter_block();
    // One call can cover more than a period: 3000 frames give one publish and leave 1400, and the
    // 4000 below give two and leave 800.
    mix_meters::publish(one, 3000, *b2);
    EXPECT_EQ(b2->write_counter.load(), 1u);
    EXPECT_EQ(one.pending, 1400u);
    auto two = mix_meters::new_accumulator(48000);
    auto b3 = mix_meters::new_meter_block();
    std::vector<float> loud = {0.5f, 0.5f};
    mix_meters::accumulate_master(two, loud);
    mix_meters::publish(two, 4000, *b3);
    EXPECT_EQ(b3->write_counter.load(), 2u);
    EXPECT_NEAR(b3->history[0][128].peak_db.load(), -6.0206, 1e-3);
    // The first publish empties the accumulator, so the second one from the same call reports the
    // floor of -120 dB instead of repeating the peak.
    EXPECT_EQ(b3->history[1][128].peak_db.load(), -120.0f);  // the second publish saw nothing
}

TEST(MixMeters, ClipLatchesPerChannelAndHoldFallsAfterItsTime) {
    auto acc = mix_meters::new_accumulator(48000);
    auto block = mix_meters::new_meter_block();
    // Strip 129 follows the left master channel and 130 the right, while 128 covers both. The left
    // sample at full scale therefore sets the clip flag on 128 and 129 but not on 130.
    std::vector<float> frame = {1.0f, 0.5f};
    mix_meters::accumulate_master(acc, frame);
    mix_meters::publish(acc, 1600, *block);
    EXPECT_EQ(mix_meters::current(*block, 128).clip, 1u);
    EXPECT_EQ(mix_meters::current(*block, 129).clip, 1u);
    EXPECT_EQ(mix_meters::current(*block, 130).clip, 0u);
    EXPECT_NEAR(mix_meters::current(*block, 130).hold_db, -6.0206, 1e-3);
    // The peak falls to the floor at once, but the hold value stays for 2400 frames. One silent
    // period is 1600 frames, too few; the second brings it to 3200 and the hold drops.
    mix_meters::publish(acc, 1600, *block);
    EXPECT_NEAR(mix_meters::current(*block, 130).hold_db, -6.0206, 1e-3);
    EXPECT_EQ(mix_meters::current(*block, 130).peak_db, -120.0f);
    mix_meters::publish(acc, 1600, *block);
    EXPECT_EQ(mix_meters::current(*block, 130).hold_db, -120.0f);
    EXPECT_EQ(mix_meters::current(*block, 5).rms_db, -120.0f);

    // Resetting strip 128 clears the latch of its left channel as well. The published history is
    // left alone, which is why the snapshot still reports the clip.
    mix_meters::reset_clip(*block, 128);
    EXPECT_EQ(mix_meters::current(*block, 129).clip, 0u);
    const auto snap = mix_meters::snapshot(*block);
    EXPECT_TRUE(snap[129].clip_seen);  // the history still holds it
    EXPECT_NEAR(snap[130].peak_max, -6.0206, 1e-3);
    EXPECT_FALSE(snap[0].clip_seen);
}

TEST(MixMeters, SnapshotLooksAtTheLastNinetyPublishes) {
    auto acc = mix_meters::new_accumulator(48000);
    auto block = mix_meters::new_meter_block();
    std::vector<float> loud = {0.9f, 0.9f};
    mix_meters::accumulate_master(acc, loud);
    mix_meters::publish(acc, 1600, *block);
    // With these 89 the loud publish is the oldest of 90 and still inside the window. The one
    // after the first check pushes it out. A peak of 0.9 is about -0.92 dB, hence the bound of -1.
    for (int i = 0; i < 89; ++i) mix_meters::publish(acc, 1600, *block);
    EXPECT_GT(mix_meters::snapshot(*block)[128].peak_max, -1.0f);
    mix_meters::publish(acc, 1600, *block);
    EXPECT_EQ(mix_meters::snapshot(*block)[128].peak_max, -120.0f);
}

TEST(MixMeters, RendererMetersTracksAfterTheFader) {
    Rig rig(project(48000, {track(1, {constant_clip(0.5f, 4000)}, -6.0206f)}));
    rig.play_from(0);
    // 1600 frames are exactly one meter period at 48 kHz, so this single block publishes once. The
    // clip's 0.5 halved by the fader is 0.25, or -12.04 dB, and a constant signal has equal peak
    // and RMS.
    rig.render(1600, 1600);
    const auto t = mix_meters::current(*rig.handle.meters, 0);
    EXPECT_NEAR(t.peak_db, -12.04, 0.01);
    EXPECT_NEAR(t.rms_db, -12.04, 0.01);
    EXPECT_NEAR(mix_meters::current(*rig.handle.meters, 128).peak_db, -12.04, 0.01);
}

TEST(Metrics, CallbackPercentilesAndLoad) {
    auto m = renderer::new_metrics();
    // With no blocks counted the result must be zero rather than a percentile of empty slots.
    EXPECT_EQ(metrics::callback_time_percentiles(*m, 512, 48000).max, 0u);
    // The times run downwards from 100 to 1, so the percentiles come out right only if the values
    // are put in order first.
    for (std::uint32_t i = 0; i < 100; ++i) m->block_us[i].store(100 - i);
    m->block_count.store(100);
    const auto s = metrics::callback_time_percentiles(*m, 512, 48000);
    EXPECT_EQ(s.p50, 50u);
    EXPECT_EQ(s.p95, 95u);
    EXPECT_EQ(s.p99, 99u);
    EXPECT_EQ(s.max, 100u);
    // The load is the mean time over the block's duration: 50.5 us of the 10666.7 us that 512
    // frames last at 48 kHz, about 0.0047.
    EXPECT_NEAR(s.load, 50.5 / (512 * 1e6 / 48000), 1e-6);
}

TEST(Metrics, RingHoldsTheLastBlocksAndOverrunsFollowTheBlockDuration) {
    Rig rig(project(48000, {}));
    rig.fake.step = 1000;  // 1 us between reads
    rig.render(3, 1);
    EXPECT_EQ(rig.handle.metrics->block_us[2].load(), 1u);
    EXPECT_EQ(rig.handle.metrics->block_us[3].load(), 0u);
    rig.fake.step = 5000;
    rig.render(597, 1);
    EXPECT_EQ(rig.handle.metrics->block_count.load(), 600u);
    EXPECT_EQ(rig.handle.metrics->block_us[(599) % 512].load(), 5u);
    EXPECT_EQ(rig.handle.metrics->block_us[87].load(), 5u);  // block 599 of 600 wrapped onto 87
    EXPECT_EQ(rig.handle.metrics->overruns.load(), 0u);

    // 512 frames last 10.667 ms at 48 kHz. A callback of 10.7 ms is over that and counts as an
    // overrun; the 10.6 ms one below is not.
    rig.fake.step = 10'700'000;
    rig.render(512, 512);
    EXPECT_EQ(rig.handle.metrics->overruns.load(), 1u);
    rig.fake.step = 10'600'000;
    rig.render(512, 512);
    EXPECT_EQ(rig.handle.metrics->overruns.load(), 1u);
    EXPECT_EQ(rig.handle.metrics->last_block_ns.load(), 10'600'000u);

    // Play marks the overrun count at the start of a new window. The mark is taken before this
    // block's own time is judged, as 10.6 ms is far beyond the 20.8 us that one frame lasts.
    rig.push(cmd::play());
    rig.render(1, 1);
    EXPECT_EQ(rig.handle.metrics->overruns_at_window.load(), 1u);
}

TEST(Metrics, StageTimingTakesEveryEighthBlock) {
    Rig rig(project(48000, {track(1, {constant_clip(0.1f, 100000)})}));
    rig.fake.step = 1000;
    rig.handle.metrics->stage_timing.store(true);
    rig.play_from(0);
    // Seven blocks leave the stage sums untouched and the eighth is timed. Sixteen more add two
    // samples, for three in 24 blocks.
    rig.render(7 * 64, 64);
    EXPECT_EQ(rig.handle.metrics->stage_count.load(), 0u);
    for (auto& s : rig.handle.metrics->stage_sums) EXPECT_EQ(s.load(), 0u);
    rig.render(64, 64);
    EXPECT_EQ(rig.handle.metrics->stage_count.load(), 1u);
    EXPECT_GT(rig.handle.metrics->stage_sums[0].load() + rig.handle.metrics->stage_sums[3].load(), 0u);
    rig.render(16 * 64, 64);
    EXPECT_EQ(rig.handle.metrics->stage_count.load(), 3u);
}

TEST(InsertMeter, FeedsOneReadingPerPeriodAndEmptyOnesAfter) {
    auto m = meter::new_insert_meter(48000);
    meter::MeterHistory h(8);
    // 4000 frames hold two periods of 1600 and leave 800 pending. The first reading takes the held
    // peaks and the second finds them cleared, so the newest reading is at the floor.
    meter::hold_peak(m, 0.5f, 0.25f, 3.0f, 4000, &h);
    EXPECT_EQ(h.write_counter.load(), 2u);
    EXPECT_EQ(m.pending, 800u);
    const auto r = meter::collect_readings(h);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].input_db, -120.0f);  // newest first
    EXPECT_FLOAT_EQ(r[1].gain_reduction_db, 3.0f);
    EXPECT_NEAR(r[1].input_db, -6.0206, 1e-3);
}

}  // namespace
