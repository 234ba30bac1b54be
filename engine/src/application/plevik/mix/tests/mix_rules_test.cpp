// The mix editor's shared rules: the set-or-remove rule, the route check on
// long bus chains, and point clamping.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "application/plevik/core/document.hpp"
#include "application/plevik/mix/automation.hpp"
#include "application/plevik/mix/mix.hpp"
#include "application/plevik/mix/routing.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik::mix {
namespace {

// A parse error fails the test without stopping it, and the caller goes on with a default value.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

EditContext context(json::Value doc) {
    // The map is built first, because doc is moved into the context afterwards.
    auto map = session_tempo_map(doc);
    EXPECT_TRUE(map);
    return EditContext{std::move(*map), std::move(doc), json::Value(), {}};
}

TEST(SetOrRemoveKey, EmptyValuesRemoveOthersSet) {
    struct Case {
        std::string value;
        std::string after;
    };
    // "k" sits in the middle, so a removal shows the last key "c" moving into its place: a, c, b.
    const std::string before = R"({"a":1,"k":"old","b":2,"c":3})";
    // The first four values remove the key. The rest look empty or zero but still count as values:
    // 0, a single space, an array holding null, and an empty object.
    const std::vector<Case> cases = {
        {"null", R"({"a":1,"c":3,"b":2})"},
        {"false", R"({"a":1,"c":3,"b":2})"},
        {R"("")", R"({"a":1,"c":3,"b":2})"},
        {"[]", R"({"a":1,"c":3,"b":2})"},
        {"true", R"({"a":1,"k":true,"b":2,"c":3})"},
        {"0", R"({"a":1,"k":0,"b":2,"c":3})"},
        {"0.0", R"({"a":1,"k":0.0,"b":2,"c":3})"},
        {R"(" ")", R"({"a":1,"k":" ","b":2,"c":3})"},
        {"[null]", R"({"a":1,"k":[null],"b":2,"c":3})"},
        {"{}", R"({"a":1,"k":{},"b":2,"c":3})"},
    };
    for (const Case& c : cases) {
        // Parsed afresh for each case, since the call changes the object in place.
        json::Value doc = parsed(before);
        set_or_remove_key(doc.as_object(), "k", parsed(c.value));
        EXPECT_EQ(json::to_compact(doc), c.after) << c.value;
    }
    json::Value doc = parsed(before);
    // Removing a key that is not there must leave the order of the others alone; setting it then
    // appends it at the end.
    set_or_remove_key(doc.as_object(), "new", json::Value(json::Array{}));
    EXPECT_EQ(json::to_compact(doc), before);
    set_or_remove_key(doc.as_object(), "new", json::Value(1.5));
    EXPECT_EQ(json::to_compact(doc), R"({"a":1,"k":"old","b":2,"c":3,"new":1.5})");
}

// A bus chain B0 -> B1 -> ... -> Bn-1, built as text; with a loop, the last
// bus sends back to the first.
json::Value chain(std::size_t n, bool loop) {
    std::string text = R"({"tracks":[)";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) text += ",";
        text += R"({"name":"B)" + std::to_string(i) + R"(","kind":"bus")";
        // chain(3, true) gives B0 the output B1 and B1 the output B2, while B2 gets no output but
        // a send to B0. The cycle thus closes through a send, not an output.
        if (i + 1 < n) text += R"(,"output":"B)" + std::to_string(i + 1) + "\"";
        else if (loop) text += R"(,"sends":[{"target":"B0"}])";
        text += "}";
    }
    return parsed(text + "]}");
}

