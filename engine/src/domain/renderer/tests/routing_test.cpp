// The routing plan: its refusals, its processing order and solo audibility.

#include <gtest/gtest.h>

#include "domain/renderer/routing.hpp"

namespace {

using routing::SendSpec;
using routing::TrackRoutingSpec;

// The defaults mean no output bus and no sends, so a test row states only the fields it exercises.
TrackRoutingSpec spec(std::uint32_t id, bool bus, std::optional<std::uint32_t> out = {},
                      std::vector<SendSpec> sends = {}) {
    return {id, bus, out, std::move(sends)};
}

// Rows that break more than one rule fix which check wins, so reordering the checks in
// build_routing_plan fails here even when every single check still works.
TEST(RoutingPlan, RefusalsComeInTheirOrderWithTheirTexts) {
    struct Case {
        std::vector<std::uint32_t> ids;
        std::vector<TrackRoutingSpec> specs;
        std::string error;
    };
    // Ids 1 to 129 are one over the limit of 128. The spec in that row also names the absent track
    // 999, so the count has to be checked before the specs are.
    std::vector<std::uint32_t> many(129);
    for (std::uint32_t i = 0; i < 129; ++i) many[i] = i + 1;
    // In the second row, unknown track 7 wins over the bad output 99 of the spec after it. In the
    // row before the cycle, unknown output bus 9 wins over the fifth send.
    const std::vector<Case> cases = {
        {many, {spec(999, false)}, "129 tracks exceed the maximum of 128"},
        {{1, 2}, {spec(7, false), spec(1, false, 99)}, "unknown track 7"},
        {{1, 2}, {spec(1, false, 2)}, "track 2 is not a bus"},
        {{1, 2}, {spec(1, false, 5)}, "unknown bus 5"},
        {{1, 2}, {spec(2, true, 2)}, "a track cannot feed itself"},
        {{1, 2}, {spec(2, true), spec(2, true, std::nullopt, {{2, 0, false}})}, "a track cannot feed itself"},
        {{1, 2},
         {spec(2, true), spec(1, false, 2, {{2, 0, false}, {2, 0, false}, {2, 0, false}, {2, 0, false}, {2, 0, false}})},
         "track 1: more than 4 sends"},
        {{1, 2}, {spec(1, false, 9, {{2, 0, false}, {2, 0, false}, {2, 0, false}, {2, 0, false}, {2, 0, false}})},
         "unknown bus 9"},
        {{1, 2}, {spec(1, true, 2), spec(2, true, std::nullopt, {{1, 0, false}})}, "the routing contains a cycle"},
    };
    for (const auto& c : cases) {
        auto plan = routing::build_routing_plan(c.ids, c.specs);
        ASSERT_FALSE(plan) << c.error;
        EXPECT_EQ(plan.error(), c.error);
    }
}

TEST(RoutingPlan, ProcessingOrderPutsPlainTracksFirstThenBusesInStackOrder) {
    // The plan speaks of tracks by their position in this list, not by id: 10 is 0, 11 is 1, 12 is
    // 2 and 13 is 3.
    const std::vector<std::uint32_t> ids = {10, 11, 12, 13};
    const std::vector<TrackRoutingSpec> specs = {spec(12, true), spec(13, true),
                                                 spec(10, false, 12, {{13, -3.0f, true}})};
    auto plan = routing::build_routing_plan(ids, specs);
    ASSERT_TRUE(plan) << plan.error();
    // Track 11 has no spec and still gets its place among the plain tracks. Neither bus feeds the
    // other, yet 13 at position 3 runs before 12 at position 2.
    EXPECT_EQ(plan->order, (std::vector<std::size_t>{0, 1, 3, 2}));
    EXPECT_EQ(plan->outputs[0], std::optional<std::size_t>(2));
    ASSERT_TRUE(plan->sends[0][0]);
    EXPECT_EQ(plan->sends[0][0]->target, 3u);
    EXPECT_FLOAT_EQ(plan->sends[0][0]->level_db, -3.0f);
    EXPECT_TRUE(plan->sends[0][0]->pre_fader);
    EXPECT_FALSE(plan->outputs[1]);
}

TEST(RoutingPlan, SoloKeepsFeedersAndFedBusesAudible) {
    // 0 -> send to reverb bus 2; 1 -> bus 3 -> bus 2; 4 plain.
    const std::vector<std::uint32_t> ids = {1, 2, 3, 4, 5};
    const std::vector<TrackRoutingSpec> specs = {spec(3, true), spec(4, true, 3), spec(1, false, std::nullopt, {{3, 0, false}}),
                                                 spec(2, false, 4)};
    auto plan = routing::build_routing_plan(ids, specs);
    ASSERT_TRUE(plan) << plan.error();
    routing::TrackFlags solo{};
    // With nothing soloed the flags come back all clear, which here does not mean that every track
    // is silent.
    EXPECT_EQ(routing::audible_under_solo(*plan, solo), routing::TrackFlags{});
    solo[0] = true;
    auto a = routing::audible_under_solo(*plan, solo);
    EXPECT_TRUE(a[0]);
    EXPECT_TRUE(a[2]);
    // Position 1 also ends in bus 2, but sharing a bus with the soloed track is not enough to be
    // heard.
    EXPECT_FALSE(a[1]);
    EXPECT_FALSE(a[3]);
    EXPECT_FALSE(a[4]);
    solo = {};
    solo[2] = true;  // the reverb bus: everything that feeds it
    a = routing::audible_under_solo(*plan, solo);
    // Position 1 reaches bus 2 only through bus 3, so the search for feeders has to follow whole
    // paths, not just direct inputs.
    EXPECT_TRUE(a[0] && a[1] && a[2] && a[3]);
    EXPECT_FALSE(a[4]);
}

}  // namespace
