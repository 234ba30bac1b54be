/*
 * Checks how two records used inside song requests, Registration and Held, are read from JSON on
 * their own, with the exact messages and positions of their errors.
 */
#include "application/plevik/songs/song_records.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace plevik {
namespace {

TEST(Registration, ObjectAndArrayForms) {
    // Keys may come in either order, and the unknown "x" is skipped.
    auto r = json::from_text<Registration>(R"({"project_dir":"d","index":"i","x":[1]})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->index, "i");
    EXPECT_EQ(r->project_dir, "d");
    struct Case {
        const char* text;
        const char* error;
    };
    // The column is where the reader noticed the problem. A missing field shows only at the
    // closing brace, column 13 in the first case, while a third array element is met at its first
    // character, column 10.
    for (const Case& c : {
             Case{R"({"index":"i"})", "missing field `project_dir` at line 1 column 13"},
             Case{R"({})", "missing field `index` at line 1 column 2"},
             Case{R"(["i"])", "invalid length 1, expected struct Registration with 2 elements at line 1 column 5"},
             Case{R"(["i","d","x"])", "trailing characters at line 1 column 10"},
             Case{R"(5)", "invalid type: integer `5`, expected struct Registration at line 1 column 1"},
             Case{R"({"index":null,"project_dir":""})", "invalid type: null, expected a string at line 1 column 13"},
         }) {
        auto e = json::from_text<Registration>(c.text);
        ASSERT_FALSE(e) << c.text;
        EXPECT_EQ(e.error().message, c.error) << c.text;
    }
    // The same array as above, worded differently: the value and content readers report the full
    // length of 3, where the text reader stops at the surplus element.
    auto v = json::from_value<Registration>(*json::parse(R"(["i","d","x"])"));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "invalid length 3, expected fewer elements in array");
    auto b = json::from_content<Registration>(*json::parse_content(R"(["i","d","x"])"));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "invalid length 3, expected 2 elements in sequence");
}

TEST(Held, ProjectIsKeptWholeAndMayBeNull) {
    // Null is a project that was given.
    auto h = json::from_text<Held>(R"({"fingerprint":"f","project":null})");
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->project.is_null());
    auto k = json::from_text<Held>(R"({"fingerprint":"","project":{"b":1,"a":[2.0]}})");
    ASSERT_TRUE(k);
    EXPECT_EQ(json::to_compact(k->project), R"({"b":1,"a":[2.0]})");
    // Leaving the key out is an error, found at the closing brace.
    auto m = json::from_text<Held>(R"({"fingerprint":"f"})");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "missing field `project` at line 1 column 19");
}

}  // namespace
}  // namespace plevik