// Runs f on a thread with a small stack, so that recursion would show.
template <class F>
void on_small_stack(F f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // For a chain of 60000 buses, 256 KiB is about 4 bytes per bus, far too little for one nested
    // call each.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes;
    // f itself travels as the void pointer.
    auto run = [](void* p) -> void* {
        (*static_cast<F*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
    // The thread uses f by address, so it has to end before this function returns.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(CheckRoutes, LongChainsOnASmallStack) {
    // Both documents are built on the normal stack, so that only the route check runs on the small
    // one.
    const EditContext open = context(chain(60000, false));
    const EditContext closed = context(chain(60000, true));
    bool open_ok = false;
    std::string closed_key, closed_track;
    on_small_stack([&] {
        open_ok = check_routes(open).has_value();
        auto r = check_routes(closed);
        if (!r) {
            closed_key = r.error().key;
            closed_track = json::to_compact(r.error().params);
        }
    });
    EXPECT_TRUE(open_ok);
    EXPECT_EQ(closed_key, "routing.cycle");
    // The walk starts at B0 and follows the outputs to B59999, whose send reaches B0 while it is
    // still in progress, so B0 is the track named.
    EXPECT_EQ(closed_track, R"({"track":"B0"})");
}

TEST(CheckRoutes, VisitsInDocumentOrderOutputBeforeSends) {
    struct Case {
        std::string tracks;
        std::string refusal;  // key and params, or "" for acyclic
    };
    // In the case starting with C, the walk goes C, B, A and back to B, so the refusal names B and
    // not the starting track. An empty send target is still a route: it passes when a track is
    // named "" and would be refused otherwise. Sends that are not an array are skipped, and a
    // track without a name is refused as unknown under the empty name.
    const std::vector<Case> cases = {
        {R"([{"name":"A","output":"B"},{"name":"B"}])", ""},
        {R"([{"name":"A","output":"A"}])", R"(routing.cycle {"track":"A"})"},
        // The output is followed before the sends: the missing send target
        // is met only after the cycle through the output.
        {R"([{"name":"A","output":"B","sends":[{"target":"X"}]},{"name":"B","output":"A"}])", R"(routing.cycle {"track":"A"})"},
        {R"([{"name":"A","sends":[{"target":"X"}],"output":"B"},{"name":"B","output":"A"}])", R"(routing.cycle {"track":"A"})"},
        {R"([{"name":"A","sends":[{"target":"X"},{"target":"B"}]},{"name":"B","output":"A"}])",
         R"(session.track_unknown {"track":"X","tracks":"A, B"})"},
        {R"([{"name":"C","output":"B"},{"name":"A","output":"B"},{"name":"B","sends":[{"target":"A"}]}])",
         R"(routing.cycle {"track":"B"})"},
        // Diamonds are not cycles; an empty output is no route.
        {R"([{"name":"A","output":"B","sends":[{"target":"C"}]},{"name":"B","output":"D"},{"name":"C","output":"D"},{"name":"D","output":""}])",
         ""},
        {R"([{"name":"A","sends":[{"target":""}]},{"name":""}])", ""},
        {R"([{"name":"A","sends":5},{"kind":"bus"}])", R"(session.track_unknown {"track":"","tracks":"A"})"},
        {R"([])", ""},
    };
    for (const Case& c : cases) {
        const EditContext ctx = context(parsed(R"({"tracks":)" + c.tracks + "}"));
        auto r = check_routes(ctx);
        // Key and params are compared as one text, so a case also pins which track is named and
        // not just the kind of refusal.
        EXPECT_EQ(r ? std::string() : r.error().key + " " + json::to_compact(r.error().params), c.refusal) << c.tracks;
    }
}

TEST(ClampPoints, TimesAtLeastZeroValuesInRange) {
    const double inf = std::numeric_limits<double>::infinity();
    const auto pts = clamp_points({{-0.0, 0.5}, {-1.0, 2.5}, {3.0, -7.0}, {1e308, 1.5}}, -1.0, 2.0, true);
    ASSERT_EQ(pts.size(), 4u);
    // The sign bit is tested separately because -0.0 equals 0.0, so the comparison below would not
    // notice a negative zero.
    EXPECT_FALSE(std::signbit(pts[0].first));
    EXPECT_EQ(pts[0], (LanePoint{0.0, 0.0}));  // 0.5 rounds to the even 0
    // The time -1 is raised to 0 and the value 2.5 ends at the upper limit 2.
    EXPECT_EQ(pts[1], (LanePoint{0.0, 2.0}));
    EXPECT_EQ(pts[2], (LanePoint{3.0, -1.0}));
    EXPECT_EQ(pts[3], (LanePoint{1e308, 2.0}));  // 1.5 rounds to 2
    // With infinite limits and the last argument false, even a huge value comes back unchanged.
    EXPECT_EQ(clamp_points({{1.0, -1e300}}, -inf, inf, false), (std::vector<LanePoint>{{1.0, -1e300}}));
    EXPECT_EQ(json::to_compact(json::Value(points_json({{0.0, 1.0}, {2.5, -3.0}}))),
              R"([{"position_s":0.0,"value":1.0},{"position_s":2.5,"value":-3.0}])");
}

TEST(RemoveLanesOfTarget, KeepsTheOthersInOrder) {
    // Besides ordinary targets there is one lane with no target and one whose target is a number.
    json::Value lanes = parsed(R"([{"target":"pan"},{"target":"volume"},{"points":[]},{"target":"pan"},{"target":7},{"target":"mute"}])");
    remove_lanes_of_target(lanes.as_array(), "pan");
    EXPECT_EQ(json::to_compact(lanes), R"([{"target":"volume"},{"points":[]},{"target":7},{"target":"mute"}])");
    // The empty target matches the lane without a target and the one with 7, so just volume and
    // mute remain of the four lanes left by the first call.
    remove_lanes_of_target(lanes.as_array(), "");
    EXPECT_EQ(json::to_compact(lanes), R"([{"target":"volume"},{"target":"mute"}])");
}

}  // namespace
}  // namespace plevik::mix
