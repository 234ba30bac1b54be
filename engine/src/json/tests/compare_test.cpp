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
    }
}

}  // namespace
}  // namespace json
