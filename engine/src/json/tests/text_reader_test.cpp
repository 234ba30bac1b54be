#include "json/text_reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/content.hpp"
#include "json/write.hpp"

namespace json {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kAccepted = "<accepted>";

std::string parse_error(std::string_view text) {
    auto v = parse(text);
    return v ? std::string(kAccepted) : v.error().message;
}

std::string content_error(std::string_view text) {
    auto v = parse_content(text);
    return v ? std::string(kAccepted) : v.error().message;
}

std::string skip_error(std::string_view text) {
    TextReader r(text);
    auto s = r.skip();
    return s ? std::string(kAccepted) : s.error().message;
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t k = 0; k < n; ++k) out += piece;
    return out;
}

// n arrays, each inside the previous one.
std::string nested_arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// n objects, each the value of key "a" of the previous one.
std::string nested_objects(std::size_t n) {
    return repeat("{\"a\":", n - 1) + "{}" + std::string(n - 1, '}');
}

struct ErrorCase {
    std::string_view text;
    std::string_view message;
};

const ErrorCase kSyntaxErrors[] = {
    // cut bodies
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"a\\", "EOF while parsing a string at line 1 column 3"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"fals", "EOF while parsing a value at line 1 column 4"},
    // no value where one must start
    {"x", "expected value at line 1 column 1"},
    {"True", "expected value at line 1 column 1"},
    {"+1", "expected value at line 1 column 1"},
    {".5", "expected value at line 1 column 1"},
    {"\f1", "expected value at line 1 column 1"},
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"[,1]", "expected value at line 1 column 2"},
    {"[}", "expected value at line 1 column 2"},
    {"{\"a\":}", "expected value at line 1 column 6"},
    // literals
    {"nulx", "expected ident at line 1 column 4"},
    {"trUe", "expected ident at line 1 column 3"},
    {"falsy", "expected ident at line 1 column 5"},
    // objects
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\",1}", "expected `:` at line 1 column 5"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{,}", "key must be a string at line 1 column 2"},
    {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    // arrays
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[1}", "expected `,` or `]` at line 1 column 3"},
    {"[1,]", "trailing comma at line 1 column 4"},
    // after the value
    {"1 2", "trailing characters at line 1 column 3"},
    {"1,", "trailing characters at line 1 column 2"},
    {"[] x", "trailing characters at line 1 column 4"},
    {"{}}", "trailing characters at line 1 column 3"},
    // numbers
    {"01", "invalid number at line 1 column 2"},
    {"-01", "invalid number at line 1 column 3"},
    {"[00]", "invalid number at line 1 column 3"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-x", "invalid number at line 1 column 2"},
    {"-Infinity", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.x", "invalid number at line 1 column 3"},
    {"[1.]", "invalid number at line 1 column 4"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"1ex", "invalid number at line 1 column 3"},
    {"1e400", "number out of range at line 1 column 5"},
    {"-1e400", "number out of range at line 1 column 6"},
    {"[1.5e999]", "number out of range at line 1 column 8"},
    // escapes
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\U0041\"", "invalid escape at line 1 column 3"},
    {"\"\\u\"", "invalid escape at line 1 column 4"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
    {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    // raw control characters
    {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
    {"\"\x00\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
    {"\"a\x1f\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
    {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    // ill-formed UTF-8 inside a string
    {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
    {"\"\x80\"", "invalid unicode code point at line 1 column 3"},
    {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
    {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
    {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
    {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
    {"[\"ok\", \"a\xff\\n\"]", "invalid unicode code point at line 1 column 13"},
    // several lines, LF and CRLF
    {"[\n1\n2]", "expected `,` or `]` at line 3 column 1"},
    {"[\r\n1\r\n2]", "expected `,` or `]` at line 3 column 1"},
    {"[1\r\n", "EOF while parsing a list at line 2 column 0"},
    {"\n\n", "EOF while parsing a value at line 3 column 0"},
    {"{\r\n  \"a\" : 1,\r\n  \"b\" 2\r\n}", "expected `:` at line 3 column 7"},
    {"[1,\n\n  ]", "trailing comma at line 3 column 3"},
    {"1\n\n x", "trailing characters at line 3 column 2"},
    {"[\r\n\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"},
};

TEST(TextReaderSyntax, EachMalformedTextHasItsMessageAndPosition) {
    for (const auto& c : kSyntaxErrors) {
        SCOPED_TRACE(testing::Message() << "text: " << testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(parse_error(c.text), c.message);
        EXPECT_EQ(content_error(c.text), c.message);
    }
}

struct NumberCase {
    std::string_view text;
    Number expected;
};

TEST(TextReaderNumbers, KindsStayApart) {
    const NumberCase cases[] = {
        {"0", Number::from_u64(0)},
        {"7", Number::from_u64(7)},
        {"18446744073709551615", Number::from_u64(UINT64_MAX)},
        {"-0", Number::from_u64(0)},
        {"-1", Number::from_i64(-1)},
        {"-9223372036854775808", Number::from_i64(INT64_MIN)},
        {"1.0", Number::from_f64(1.0)},
        {"1e2", Number::from_f64(100.0)},
        {"1E2", Number::from_f64(100.0)},
        {"1e+2", Number::from_f64(100.0)},
        {"1e-2", Number::from_f64(0.01)},
        {"0.1", Number::from_f64(0.1)},
        {"123.456e-2", Number::from_f64(1.23456)},
        {"18446744073709551616", Number::from_f64(18446744073709551616.0)},
        {"100000000000000000000", Number::from_f64(1e20)},
        {"-9223372036854775809", Number::from_f64(-9223372036854775809.0)},
        {"1.7976931348623157e308", Number::from_f64(std::numeric_limits<double>::max())},
        {"5e-324", Number::from_f64(std::numeric_limits<double>::denorm_min())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse(c.text);
        ASSERT_TRUE(v) << v.error().message;
        ASSERT_TRUE(v->is_number());
        EXPECT_EQ(v->number(), c.expected);
    }
}

TEST(TextReaderNumbers, NegativeZeroWithFractionIsAFloat) {
    auto v = parse("-0.0");
    ASSERT_TRUE(v && v->is_f64());
    EXPECT_TRUE(std::signbit(v->number().d));
}

TEST(TextReaderNumbers, DecimalsReadAsTheCorrectlyRoundedDouble) {
    // Significands of 1 to 19 digits (and longer ones) over the whole exponent
    // range, ties and the edges of the range among them, each beside strtod.
    std::vector<std::string> texts = {
        "9007199254740993.0", "9007199254740995.0", "9007199254740992.5", "1.00000000000000011102230246251565404",
        "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9406564584124654e-324", "1.7976931348623157e308",
        "1.7976931348623158e308", "8.98846567431158e307", "0.30000000000000004", "123456789012345678.5",
        "1844674407370955161.5", "9999999999999999999e-10", "7.3177701707893310e+15", "2.4703282292062327e-324",
        "1e23", "8.589973e9", "1.4e-45", "3.4028235677973366e38", "0.000000000000000000000000000001"};
    std::mt19937_64 rng(20261219);
    for (int i = 0; i < 100000; ++i) {
        const int digits = 1 + static_cast<int>(rng() % 19);
        std::string m = std::to_string(1 + rng() % 9);
        while (static_cast<int>(m.size()) < digits) m += static_cast<char>('0' + rng() % 10);
        const int point = static_cast<int>(rng() % (m.size() + 1));
        std::string text = (rng() % 2 ? "-" : "") + m.substr(0, point) + (point == 0 ? "0" : "") + "." +
                           m.substr(point) + (point == static_cast<int>(m.size()) ? "0" : "");
        if (i % 3 != 0) text += "e" + std::to_string(static_cast<int>(rng() % 660) - 340);
        texts.push_back(std::move(text));
    }
    for (const std::string& text : texts) {
        const double expected = std::strtod(text.c_str(), nullptr);
        auto v = parse(text);
        if (std::isinf(expected)) {
            ASSERT_FALSE(v) << text;
            EXPECT_EQ(v.error().message, "number out of range at line 1 column " + std::to_string(text.size()));
            continue;
        }
        ASSERT_TRUE(v && v->is_f64()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(v->number().d), std::bit_cast<std::uint64_t>(expected)) << text;
    }
}

// Inside arrays a number is read eight bytes at a time where the text goes
// on; each element must read as the same literal alone at the end of a text.
TEST(TextReaderNumbers, NumbersAmongOtherTokensReadAsAlone) {
    std::mt19937_64 rng(20261220);
    const auto digits_of = [&](int count) {
        std::string m = std::to_string(1 + rng() % 9);
        while (static_cast<int>(m.size()) < count) m += static_cast<char>('0' + rng() % 10);
        return m;
    };
    std::vector<std::string> literals = {"0", "-0", "0.0", "1", "12345678", "123456789", "1234567812345678",
                                         "18446744073709551615", "18446744073709551616", "-9223372036854775808",
                                         "-9223372036854775809", "0.000000012345678", "123.45678901234567"};
    for (int i = 0; i < 30000; ++i) {
        std::string text = rng() % 2 ? "-" : "";
        const int whole = 1 + static_cast<int>(rng() % 22);
        text += rng() % 5 == 0 ? std::string("0") : digits_of(whole);
        if (i % 2 == 0) {
            std::string fraction = digits_of(1 + static_cast<int>(rng() % 22));
            if (rng() % 3 == 0) fraction.insert(0, std::string(rng() % 6, '0'));
            text += "." + fraction;
        }
        if (i % 5 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 80) - 40);
        literals.push_back(std::move(text));
    }
    for (const char* sep : {",", ",\n    ", " ,"}) {
        std::string array = "[";
        for (std::size_t k = 0; k < literals.size(); ++k) array += (k ? sep : "") + literals[k];
        array += "]";
        auto v = parse(array);
        ASSERT_TRUE(v && v->is_array()) << (v ? "" : v.error().message);
        ASSERT_EQ(v->as_array().size(), literals.size());
        for (std::size_t k = 0; k < literals.size(); ++k) {
            auto alone = parse(literals[k]);
            ASSERT_TRUE(alone) << literals[k];
            const Number& got = v->as_array()[k].number();
            ASSERT_EQ(got.kind, alone->number().kind) << literals[k];
            ASSERT_EQ(got.u, alone->number().u) << literals[k];
            if (got.kind == Number::Kind::f64)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(got.d),
                          std::bit_cast<std::uint64_t>(std::strtod(literals[k].c_str(), nullptr)))
                    << literals[k];
        }
    }
}

TEST(TextReaderStrings, EscapesAndCharactersAreDecoded) {
    const struct {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {"\"\"", ""},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"\"\\u0041\\u00e9\\u20AC\"", "A\xC3\xA9\xE2\x82\xAC"},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\\uDBFF\\uDFFF\"", "\xF4\x8F\xBF\xBF"},
        {"\"\\u0000\"", "\0"sv},
        {"\"\x7f\"", "\x7f"},
        {"\"\xF0\x9F\x8E\xB5 a\"", "\xF0\x9F\x8E\xB5 a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        auto v = parse(c.text);
        ASSERT_TRUE(v) << v.error().message;
        ASSERT_TRUE(v->is_string());
        EXPECT_EQ(v->as_string(), c.expected);
    }
}

// Short strings are copied whole when their end is near: as values and as
// keys, with text after them or not, they read as the same string.
TEST(TextReaderStrings, ShortStringsReadAlikeWhereverTheyStand) {
    const struct {
        std::string_view body;
        std::string_view expected;
    } cases[] = {
        {"", ""},
        {"a", "a"},
        {"abcdefghijklmn", "abcdefghijklmn"},
        {"abcdefghijklmno", "abcdefghijklmno"},
        {"abcdefghijklmnop", "abcdefghijklmnop"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x8E\xB5 abcdefghij", "\xF0\x9F\x8E\xB5 abcdefghij"},
        {"a\\n", "a\n"},
        {"abcdefghijklm\\t", "abcdefghijklm\t"},
        {"\\u00e9abc", "\xC3\xA9" "abc"},
        {"abcdefgh\\\"", "abcdefgh\""},
    };
    const std::string pad(20, ' ');
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
        const std::string quoted = "\"" + std::string(c.body) + "\"";
        for (const std::string& text : {quoted, "[" + quoted + pad + "]", "{" + quoted + ":" + quoted + pad + "}"}) {
            auto v = parse(text);
            ASSERT_TRUE(v) << v.error().message;
            if (v->is_array()) {
                EXPECT_EQ(v->as_array().at(0).as_string(), c.expected);
            } else if (v->is_object()) {
                ASSERT_EQ(v->as_object().size(), 1u);
                EXPECT_EQ(v->as_object().at(0).first, c.expected);
                EXPECT_EQ(v->as_object().at(0).second.as_string(), c.expected);
            } else {
                EXPECT_EQ(v->as_string(), c.expected);
            }
        }
    }
}

// A bad string or number followed by more text is refused with the message and
// position it has at the end of the text.
TEST(TextReaderSyntax, BadTokensFollowedByTextKeepTheirMessageAndPosition) {
    const std::string_view tokens[] = {
        "\"\xff\"", "\"ab\xC0\xAF\"", "\"\xE2\x82\"", "\"abcdefghijklmn\xff\"", "\"a\x01\"",
        "\"abcdefghijklmno\x1f\"", "\"a\\x\"", "\"\\udc00\"", "01", "-01", "00", "-x", "0123456789",
    };
    for (std::string_view t : tokens) {
        SCOPED_TRACE(testing::PrintToString(std::string(t)));
        const std::string alone = parse_error("[" + std::string(t) + "]");
        ASSERT_NE(alone, kAccepted);
        EXPECT_EQ(parse_error("[" + std::string(t) + std::string(20, ' ') + "]"), alone);
        EXPECT_EQ(parse_error("{\"k\":" + std::string(t) + std::string(20, ' ') + "}"),
                  parse_error("{\"k\":" + std::string(t) + "}"));
        if (t.front() == '"')
            EXPECT_EQ(parse_error("{" + std::string(t) + std::string(20, ' ') + ":1}"),
                      parse_error("{" + std::string(t) + ":1}"));
    }
}

// " at line L column C" of byte i of text.
std::string position_of(std::string_view text, std::size_t i) {
    std::size_t line = 1, start = 0;
    for (std::size_t k = 0; k < i; ++k)
        if (text[k] == '\n') {
            ++line;
            start = k + 1;
        }
    return " at line " + std::to_string(line) + " column " + std::to_string(i - start);
}

// A key after a comma and any layout reads as the same key standing first:
// the same string, the same repeated-key rule, the same error where it stands.
TEST(TextReaderValues, KeysAfterCommasReadAsTheFirstKeyDoes) {
    const std::string_view keys[] = {
        "\"a\"", "\"b\"", "\"\"", "\"abcdefghijklmn\"", "\"abcdefghijklmno\"", "\"abcdefghijklmnop\"",
        "\"k\\u00e9y\"", "\"\xC3\xA9t\xC3\xA9\"", "\"a\\tb\\\\ \xC3\xA9\"", "\"\xF0\x9F\x8E\xB5 abcdefghij\"",
        "\"\xff\"", "\"abcdefghijklmn\xff\"", "\"ab\xE2\x82\"", "\"a\x01\"", "\"a\\x\"", "\"\\udc00\"",
        "\"unterminated", "b", "1", "[",
    };
    const std::string_view layouts[] = {"", " ", "\n  ", "\n\t", "\r\n    ", "\n                    "};
    const std::string tail = ",\"z\":3}" + std::string(24, ' ');
    for (std::string_view key : keys) {
        const std::string first_text = "{" + std::string(key) + ":2" + tail;
        auto first = parse(first_text);
        for (std::string_view layout : layouts) {
            const std::string prefix = "{\"a\":1," + std::string(layout);
            const std::string text = prefix + std::string(key) + ":2" + tail;
            SCOPED_TRACE(testing::PrintToString(text));
            auto v = parse(text);
            if (!first) {
                ASSERT_FALSE(v);
                const std::string& m = first.error().message;
                const std::size_t at = m.rfind(" at line 1 column ");
                ASSERT_NE(at, std::string::npos);
                const std::size_t column = std::stoul(m.substr(at + 18));
                EXPECT_EQ(v.error().message, m.substr(0, at) + position_of(text, column - 1 + prefix.size()));
                continue;
            }
            ASSERT_TRUE(v) << v.error().message;
            Object expected;
            expected.set("a", Value(1));
            for (const auto& [k, value] : first->as_object()) expected.set(k, value);
            EXPECT_EQ(*v, Value(std::move(expected)));
        }
    }
}

// Objects of every size after one another, at several depths, each read with
// its own members only.
TEST(TextReaderValues, SiblingObjectsOfOtherSizesKeepTheirOwnMembers) {
    const std::size_t sizes[] = {1, 7, 0, 3, 20, 2, 0, 17, 5};
    std::string text = "[";
    Array expected;
    for (std::size_t k = 0; k < std::size(sizes); ++k) {
        Object o;
        std::string member_text;
        for (std::size_t m = 0; m < sizes[k]; ++m) {
            const std::string key = "key" + std::to_string(m);
            Object inner;
            for (std::size_t j = 0; j < (m + k) % 4; ++j) inner.push_unique("x" + std::to_string(j), Value(j));
            std::string inner_text = "{";
            for (std::size_t j = 0; j < (m + k) % 4; ++j)
                inner_text += (j ? ",\"x" : "\"x") + std::to_string(j) + "\":" + std::to_string(j);
            inner_text += "}";
            o.push_unique(key, Value(Array{Value(std::move(inner)), Value(m)}));
            member_text += (m ? ",\"" : "\"") + key + "\":[" + inner_text + "," + std::to_string(m) + "]";
        }
        text += (k ? ",{" : "{") + member_text + "}";
        expected.push_back(Value(std::move(o)));
    }
    text += "]";
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, Value(std::move(expected)));
}

TEST(TextReaderValues, WhitespaceBetweenTokensAndEscapedKeys) {
    auto v = parse(" \t\r\n[ 1 , { \"\\u0061\" : null , \"b\":[true,false]} ] \t\r\n");
    ASSERT_TRUE(v) << v.error().message;
    Object o;
    o.set("a", Value());
    o.set("b", Value(Array{Value(true), Value(false)}));
    EXPECT_EQ(*v, Value(Array{Value(1), Value(std::move(o))}));
}

TEST(TextReaderValues, RepeatedKeyKeepsFirstPlaceInValuesAndBothInContent) {
    constexpr std::string_view text = "{\"a\":1,\"b\":2,\"a\":3}";
    auto v = parse(text);
    ASSERT_TRUE(v && v->is_object());
    const Object& o = v->as_object();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.at(0), (Object::Entry{"a", Value(3)}));
    EXPECT_EQ(o.at(1), (Object::Entry{"b", Value(2)}));

    auto c = parse_content(text);
    ASSERT_TRUE(c && c->type() == Content::Type::map);
    const Content::Map expected{{"a", Content(Number::from_u64(1))},
                                {"b", Content(Number::from_u64(2))},
                                {"a", Content(Number::from_u64(3))}};
    EXPECT_EQ(c->as_map(), expected);
}

// Keys of one length that share their first and last bytes are told apart,
// in small objects and in ones large enough for the index.
TEST(TextReaderValues, RepeatedKeysAmongLookalikesKeepFirstPlace) {
    for (int extra : {0, 20}) {
        std::string text = "{\"a1z\":1,\"a2z\":2,\"\":3,\"a\":4";
        for (int k = 0; k < extra; ++k) text += ",\"k" + std::to_string(k) + "z\":" + std::to_string(k);
        text += ",\"a2z\":5,\"\":6,\"a3z\":7,\"a1z\":8}";
        SCOPED_TRACE(text);
        auto v = parse(text);
        ASSERT_TRUE(v && v->is_object());
        const Object& o = v->as_object();
        ASSERT_EQ(o.size(), 5u + static_cast<std::size_t>(extra));
        EXPECT_EQ(o.at(0), (Object::Entry{"a1z", Value(8)}));
        EXPECT_EQ(o.at(1), (Object::Entry{"a2z", Value(5)}));
        EXPECT_EQ(o.at(2), (Object::Entry{"", Value(6)}));
        EXPECT_EQ(o.at(3), (Object::Entry{"a", Value(4)}));
        EXPECT_EQ(o.at(o.size() - 1), (Object::Entry{"a3z", Value(7)}));
        auto c = parse_content(text);
        ASSERT_TRUE(c && c->type() == Content::Type::map);
        ASSERT_EQ(c->as_map().size(), 8u + static_cast<std::size_t>(extra));
        EXPECT_EQ(c->as_map().back().first, "a1z");
        EXPECT_EQ(c->as_map()[4 + static_cast<std::size_t>(extra)].first, "a2z");
    }
}

// 127 levels are read; the bracket of the 128th is refused where it stands.
TEST(TextReaderDepth, LimitIs127LevelsForArraysObjectsAndMixes) {
    const struct {
        std::string text;
        std::string_view expected;
    } cases[] = {
        {nested_arrays(127), kAccepted},
        {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
        {nested_objects(127), kAccepted},
        {nested_objects(128), "recursion limit exceeded at line 1 column 636"},
        {std::string(126, '[') + "{}" + std::string(126, ']'), kAccepted},
        {std::string(127, '[') + "{}" + std::string(127, ']'),
         "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(parse_error(c.text), c.expected);
        EXPECT_EQ(content_error(c.text), c.expected);
    }
}

TEST(TextReaderDepth, EightMebibytesOfOpeningBracketsAreRefused) {
    const std::string text(8u << 20, '[');
    EXPECT_EQ(parse_error(text), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(content_error(text), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(skip_error(text), "EOF while parsing a list at line 1 column 8388608");
}

// The compound a record opens counts as the first level of the values inside it.
TEST(TextReaderDepth, RecordAndValueShareTheLimit) {
    for (std::size_t inner : {126u, 127u}) {
        SCOPED_TRACE(inner);
        const std::string text = "[" + nested_arrays(inner) + "]";
        TextReader r(text);
        auto c = r.begin("a record");
        ASSERT_TRUE(c);
        auto more = r.next_element(*c);
        ASSERT_TRUE(more && *more);
        auto v = r.read_value();
        if (inner == 126) {
            ASSERT_TRUE(v) << v.error().message;
            EXPECT_TRUE(r.finish(*c, {}));
            EXPECT_TRUE(r.end_of_input());
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().message, "recursion limit exceeded at line 1 column 128");
        }
    }
}

TEST(TextReaderSkip, DeepValuesAreSkippedWhole) {
    for (const std::string& text : {nested_arrays(100000), nested_objects(100000)}) {
        const std::string padded = text + " ";
        TextReader r(padded);
        ASSERT_TRUE(r.skip());
        EXPECT_EQ(r.index(), text.size());
        EXPECT_TRUE(r.end_of_input());
    }
}

TEST(TextReaderSkip, BadBytesDeepInsideAreFound) {
    const std::size_t n = 100000;
    EXPECT_EQ(skip_error(std::string(n, '[') + "x" + std::string(n, ']')),
              "expected value at line 1 column 100001");
    EXPECT_EQ(skip_error(repeat("{\"a\":", n) + "{\"b\" 1}" + std::string(n, '}')),
              "expected `:` at line 1 column 500006");
}

TEST(TextReaderSkip, MalformedValuesAreRefused) {
    const ErrorCase cases[] = {
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[[[", "EOF while parsing a list at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"[\"\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[nul]", "expected ident at line 1 column 5"},
        {"{\"a\":[1,{\"b\":tru}]}", "expected ident at line 1 column 17"},
        {"[\r\n1\r\n2]", "expected `,` or `]` at line 3 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(skip_error(c.text), c.message);
    }
}

TEST(TextReaderSkip, StopsRightAfterTheValue) {
    TextReader r("[1,[2,{\"a\":[]}]] x");
    ASSERT_TRUE(r.skip());
    EXPECT_EQ(r.index(), 16u);
    auto end = r.end_of_input();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "trailing characters at line 1 column 18");
}

// A document laid out on lines with a few hundred elements in one array,
// and the texts made from it: whole, compact, cut, with bytes changed.
std::string tracks_text(std::size_t tracks, bool deep_last = false, int deep_levels = 0) {
    Object doc;
    doc.push_unique("version", 2);
    doc.push_unique("markers", Value(Array{Value(1), Value(2.5)}));
    Array list;
    for (std::size_t t = 0; t < tracks; ++t) {
        Object track;
        track.push_unique("name", Value("piste \"" + std::to_string(t) + "\"\n\u00e9"));
        track.push_unique("gain_db", Value(-0.5 * static_cast<double>(t)));
        track.push_unique("n", Value(static_cast<std::int64_t>(t) - 7));
        Array clips;
        for (int c = 0; c < 3; ++c) clips.push_back(Value(Object{}));
        clips.push_back(Value(Array{Value(nullptr), Value(true), Value("a,\n    {")}));
        track.push_unique("clips", Value(std::move(clips)));
        list.push_back(Value(std::move(track)));
    }
    doc.push_unique("tracks", Value(std::move(list)));
    std::string text = to_pretty(Value(std::move(doc)));
    if (deep_last) {
        // Nesting in the last element: deep_levels open brackets in all.
        const std::size_t at = text.rfind("\"clips\": [") + 10;
        text.insert(at, std::string(static_cast<std::size_t>(deep_levels) - 4, '[') +
                            std::string(static_cast<std::size_t>(deep_levels) - 4, ']') + ",");
    }
    return text;
}

std::string outcome(const Result<Value>& v) { return v ? to_compact(*v) : "error: " + v.error().message; }

TEST(TextReaderThreads, ReadingOnThreadsGivesTheOneThreadValueOrError) {
    const std::string whole = tracks_text(300);
    std::vector<std::string> texts = {whole, to_compact(*parse(whole)), whole + " x", whole + "\n\n  ",
                                      tracks_text(300, true, 127), tracks_text(300, true, 128)};
    // A byte taken out, a byte put in and the text cut, at places spread over it.
    for (const double f : {0.02, 0.3, 0.5, 0.61, 0.77, 0.9, 0.999}) {
        const auto at = static_cast<std::size_t>(f * static_cast<double>(whole.size()));
        texts.push_back(whole.substr(0, at) + whole.substr(at + 1));
        texts.push_back(whole.substr(0, at) + "#" + whole.substr(at));
        texts.push_back(whole.substr(0, at));
        // The comma between two elements of the large array, and its layout.
        const std::size_t comma = whole.find(",\n    {", at);
        if (comma == std::string::npos) continue;
        texts.push_back(whole.substr(0, comma) + whole.substr(comma + 1));
        texts.push_back(whole.substr(0, comma) + ",," + whole.substr(comma + 1));
        texts.push_back(whole.substr(0, comma + 2) + "  " + whole.substr(comma + 2));
        texts.push_back(whole.substr(0, comma) + "]" + whole.substr(comma));
    }
    // Layout that repeats the large array's one level deeper, and repeated keys.
    std::string lying = "[\n  {\"a\": [\n  {\"k\": 1, \"k\": 2}";
    for (int i = 0; i < 2000; ++i) lying += i % 3 ? ",\n  {\"k\": " + std::to_string(i) + "}" : "]},\n  {\"a\": [\n  {}";
    lying += "]}\n]";
    texts.push_back(lying);
    texts.push_back(lying.substr(0, lying.size() / 2));
    texts.push_back(to_compact(*parse(lying)));
    // Without line breaks, deeper elements that begin with the same key.
    std::string same_keys = "[";
    for (int i = 0; i < 4000; ++i)
        same_keys += (i ? ",{\"k\":[{\"k\":" : "{\"k\":[{\"k\":") + std::to_string(i) + "},{\"k\":[{\"k\":2}]}]}";
    texts.push_back(same_keys + "]");
    texts.push_back(same_keys.substr(0, same_keys.size() * 2 / 3) + "}" + same_keys.substr(same_keys.size() * 2 / 3));
    std::string arrays = "{\"x\": [\n [1,2]";
    for (int i = 0; i < 3000; ++i) arrays += ",\n [" + std::to_string(i) + ", {\"d\": [\n [0]]}]";
    texts.push_back(arrays + "]}");
    texts.push_back(arrays + "}");
    for (const std::string& text : texts) {
        const std::string one = outcome(parse(text));
        for (const unsigned threads : {2u, 3u, 4u, 8u}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, " << text.size() << " bytes: " << one.substr(0, 80));
            EXPECT_EQ(outcome(parse_on_threads(text, threads, 1024)), one);
        }
    }
    // The kinds of the errors met: each one where the one-thread reader meets it.
    EXPECT_EQ(outcome(parse_on_threads(texts[5], 4, 1024)).substr(0, 31), "error: recursion limit exceeded");
    EXPECT_EQ(outcome(parse_on_threads(texts[4], 4, 1024)).substr(0, 6), "{\"vers");
}

}  // namespace
}  // namespace json
