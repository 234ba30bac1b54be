// The melodic-line requests: the isolation mode as an externally tagged
// union, the option enumerations in both forms, defaults and arrays.

#include <gtest/gtest.h>

#include "records/line_requests.hpp"
#include "records/tests/record_support.hpp"

namespace {

using namespace records_test;

// Wraps a raw JSON mode in an otherwise valid request. The text before it is 40 characters long,
// so the mode starts at column 41. The error columns below count from there, and changing a name
// or path in this string shifts them.
std::string isolate(std::string_view mode) {
    return R"({"file":"a.wav","output":"b.wav","mode":)" + std::string(mode) + "}";
}
// The expected output for a mode that was read. The mode must be given as it is written back, with
// named fields and floats such as 80.0; the three omitted fields follow with their defaults.
std::string isolated_out(std::string_view mode) {
    return R"({"file":"a.wav","output":"b.wav","mode":)" + std::string(mode) +
           R"(,"from_s":0.0,"duration_s":null,"fallback":[]})";
}

// The mode is a map with one key, the variant name, whose value is either an object or an array in
// field order. Both are written back as an object, and an unknown field such as q is skipped. A
// bare "band" is a known name without its data, so it fails differently from the unknown "Band".
// After [1,2] closes at column 53, the comma at column 54 is already the error, since no second
// variant may follow.
TEST(LineMode, ExternallyTaggedFromText) {
    const std::string follow = R"({"follow":{"low_hz":80.0,"high_hz":900.0,"gap_low_hz":60.0}})";
    for (const Case& c : std::vector<Case>{
             {isolate(R"({"follow":{"low_hz":80,"high_hz":900,"gap_low_hz":60}})"), isolated_out(follow)},
             {isolate(R"({"follow":[80,900,60]})"), isolated_out(follow)},
             {isolate(R"({ "band" : [200, 900] })"), isolated_out(R"({"band":{"low_hz":200.0,"high_hz":900.0}})")},
             {isolate(R"({"band":{"low_hz":1,"high_hz":2,"q":[1]}})"),
              isolated_out(R"({"band":{"low_hz":1.0,"high_hz":2.0}})")},
             {isolate(R"("band")"), "invalid type: unit variant, expected struct variant at line 1 column 46"},
             {isolate(R"("Band")"), "unknown variant `Band`, expected `follow` or `band` at line 1 column 46"},
             {isolate(R"({"Band":[1,2]})"), "unknown variant `Band`, expected `follow` or `band` at line 1 column 47"},
             {isolate(R"({"band":{"low_hz":1}})"), "missing field `high_hz` at line 1 column 60"},
             {isolate(R"({"follow":{"low_hz":80,"high_hz":900}})"), "missing field `gap_low_hz` at line 1 column 77"},
             {isolate(R"({"follow":{}})"), "missing field `low_hz` at line 1 column 52"},
             {isolate(R"({"follow":[80,900]})"),
              "invalid length 2, expected struct variant LineMode::Follow with 3 elements at line 1 column 58"},
             {isolate(R"({"band":"x"})"), "invalid type: string \"x\", expected struct variant LineMode::Band at line 1 column 51"},
             {isolate(R"({"band":[1,2],"follow":[1,2,3]})"), "expected value at line 1 column 54"},
             {isolate("[1]"), "expected value at line 1 column 41"},
             {isolate("null"), "expected value at line 1 column 41"},
             {isolate("{}"), "expected value at line 1 column 42"},
             {R"({"file":"a","output":"b"})", "missing field `mode` at line 1 column 25"},
         }) {
        EXPECT_EQ(from_text<control::LineIsolateRequest>(c.text), c.expected) << c.text;
    }
    // Two strings fill file and output. The mode at index 2 has no default, hence length 2 in the
    // message.
    EXPECT_EQ(from_text<control::LineIsolateRequest>(R"(["a","b"])"),
              "invalid length 2, expected struct LineIsolateRequest with 6 elements at line 1 column 9");
}

// An options record needs no fields, so {} and [] give the same defaults. Option names may be
// plain strings or one-key maps holding null, as with {"curve":null}, and are written back as
// strings. Matching is case-sensitive. The message depends on how many names exist: three are
// listed after "expected one of", two are joined with "or".
TEST(LineNotesOptions, EnumerationsInBothForms) {
    const std::string defaults =
        R"({"method":"both","tuning":"measured","repeated":"keep","ornaments":"grace","legato":true,)"
        R"("division":4,"strength":1.0})";
    for (const Case& c : std::vector<Case>{
             {"{}", defaults},
             {"[]", defaults},
             {R"(["curve","a440"])",
              R"({"method":"curve","tuning":"a440","repeated":"keep","ornaments":"grace","legato":true,)"
              R"("division":4,"strength":1.0})"},
             {R"({"method":{"curve":null},"repeated":"merge","ornaments":{"drop":null},"division":5,"strength":2})",
              R"({"method":"curve","tuning":"measured","repeated":"merge","ornaments":"drop","legato":true,)"
              R"("division":5,"strength":2.0})"},
             {R"({"method":{"curve":1}})", "invalid type: integer `1`, expected unit at line 1 column 20"},
             {R"({"method":"Curve"})",
              "unknown variant `Curve`, expected one of `basic_pitch`, `curve`, `both` at line 1 column 17"},
             {R"({"method":3})", "expected value at line 1 column 11"},
             {R"({"tuning":"A440"})", "unknown variant `A440`, expected `measured` or `a440` at line 1 column 16"},
         }) {
        EXPECT_EQ(from_text<control::LineNotesOptions>(c.text), c.expected) << c.text;
    }
    // Leaving options out yields the same defaults as an empty options object, so the expected
    // text is built from the same string and the two cannot drift apart. Explicit null is refused
    // below, because options is a record with defaults and not an optional one.
    const std::string notes_out = R"({"isolated":"i.wav","beats_source":"m.wav","low_hz":null,"high_hz":null,)"
                                  R"("raw_notes":[],"options":)" + defaults + "}";
    EXPECT_EQ(from_text<control::LineNotesRequest>(R"({"isolated":"i.wav","beats_source":"m.wav"})"), notes_out);
    EXPECT_EQ(from_text<control::LineNotesRequest>(R"({"isolated":"i","beats_source":"m","options":null})"),
              "invalid type: null, expected struct LineNotesOptions at line 1 column 49");
    // isolated alone is not enough: beats_source at index 1 is required in the array form as well.
    EXPECT_EQ(from_text<control::LineNotesRequest>(R"(["i"])"),
              "invalid length 1, expected struct LineNotesRequest with 6 elements at line 1 column 5");
}

TEST(LineRequests, PreviewAndAnalyse) {
    // Four elements stop just before output, which is required. With the fifth present, the next
    // case passes and sample_rate becomes null, so only the last of the six may be left off. The
    // null given for line_file is a legal value.
    EXPECT_EQ(from_text<control::LinePreviewRequest>("[[],null,1,1]"),
              "invalid length 4, expected struct LinePreviewRequest with 6 elements at line 1 column 13");
    EXPECT_EQ(from_text<control::LinePreviewRequest>(R"([[],null,1,1,"p.wav"])"),
              R"({"notes":[],"line_file":null,"line_gain":1.0,"midi_gain":1.0,"output":"p.wav","sample_rate":null})");
    // Zero rows is read without complaint; the error comes from from_s, which defaults to 0.0 when
    // absent but does not take null.
    EXPECT_EQ(from_text<control::LineAnalyseRequest>(R"({"file":"a","rows":0,"from_s":null})"),
              "invalid type: null, expected f64 at line 1 column 34");
    // A repeated record field is an error, found at the closing quote of the second name and
    // before its value is read. This differs from the keys of a map such as the kit's notes, where
    // the later entry wins.
    EXPECT_EQ(from_text<control::LineAnalyseRequest>(R"({"file":"a","file":"b"})"),
              "duplicate field `file` at line 1 column 18");
    EXPECT_EQ(from_text<control::LineAnalyseRequest>("[]"),
              "invalid length 0, expected struct LineAnalyseRequest with 5 elements at line 1 column 2");
    // Only file is required. from_s has a numeric default of 0.0, while the other three stay null
    // to show that they were not given.
    EXPECT_EQ(from_text<control::LineAnalyseRequest>(R"(["a"])"),
              R"({"file":"a","from_s":0.0,"duration_s":null,"rows":null,"cols":null})");
}

}  // namespace
