/*
 * Checks the value tree and the duplicate-keeping content tree: how numbers fall into kinds, how
 * objects order their keys, and how one tree converts into the other. Most texts come in through
 * parse or parse_content, and to_compact turns results into strings, so order and nesting are
 * compared in one step. Two tests build very deep trees by hand, because recursion per level would
 * exhaust the stack there.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include "json/content.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "testing/counting_hooks.hpp"

namespace json {
namespace {

TEST(Value, NumberKindsStayApart) {
    // The kind takes part in equality: 1 and 1.0 are the same quantity but compare unequal, one
    // being an integer and the other a double.
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(Number::from_u64(1)), Value(Number::from_f64(1)));
    EXPECT_EQ(Value(5), Value(5u));  // a non-negative signed integer is an unsigned one
    EXPECT_TRUE(Value(-3).is_i64());
    EXPECT_TRUE(Value(3).is_u64());
    // 18446744073709551615 is 2^64 - 1, the largest u64; one more no longer fits and becomes a
    // double. 1e2 is whole, yet its exponent makes it a double too.
    auto v = parse("[0, 0.0, -0, 1e2, 18446744073709551615, 18446744073709551616, -9223372036854775808]");
    ASSERT_TRUE(v);
    const Array& a = v->as_array();
    EXPECT_TRUE(a[0].is_u64());
    EXPECT_TRUE(a[1].is_f64());
    EXPECT_TRUE(a[2].is_u64());  // -0 is the whole number 0
    EXPECT_TRUE(a[3].is_f64());
    EXPECT_TRUE(a[4].is_u64());
    EXPECT_TRUE(a[5].is_f64());
    EXPECT_TRUE(a[6].is_i64());
    EXPECT_EQ(a[6].number().i, INT64_MIN);
}

TEST(Object, SetKeepsPlaceRemoveMovesLastIntoGap) {
    Object o;
    o.set("a", 1);
    o.set("b", 2);
    o.set("c", 3);
    o.set("d", 4);
    o.set("b", 20);
    EXPECT_EQ(to_compact(Value(o)), R"({"a":1,"b":20,"c":3,"d":4})");
    EXPECT_TRUE(o.remove("a"));
    EXPECT_EQ(to_compact(Value(o)), R"({"d":4,"b":20,"c":3})");
    EXPECT_FALSE(o.remove("zz"));
    o.set("e", 5);
    EXPECT_EQ(to_compact(Value(o)), R"({"d":4,"b":20,"c":3,"e":5})");
}

TEST(Object, LargeObjectsStayConsistentThroughTheIndex) {
    Object o;
    for (int i = 0; i < 1000; ++i) o.set("k" + std::to_string(i), i);
    // Multiples of 3 below 1000 are 334 keys, so 666 stay. A removal can move the last entry into
    // the gap, and the lookups below would miss that entry if its recorded position were not
    // updated.
    for (int i = 0; i < 1000; i += 3) ASSERT_TRUE(o.remove("k" + std::to_string(i)));
    for (int i = 0; i < 1000; ++i) {
        const Value* v = o.find("k" + std::to_string(i));
        if (i % 3 == 0) {
            EXPECT_EQ(v, nullptr) << i;
        } else {
            ASSERT_NE(v, nullptr) << i;
            EXPECT_EQ(*v, Value(i));
        }
    }
    EXPECT_EQ(o.size(), 666u);
}

TEST(Value, RepeatedKeyKeepsFirstPlaceTakesLastValue) {
    auto v = parse(R"({"a":1,"b":2,"a":{"x":[3]}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_compact(*v), R"({"a":{"x":[3]},"b":2})");
}

TEST(Content, KeepsDuplicateKeysAndConvertsLikeAValue) {
    auto c = parse_content(R"({"a":1,"b":[true,null],"a":"two"})");
    ASSERT_TRUE(c);
    ASSERT_EQ(c->as_map().size(), 3u);
    EXPECT_EQ(c->as_map()[2].first, "a");
    // Conversion folds three entries into two: "a" keeps its first place and takes "two". The
    // dropped entry cannot come back, so the return trip also has size 2.
    Value v = to_value(std::move(*c));
    EXPECT_EQ(to_compact(v), R"({"a":"two","b":[true,null]})");
    Content back = to_content(std::move(v));
    EXPECT_EQ(back.as_map().size(), 2u);
}

TEST(Content, DeepTreesConvertWithoutRecursion) {
    // Deeper than any text may nest: built by hand.
    Value v = Value(Array{});
    for (int i = 0; i < 100000; ++i) {
        Array a;
        a.push_back(std::move(v));
        v = Value(std::move(a));
    }
    Content c = to_content(std::move(v));
    Value back = to_value(std::move(c));
    int depth = 0;
    const Value* p = &back;
    while (p->is_array() && !p->as_array().empty()) {
        p = &p->as_array()[0];
        ++depth;
    }
    EXPECT_EQ(depth, 100000);
    std::string text = to_compact(back);
    // 100000 wraps around one empty array make 100001 arrays, each writing two brackets; single
    // elements need no commas.
    EXPECT_EQ(text.size(), 2u * 100001u);
}

TEST(Value, DestroyingDeepTreesNeitherRecursesNorAllocates) {
    // A million levels, arrays and objects in turn, the deeper level first,
    // last or between scalars and empty containers; content alike.
    Value v;
    Content c;
    for (int i = 0; i < 1000000; ++i) {
        if (i % 3 == 0) {
            Array a;
            a.push_back(std::move(v));
            a.push_back(Value("a string longer than any inline one"));
            a.push_back(Value(Array{}));
            v = Value(std::move(a));
            Content::Seq s;
            s.push_back(std::move(c));
            s.push_back(Content(std::string(40, 'x')));
            c = Content(std::move(s));
        } else if (i % 3 == 1) {
            Object o;
            o.push_unique("n", 1.5);
            o.push_unique("deeper", std::move(v));
            o.push_unique("empty", Object{});
            v = Value(std::move(o));
            Content::Map m;
            m.emplace_back("deeper", std::move(c));
            m.emplace_back("deeper", Content(true));
            c = Content(std::move(m));
        } else {
            Array a;
            a.push_back(Value(nullptr));
            a.push_back(std::move(v));
            v = Value(std::move(a));
            Content::Seq s;
            s.push_back(Content(Number::from_i64(-4)));
            s.push_back(std::move(c));
            c = Content(std::move(s));
        }
    }
    counting_hooks::Counts counts;
    {
        // Only the moves into gone and the destructions are counted. The counts are copied out
        // before the scope closes, and the checks run after it, so the test framework's own
        // allocations stay out.
        counting_hooks::Scope scope;
        { Value gone = std::move(v); }
        { Content gone = std::move(c); }
        counts = scope.counts();
    }
    EXPECT_EQ(counts.allocations, 0u);
    // That is more than four blocks per level on average, both trees together.
    EXPECT_GT(counts.frees, 4000000u);  // every block went back
}

TEST(Value, AssigningAPartToItsWholeKeepsThePart) {
    // The assigned part lives inside the tree it replaces, so the assignment must secure it before
    // the old tree is released. The first assignment moves the part, the second copies it.
    auto v = parse(R"({"a":{"b":[1,{"c":"long enough to need its own block"}]}})");
    ASSERT_TRUE(v);
    *v = std::move((*v).as_object()["a"]);
    EXPECT_EQ(to_compact(*v), R"({"b":[1,{"c":"long enough to need its own block"}]})");
    *v = (*v).as_object()["b"];
    EXPECT_EQ(to_compact(*v), R"([1,{"c":"long enough to need its own block"}])");
    Value copy = *v;
    copy.as_array()[0] = Value("x");
    EXPECT_EQ(to_compact(*v), R"([1,{"c":"long enough to need its own block"}])");
    EXPECT_EQ(to_compact(copy), R"(["x",{"c":"long enough to need its own block"}])");
}

}  // namespace
}  // namespace json
