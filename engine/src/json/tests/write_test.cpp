/*
 * Pins down the exact compact and pretty texts the writer produces, and checks that reading them
 * back gives an equal value. Numbers are judged against snprintf and strtod as an independent
 * reference, and some texts against nlohmann's library where its header is available. The last
 * test takes the plain writers' output as the reference for the writer that fills both texts on
 * several threads, over documents built by split_documents.
 */
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/text_reader.hpp"
#include "json/value.hpp"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
// Tests that need the second library are compiled only under this macro; the others run without
// it.
#define CORVANE_HAVE_ORACLE 1
#endif

namespace json {
namespace {

// A text that fails to parse is reported without ending the test, and the caller goes on with a
// default Value. ASSERT_TRUE could not be used here, since it needs a function returning void.
Value parsed(std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message);
    return v ? std::move(*v) : Value();
}

// Significant digits of a written number, without sign, point and exponent.
std::string significant_digits(std::string_view text) {
    std::string digits;
    // Without an 'e', find gives npos and substr keeps the whole text. The exponent must go first,
    // or its digits would be counted as well.
    for (char c : text.substr(0, text.find('e')))
        if (c >= '0' && c <= '9') digits += c;
    // Leading zeros only place the point: "0.001234" gives 0001234 and then 1234. Zero itself
    // returns "0", one digit, which agrees with fewest_digits(0).
    auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    digits.erase(0, first);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return digits;
}

// Fewest significant digits with which printf writes a text that reads back as d.
int fewest_digits(double d) {
    char buf[64];
    // %.*e writes p digits after the point, so p + 1 significant ones. 0.1 already reads back from
    // "1e-01" at p = 0 and gives 1; 17 digits are enough for any finite double, which makes the
    // last return a mere fallback.
    for (int p = 0; p < 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*e", p, d);
        if (std::strtod(buf, nullptr) == d) return p + 1;
    }
    return 17;
}

TEST(WriteNumber, FloatsInShortestFormWithFractionOrExponent) {
    struct Case {
        double value;
        const char* text;
    };
    // Both notations appear on either side of the switch: 12340000000.0 and 0.001234 are written
    // out, 1e16 and 1.5e-7 take an exponent. Whole doubles keep ".0", so that they read back as
    // doubles and not as integers.
    for (const Case& c : {
             Case{120.0, "120.0"},
             Case{0.0, "0.0"},
             Case{-0.0, "-0.0"},
             Case{0.1, "0.1"},
             Case{-2.5, "-2.5"},
             Case{1e300, "1e300"},
             Case{1.5e-7, "1.5e-7"},
             Case{1e16, "1e16"},
             Case{12340000000.0, "12340000000.0"},
             Case{0.001234, "0.001234"},
             Case{static_cast<double>(0.1f), "0.10000000149011612"},
             Case{std::numeric_limits<double>::max(), "1.7976931348623157e308"},
             Case{std::numeric_limits<double>::denorm_min(), "5e-324"},
         }) {
        EXPECT_EQ(format_double(c.value), c.text);
        EXPECT_EQ(to_compact(Value(c.value)), c.text);
        EXPECT_EQ(to_pretty(Value(c.value)), c.text);
    }
    // A float is widened to double before it is written, so the text shows the digits of the
    // widened value and not "0.1".
    EXPECT_EQ(to_compact(Value(0.1f)), "0.10000000149011612");
}

TEST(WriteNumber, NonFiniteIsNull) {
    // JSON has no spelling for NaN or the infinities. Inside an array the null holds the element's
    // place, so the length and the later positions stay as they were.
    for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(to_compact(Value(d)), "null") << d;
        EXPECT_EQ(to_compact(Value(Array{Value(d), Value(1.0)})), "[null,1.0]") << d;
    }
}

