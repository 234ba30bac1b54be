// Laps, the kit manifest, the remembered device file and the peaks request.

#include <gtest/gtest.h>

#include "records/inserts.hpp"
#include "records/peaks.hpp"
#include "records/session_files.hpp"
#include "records/status.hpp"
#include "records/tests/record_support.hpp"

namespace {

using namespace records_test;

// A Lap reads from an object or from an array in declared order, and both give the same record.
// Integers given for the second fields are written back as floats (0 becomes 0.0, 2 becomes 2.0),
// while lap stays an integer.
TEST(Lap, Forms) {
    EXPECT_EQ(from_text<control::Lap>("[1,0.5,0,2]"), R"({"lap":1,"position_s":0.5,"start_s":0.0,"duration_s":2.0})");
    // The length error points at the closing bracket, the ninth character, because only there is
    // the list known to be too short.
    EXPECT_EQ(from_text<control::Lap>("[1,0.5,0]"),
              "invalid length 3, expected struct Lap with 4 elements at line 1 column 9");
    // Both position_s and duration_s are absent here. The one named is the field that comes first
    // in the record, and the position is that of the closing brace.
    EXPECT_EQ(from_text<control::Lap>(R"({"lap":1,"start_s":0})"), "missing field `position_s` at line 1 column 21");
    // Null and an empty list must stay distinct in an optional list: null is written back as null,
    // and the next case shows that a list with nothing but spaces inside comes back as [].
    EXPECT_EQ(from_text<std::optional<std::vector<control::Lap>>>("null"), "null");
    EXPECT_EQ(from_text<std::optional<std::vector<control::Lap>>>(" [ ] "), "[]");
}

TEST(KitFile, NotesKeyedByNumbersInQuotes) {
    for (const Case& c : std::vector<Case>{
             {R"({"notes":{"38":"s.wav","36":"k.wav"}})", R"({"notes":{"36":"k.wav","38":"s.wav"}})"},
             {R"({"notes":{"36":"a.wav","36":"b.wav"},"name":"x"})", R"({"notes":{"36":"b.wav"}})"},
             {R"({"notes":{}})", R"({"notes":{}})"},
             {R"([{"0":"a","255":"b"}])", R"({"notes":{"0":"a","255":"b"}})"},
             {R"({"notes":{"kick":"a.wav"}})", "invalid value: expected key to be a number in quotes at line 1 column 16"},
             {R"({"notes":{" 36":"a.wav"}})", "invalid value: expected key to be a number in quotes at line 1 column 15"},
             {R"({"notes":{"36 ":"a.wav"}})", "invalid value: expected key to be a number in quotes at line 1 column 15"},
             {R"({"notes":{"300":"a.wav"}})", "invalid value: integer `300`, expected u8 at line 1 column 15"},
             {R"({"notes":{"-1":"a.wav"}})", "invalid value: integer `-1`, expected u8 at line 1 column 14"},
             {R"({"notes":{"1.5":"a.wav"}})", "invalid type: floating point `1.5`, expected u8 at line 1 column 15"},
             {R"({"notes":{"-":"a.wav"}})", "invalid number at line 1 column 13"},
             {R"({"notes":{"36":5}})", "invalid type: integer `5`, expected a string at line 1 column 16"},
             {R"({"notes":[]})", "invalid type: sequence, expected a map at line 1 column 9"},
             {R"({"samples":{}})", "missing field `notes` at line 1 column 14"},
             {"[]", "invalid length 0, expected struct KitFile with 1 element at line 1 column 2"},
         }) {
        // Success and failure share one string type here: from_text gives the record written back
        // as JSON, or else the error message, so one table can hold both outcomes. The input is
        // printed when a case fails.
        EXPECT_EQ(from_text<control::KitFile>(c.text), c.expected) << c.text;
    }
}

TEST(LastDevice, Forms) {
    // The full record that a short input must grow into. Only host and output are given; input and
    // presence become null, while label becomes an empty string. That is why an explicit null
    // passes for input and presence but is an error for label.
    const std::string two = R"({"host":"WASAPI","output":"Speakers","input":null,"label":"","presence":null})";
    for (const Case& c : std::vector<Case>{
             {R"({"host":"WASAPI","output":"Speakers"})", two},
             {R"(["WASAPI","Speakers"])", two},
             {R"({"host":"WASAPI","output":"Speakers","input":null,"presence":null})", two},
             {R"({"host":"WASAPI","output":"Speakers","label":null})", "invalid type: null, expected a string at line 1 column 49"},
             {R"({"output":"Speakers"})", "missing field `host` at line 1 column 21"},
             {"{}", "missing field `host` at line 1 column 2"},
             {R"(["WASAPI"])", "invalid length 1, expected struct LastDevice with 5 elements at line 1 column 10"},
         }) {
        EXPECT_EQ(from_text<control::LastDevice>(c.text), c.expected) << c.text;
    }
}

// The array form holds pps, store, items in that order.
TEST(PeaksRequest, OrderAndForms) {
    // A length error in the array form counts up to the first required element that is absent, not
    // the elements present. For [50], store at index 1 may be left out and counts as null, items
    // at index 2 may not, so the message says length 2 although one element was given. Output
    // keeps the order pps, store, items whatever the order of the input.
    for (const Case& c : std::vector<Case>{
             {R"([50,"/tmp/p",[["a.wav"]]])",
              R"({"pps":50.0,"store":"/tmp/p","items":[{"file":"a.wav","from_s":0.0,"duration_s":null}]})"},
             {R"([50,null,[]])", R"({"pps":50.0,"store":null,"items":[]})"},
             {"[50]", "invalid length 2, expected struct PeaksRequestDto with 3 elements at line 1 column 4"},
             {R"([50,"s"])", "invalid length 2, expected struct PeaksRequestDto with 3 elements at line 1 column 8"},
             {"[]", "invalid length 0, expected struct PeaksRequestDto with 3 elements at line 1 column 2"},
             {R"({"items":[]})", "missing field `pps` at line 1 column 12"},
             {R"({"pps":1})", "missing field `items` at line 1 column 9"},
             {R"({"pps":1,"items":[],"store":null})", R"({"pps":1.0,"store":null,"items":[]})"},
             {R"({"pps":1,"items":[],"store":3})", "invalid type: integer `3`, expected a string at line 1 column 29"},
             {R"({"pps":1,"items":[{"file":"a","from_s":null}]})", "invalid type: null, expected f64 at line 1 column 43"},
             {R"({"pps":1,"items":[[]]})", "invalid length 0, expected struct PeaksItemDto with 3 elements at line 1 column 20"},
             {R"({"pps":1,"items":{}})", "invalid type: map, expected a sequence at line 1 column 17"},
         }) {
        EXPECT_EQ(from_text<control::PeaksRequestDto>(c.text), c.expected) << c.text;
    }
}

// The table features read from trees: a value and buffered content.
TEST(TreeSources, FixedArraysNumberKeysAndTwoFormEnums) {
    using Levels = std::array<std::string, 4>;
    // Too few and too many elements fail with different wording: three strings report the wanted
    // length of 4, five only say that fewer were expected. No position follows, because a parsed
    // tree holds no line or column.
    EXPECT_EQ(from_value<Levels>(R"(["a","b","c"])"), "invalid length 3, expected an array of length 4");
    EXPECT_EQ(from_value<Levels>(R"(["a","b","c","d","e"])"), "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(from_value<Levels>(R"({"a":1})"), "invalid type: map, expected an array of length 4");
    EXPECT_EQ(from_value<control::KitFile>(R"({"notes":{"36":"a","x":"b"}})"),
              "invalid value: expected key to be a number in quotes");
    EXPECT_EQ(from_value<control::KitFile>(R"({"notes":{"40":"a","36":"b"}})"), R"({"notes":{"36":"b","40":"a"}})");
    // The buffered form keeps both eq entries. Were they merged into one, the map would have a
    // single key and read as a valid kind, so this case also guards against losing duplicates
    // while buffering.
    auto content = json::parse_content(R"({"id":"c","kind":{"eq":null,"eq":null}})");
    ASSERT_TRUE(content);
    EXPECT_EQ(shown(json::from_content<control::InsertSpec>(std::move(*content))),
              "invalid value: map, expected map with a single key");
    auto array_content = json::parse_content(R"([1,2,3])");
    ASSERT_TRUE(array_content);
    // An array that is too long is worded differently here than in the value tree above: buffered
    // content names the exact count wanted. The content is moved into the read and must not be
    // used afterwards.
    EXPECT_EQ(shown(json::from_content<std::array<std::int64_t, 2>>(std::move(*array_content))),
              "invalid length 3, expected 2 elements in sequence");
}

}  // namespace
