// Live pitch on the tracks of a running project (null device).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "application/service/live/pitch.hpp"
#include "application/service/live/tests/live_fixture.hpp"

namespace {

using live_test::LiveService;
using renderer::CommandKind;

TEST(LivePitch, ArmingTwiceInstallsOneShifter) {
    LiveService s;
    s.install_tracks({live_test::track(3)});
    s.pause_clock();
    ASSERT_TRUE(operations::arm_pitch(*s, 3));
    ASSERT_TRUE(operations::arm_pitch(*s, 3));
    const auto installs = s.sent_of(CommandKind::InstallPitchShifter);
    // The second call succeeds as well but sends nothing: arming an armed track changes nothing.
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].track, 3u);
    EXPECT_EQ(s.lock()->pitch_tracks, (std::set<std::uint32_t>{3}));
}

TEST(LivePitch, UnknownTrackIsNotFoundUnlikeTheLiveMix) {
    LiveService s;
    s.install_tracks({live_test::track(3)});
    struct Case {
        const char* what;
        service::ServiceResult<void> result;
    };
    // Both operations run here, while the array is initialised; the loop below only inspects their
    // results. Track 3 is the only one installed, which makes 4 unknown, and the empty
    // pitch_tracks at the end covers both calls.
    Case cases[] = {{"arm", operations::arm_pitch(*s, 4)},
                    {"edit", operations::set_track_pitch(*s, 4, {{0, 1.0f}})}};
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().http_status(), 404) << c.what;
        EXPECT_STREQ(c.result.error().code(), "not_found") << c.what;
        EXPECT_EQ(c.result.error().to_message(), "unknown track 4") << c.what;
    }
    EXPECT_TRUE(s.lock()->pitch_tracks.empty());
}

// The points of an edit reach the track as stored and as sent, whether the
// track was armed (the points alone) or not (a new shifter carrying them).
TEST(LivePitch, EditedPointsAreSanitisedStoredAndSent) {
    const std::vector<control::PitchPoint> given = {
        {100, 20.0f}, {-5, -3.0f}, {50, std::numeric_limits<float>::quiet_NaN()}};
    // Traced from the input: frame -5 becomes 0, 20 semitones become 12, the point at 50 is
    // dropped for its NaN, and the two that remain are sorted by frame.
    const std::vector<control::PitchPoint> want = {{0, -3.0f}, {100, 12.0f}};
    for (const bool armed : {true, false}) {
        LiveService s;
        // Track 5 sits at index 1, so an edit that took the id for an index or changed the wrong
        // track would show in the two checks on the stored points.
        s.install_tracks({live_test::track(2), live_test::track(5)});
        s.pause_clock();
        if (armed) {
            ASSERT_TRUE(operations::arm_pitch(*s, 5));
            ASSERT_EQ(s.sent_of(CommandKind::InstallPitchShifter).size(), 1u);
        }
        ASSERT_TRUE(operations::set_track_pitch(*s, 5, given)) << armed;
        EXPECT_EQ(s.lock()->project->tracks[1].pitch, want) << armed;
        EXPECT_TRUE(s.lock()->project->tracks[0].pitch.empty());
        auto cmd = s.take(armed ? CommandKind::PitchPoints : CommandKind::InstallPitchShifter);
        ASSERT_TRUE(cmd) << armed;
        EXPECT_EQ(cmd->track, 5u);
        // The payload is an untyped pointer whose type follows from the command's kind, so each
        // cast below must match the kind taken above. An armed track gets the bare list, a new
        // shifter owns its list.
        const renderer::PitchPointList* points = nullptr;
        if (armed) {
            points = static_cast<renderer::PitchPointList*>(cmd->payload);
        } else {
            auto* shifter = static_cast<renderer::LivePitchShifter*>(cmd->payload);
            EXPECT_NE(shifter->handle, nullptr);
            EXPECT_GE(shifter->latency, 0);
            points = shifter->points.get();
        }
        ASSERT_NE(points, nullptr);
        ASSERT_EQ(points->size(), 2u);
        EXPECT_EQ((*points)[0].frame, 0);
        EXPECT_EQ((*points)[0].semitones, -3.0f);
        EXPECT_EQ((*points)[1].frame, 100);
        EXPECT_EQ((*points)[1].semitones, 12.0f);
        // points refers into the payload, so the free has to come after the last read through it.
        renderer::free_payload(*cmd);
        EXPECT_EQ(s.lock()->pitch_tracks, (std::set<std::uint32_t>{5})) << armed;
    }
}

TEST(LivePitch, RefusedShifterLeavesTheTrackUnarmedButThePointsStored) {
    LiveService s;
    s.install_tracks({live_test::track(1)});
    s.pause_clock();
    // Fill the ring so that the non-waiting shifter send is refused.
    {
        auto state = s.lock();
        // push returns false once the ring is full, which ends the loop; the state lock goes with
        // this scope, before the edit runs.
        while (state->runtime->renderer.commands->queue.push(renderer::command::play())) {
        }
    }
    const auto r = operations::set_track_pitch(*s, 1, {{10, 2.0f}});
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code(), "internal");
    EXPECT_EQ(r.error().to_message(), "the command queue is full");
    // A refused send does not roll the edit back: the project has the points while the track is
    // missing from pitch_tracks, so stored points alone do not prove that a shifter runs.
    EXPECT_TRUE(s.lock()->pitch_tracks.empty());
    EXPECT_EQ(s.lock()->project->tracks[0].pitch, (std::vector<control::PitchPoint>{{10, 2.0f}}));
}

}  // namespace
