// Automation lanes compiled from requests and evaluated per frame.

#include <gtest/gtest.h>

#include <cmath>

#include "domain/renderer/automation.hpp"

namespace {

using automation::AutomationLaneRequest;

// Target names are case-sensitive, and a quote inside one is escaped in the message. The insert id
// is checked before the parameter, so a lane that lacks both reports the id.
TEST(Lanes, CompileRefusesBadTargetsWithTheirTexts) {
    const std::vector<std::pair<AutomationLaneRequest, std::string>> cases = {
        {{"Volume", {}, {}, {}}, "unknown automation target \"Volume\""},
        {{"ga\"in", {}, {}, {}}, "unknown automation target \"ga\\\"in\""},
        {{"insert", {}, "gain", {}}, "an insert lane needs insert_id"},
        {{"insert", {}, {}, {}}, "an insert lane needs insert_id"},
        {{"insert", "eq", {}, {}}, "an insert lane needs param"},
        {{"instrument", "eq", {}, {}}, "an instrument lane needs param"},
    };
    for (const auto& [req, text] : cases) {
        auto lane = automation::compile_lane(req);
        ASSERT_FALSE(lane) << text;
        EXPECT_EQ(lane.error(), text);
    }
}

// The NaN and infinite points are dropped, leaving four of six. Negative frames are kept, and the
// two points at frame 100 stay in the order given, 0.8 before 0.1.
TEST(Lanes, PointsAreCleanedAndSortedStably) {
    auto lane = automation::compile_lane(
        {"pan", "ignored", {}, {{500, 0.2f}, {100, 0.8f}, {300, std::nanf("")}, {100, 0.1f}, {-10, INFINITY}, {-10, 0.3f}}});
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->target, automation::LaneTarget::pan);
    ASSERT_EQ(lane->points.size(), 4u);
    EXPECT_EQ(lane->points[0].frame, -10);
    EXPECT_EQ(lane->points[1].value, 0.8f);
    EXPECT_EQ(lane->points[2].value, 0.1f);
    EXPECT_EQ(lane->points[3].frame, 500);
    // A lane that loses its only point still compiles and is simply empty.
    auto empty = automation::compile_lane({"mute", {}, {}, {{0, std::nanf("")}}});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->points.empty());
}

// The error of track 3 replaces the whole result, including the good lane of track 1. With track 3
// gone, track 2 has no lanes and gets no entry.
TEST(Lanes, CollectionStopsAtTheFirstFailingTrack) {
    std::vector<automation::TrackLaneRequests> tracks = {
        {1, {{"volume", {}, {}, {{0, 1.0f}}}}}, {2, {}}, {3, {{"gain", {}, {}, {}}}}};
    auto r = automation::collect_track_lanes(tracks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown automation target \"gain\"");
    tracks.pop_back();
    auto ok = automation::collect_track_lanes(tracks);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0].first, 1u);
}

// Between frames 10 and 20 the value rises evenly, so frame 15 gives 5. Outside the points the
// nearest end holds, and at frame 20 the later of the two equal points wins.
TEST(Lanes, ValuesStepForMuteAndInterpolateOtherwise) {
    automation::AutomationLane vol{automation::LaneTarget::volume, {}, {}, {{10, 0.0f}, {20, 10.0f}, {20, 30.0f}}};
    std::vector<float> v(30, -1.0f);
    automation::lane_values(vol, 0, v);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_FLOAT_EQ(v[15], 5.0f);
    EXPECT_EQ(v[20], 30.0f);  // equal frames: no division by zero
    EXPECT_EQ(v[29], 30.0f);
    EXPECT_FLOAT_EQ(*automation::lane_value_at(vol, 15), 5.0f);
    EXPECT_EQ(*automation::lane_value_at(vol, -5), 0.0f);
    automation::AutomationLane mute{automation::LaneTarget::mute, {}, {}, {{0, 0.0f}, {1000, 1.0f}}};
    std::vector<float> m(4);
    // Covers frames 998 to 1001. Mute holds 0 until its point at 1000, where interpolation would
    // already give 0.998 in the first frame.
    automation::lane_values(mute, 998, m);
    EXPECT_EQ(m, (std::vector<float>{0, 0, 1, 1}));
    automation::AutomationLane none{automation::LaneTarget::pan, {}, {}, {}};
    // A lane without points writes nothing, so the buffer keeps the values of the mute lane.
    automation::lane_values(none, 0, m);
    EXPECT_EQ(m, (std::vector<float>{0, 0, 1, 1}));
    EXPECT_FALSE(automation::lane_value_at(none, 0));
}

}  // namespace