TEST(WriteNumber, IntegersWithoutFraction) {
    struct Case {
        Number n;
        const char* text;
    };
    // The largest u64 and the smallest i64 must come out digit for digit; a detour through double
    // would round the first to 2^64.
    for (const Case& c : {
             Case{Number::from_u64(0), "0"},
             Case{Number::from_u64(120), "120"},
             Case{Number::from_u64(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
             Case{Number::from_i64(-1), "-1"},
             Case{Number::from_i64(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
         }) {
        EXPECT_EQ(to_compact(Value(c.n)), c.text);
    }
}

TEST(WriteNumber, RandomDoublesReadBackToTheSameBitsInFewestDigits) {
    // The fixed seed lets a failing value come up again on the next run.
    std::mt19937_64 rng(20240611);
    int checked = 0;
    while (checked < 20000) {
        // Random bit patterns cover every exponent; a second half draws ordinary magnitudes.
        double d = checked % 2 ? std::bit_cast<double>(rng())
                               : std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 80) - 60);
        // A skipped draw leaves checked unchanged, so the bit-pattern branch is tried again until
        // it gives a finite value. NaN and infinity would be written as null and could not
        // round-trip.
        if (!std::isfinite(d)) continue;
        ++checked;
        const std::string text = to_compact(Value(d));
        // A point or an exponent is what marks the text as a double for the reader, as the is_f64
        // check below requires.
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
        const double back = std::strtod(text.c_str(), nullptr);
        // Bits are compared because == would accept 0.0 for -0.0.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
        ASSERT_EQ(static_cast<int>(significant_digits(text).size()), fewest_digits(d)) << text;
        auto reread = parse(text);
        ASSERT_TRUE(reread && reread->is_f64()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(reread->number().d), std::bit_cast<std::uint64_t>(d)) << text;
    }
}

TEST(WriteNumber, ShortDecimalsReadBackToTheSameBitsInFewestDigits) {
    // Values typed as decimals (m / 10^k), the common case in documents, both
    // reading and writing take shortcuts for them.
    std::mt19937_64 rng(20261219);
    for (int i = 0; i < 20000; ++i) {
        const int k = static_cast<int>(rng() % 11);
        // Odd rounds draw at most five digits, even rounds up to fifteen. With m = 1234 and k = 2
        // the typed text is "1234e-2", the double nearest 12.34.
        const std::uint64_t m = rng() % (i % 2 ? 100000ull : 1000000000000000ull);
        const std::string typed = (rng() % 2 ? "-" : "") + std::to_string(m) + "e-" + std::to_string(k);
        const double d = std::strtod(typed.c_str(), nullptr);
        // Only m = 0 gives zero here, with either sign, since the smallest other magnitude is
        // 1e-10.
        if (d == 0) continue;
        const std::string text = to_compact(Value(d));
        const double back = std::strtod(text.c_str(), nullptr);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << typed << " " << text;
        ASSERT_EQ(static_cast<int>(significant_digits(text).size()), fewest_digits(d)) << typed << " " << text;
        // The typed form goes through the reader's exponent handling, the written form further
        // down through digits with a point. Both must reach the same double as strtod.
        auto reread = parse(typed);
        ASSERT_TRUE(reread && reread->is_f64()) << typed;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(reread->number().d), std::bit_cast<std::uint64_t>(d)) << typed;
        auto again = parse(text);  // as written: digits with a point
        ASSERT_TRUE(again && again->is_f64()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(again->number().d), std::bit_cast<std::uint64_t>(d)) << text;
    }
}

TEST(WriteString, Escapes) {
    struct Case {
        // A std::string carries its length, so the case holding a single zero byte is not cut to
        // an empty string.
        std::string in;
        const char* text;
    };
    for (const Case& c : {
             Case{"", R"("")"},
             Case{"plain", R"("plain")"},
             Case{"a\"b", R"("a\"b")"},
             Case{"a\\b", R"("a\\b")"},
             Case{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
             Case{std::string(1, '\0'), R"("\u0000")"},
             Case{"\x01\x0b\x1a\x1f", R"("\u0001\u000b\u001a\u001f")"},
             Case{"\x7f", "\"\x7f\""},
             Case{"/", R"("/")"},
             Case{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
         }) {
        EXPECT_EQ(to_compact(Value(c.in)), c.text);
        std::string appended = "x";
        // The text is appended with its quotes, and what the string already held must survive.
        append_escaped(appended, c.in);
        EXPECT_EQ(appended, std::string("x") + c.text);
    }
    // Keys take the same escapes as values.
    Object o;
    o.set("k\"\n\x02", Value(1));
    EXPECT_EQ(to_compact(Value(o)), R"({"k\"\n\u0002":1})");
}

#ifdef CORVANE_HAVE_ORACLE
TEST(WriteString, EveryAsciiByteAsTheOracleWritesIt) {
    // The range stops before 0x80 because a lone byte from there on is not valid UTF-8, and the
    // oracle's dump throws on it.
    for (int c = 0; c < 0x80; ++c) {
        const std::string s(1, static_cast<char>(c));
        EXPECT_EQ(to_compact(Value(s)), nlohmann::json(s).dump()) << c;
    }
}
#endif

// Already in compact form, so it serves as both input and expected output. It has filled and empty
// containers at several depths.
constexpr const char* kNested = R"({"a":[1,{"b":[]},{}],"c":{"d":null,"e":"x","f":[true,false]},"g":[[]],"h":-3})";

TEST(WriteCompact, NoWhitespaceAndKeysInOrder) {
    EXPECT_EQ(to_compact(parsed(kNested)), kNested);
    // The keys z, a, m are out of alphabetical order, so a writer that sorted them would fail
    // here.
    EXPECT_EQ(to_compact(parsed(R"( { "z" : 1 , "a" : [ 2 , 3.5 ] , "m" : { } } )")),
              R"({"z":1,"a":[2,3.5],"m":{}})");
    EXPECT_EQ(to_compact(parsed("[]")), "[]");
    EXPECT_EQ(to_compact(parsed("{}")), "{}");
    std::string out = "<";
    write_compact(out, parsed("[1,2]"));
    EXPECT_EQ(out, "<[1,2]");
}

TEST(WritePretty, TwoSpaceIndentAndInlineEmpties) {
    // Empty containers stay on one line even when nested, as in "b": [], while a filled one puts
    // each element on its own line. No newline follows the last brace.
    EXPECT_EQ(to_pretty(parsed(kNested)),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": []\n"
              "    },\n"
              "    {}\n"
              "  ],\n"
              "  \"c\": {\n"
              "    \"d\": null,\n"
              "    \"e\": \"x\",\n"
              "    \"f\": [\n"
              "      true,\n"
              "      false\n"
              "    ]\n"
              "  },\n"
              "  \"g\": [\n"
              "    []\n"
              "  ],\n"
              "  \"h\": -3\n"
              "}");
    struct Case {
        const char* in;
        const char* text;
    };
    for (const Case& c : {
             Case{"[]", "[]"},
             Case{"{}", "{}"},
             Case{"7", "7"},
             Case{R"("s")", R"("s")"},
             Case{"[1]", "[\n  1\n]"},
             Case{R"({"k":{}})", "{\n  \"k\": {}\n}"},
         }) {
        EXPECT_EQ(to_pretty(parsed(c.in)), c.text) << c.in;
    }
}

#ifdef CORVANE_HAVE_ORACLE
TEST(WritePretty, MatchesTheOracleOnDocumentsWithoutFloats) {
    // ordered_json is needed because the library's plain json type sorts keys. Floats are left out
    // since the two writers may spell the same number differently, for example in the exponent's
    // sign.
    for (const char* doc : {kNested, R"([[],[[]],{"a":{"b":{"c":[1,[2,{}]]}}}])", R"({"s":"\u00e9\n","n":null})"}) {
        EXPECT_EQ(to_pretty(parsed(doc)), nlohmann::ordered_json::parse(doc).dump(2)) << doc;
    }
}
#endif

TEST(WriteRoundTrip, ParseWriteParseIsEqual) {
    for (const char* doc : {
             kNested,
             "null",
             "true",
             "0",
             "-0",
             "-0.0",
             "1e2",
             "1E-2",
             "0.5",
             "18446744073709551615",
             "-9223372036854775808",
             "123456789012345678901234567890",
             "2.2250738585072014e-308",
             R"("\u0000\u001f\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")",
             R"([1,-1,1.0,-1.5,1e300,[],{},[[[{}]]]])",
             R"({"b":1,"a":2,"c":{"y":[null,false],"x":"v"}})",
             R"({"dup":1,"other":2,"dup":3})",
             " [ 1 ,\n 2 ,\t{ \"k\" : [ ] } ] ",
         }) {
        // The first parse already settles what the text left open: the repeated "dup" becomes one
        // entry, and 1e2 becomes a double written as 100.0. Comparison therefore starts from this
        // value and not from doc.
        const Value first = parsed(doc);
        const std::string compact = to_compact(first);
        EXPECT_EQ(parsed(compact), first) << doc;
        EXPECT_EQ(parsed(to_pretty(first)), first) << doc;
        // Writing is stable after one pass: reading the compact text and writing it again must
        // change nothing.
        EXPECT_EQ(to_compact(parsed(compact)), compact) << doc;
#ifdef CORVANE_HAVE_ORACLE
        EXPECT_EQ(nlohmann::ordered_json::parse(compact), nlohmann::ordered_json::parse(to_pretty(first))) << doc;
#endif
    }
}

}  // namespace
}  // namespace json

