// The list reshaping of the per-song sub-routes and the path segments.

#include <gtest/gtest.h>

#include "entrypoints/control/routes/route_conversions.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace {

// Unwraps the parse result, so every test input has to be valid JSON.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// Each row gives one converter a JSON list and compares its compact output. Object fields land in
// a fixed order whatever their order in the input, unknown keys are dropped and a missing field
// becomes null, so {"n":3} turns into [null,3].
TEST(RouteConversions, ListsBecomeTheTuplesTheEditsRead) {
    using Convert = json::Value (*)(const json::Array&);
    struct Case {
        Convert convert;
        std::string input, expected;
    };
    // The second row is already a pair. The automation converter turns such a row into
    // [null,null], while the controller converter passes it through as [2,0.4].
    const std::string mixed_time = R"([{"position_s":1.5,"value":0.2},[2,0.4]])";
    const std::string mixed_beat = R"([{"beat":1.5,"value":0.2},[2,0.4]])";
    const Case cases[] = {
        {routes::automation_points_as_pairs, mixed_time, "[[1.5,0.2],[null,null]]"},
        {routes::automation_points_as_pairs, R"([{"value":1,"position_s":"x","other":3},5,null])",
         R"([["x",1],[null,null],[null,null]])"},
        {routes::automation_points_as_pairs, "[]", "[]"},
        {routes::controller_points_as_pairs, mixed_beat, "[[1.5,0.2],[2,0.4]]"},
        {routes::controller_points_as_pairs, R"([[],"x"])", "[[],[null,null]]"},
        {routes::midi_clip_refs_as_pairs, R"([{"track":"Bass","n":2},["Keys",1,9],{"n":3}])",
         R"([["Bass",2],["Keys",1,9],[null,3]])"},
        {routes::comp_blocks_as_triples, R"([[1,2,"a"],{"from_bar":2,"to_bar":3,"side":"b"},{"side":true}])",
         R"([[1,2,"a"],[2,3,"b"],[null,null,true]])"},
    };
    for (const auto& c : cases) {
        const json::Value in = parsed(c.input);
        EXPECT_EQ(json::to_compact(c.convert(in.as_array())), c.expected) << c.input;
    }
}

TEST(RouteConversions, ParamsAndMissingListsKeepTheirOrder) {
    const json::Value body = parsed(R"({"params":{"gain_db":-3,"mix":0.5,"a":null},"list":[1],"arr":[["x",1]]})");
    // Pairs come out in the order the keys were written, and an explicit null is kept as a value.
    EXPECT_EQ(json::to_compact(routes::params_as_pairs(routes::object_or_empty(body, "params"))),
              R"([["gain_db",-3],["mix",0.5],["a",null]])");
    // An array where an object belongs, a missing key and a body that is no object are all empty.
    for (const auto& [value, key] : std::vector<std::pair<json::Value, std::string>>{
             {body, "arr"}, {body, "none"}, {parsed("[1,2]"), "params"}, {json::Value(), "params"}})
        EXPECT_EQ(json::to_compact(routes::params_as_pairs(routes::object_or_empty(value, key))), "[]") << key;
    EXPECT_EQ(routes::array_or_empty(body, "list").size(), 1u);
    // "params" holds an object, so asking for it as an array gives an empty list.
    EXPECT_TRUE(routes::array_or_empty(body, "params").empty());
    EXPECT_TRUE(routes::array_or_empty(json::Value("x"), "list").empty());
}

TEST(RouteConversions, PathSegmentsSplitBeforeDecoding) {
    using Segments = std::vector<std::string>;
    // Three slashes make four segments, empty ones included.
    EXPECT_EQ(routes::decoded_path_segments("a//b/"), (Segments{"a", "", "b", ""}));
    // Because the split comes first, %2F becomes a slash inside one segment and does not start a
    // new one.
    EXPECT_EQ(routes::decoded_path_segments("My%20Song/a%2Fb"), (Segments{"My Song", "a/b"}));
    EXPECT_EQ(routes::decoded_path_segments(""), (Segments{""}));
    // An escape that is not hexadecimal stays as it was written.
    EXPECT_EQ(routes::decoded_path_segments("%zz"), (Segments{"%zz"}));
}

}  // namespace
