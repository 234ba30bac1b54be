// The table forms beyond records: enumerations in two forms, externally
// tagged unions, unions over a plain variant, fixed-length arrays, maps keyed
// by numbers in quotes, and keys left out when empty.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "json/write.hpp"

namespace rf {

// The enumerators stand in the order of the names given in json::Enum below, which pairs them by
// position.
enum class Side { left, right };

struct Wide {
    float w = 0;
};
struct Tall {
    std::int64_t h = 0;
    std::string label;
};
using Shape = std::variant<Wide, Tall>;

// The initial values are what a defaulted field keeps when its key is left out: triple stays
// [0,0,0], names and extras stay empty.
struct Holder {
    Side side = Side::left;
    Shape shape;
    std::array<std::int32_t, 3> triple{};
    std::map<std::int16_t, std::string> names;
    std::vector<std::string> extras;
};

}  // namespace rf

template <>
struct json::Enum<rf::Side> {
    // Allows the object spelling {"right":null} beside the plain string "right"; both read the
    // same, and writing gives the string.
    static constexpr bool two_forms = true;
    static constexpr std::array<std::string_view, 2> names = {"left", "right"};
};
template <>
struct json::External<rf::Shape> {
    // Names pair with the variant's alternatives by position: "tall" is index 1, Tall. The chosen
    // name is the single key around the body, as in {"tall":{"h":3}}.
    static constexpr std::array<std::string_view, 2> names = {"wide", "tall"};
};
template <>
struct json::Record<rf::Wide> {
    static constexpr std::string_view name = "struct variant Shape::Wide";
    static constexpr auto fields = std::tuple{field("w", &rf::Wide::w, required)};
};
template <>
struct json::Record<rf::Tall> {
    static constexpr std::string_view name = "struct variant Shape::Tall";
    static constexpr auto fields =
        std::tuple{field("h", &rf::Tall::h, required), field("label", &rf::Tall::label, defaulted)};
};
template <>
struct json::Record<rf::Holder> {
    using R = rf::Holder;
    static constexpr std::string_view name = "struct Holder";
    // Keys are written in this order. With omit_empty an empty extras writes no key at all,
    // whereas an empty names still writes "names":{}.
    static constexpr auto fields = std::tuple{
        field("side", &R::side, required),
        field("shape", &R::shape, required),
        field("triple", &R::triple, defaulted),
        field("names", &R::names, defaulted),
        field("extras", &R::extras, defaulted, {}, WhenNone::omit_empty),
    };
};

// The same variant read as an internally tagged union in another table.
struct Tagged {
    rf::Shape value;
};
// Here the tag sits among the alternative's own fields under "kind", where json::External wraps
// them in a key. The same variant can have both forms because this table is attached to the
// wrapper Tagged.
template <>
struct json::Union<Tagged> {
    static constexpr std::string_view name = "Tagged";
    static constexpr std::string_view tag = "kind";
    static constexpr std::array<std::string_view, 2> names = {"wide", "tall"};
};

namespace {

// Folds success and failure into one string, the rewritten document or the error message, so a
// table row needs one expected text per source.
template <class T>
std::string text_read(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? json::to_compact(json::to_value(*r)) : r.error().message;
}
template <class T>
std::string value_read(std::string_view text) {
    // The parse result is dereferenced unchecked, so the text must be well-formed JSON even where
    // the record refuses it.
    auto r = json::from_value<T>(*json::parse(text));
    return r ? json::to_compact(json::to_value(*r)) : r.error().message;
}

TEST(RecordForms, ReadAndWrittenBack) {
    struct Case {
        std::string text, from_text, from_value;
    };
    // What the short spellings read as: h is 3, the absent label is empty, triple is zeros, and
    // extras is left out.
    const std::string base = R"({"side":"right","shape":{"tall":{"h":3,"label":""}},"triple":[0,0,0],"names":{}})";
    // The map orders its keys as numbers, so -6 comes before -5 although "-5" was given first.
    // 40000 is refused as it passes 32767, the top of std::int16_t. With two keys in shape the
    // text reader stops at the comma, column 35, while a value is refused as a whole map.
    for (const Case& c : std::vector<Case>{
             {R"({"side":"right","shape":{"tall":[3]}})", base, base},
             {R"({"side":{"right":null},"shape":{"tall":{"h":3}}})", base, base},
             {R"({"side":"left","shape":{"wide":{"w":0.5}},"triple":[1,-2,3],"names":{"-5":"a","7":"b","-6":"c"},)"
              R"("extras":["x"]})",
              R"({"side":"left","shape":{"wide":{"w":0.5}},"triple":[1,-2,3],"names":{"-6":"c","-5":"a","7":"b"},)"
              R"("extras":["x"]})",
              R"({"side":"left","shape":{"wide":{"w":0.5}},"triple":[1,-2,3],"names":{"-6":"c","-5":"a","7":"b"},)"
              R"("extras":["x"]})"},
             {R"({"side":"up","shape":{"tall":[3]}})", "unknown variant `up`, expected `left` or `right` at line 1 column 12",
              "unknown variant `up`, expected `left` or `right`"},
             {R"({"side":"left","shape":"tall"})", "invalid type: unit variant, expected struct variant at line 1 column 29",
              "invalid type: unit variant, expected struct variant"},
             {R"({"side":"left","shape":{"tall":{}}})", "missing field `h` at line 1 column 33", "missing field `h`"},
             {R"({"side":"left","shape":{"wide":[1],"tall":[2]}})", "expected value at line 1 column 35",
              "invalid value: map, expected map with a single key"},
             {R"({"side":"left","shape":{"wide":[1]},"triple":[1,2]})",
              "invalid length 2, expected an array of length 3 at line 1 column 50",
              "invalid length 2, expected an array of length 3"},
             {R"({"side":"left","shape":{"wide":[1]},"names":{"40000":"x"}})",
              "invalid value: integer `40000`, expected i16 at line 1 column 52", "invalid value: integer `40000`, expected i16"},
         }) {
        EXPECT_EQ(text_read<rf::Holder>(c.text), c.from_text) << c.text;
        EXPECT_EQ(value_read<rf::Holder>(c.text), c.from_value) << c.text;
    }
}

TEST(RecordForms, UnionOverAPlainVariant) {
    EXPECT_EQ(json::to_compact(json::to_value(Tagged{rf::Tall{4, "t"}})), R"({"kind":"tall","h":4,"label":"t"})");
    // The tag follows h here, so a field has to be accepted before its type is known; the absent
    // label takes its default.
    auto t = json::from_text<Tagged>(R"({"h":4,"kind":"tall"})");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(std::get<rf::Tall>(t->value).h, 4);
}

}  // namespace
