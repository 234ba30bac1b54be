// Mix meters of the installed project's tracks and the master (null device).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "application/service/live/mix_api.hpp"
#include "application/service/live/tests/live_fixture.hpp"

namespace {

using live_test::LiveService;

// Track 7 plays a steady 0.5, track 3 a full-scale 1.0 that clips, track 5
// nothing; positions 0, 1, 2.
void install_and_play(LiveService& s) {
    control::ProjectRequest p;
    p.tracks = {live_test::track(7), live_test::track(3), live_test::track(5)};
    // Track 5 has no entry in the clip map, so the fixture gives it no clip and it stays silent.
    // At 48000 Hz, 96000 frames last two seconds.
    s.install(std::move(p), {}, {{7, live_test::constant(0.5f, 96000)}, {3, live_test::constant(1.0f, 96000)}});
    auto state = s.lock();
    ASSERT_TRUE(renderer::commands::push_command_blocking(state->runtime->renderer, renderer::command::play()));
}

// Polls because levels appear only after the clock has rendered some audio. After three seconds
// the latest reading is returned as it is, so the caller's own checks show what was missing.
control::MixMetersResponse wait_for_levels(LiveService& s) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        auto m = mix_api::mix_meters(*s);
        // ASSERT_TRUE cannot be used in a function that returns a value, hence the separate early
        // return.
        EXPECT_TRUE(m);
        if (!m) return {};
        // The size test comes first because it guards the indexing. The -20 dB threshold lies
        // between silence at -120 and the expected -6.02.
        if ((m->tracks.size() == 3 && m->tracks[0].peak_db > -20.0f && m->tracks[1].clip) ||
            std::chrono::steady_clock::now() > until)
            return *m;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(MixMeterService, TracksReadTheirSlotsByPosition) {
    LiveService s;
    install_and_play(s);
    const auto m = wait_for_levels(s);
    ASSERT_EQ(m.tracks.size(), 3u);
    EXPECT_EQ(m.tracks[0].id, 7u);
    EXPECT_EQ(m.tracks[1].id, 3u);
    EXPECT_EQ(m.tracks[2].id, 5u);
    // 20 * log10(0.5) is about -6.02 dB.
    EXPECT_NEAR(m.tracks[0].peak_db, -6.02f, 0.1f);
    EXPECT_FALSE(m.tracks[0].pre_clip);
    EXPECT_FALSE(m.tracks[0].clip);
    EXPECT_TRUE(m.tracks[1].pre_clip);
    EXPECT_TRUE(m.tracks[1].clip);
    EXPECT_TRUE(m.tracks[1].clip_ever);
    EXPECT_EQ(m.tracks[2].peak_db, -120.0f);
    EXPECT_GE(m.tracks[0].peak_max_db, m.tracks[0].peak_db - 0.1f);
    EXPECT_TRUE(m.master.clip);
    EXPECT_GT(m.master_left.peak_db, -1.0f);
    // Project order, not sorted by id.
    EXPECT_EQ(mix_api::held_track_ids(*s), (std::vector<std::uint32_t>{7, 3, 5}));
}

TEST(MixMeterService, ResetClips) {
    LiveService s;
    install_and_play(s);
    ASSERT_TRUE(wait_for_levels(s).tracks[1].clip);
    // Stop the audio so that nothing clips again.
    s.pause_clock();
    // Reading the slots directly checks the reset without going through mix_meters.
    const auto block = s.lock()->runtime->renderer.meters;
    const auto unknown = mix_api::reset_meter_clips(*s, {9});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().http_status(), 404);
    EXPECT_EQ(unknown.error().to_message(), "unknown track 9");
    // A refused reset clears nothing. Slot 1 is track 3, by its position in the project.
    EXPECT_NE(mix_meters::current(*block, 1).clip, 0u);
    EXPECT_NE(mix_meters::current(*block, mix_meters::kMaster).clip, 0u);

    // Resetting one track leaves the master's flag set; only the request without an id clears
    // every slot, the master included.
    ASSERT_TRUE(mix_api::reset_meter_clips(*s, {3}));
    EXPECT_EQ(mix_meters::current(*block, 1).clip, 0u);
    EXPECT_NE(mix_meters::current(*block, mix_meters::kMaster).clip, 0u);
    ASSERT_TRUE(mix_api::reset_meter_clips(*s, {std::nullopt}));
    for (std::size_t i = 0; i < mix_meters::kEntries; ++i) EXPECT_EQ(mix_meters::current(*block, i).clip, 0u) << i;
}

TEST(MixMeterService, WithoutAProjectOnlyTheMaster) {
    LiveService s;
    s.lock()->project.reset();
    const auto m = mix_api::mix_meters(*s);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->tracks.empty());
    EXPECT_TRUE(mix_api::held_track_ids(*s).empty());
    // Without a project no id is known, so even a plain id like 1 is refused.
    const auto r = mix_api::reset_meter_clips(*s, {1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_message(), "unknown track 1");
}

}  // namespace