namespace json {
namespace {

// Documents whose filled containers sit at every level the split looks at,
// with empties, scalars, escaped keys and deep nesting among them.
std::vector<Value> split_documents() {
    // Strings such as "a: b" and " z " hold the same characters that pretty printing adds as
    // spacing, so code that strips spacing without tracking strings would damage them. The escaped
    // quote and backslash test where a string ends.
    std::vector<std::string> texts = {
        "3",
        R"("a: b")",
        "[]",
        R"({"a": {}})",
        R"([[1], [2, [3]], {}, [], "x", {"k\"": {"y: ": [" z ", "\\"]}}])",
        R"({"a": [{"b": [[{"c": [1, 2.5, -3]}]]}], "d": {"e": {"f": {"g": {"h": [null, true]}}}}})",
    };
    std::string deep = R"({"k": "v"})";
    // Each round wraps the text in one more array and adds a small object behind it, so filled
    // containers lie on 80 nested levels with something to write after each of them.
    for (int i = 0; i < 80; ++i) deep = "[" + deep + ", {\"x: y\": [" + std::to_string(i) + "]}]";
    texts.push_back(deep);
    std::vector<Value> docs;
    for (const std::string& t : texts) docs.push_back(parsed(t));
    // Many containers at one level, and one huge array of scalars.
    for (int width : {1, 2, 3, 7, 8, 9, 40, 300}) {
        Object root;
        root.push_unique("name", "s");
        Array tracks;
        for (int t = 0; t < width; ++t) {
            Object track;
            track.push_unique("n", t);
            Array clips;
            // A track gets t % 5 clips, so neighbouring parts differ in size: the first seven hold
            // 0, 1, 2, 3, 4, 0 and 1.
            for (int c = 0; c < t % 5; ++c) clips.push_back(parsed(R"({"at": 1.25, "name": "q\"\n", "e": []})"));
            track.push_unique("clips", Value(std::move(clips)));
            track.push_unique("empty", Value(Object{}));
            tracks.push_back(Value(std::move(track)));
        }
        root.push_unique("tracks", Value(std::move(tracks)));
        root.push_unique("tail", Value(Array{Value(1), Value(Object{})}));
        docs.push_back(Value(std::move(root)));
    }
    Array flat;
    // Even positions hold a one-element array and odd ones a bare number, so containers and
    // scalars alternate across one very wide level.
    for (int i = 0; i < 100000; ++i) flat.push_back(Value(i % 2 ? Value(i) : Value(Array{Value(i)})));
    docs.push_back(Value(std::move(flat)));
    // Large enough (over 4 MiB written) for its parts to be copied on several threads.
    Array big;
    for (int i = 0; i < 30000; ++i)
        big.push_back(parsed(R"({"name": "prise \"n\"", "at": 1.25, "list": [1, 2, {"k": [3]}], "e": {}})"));
    // The wrapping object puts the big array one level below the root.
    Object holder;
    holder.push_unique("big", Value(std::move(big)));
    docs.push_back(Value(std::move(holder)));
    return docs;
}

TEST(WriteInParts, GivesThePrettyAndCompactTextsOnAnyNumberOfThreads) {
    for (const Value& doc : split_documents()) {
        // These single calls give the reference; the combined writer must match them byte for
        // byte, whatever the thread count.
        const std::string pretty = to_pretty(doc), compact = to_compact(doc);
        for (unsigned threads : {1u, 2u, 3u, 4u, 8u}) {
            // The prefixes differ in length, 7 and 6 characters, so a write position that ignored
            // existing text, or was shared by both strings, would show up.
            std::string p = "before ", c = "ahead ";
            write_pretty_and_compact(p, c, doc, threads);
            ASSERT_EQ(p, "before " + pretty) << threads << " threads: " << compact.substr(0, 200);
            ASSERT_EQ(c, "ahead " + compact) << threads << " threads: " << compact.substr(0, 200);
        }
        std::string c;
        // Deriving the compact text from the pretty one must give the same bytes as writing it
        // from the tree, strings with spaces and escapes included.
        append_compact_of_pretty(c, pretty);
        EXPECT_EQ(c, compact);
    }
}

}  // namespace
}  // namespace json
