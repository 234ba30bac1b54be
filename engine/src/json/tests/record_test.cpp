/*
 * Checks how JSON becomes C++ records and goes back, from three sources: text, a parsed value and
 * buffered content. The types in rt are described by specialisations of json::Record, json::Enum
 * and json::Union, which must be in place before a test reads or writes the type. Shared helpers
 * run one document through the three sources and compare either the rewritten record or the error
 * message. Text errors end in a line and column, and the other two sources give messages without
 * one. Where the sources differ, the tests state each outcome separately.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/write.hpp"

namespace rt {

// One, two and three names, since the message for an unknown variant is worded differently for
// each: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
enum class Letter1 { a };
enum class Letter2 { a, b };
enum class Letter3 { a, b, c };

struct Inner {
    std::string id;
};

// Every kind of member and every presence word.
struct Kinds {
    std::string s;
    // Defaults such as true, -7 and 3 differ from the zero of their type, so a test can tell a
    // default that was kept from a field that was cleared.
    bool b = true;
    std::int64_t i = -7;
    std::uint64_t u = 0;
    std::uint8_t small = 3;
    double f = 0;
    float g = 0;
    std::vector<std::int64_t> list;
    std::pair<double, double> span{};
    json::Value any;
    json::Object obj;
    Inner inner;
    std::optional<Letter3> letter;
    std::optional<std::string> note;
    std::optional<double> gain;
};

struct Trio {
    std::string a;
    bool b = true;
    std::int64_t c = 0;
};

// A second field under each presence word.
template <json::Presence P>
struct Two {
    std::string a;
    // The two optional words need a member that can hold no value; the other two use a plain
    // string, for which null is an error.
    std::conditional_t<P == json::optional || P == json::optional_element, std::optional<std::string>, std::string>
        b = default_b();
    // The text dflt, rather than an empty string, makes a used default visible in the result.
    static auto default_b() {
        if constexpr (P == json::optional || P == json::optional_element)
            return std::optional<std::string>{};
        else
            return std::string("dflt");
    }
};

template <class T>
struct One {
    T v{};
};

struct Dot {};
struct Box {
    double w = 0;
    double h = 1;
};
struct Shape {
    // The index of an alternative is its place in the names of json::Union below: 0 dot, 1 box, 2
    // line. Inner is thus read under the name line.
    std::variant<Dot, Box, Inner> value;
};

}  // namespace rt

template <>
struct json::Enum<rt::Letter1> {
    static constexpr std::array<std::string_view, 1> names{"a"};
};
template <>
struct json::Enum<rt::Letter2> {
    static constexpr std::array<std::string_view, 2> names{"a", "b"};
};
// Names go with enumerators by position, so "c" reads as Letter3::c. Reordering one list without
// the other would swap meanings without a compile error.
template <>
struct json::Enum<rt::Letter3> {
    static constexpr std::array<std::string_view, 3> names{"a", "b", "c"};
};

template <>
struct json::Record<rt::Inner> {
    static constexpr std::string_view name = "struct Inner";
    static constexpr auto fields = std::tuple{field("id", &rt::Inner::id, required)};
};

template <>
struct json::Record<rt::Kinds> {
    using R = rt::Kinds;
    static constexpr std::string_view name = "struct Kinds";
    // The order matters three times over: it is the order of written keys, of elements in the
    // array form, and of the search for the first missing required field. gain is optional and
    // last, so an array may stop before it. With WhenNone::omit no key is written for an empty
    // gain, where letter and note write null.
    static constexpr auto fields = std::tuple{
        field("s", &R::s, required),
        field("b", &R::b, defaulted),
        field("i", &R::i, defaulted),
        field("u", &R::u, required),
        field("small", &R::small, defaulted),
        field("f", &R::f, required),
        field("g", &R::g, defaulted),
        field("list", &R::list, defaulted),
        field("span", &R::span, required),
        field("any", &R::any, required),
        field("obj", &R::obj, defaulted),
        field("inner", &R::inner, required),
        field("letter", &R::letter, optional),
        field("note", &R::note, optional_element),
        field("gain", &R::gain, optional, {}, WhenNone::omit),
    };
};

template <>
struct json::Record<rt::Trio> {
    static constexpr std::string_view name = "struct Trio";
    // "see" is a second key for c. Errors still name the field c.
    static constexpr auto fields = std::tuple{
        field("a", &rt::Trio::a, required),
        field("b", &rt::Trio::b, defaulted),
        field("c", &rt::Trio::c, required, "see"),
    };
};

template <json::Presence P>
struct json::Record<rt::Two<P>> {
    static constexpr std::string_view name = "struct Two";
    static constexpr auto fields = std::tuple{
        field("a", &rt::Two<P>::a, required),
        field("b", &rt::Two<P>::b, P),
    };
};

template <class T>
struct json::Record<rt::One<T>> {
    static constexpr std::string_view name = "struct One";
    static constexpr auto fields = std::tuple{field("v", &rt::One<T>::v, required)};
};

template <>
struct json::Record<rt::Dot> {
    // Stands in place of a name and field list. In an object other keys are skipped, but an array
    // may hold nothing after the tag.
    static constexpr bool unit = true;
};
template <>
struct json::Record<rt::Box> {
    static constexpr std::string_view name = "struct variant Shape::Box";
    static constexpr auto fields = std::tuple{
        field("w", &rt::Box::w, required),
        field("h", &rt::Box::h, defaulted),
    };
};
template <>
struct json::Union<rt::Shape> {
    static constexpr std::string_view name = "Shape";
    static constexpr std::string_view tag = "kind";
    static constexpr std::array<std::string_view, 3> names{"dot", "box", "line"};
};

namespace rt {
namespace {

using json::from_content;
using json::from_text;
using json::from_value;

std::string strip_position(const std::string& m) {
    auto p = m.rfind(" at line ");
    return p == std::string::npos ? m : m.substr(0, p);
}

// A failed parse is recorded with EXPECT_TRUE, since the fatal ASSERT macros cannot be used in a
// function that returns a value; the null value returned instead lets the test go on.
json::Value value_of(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// The same for buffered content, which unlike a value keeps repeated keys, so duplicate-field
// errors can be reached from it.
json::Content content_of(std::string_view text) {
    auto c = json::parse_content(text);
    EXPECT_TRUE(c) << text;
    return c ? std::move(*c) : json::Content();
}

// Gives "<read>" for success, so a check can say that one source accepts what the others refuse.
std::string text_error(const auto& r) { return r ? std::string("<read>") : r.error().message; }

// The text fails with `message`; a value and buffered content of the same
// document fail with the same message without its position.
template <class T>
void expect_error(std::string_view text, const std::string& message) {
    EXPECT_EQ(text_error(from_text<T>(text)), message) << text;
    // The document must parse as a whole here, so a text with a syntax error has to be checked
    // through from_text alone.
    EXPECT_EQ(text_error(from_value<T>(value_of(text))), strip_position(message)) << text;
    EXPECT_EQ(text_error(from_content<T>(content_of(text))), strip_position(message)) << text;
}

// Each source's own message for the same document.
template <class T>
void expect_errors(std::string_view text, const std::string& from_text_msg, const std::string& from_value_msg,
                   const std::string& from_content_msg) {
    EXPECT_EQ(text_error(from_text<T>(text)), from_text_msg) << text;
    EXPECT_EQ(text_error(from_value<T>(value_of(text))), from_value_msg) << text;
    EXPECT_EQ(text_error(from_content<T>(content_of(text))), from_content_msg) << text;
}

std::string written(const auto& record) { return json::to_compact(json::to_value(record)); }

// Reads `text` from all three sources and gives the written form of each.
template <class T>
void expect_reads_as(std::string_view text, std::string_view expected) {
    auto t = from_text<T>(text);
    // A failing ASSERT leaves this helper and not the test that called it; it is needed because
    // the result is dereferenced on the next line.
    ASSERT_TRUE(t) << text << ": " << t.error().message;
    EXPECT_EQ(written(*t), expected) << text;
    auto v = from_value<T>(value_of(text));
    ASSERT_TRUE(v) << text << ": " << v.error().message;
    EXPECT_EQ(written(*v), expected) << text;
    auto c = from_content<T>(content_of(text));
    ASSERT_TRUE(c) << text << ": " << c.error().message;
    EXPECT_EQ(written(*c), expected) << text;
}

// Holds u at the top of 64 bits and small at the top of 8, and leaves out gain, the one field that
// may go unwritten.
constexpr const char* kFullObject =
    R"({"s":"x","b":false,"i":-3,"u":18446744073709551615,"small":255,"f":2.5,"g":0.1,"list":[1,-2],)"
    R"("span":[0.5,1],"any":{"k":[null]},"obj":{"z":1,"a":2},"inner":{"id":"q"},"letter":"b","note":null})";
// g is a float, so 0.1 comes back as the nearest float widened to double, 0.10000000149011612. The
// integer 1 in span was read into a double and is written 1.0.
constexpr const char* kFullWritten =
    R"({"s":"x","b":false,"i":-3,"u":18446744073709551615,"small":255,"f":2.5,"g":0.10000000149011612,)"
    R"("list":[1,-2],"span":[0.5,1.0],"any":{"k":[null]},"obj":{"z":1,"a":2},"inner":{"id":"q"},"letter":"b",)"
    R"("note":null})";

TEST(RecordForms, ObjectFormInAnyOrderAndArrayForm) {
    expect_reads_as<Kinds>(kFullObject, kFullWritten);
    expect_reads_as<Kinds>(
        R"({"note":null,"letter":"b","inner":{"id":"q"},"obj":{"z":1,"a":2},"any":{"k":[null]},"span":[0.5,1],)"
        R"("list":[1,-2],"g":0.1,"f":2.5,"small":255,"u":18446744073709551615,"i":-3,"b":false,"s":"x"})",
        kFullWritten);
    // Fourteen elements for fifteen fields: the last, gain, is optional and may be left off. inner
    // uses the array form inside the array, ["q"].
    expect_reads_as<Kinds>(
        R"(["x",false,-3,18446744073709551615,255,2.5,0.1,[1,-2],[0.5,1],{"k":[null]},{"z":1,"a":2},["q"],"b",null])",
        kFullWritten);
    // Defaults for the absent, null for a required any value, integers into floats.
    expect_reads_as<Kinds>(
        " {\n\t\"s\" : \"x\" , \"u\" : 1 , \"f\" : 1 , \"span\" : [ 0 , -2 ] , \"any\" : null , \"inner\" : [ \"\" ] } \n",
        R"({"s":"x","b":true,"i":-7,"u":1,"small":3,"f":1.0,"g":0.0,"list":[],"span":[0.0,-2.0],"any":null,)"
        R"("obj":{},"inner":{"id":""},"letter":null,"note":null})");
}

TEST(RecordForms, UnknownKeysAreSkipped) {
    // zz occurs three times without a duplicate error, since no field claims it. A is skipped as
    // well and does not count as a, because keys are matched with case.
    expect_reads_as<Trio>(R"({"zz":[1,{"a":[]}],"a":"x","zz":{"q":null},"c":4,"A":5,"zz":"\u0000"})",
                          R"({"a":"x","b":true,"c":4})");
    // An alias reads the field; the field is still given only once.
    expect_reads_as<Trio>(R"({"see":4,"a":"x"})", R"({"a":"x","b":true,"c":4})");
    // The alias counts as c itself, so the second key is refused at its closing quote, column 20.
    EXPECT_EQ(text_error(from_text<Trio>(R"({"a":"x","c":1,"see":2})")), "duplicate field `c` at line 1 column 20");
    // A skipped value must still be well-formed.
    EXPECT_EQ(text_error(from_text<Trio>(R"({"zz":[1,},"a":"x","c":4})")), "expected value at line 1 column 10");
}

TEST(RecordPresence, EveryWordInBothForms) {
    // The second field as read ("none" when not given), or the error.
    auto show = [](const auto& r) -> std::string {
        if (!r) return r.error().message;
        // The test on has_value picks the branch at compile time, because b is an optional under
        // two of the presence words and a plain string under the others.
        if constexpr (requires { r->b.has_value(); })
            return r->b ? *r->b : "none";
        else
            return r->b;
    };
    // The column is added by each check: in {"a":"x","b":null} the null ends at 17, in ["x",null]
    // at 9.
    const std::string null_type = "invalid type: null, expected a string at line 1 column ";
    const std::string short_array = "invalid length 1, expected struct Two with 2 elements at line 1 column 5";
    // Takes the expected outcome for four documents in turn: key absent, key null, element left
    // off, element null. The presence word is a template parameter that no argument can supply,
    // hence the explicit operator() calls below.
    auto check = [&]<json::Presence P>(std::string absent, std::string null, std::string left_off,
                                      std::string array_null) {
        using T = Two<P>;
        EXPECT_EQ(show(from_text<T>(R"({"a":"x"})")), absent);
        EXPECT_EQ(show(from_text<T>(R"({"a":"x","b":null})")), null);
        EXPECT_EQ(show(from_text<T>(R"(["x"])")), left_off);
        EXPECT_EQ(show(from_text<T>(R"(["x",null])")), array_null);
        for (const char* doc : {R"({"a":"x"})", R"({"a":"x","b":null})", R"(["x"])", R"(["x",null])"}) {
            // What the text gave, less its position, is the expected outcome for the other two
            // sources. A string that was read has no position and passes through as it is.
            const std::string expected = strip_position(show(from_text<T>(doc)));
            EXPECT_EQ(show(from_value<T>(value_of(doc))), expected) << doc;
            EXPECT_EQ(show(from_content<T>(content_of(doc))), expected) << doc;
        }
        EXPECT_EQ(show(from_text<T>(R"(["x","y"])")), "y");
        EXPECT_EQ(show(from_text<T>(R"({"b":"y","a":"x"})")), "y");
    };
    check.operator()<json::required>("missing field `b` at line 1 column 9", null_type + "17", short_array,
                                     null_type + "9");
    check.operator()<json::optional>("none", "none", "none", "none");
    // Differs from optional in the array form alone: the key may be missing, but the element must
    // be there, if only as null.
    check.operator()<json::optional_element>("none", "none", short_array, "none");
    // Absence is fine in both forms and gives dflt, while null is a type error in both.
    check.operator()<json::defaulted>("dflt", null_type + "17", "dflt", null_type + "9");
}

TEST(RecordErrors, MissingFieldIsTheFirstAbsentRequiredInDeclarationOrder) {
    expect_error<Kinds>("{}", "missing field `s` at line 1 column 2");
    expect_error<Kinds>(R"({"f":1,"u":1})", "missing field `s` at line 1 column 13");
    // b and i are defaulted and pass; u is the first required field without a value, ahead of
    // span, any and inner, which are absent too.
    expect_error<Kinds>(R"({"s":"x","f":1})", "missing field `u` at line 1 column 15");
    expect_error<Trio>(R"({"c":1,"b":false})", "missing field `a` at line 1 column 17");
    expect_error<Trio>(R"({"a":"x"})", "missing field `c` at line 1 column 9");
    expect_error<Trio>("{\n  \"a\": \"x\"\n}", "missing field `c` at line 3 column 1");
}

TEST(RecordErrors, DuplicateFieldAtTheSecondOccurrence) {
    using Opt = Two<json::optional>;
    struct Case {
        const char* text;
        const char* message;
    };
    // A null counts as an occurrence. The repeat is refused at the closing quote of the key,
    // before the value is looked at, so the number in "a":5 raises no type error.
    for (const Case& c : {
             Case{R"({"a":"x","b":null,"b":"y"})", "duplicate field `b` at line 1 column 21"},
             Case{R"({"a":"x","b":"y","b":"y"})", "duplicate field `b` at line 1 column 20"},
             Case{R"({"a":"x","a":5})", "duplicate field `a` at line 1 column 12"},
             // Seen before its value, so a broken value after it does not matter.
             Case{R"({"b":"y","a":"x","b":)", "duplicate field `b` at line 1 column 20"},
         }) {
        // Checked from text alone, as the last document is cut short and could not be parsed
        // beforehand.
        EXPECT_EQ(text_error(from_text<Opt>(c.text)), c.message);
    }
    EXPECT_EQ(text_error(from_content<Opt>(content_of(R"({"a":"x","b":null,"b":"y"})"))), "duplicate field `b`");
    // A value cannot hold a key twice: the later value wins.
    auto v = from_value<Opt>(value_of(R"({"a":"x","b":null,"b":"y"})"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->b, "y");
}

using Check = void (*)(std::string_view, const std::string&);

TEST(RecordErrors, InvalidTypeAndValueForEveryFoundAndExpected) {
    // The value stands in {"v":<value>}; the column is where the reader stood:
    // after a scalar or a failing element, before a refused bracket.
    struct Case {
        // The instance of expect_error for the target type, kept as a plain function pointer so
        // that rows for different types fit in one table.
        Check check;
        const char* value;
        int column;
        const char* message;
    };
    // {"v": fills columns 1 to 5. A null then ends at 9, a refused bracket leaves the reader at 5,
    // and in [1,"2"] the bad element ends at 11. Whole numbers stay integers while they fit 64
    // bits: 9223372036854775808 still fits unsigned and is an invalid value for i64, but
    // 18446744073709551616 and -9223372036854775809 fit neither kind, become floating point and
    // give an invalid type.
    for (const Case& c : {
             Case{expect_error<One<std::string>>, "null", 9, "invalid type: null, expected a string"},
             Case{expect_error<One<std::string>>, "true", 9, "invalid type: boolean `true`, expected a string"},
             Case{expect_error<One<std::string>>, "[1]", 5, "invalid type: sequence, expected a string"},
             Case{expect_error<One<bool>>, "-1", 7, "invalid type: integer `-1`, expected a boolean"},
             Case{expect_error<One<bool>>, "null", 9, "invalid type: null, expected a boolean"},
             Case{expect_error<One<bool>>, R"("true")", 11, R"(invalid type: string "true", expected a boolean)"},
             Case{expect_error<One<std::uint64_t>>, "1.0", 8, "invalid type: floating point `1.0`, expected u64"},
             Case{expect_error<One<std::uint64_t>>, "false", 10, "invalid type: boolean `false`, expected u64"},
             Case{expect_error<One<std::uint64_t>>, "18446744073709551616", 25, "invalid type: floating point `1.8446744073709552e19`, expected u64"},
             Case{expect_error<One<std::int64_t>>, "1.0", 8, "invalid type: floating point `1.0`, expected i64"},
             Case{expect_error<One<std::int64_t>>, "2e0", 8, "invalid type: floating point `2.0`, expected i64"},
             Case{expect_error<One<std::int64_t>>, "{}", 5, "invalid type: map, expected i64"},
             Case{expect_error<One<std::uint8_t>>, "0.5", 8, "invalid type: floating point `0.5`, expected u8"},
             Case{expect_error<One<double>>, R"("a\"b")", 11, R"(invalid type: string "a\"b", expected f64)"},
             Case{expect_error<One<bool>>, R"("a\\b\n")", 13, R"(invalid type: string "a\\b\n", expected a boolean)"},
             Case{expect_error<One<double>>, "null", 9, "invalid type: null, expected f64"},
             Case{expect_error<One<float>>, "[]", 5, "invalid type: sequence, expected f32"},
             Case{expect_error<One<std::vector<std::int64_t>>>, R"({"a":1})", 5, "invalid type: map, expected a sequence"},
             Case{expect_error<One<std::vector<std::int64_t>>>, "null", 9, "invalid type: null, expected a sequence"},
             Case{expect_error<One<std::vector<std::int64_t>>>, R"([1,"2"])", 11, R"(invalid type: string "2", expected i64)"},
             Case{expect_error<One<std::pair<double, double>>>, "{}", 5, "invalid type: map, expected a tuple of size 2"},
             Case{expect_error<One<std::pair<double, double>>>, "[1,true]", 12, "invalid type: boolean `true`, expected f64"},
             Case{expect_error<One<json::Object>>, "[]", 5, "invalid type: sequence, expected a map"},
             Case{expect_error<One<json::Object>>, "null", 9, "invalid type: null, expected a map"},
             Case{expect_error<One<Inner>>, "true", 9, "invalid type: boolean `true`, expected struct Inner"},
             Case{expect_error<One<Inner>>, R"("q")", 8, R"(invalid type: string "q", expected struct Inner)"},
             Case{expect_error<One<Inner>>, R"({"id":7})", 12, "invalid type: integer `7`, expected a string"},
             Case{expect_error<One<Letter3>>, "-1", 7, "invalid type: integer `-1`, expected variant identifier"},
             Case{expect_error<One<Letter3>>, "null", 9, "invalid type: null, expected variant identifier"},
             Case{expect_error<One<Shape>>, "null", 9, "invalid type: null, expected internally tagged enum Shape"},
             Case{expect_error<One<Shape>>, R"("box")", 10, R"(invalid type: string "box", expected internally tagged enum Shape)"},
             Case{expect_error<One<std::optional<std::string>>>, "1", 6, "invalid type: integer `1`, expected a string"},
             Case{expect_error<One<std::uint8_t>>, "256", 8, "invalid value: integer `256`, expected u8"},
             Case{expect_error<One<std::uint8_t>>, "-1", 7, "invalid value: integer `-1`, expected u8"},
             Case{expect_error<One<std::uint64_t>>, "-1", 7, "invalid value: integer `-1`, expected u64"},
             Case{expect_error<One<std::int64_t>>, "9223372036854775808", 24, "invalid value: integer `9223372036854775808`, expected i64"},
             Case{expect_error<One<std::int64_t>>, "-9223372036854775809", 25, "invalid type: floating point `-9.223372036854776e18`, expected i64"},
         }) {
        c.check(std::string(R"({"v":)") + c.value + "}",
                std::string(c.message) + " at line 1 column " + std::to_string(c.column));
    }
}

TEST(RecordErrors, NumbersInRange) {
    auto u8 = from_text<One<std::uint8_t>>(R"({"v":255})");
    ASSERT_TRUE(u8);
    EXPECT_EQ(u8->v, 255);
    auto u64 = from_text<One<std::uint64_t>>(R"({"v":18446744073709551615})");
    ASSERT_TRUE(u64);
    EXPECT_EQ(u64->v, std::numeric_limits<std::uint64_t>::max());
    auto i64 = from_text<One<std::int64_t>>(R"({"v":-9223372036854775808})");
    ASSERT_TRUE(i64);
    EXPECT_EQ(i64->v, std::numeric_limits<std::int64_t>::min());
    auto f32 = from_text<One<float>>(R"({"v":0.1})");
    ASSERT_TRUE(f32);
    // Compared with 0.1f, the nearest float; the double 0.1 is a different number and would not
    // match.
    EXPECT_EQ(f32->v, 0.1f);
    for (const char* doc : {R"({"v":3})", R"({"v":-3})", R"({"v":3.0})"}) {
        auto f = from_value<One<double>>(value_of(doc));
        ASSERT_TRUE(f) << doc;
        EXPECT_EQ(std::fabs(f->v), 3.0) << doc;
    }
}

TEST(RecordErrors, ArrayFormLength) {
    // The length reported is the index at which reading gave up, not the number of elements given.
    // ["x"] has one, but b takes its default at index 1 and the required c fails at index 2.
    expect_error<Trio>(R"(["x"])", "invalid length 2, expected struct Trio with 3 elements at line 1 column 5");
    expect_error<Trio>(R"([])", "invalid length 0, expected struct Trio with 3 elements at line 1 column 2");
    // Here b and i fall back to defaults at 1 and 2, and u, being required, fails at index 3.
    expect_error<Kinds>(R"(["x"])", "invalid length 3, expected struct Kinds with 15 elements at line 1 column 5");
    expect_error<Inner>(R"([])", "invalid length 0, expected struct Inner with 1 element at line 1 column 2");
    expect_reads_as<Trio>(R"(["x",false,1])", R"({"a":"x","b":false,"c":1})");
    // Surplus elements: each source has its own text.
    expect_errors<Trio>(R"(["x",false,1,2])", "trailing characters at line 1 column 14",
                        "invalid length 4, expected fewer elements in array",
                        "invalid length 4, expected 3 elements in sequence");
    expect_errors<Inner>(R"(["q","r"])", "trailing characters at line 1 column 6",
                         "invalid length 2, expected fewer elements in array",
                         "invalid length 2, expected 1 element in sequence");
    // A comma after the last element is told apart from a surplus element. The column is that of
    // the closing bracket, also past blanks as in the next check.
    EXPECT_EQ(text_error(from_text<Trio>(R"(["x",false,1,])")), "trailing comma at line 1 column 14");
    EXPECT_EQ(text_error(from_text<Trio>(R"(["x",false,1 ,  ])")), "trailing comma at line 1 column 17");
    // Other types where a record stands.
    expect_error<Trio>("5", "invalid type: integer `5`, expected struct Trio at line 1 column 1");
    expect_error<Trio>("null", "invalid type: null, expected struct Trio at line 1 column 4");
}

TEST(RecordErrors, Tuples) {
    expect_error<One<std::pair<double, double>>>(R"({"v":[1]})",
                                                 "invalid length 1, expected a tuple of size 2 at line 1 column 8");
    expect_error<One<std::pair<double, double>>>(R"({"v":[]})",
                                                 "invalid length 0, expected a tuple of size 2 at line 1 column 7");
    expect_errors<One<std::pair<double, double>>>(R"({"v":[1,2,3]})", "trailing characters at line 1 column 11",
                                                  "invalid length 3, expected fewer elements in array",
                                                  "invalid length 3, expected 2 elements in sequence");
}

TEST(RecordErrors, UnknownVariants) {
    expect_error<One<Letter1>>(R"({"v":"x"})", "unknown variant `x`, expected `a` at line 1 column 8");
    expect_error<One<Letter2>>(R"({"v":"x"})", "unknown variant `x`, expected `a` or `b` at line 1 column 8");
    expect_error<One<Letter3>>(R"({"v":"A"})",
                               "unknown variant `A`, expected one of `a`, `b`, `c` at line 1 column 8");
    auto ok = from_text<One<Letter3>>(R"({"v":"c"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->v, Letter3::c);
}

TEST(RecordErrors, TypeErrorWinsOverLaterSyntax) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The reader checks types as it goes, so a wrong value ends the read before the text behind it
    // is seen. In the first row null ends at column 10 and garbage is never reached. Input that
    // ends early is reported as such and not as a missing field. The x in the last row comes after
    // a complete record.
    for (const Case& c : {
             Case{R"({"s": null, garbage)", "invalid type: null, expected a string at line 1 column 10"},
             Case{R"({"s":5)", "invalid type: integer `5`, expected a string at line 1 column 6"},
             Case{"{\"u\":1,\n  \"s\": [1,", "invalid type: sequence, expected a string at line 2 column 7"},
             Case{"", "EOF while parsing a value at line 1 column 0"},
             Case{R"({"s":"x")", "EOF while parsing an object at line 1 column 8"},
             Case{R"({"s":"x","u":1,"f":1,"span":[1,2],"any":0,"inner":["q"]} x)",
                  "trailing characters at line 1 column 58"},
         }) {
        EXPECT_EQ(text_error(from_text<Kinds>(c.text)), c.message) << c.text;
    }
}

TEST(RecordValues, AnyValueAndObjectKeepOrder) {
    auto r = from_text<One<json::Object>>(R"({"v":{"b":1,"a":2,"b":3}})");
    ASSERT_TRUE(r);
    // The repeated b keeps its first place and takes its last value, so it is written before a,
    // with 3.
    EXPECT_EQ(json::to_compact(json::Value(r->v)), R"({"b":3,"a":2})");
    auto any = from_text<One<json::Value>>(R"({"v":{"z":[1.0,-1,"s",{}],"a":null}})");
    ASSERT_TRUE(any);
    EXPECT_EQ(json::to_compact(any->v), R"({"z":[1.0,-1,"s",{}],"a":null})");
}

TEST(RecordValues, NestingLimit) {
    // The outer object is one level itself: 126 arrays make 127 levels and pass, 127 arrays make
    // 128 and fail.
    auto nested = [](int depth) {
        return R"({"v":)" + std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']') + "}";
    };
    EXPECT_TRUE(from_text<One<json::Value>>(nested(126)));
    // The five characters of {"v": and 127 opening brackets put the refused bracket at column 132.
    EXPECT_EQ(text_error(from_text<One<json::Value>>(nested(127))), "recursion limit exceeded at line 1 column 132");
}

TEST(RecordLists, LargeBufferedListsReadWhole) {
    constexpr std::size_t kCount = 1'000'000;
    json::Content::Seq seq;
    json::Array arr;
    seq.reserve(kCount);
    arr.reserve(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        seq.emplace_back(json::Number::from_u64(i));
        arr.emplace_back(json::Number::from_u64(i));
    }
    auto c = from_content<std::vector<std::int64_t>>(json::Content(std::move(seq)));
    auto v = from_value<std::vector<std::int64_t>>(json::Value(std::move(arr)));
    // Both results have the same type, so one loop serves them. The size, a sample every 9973
    // elements and the last element are checked instead of the full million.
    for (const auto* r : {&c, &v}) {
        ASSERT_TRUE(*r);
        ASSERT_EQ((*r)->size(), kCount);
        for (std::size_t i = 0; i < kCount; i += 9973) ASSERT_EQ((**r)[i], static_cast<std::int64_t>(i));
        EXPECT_EQ((*r)->back(), static_cast<std::int64_t>(kCount - 1));
    }
    // The first bad element fails the whole list.
    expect_error<std::vector<std::uint8_t>>("[1,2,300,4]", "invalid value: integer `300`, expected u8 at line 1 column 8");
}

TEST(RecordUnion, TagAnywhereAndBothForms) {
    struct Case {
        const char* text;
        std::size_t index;
        const char* body;
    };
    auto body = [](const Shape& s) -> std::string {
        if (auto* b = std::get_if<Box>(&s.value)) return written(*b);
        if (auto* i = std::get_if<Inner>(&s.value)) return written(*i);
        return "dot";
    };
    // In the second row the tag comes last, so the fields before it have to be kept until the type
    // is known. dot skips w and x as unknown keys. In the array form the tag is the first element
    // and the rest follow in field order, with h defaulting to 1.0 in ["box",2].
    for (const Case& c : {
             Case{R"({"kind":"box","w":2})", 1, R"({"w":2.0,"h":1.0})"},
             Case{R"({"h":3,"w":2,"kind":"box"})", 1, R"({"w":2.0,"h":3.0})"},
             Case{R"({"zz":[{}],"kind":"line","id":"q","zz":1})", 2, R"({"id":"q"})"},
             Case{R"({"kind":"dot","w":[1,{}],"x":null})", 0, "dot"},
             Case{R"(["box",2])", 1, R"({"w":2.0,"h":1.0})"},
             Case{R"(["line","q"])", 2, R"({"id":"q"})"},
             Case{R"(["dot"])", 0, "dot"},
         }) {
        auto t = from_text<Shape>(c.text);
        auto v = from_value<Shape>(value_of(c.text));
        auto b = from_content<Shape>(content_of(c.text));
        for (const auto* r : {&t, &v, &b}) {
            ASSERT_TRUE(*r) << c.text << ": " << (*r).error().message;
            EXPECT_EQ((*r)->value.index(), c.index) << c.text;
            EXPECT_EQ(body(**r), c.body) << c.text;
        }
    }
}

TEST(RecordUnion, Errors) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The tag is not counted in array lengths: ["box"] has length 0 and ["box",1,2,3] length 3.
    // dot refuses a surplus element, though as an object it skips extra keys. Surplus elements get
    // the same wording from text as from the other sources, unlike in a plain record. A wrong body
    // value in an object is reported at the closing brace, column 22, and not at the value.
    for (const Case& c : {
             Case{R"({"w":2})", "missing field `kind` at line 1 column 7"},
             Case{"[]", "missing field `kind` at line 1 column 2"},
             Case{R"({"kind":"Box"})", "unknown variant `Box`, expected one of `dot`, `box`, `line` at line 1 column 13"},
             Case{R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
             Case{R"({"kind":"box"})", "missing field `w` at line 1 column 14"},
             Case{R"({"kind":"box","w":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 22"},
             Case{R"(["box"])", "invalid length 0, expected struct variant Shape::Box with 2 elements at line 1 column 7"},
             Case{R"(["box",1,2,3])", "invalid length 3, expected 2 elements in sequence at line 1 column 13"},
             Case{R"(["line"])", "invalid length 0, expected struct Inner with 1 element at line 1 column 8"},
             Case{R"(["line","q","r"])", "invalid length 2, expected 1 element in sequence at line 1 column 16"},
             Case{R"(["dot",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 9"},
             Case{"5", "invalid type: integer `5`, expected internally tagged enum Shape at line 1 column 1"},
         }) {
        expect_error<Shape>(c.text, c.message);
    }
    // Even the same tag twice; a value cannot hold it twice.
    expect_errors<Shape>(R"({"kind":"box","kind":"box"})", "duplicate field `kind` at line 1 column 20",
                         "missing field `w`", "duplicate field `kind`");
    // A syntax error anywhere in the object comes before the body's errors.
    EXPECT_EQ(text_error(from_text<Shape>(R"({"kind":"box","w":"x",})")), "trailing comma at line 1 column 23");
    // A body error points just after the union's own object.
    EXPECT_EQ(text_error(from_text<std::vector<Shape>>(R"([{"kind":"box","w":"x"}])")),
              "invalid type: string \"x\", expected f64 at line 1 column 23");
    // The union opens at column 6 instead of 2, so its closing brace, and with it the error, moves
    // from 23 to 27.
    EXPECT_EQ(text_error(from_text<One<Shape>>(R"({"v":{"kind":"box","w":"x"}})")),
              "invalid type: string \"x\", expected f64 at line 1 column 27");
}

TEST(RecordUnion, TagByIndexOnlyFromBufferedContent) {
    // In buffered content an integer tag picks the alternative by position: 1 is box, and 2 in the
    // array form below is line.
    auto b = from_content<Shape>(content_of(R"({"kind":1,"w":2})"));
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->value.index(), 1u);
    auto a = from_content<Shape>(content_of(R"([2,"q"])"));
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(std::get<Inner>(a->value).id, "q");
    // The "<read>" in the last place says that content accepts what text and values refuse.
    expect_errors<Shape>(R"({"kind":1,"w":2})", "invalid type: integer `1`, expected variant identifier at line 1 column 9",
                         "invalid type: integer `1`, expected variant identifier", "<read>");
    expect_errors<Shape>(R"([0])", "invalid type: integer `0`, expected variant identifier at line 1 column 2",
                         "invalid type: integer `0`, expected variant identifier", "<read>");
    struct Case {
        const char* text;
        const char* message;
    };
    // With three names the indexes run from 0 to 2, so 3 is the first to fail. A negative or
    // floating number is not taken as an index at all and is a type error. "line" and 2 name the
    // same alternative, yet the second kind is still a duplicate.
    for (const Case& c : {
             Case{R"({"kind":5})", "invalid value: integer `5`, expected variant index 0 <= i < 3"},
             Case{R"({"kind":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
             Case{R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
             Case{R"({"kind":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
             Case{R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
             Case{R"({"kind":"line","kind":2})", "duplicate field `kind`"},
         }) {
        EXPECT_EQ(text_error(from_content<Shape>(content_of(c.text))), c.message) << c.text;
    }
}

TEST(RecordWrite, KeysInDeclarationOrderAndNone) {
    Kinds k;
    k.gain = 0.25;
    k.letter = Letter3::c;
    k.inner.id = "n";
    k.f = 120;
    k.g = 0.1f;
    k.u = std::numeric_limits<std::uint64_t>::max();
    k.i = std::numeric_limits<std::int64_t>::min();
    // y goes in before x and is written first: the object keeps insertion order and does not sort.
    k.obj.set("y", json::Value(1));
    k.obj.set("x", json::Value(2));
    k.list = {3, -4};
    k.any = json::Value(json::Array{json::Value(), json::Value(1.5)});
    EXPECT_EQ(written(k),
              R"({"s":"","b":true,"i":-9223372036854775808,"u":18446744073709551615,"small":3,"f":120.0,)"
              R"("g":0.10000000149011612,"list":[3,-4],"span":[0.0,0.0],"any":[null,1.5],"obj":{"y":1,"x":2},)"
              R"("inner":{"id":"n"},"letter":"c","note":null,"gain":0.25})");
    // A read gives back what was written.
    auto back = from_value<Kinds>(json::to_value(k));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(written(*back), written(k));

    // JSON has no form for NaN or infinity, so both are written as null. A NaN in gain is still a
    // value, so its key is written; the omission applies once gain is empty, as after the reset
    // below.
    k.gain = std::numeric_limits<double>::quiet_NaN();
    k.f = std::numeric_limits<double>::infinity();
    k.letter.reset();
    const std::string nan = written(k);
    EXPECT_NE(nan.find(R"("f":null,)"), std::string::npos) << nan;
    EXPECT_NE(nan.find(R"("letter":null,"note":null,"gain":null})"), std::string::npos) << nan;
    k.gain.reset();
    const std::string omitted = written(k);
    EXPECT_TRUE(omitted.ends_with(R"(,"letter":null,"note":null})")) << omitted;
    EXPECT_EQ(omitted.find("gain"), std::string::npos);
}

}  // namespace
}  // namespace rt

namespace rt {
namespace {

TEST(RecordWrite, UnionsWriteTheirTagFirstThenTheVariantFields) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The input may be in array form or have its tag between the fields, but what is written is an
    // object with the tag first.
    for (const Case& c : {
             Case{R"({"w":2,"kind":"box","h":3})", R"({"kind":"box","w":2.0,"h":3.0})"},
             Case{R"(["dot"])", R"({"kind":"dot"})"},
             Case{R"({"kind":"line","id":"x"})", R"({"kind":"line","id":"x"})"},
         }) {
        auto shape = json::from_text<Shape>(c.in);
        ASSERT_TRUE(shape) << c.in << ": " << shape.error().message;
        // This local hides the function written declared above, hence the direct calls to
        // to_compact.
        const json::Value written = json::to_value(*shape);
        EXPECT_EQ(json::to_compact(written), c.out) << c.in;
        // What is written reads back as the same variant.
        auto again = json::from_value<Shape>(written);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(json::to_compact(json::to_value(*again)), c.out);
    }
}

}  // namespace
}  // namespace rt
