/*
 * Checks that the ways of comparing JSON agree: value with value, value with text, and value with
 * text when the value's own compact text is at hand. Each test walks a table of documents and
 * prints the one concerned when a check fails. Parse results are dereferenced without a check, so
 * a document used as a value must be well-formed, while a text side may be broken and then counts
 * as unequal.
 */
#include "json/compare.hpp"

#include <gtest/gtest.h>

#include "json/text_reader.hpp"

namespace json {
namespace {

TEST(DeepEqual, IgnoresKeyOrderButNotNumberKinds) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Members are matched by key and elements by position, so swapping keys keeps equality and
    // swapping [1,2] breaks it. The integer 1 and the floating 1.0 are different.
    for (const Case& c : {
             Case{R"({"a":1,"b":[1,{"x":null,"y":true}]})", R"({"b":[1,{"y":true,"x":null}],"a":1})", true},
             Case{R"({"a":1})", R"({"a":1.0})", false},
             Case{R"([1,2])", R"([2,1])", false},
             Case{R"({"a":1})", R"({"a":1,"b":2})", false},
             Case{R"({"a":-1})", R"({"a":-1})", true},
             Case{R"("x")", R"("y")", false},
             Case{R"([0.5])", R"([0.5])", true},
             Case{R"({})", R"([])", false},
         }) {
        EXPECT_EQ(deep_equal(*parse(c.a), *parse(c.b)), c.equal) << c.a << " vs " << c.b;
        // Each document takes both roles, so with {"a":1} and {"a":1,"b":2} the extra key is met
        // once in the text and once in the value.
        EXPECT_EQ(deep_equal_text(*parse(c.a), c.b), c.equal) << c.a << " vs text " << c.b;
        EXPECT_EQ(deep_equal_text(*parse(c.b), c.a), c.equal) << c.b << " vs text " << c.a;
    }
}

// With the compact text of the value beside it, the answer is deep_equal_text's.
TEST(DeepEqualCompact, AnswersAsTheFullComparison) {
    const char* base = R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null,"d":false},"e":{},"f":0.0,"g":"-"})";
    const char* texts[] = {
        R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null,"d":false},"e":{},"f":0.0,"g":"-"})",
        R"({"b":{"d":false,"c":null},"a":[1,-2,0.5,"x\n"],"e":{},"g":"-","f":0.0})",
        R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null,"d":false},"e":{},"f":-0.0,"g":"-"})",
        R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null,"d":false},"e":{},"f":0.0,"g":"+"})",
        R"({"a":[1,-3,0.5,"x\n"],"b":{"c":null,"d":false},"e":{},"f":0.0,"g":"-"})",
        R"({"a":[1,-20,0.5,"x\n"],"b":{"c":null,"d":false},"e":{},"f":0.0,"g":"-"})",
        R"({"a":[1,2,0.5,"x\n"],"b":{"c":null,"d":false},"e":{},"f":0.0,"g":"-"})",
        R"({"a":[-2,1,0.5,"x\n"],"b":{"c":null,"d":false},"e":{},"f":0.0,"g":"-"})",
        R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null,"d":false},"e":{},"f":0.0})",
        R"({"a":[1,-2,0.5,"x\n"],"b":{"d":null,"c":false},"e":{},"f":0.0,"g":"-"})",
        R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null,"d":false},"e":{},"f":0.0,"g":"-"} x)",
        R"([])",
    };
    const Value v = *parse(base);
    const std::string compact = R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null,"d":false},"e":{},"f":0.0,"g":"-"})";
    // Agreement alone would also hold if both functions were wrong in the same way. The three
    // checks below pin the answers: reordered keys and -0.0 for 0.0 are equal, -3 for -2 is not.
    for (const char* t : texts) EXPECT_EQ(deep_equal_compact(v, compact, t), deep_equal_text(v, t)) << t;
    EXPECT_TRUE(deep_equal_compact(v, compact, texts[1]));
    EXPECT_TRUE(deep_equal_compact(v, compact, texts[2]));
    EXPECT_FALSE(deep_equal_compact(v, compact, texts[4]));
}

TEST(DeepEqualText, ReadsAnyLayoutAndRefusesWhatDoesNotRead) {
    const Value v = *parse(R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null,"d":false},"e":{}})");
    struct Case {
        const char* text;
        bool equal;
    };
    for (const Case& c : {
             // 5e-1 is the value 0.5 in another spelling and stays equal, but -2.0 for -2 further
             // down changes the number kind and does not.
             Case{"{\n  \"e\": {},\n  \"b\": {\"d\": false, \"c\": null},\n  \"a\": [1, -2, 5e-1, \"x\\n\"]\n}\n", true},
             Case{R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null,"d":false},"e":{}} x)", false},
             Case{R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null,"d":false},"e":{})", false},
             Case{R"({"a":[1,-2,0.5,"x\n",3],"b":{"c":null,"d":false},"e":{}})", false},
             Case{R"({"a":[1,-2,0.5],"b":{"c":null,"d":false},"e":{}})", false},
             Case{R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null,"d":false},"f":{}})", false},
             Case{R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null,"d":true},"e":{}})", false},
             Case{R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null},"e":{}})", false},
             Case{R"({"a":[1,-2.0,0.5,"x\n"],"b":{"c":null,"d":false},"e":{}})", false},
             Case{R"({"a":[1,-2,0.5,"x\n"],"b":{"c":null,"d":false},"e":[]})", false},
             Case{"", false},
         }) {
        EXPECT_EQ(deep_equal_text(v, c.text), c.equal) << c.text;
    }
}

}  // namespace
}  // namespace json
