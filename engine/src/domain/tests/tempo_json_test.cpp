/*
 * Checks how tempo maps are read from JSON, refused and written back. Good inputs go through two
 * routes, straight from text and by way of a parsed json::Value, and both must give the same spec.
 * Refusals are compared by their exact message, so the wording and the column are part of what is
 * tested. The last test writes a spec, reads it back and builds a usable tempo map from it.
 */
#include "domain/tempo_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/write.hpp"

namespace tempo {
namespace {

TEST(TempoJson, ReadsDefaultsAndBothForms) {
    using Events = std::vector<SignatureEvent>;
    struct Case {
        const char* text;
        TempoMapSpec want;
    };
    // Structs may come as objects or as arrays in field order, even mixed within one list. Missing
    // lists are empty, a missing ramp is false, a missing denominator is 4, and the unknown key x
    // is ignored.
    const Case cases[] = {
        {"{}", {}},
        {"[]", {}},
        {R"([[[1,120]]])", {{{1, 120, false}}, {}}},
        {R"({"signatures":[{"bar":5,"numerator":3}],"x":null})", {{}, Events{{5, 3, 4}}}},
        {R"({"signatures":[[5,3]]})", {{}, Events{{5, 3, 4}}}},
        {R"({"tempos":[{"bpm":90.5,"bar":1,"ramp":true},[2.5,60,false]],"signatures":[[1,6,8]]})",
         {{{1, 90.5, true}, {2.5, 60, false}}, Events{{1, 6, 8}}}},
    };
    for (const Case& c : cases) {
        auto text = json::from_text<TempoMapSpec>(c.text);
        ASSERT_TRUE(text) << c.text << ": " << text.error().message;
        EXPECT_EQ(*text, c.want) << c.text;
        auto value = json::from_value<TempoMapSpec>(*json::parse(c.text));
        ASSERT_TRUE(value) << c.text << ": " << value.error().message;
        EXPECT_EQ(*value, c.want) << c.text;
    }
}

TEST(TempoJson, Refusals) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count from 1 and point at the last character consumed: in the first row null fills
    // columns 11 to 14. Optional fields may be left out, but an explicit null for them is refused.
    const Case cases[] = {
        {R"({"tempos":null})", "invalid type: null, expected a sequence at line 1 column 14"},
        {R"({"signatures":null})", "invalid type: null, expected a sequence at line 1 column 18"},
        {R"({"tempos":[{"bar":1,"bpm":120,"ramp":null}]})", "invalid type: null, expected a boolean at line 1 column 41"},
        {R"({"tempos":[{"bar":1}]})", "missing field `bpm` at line 1 column 20"},
        {R"({"tempos":[{}]})", "missing field `bar` at line 1 column 13"},
        {R"({"tempos":[[1]]})", "invalid length 1, expected struct TempoEvent with 3 elements at line 1 column 14"},
        {R"({"signatures":[[5]]})",
         "invalid length 1, expected struct SignatureEvent with 3 elements at line 1 column 18"},
        {R"({"signatures":[{"bar":2.5,"numerator":3}]})",
         "invalid type: floating point `2.5`, expected i32 at line 1 column 25"},
        {R"({"signatures":[{"bar":2,"numerator":3,"denominator":null}]})",
         "invalid type: null, expected i32 at line 1 column 56"},
        {R"({"signatures":[{"bar":2,"numerator":3,"bar":4}]})", "duplicate field `bar` at line 1 column 43"},
        {R"(5)", "invalid type: integer `5`, expected struct TempoMapSpec at line 1 column 1"},
    };
    for (const Case& c : cases) {
        auto r = json::from_text<TempoMapSpec>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    // Errors from a parsed value carry no line or column. A lone event object is not taken as a
    // list of one.
    auto list = json::from_value<std::vector<TempoEvent>>(*json::parse(R"({"bar":1,"bpm":120})"));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "invalid type: map, expected a sequence");
    auto one = json::from_value<SignatureEvent>(json::Value("4/4"));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "invalid type: string \"4/4\", expected struct SignatureEvent");
}

TEST(TempoJson, WritesEveryKeyInOrderAndReadsBack) {
    const TempoMapSpec spec{{{1, 120, false}, {3.5, 90, true}}, {{1, 4, 4}, {2, 7, 8}}};
    const json::Value v = json::to_value(spec);
    // Defaults are written out too, and doubles keep a decimal point, so a tempo's bar is 1.0
    // while a signature's integer bar is 1.
    EXPECT_EQ(json::to_compact(v),
              R"({"tempos":[{"bar":1.0,"bpm":120.0,"ramp":false},{"bar":3.5,"bpm":90.0,"ramp":true}],)"
              R"("signatures":[{"bar":1,"numerator":4,"denominator":4},{"bar":2,"numerator":7,"denominator":8}]})");
    auto back = json::from_value<TempoMapSpec>(v);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, spec);
    auto map = build_tempo_map(*back);
    ASSERT_TRUE(map);
    // Bar 2 comes after four beats of 0.5 s.
    EXPECT_DOUBLE_EQ(bar_to_seconds(*map, 2), 2.0);
}

}  // namespace
}  // namespace tempo
