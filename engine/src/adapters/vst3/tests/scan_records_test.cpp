/*
 * Fixes the exact JSON texts of the scan cache and of a probe's answer, in both directions.
 * Writers are compared byte for byte, in compact and indented form; readers are run over tables of
 * texts that must either give a known value or fail with a known message, line and column. Since
 * messages are compared whole, a change in the parser's wording or in where it stops shows up
 * here. The two record types differ in strictness: a cache may lack its fields, a probe answer may
 * not.
 */
#include "adapters/vst3/scan_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using vst3::ProbeMeta;
using vst3::ScanCache;
using vst3::ScanEntry;

const ScanEntry kExample{"/usr/lib/vst3/Example Synth.vst3", 1718000000123, "Example Synth", "Example Audio",
                         "instrument", "ok", "moduleinfo"};

TEST(ScanRecords, CompactAndPrettyTexts) {
    ScanCache cache{1, {kExample}};
    std::string line;
    cache.serialize(line);
    EXPECT_EQ(line,
              R"({"version":1,"entries":[{"path":"/usr/lib/vst3/Example Synth.vst3","mtime":1718000000123,)"
              R"("name":"Example Synth","vendor":"Example Audio","kind":"instrument","status":"ok","reason":"moduleinfo"}]})");
    std::string file;
    cache.serialize_pretty(file);
    EXPECT_EQ(file,
              "{\n"
              "  \"version\": 1,\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"path\": \"/usr/lib/vst3/Example Synth.vst3\",\n"
              "      \"mtime\": 1718000000123,\n"
              "      \"name\": \"Example Synth\",\n"
              "      \"vendor\": \"Example Audio\",\n"
              "      \"kind\": \"instrument\",\n"
              "      \"status\": \"ok\",\n"
              "      \"reason\": \"moduleinfo\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // An empty list stays on one line as [] even in the indented form.
    std::string empty;
    ScanCache{1, {}}.serialize_pretty(empty);
    EXPECT_EQ(empty, "{\n  \"version\": 1,\n  \"entries\": []\n}");
    std::string empty_line;
    ScanCache{1, {}}.serialize(empty_line);
    EXPECT_EQ(empty_line, R"({"version":1,"entries":[]})");

    std::string two;
    ScanCache{1, {kExample, kExample}}.serialize_pretty(two);
    // Three opening lines, nine for each entry and two closing ones make 3 + 2 * 9 + 2 = 23. The
    // text has no final newline, hence the + 1.
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n') + 1, 23);
    EXPECT_NE(two.find("\n    },\n    {\n"), std::string::npos);
}

TEST(ScanRecords, EscapingAndNumbers) {
    ScanEntry e{"C:\\VST3\\a/b.vst3", 18446744073709551615u, "q\"b\\t\te\xc3\xa9\x1f\x7f", "", "", "timeout", ""};
    std::string line;
    ScanCache{1, {e}}.serialize(line);
    EXPECT_EQ(line, "{\"version\":1,\"entries\":[{\"path\":\"C:\\\\VST3\\\\a/b.vst3\",\"mtime\":18446744073709551615,"
                    "\"name\":\"q\\\"b\\\\t\\te\xc3\xa9\\u001f\x7f\",\"vendor\":\"\",\"kind\":\"\",\"status\":\"timeout\","
                    "\"reason\":\"\"}]}");
    std::string meta;
    ProbeMeta{"A\nB", "V", "effect"}.serialize(meta);
    EXPECT_EQ(meta, R"({"name":"A\nB","vendor":"V","kind":"effect"})");
}

TEST(ScanRecords, WrittenTextsReadBack) {
    // The second entry covers the edges of a round trip: a non-ASCII path, a zero mtime and empty
    // strings.
    ScanCache cache{1, {kExample, ScanEntry{"/x\xef\xbf\xbd.vst3", 0, "", "", "", "crashed", "probe exited with exit code: 1"}}};
    std::string compact, pretty;
    cache.serialize(compact);
    cache.serialize_pretty(pretty);
    EXPECT_EQ(ScanCache::deserialize(compact), cache);
    EXPECT_EQ(ScanCache::deserialize(pretty), cache);
    // A line ending after the value is plain whitespace to the reader, so it is not refused as
    // trailing characters.
    EXPECT_EQ(ScanCache::deserialize(compact + "\r\n"), cache);
}

TEST(ScanRecords, CacheReaderForms) {
    const std::string entry = R"({"path":"p","mtime":5,"name":"n","vendor":"v","kind":"k","status":"ok"})";
    const ScanEntry read_entry{"p", 5, "n", "v", "k", "ok", ""};
    const struct {
        std::string text;
        ScanCache expected;
    } cases[] = {
        {"{}", {1, {}}},
        {"[]", {1, {}}},
        {"[7]", {7, {}}},
        {" \t\r\n{\"entries\":[" + entry + "],\"version\":4294967295,\"x\":{\"y\":[1,null]}} \n", {4294967295u, {read_entry}}},
        {"[0,[" + entry + R"(,["p",5,"n","v","k","ok"],["p",5,"n","v","k","ok","r"]]])",
         {0, {read_entry, read_entry, ScanEntry{"p", 5, "n", "v", "k", "ok", "r"}}}},
        {R"({"entries":[{"p\u0061th":"p","mtime":5,"name":"n","vendor":"v","kind":"k","status":"ok","extra":1}]})",
         {1, {read_entry}}},
    };
    for (const auto& c : cases) {
        auto got = ScanCache::deserialize(c.text);
        // Stops the test before *got is used on a failed read; the text and the error are printed
        // to show which case it was.
        ASSERT_TRUE(got) << c.text << " " << got.error().text();
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

// Columns count bytes from 1. A wrong scalar is reported at its last byte: head is 32 bytes long,
// so -1 fills columns 33 and 34 and the error names 34. A wrong map or sequence is reported just
// before its opening bracket, and a missing field at the closing brace, naming the first one
// absent in declared order. Keys are case-sensitive, so Path counts as unknown and path as
// missing. A reason may be absent but not null.
TEST(ScanRecords, CacheReaderRefusals) {
    const std::string head = R"({"entries":[{"path":"p","mtime":)";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"null", "invalid type: null, expected struct ScanCache at line 1 column 4"},
        {"\"x\"", "invalid type: string \"x\", expected struct ScanCache at line 1 column 3"},
        {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
        {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
        {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
        {R"({"entries":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
        {"[1,[],2]", "trailing characters at line 1 column 7"},
        {head + R"(-1,"name":"","vendor":"","kind":"","status":""}]})",
         "invalid value: integer `-1`, expected u64 at line 1 column 34"},
        {head + R"(1.5,"name":"","vendor":"","kind":"","status":""}]})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
        {head + R"("17","name":"","vendor":"","kind":"","status":""}]})",
         "invalid type: string \"17\", expected u64 at line 1 column 36"},
        {head + R"(1,"name":"","vendor":"","kind":"","status":"","reason":null}]})",
         "invalid type: null, expected a string at line 1 column 91"},
        {head + R"(1,"name":"","vendor":"","kind":"","status":"","status":""}]})",
         "duplicate field `status` at line 1 column 86"},
        {R"({"entries":[{"Path":"p","mtime":1,"name":"","vendor":"","kind":"","status":""}]})",
         "missing field `path` at line 1 column 78"},
        {R"({"entries":[{"vendor":""}]})", "missing field `path` at line 1 column 25"},
        {R"({"entries":[{"path":"","mtime":1}]})", "missing field `name` at line 1 column 33"},
        {R"({"entries":[["p",1,"n","v","k"]]})", "invalid length 5, expected struct ScanEntry with 7 elements at line 1 column 31"},
        {R"({"entries":[["p",1,"n","v","k","s","r","x"]]})", "trailing characters at line 1 column 40"},
        {R"({"entries":[7]})", "invalid type: integer `7`, expected struct ScanEntry at line 1 column 13"},
        {"{\"entries\":[{\"path\":\"\xff\"}]}", "invalid unicode code point at line 1 column 23"},
        {R"({"entries":[],})", "trailing comma at line 1 column 15"},
    };
    for (const auto& c : cases) {
        auto got = ScanCache::deserialize(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().text(), c.message) << c.text;
    }
}

// All three fields are required here, and the array form needs exactly three elements: two give an
// invalid length at the closing bracket, while a fourth is refused where it starts, at column 14.
// Unknown keys such as name2 are skipped whatever they hold. A duplicate is reported at the end of
// the second key, before its value is read.
TEST(ScanRecords, ProbeAnswerReader) {
    const struct {
        std::string text;
        std::string error;  // empty: reads as {a, b, effect}
    } cases[] = {
        {R"(["a","b","effect"])", ""},
        {R"({"kind":"effect","x":{"y":[1,{"z":null}]},"n\u0061me":"a","vendor":"b","name2":[]})", ""},
        {R"({"Name":"a","vendor":"b","kind":"effect"})", "missing field `name` at line 1 column 41"},
        {"{}", "missing field `name` at line 1 column 2"},
        {R"({"name":"a","vendor":"b"})", "missing field `kind` at line 1 column 25"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":["a"]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {"[]", "invalid length 0, expected struct ProbeMeta with 3 elements at line 1 column 2"},
        {R"(["a","b"])", "invalid length 2, expected struct ProbeMeta with 3 elements at line 1 column 9"},
        {R"(["a","b","c","d"])", "trailing characters at line 1 column 14"},
        {"null", "invalid type: null, expected struct ProbeMeta at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"Loading", "expected value at line 1 column 1"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {R"({"name":"a","vendor":"b","kind":"effect"} xy)", "trailing characters at line 1 column 43"},
        {R"({"name":"a","vendor":"b","kind":"effect",})", "trailing comma at line 1 column 42"},
    };
    for (const auto& c : cases) {
        auto got = ProbeMeta::deserialize(c.text);
        // The empty error text selects the success branch, so a case expected to fail must always
        // carry its full message.
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.text << " " << got.error().text();
            EXPECT_EQ(*got, (ProbeMeta{"a", "b", "effect"}));
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().text(), c.error) << c.text;
        }
    }
}

}  // namespace
