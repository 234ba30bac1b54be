/*
 * Pins how a ProjectEdit request is read, from text and from buffered content, in both the object
 * and the array form. Each case turns the outcome into one string, either the operation's index
 * with its fields as compact JSON or the error message, so a single comparison covers the choice
 * of operation, the defaults and the field order.
 */
#include "application/plevik/requests/project_edit.hpp"

#include <gtest/gtest.h>

#include "application/plevik/tests/family_test_support.hpp"

#include <string>
#include <variant>

#include "json/write.hpp"

namespace plevik {
namespace {

// Both helpers give a string for success and failure alike, so they can share one table type. They
// differ in that errors from text end with a line and column.
std::string from_text(const char* text) { return family_test::from_text<ProjectEdit>(text); }
std::string from_content(const char* text) { return family_test::from_content<ProjectEdit>(text); }

// expected holds either the index and JSON of a successful read or the bare error message.
struct Case {
    const char* text;
    std::string expected;
};

// The result when no setting is given: six nulls and audio_follows false. It is shared by the
// object with only "op" and the array of six nulls, where the seventh element is left off.
const std::string kNoSettings =
    R"(0 {"bpm":null,"time_signature":null,"key":null,"sample_rate":null,"auto_fade_in_ms":null,)"
    R"("auto_fade_out_ms":null,"audio_follows":false})";

TEST(ProjectEdit, ReadsEveryOperation) {
    // The leading number is the operation's index: settings 0, marker 1, period 2, block 3. Whole
    // numbers given for bars come back as doubles, so 17 prints as 17.0, while sample_rate stays
    // an integer. For block, missing tracks print as null but an empty list stays [], so the two
    // can be told apart.
    for (const Case& c : {
             Case{R"(["settings",120,"3/4","A minor",48000,5,10.5,true])",
                  R"(0 {"bpm":120.0,"time_signature":"3/4","key":"A minor","sample_rate":48000,"auto_fade_in_ms":5.0,)"
                  R"("auto_fade_out_ms":10.5,"audio_follows":true})"},
             Case{R"({"op":"settings"})", kNoSettings},
             Case{R"(["settings",null,null,null,null,null,null])", kNoSettings},
             Case{R"(["marker","add","Verse",9.5])", R"(1 {"action":"add","name":"Verse","bar":9.5})"},
             Case{R"({"op":"marker","action":"add","name":"m"})", R"(1 {"action":"add","name":"m","bar":null})"},
             Case{R"(["period","resize","Chorus",null,17,null])",
                  R"(2 {"action":"resize","name":"Chorus","new_name":null,"start":17.0,"end":null})"},
             Case{R"(["block","move",1,5,9,["a","b"]])",
                  R"(3 {"action":"move","from_bar":1.0,"to_bar":5.0,"destination_bar":9.0,"tracks":["a","b"]})"},
             Case{R"(["block","duplicate",1,2,3])",
                  R"(3 {"action":"duplicate","from_bar":1.0,"to_bar":2.0,"destination_bar":3.0,"tracks":null})"},
             Case{R"({"op":"block","action":"move","from_bar":1,"to_bar":2,"destination_bar":3,"tracks":[],"x":1})",
                  R"(3 {"action":"move","from_bar":1.0,"to_bar":2.0,"destination_bar":3.0,"tracks":[]})"},
         }) {
        EXPECT_EQ(from_text(c.text), c.expected) << c.text;
    }
    // Buffered content also takes the index as the tag: 3 selects block, and tracks may be left
    // off at the end.
    EXPECT_EQ(from_content(R"([3,"move",1,2,3])"),
              R"(3 {"action":"move","from_bar":1.0,"to_bar":2.0,"destination_bar":3.0,"tracks":null})");
}

TEST(ProjectEdit, Errors) {
    // A wrongly typed value is reported before any missing field: period with start "1" complains
    // about the string, not about the absent action. In the array form, marker needs a place for
    // bar and period one for end, though the object form lets marker omit bar. Settings fails with
    // five elements because only its seventh, audio_follows, may be left off.
    for (const Case& c : {
             Case{R"({"op":"Settings"})",
                  "unknown variant `Settings`, expected one of `settings`, `marker`, `period`, `block`"},
             Case{R"({"op":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
             Case{R"({"op":true})", "invalid type: boolean `true`, expected variant identifier"},
             Case{R"({"op":"settings","sample_rate":48000.0})", "invalid type: floating point `48000.0`, expected i64"},
             Case{R"({"op":"settings","sample_rate":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
             Case{R"({"op":"settings","audio_follows":null})", "invalid type: null, expected a boolean"},
             Case{R"({"op":"settings","bpm":"fast"})", "invalid type: string \"fast\", expected f64"},
             Case{R"({"op":"settings","key":7})", "invalid type: integer `7`, expected a string"},
             Case{R"({"op":"settings","bpm":null,"bpm":120})", "duplicate field `bpm`"},
             Case{R"(["settings",null,null,null,null,null])",
                  "invalid length 5, expected struct variant ProjectEdit::Settings with 7 elements"},
             Case{R"(["settings",null,null,null,null,null,null,false,0])",
                  "invalid length 8, expected 7 elements in sequence"},
             Case{R"({"op":"marker"})", "missing field `action`"},
             Case{R"({"op":"marker","action":"add"})", "missing field `name`"},
             Case{R"(["marker","add","m"])", "invalid length 2, expected struct variant ProjectEdit::Marker with 3 elements"},
             Case{R"({"op":"period","action":"create"})", "missing field `name`"},
             Case{R"({"op":"period","start":"1"})", "invalid type: string \"1\", expected f64"},
             Case{R"(["period","create","p",null,1])",
                  "invalid length 4, expected struct variant ProjectEdit::Period with 5 elements"},
             Case{R"({"op":"block","action":"move"})", "missing field `from_bar`"},
             Case{R"({"op":"block","action":"move","from_bar":1,"to_bar":2})", "missing field `destination_bar`"},
             Case{R"(["block","move",1,2])", "invalid length 3, expected struct variant ProjectEdit::Block with 5 elements"},
             Case{R"({"op":"block","tracks":[1]})", "invalid type: integer `1`, expected a string"},
             Case{R"({"op":"block","tracks":"a"})", "invalid type: string \"a\", expected a sequence"},
             Case{R"({"op":"block","from_bar":null})", "invalid type: null, expected f64"},
         }) {
        EXPECT_EQ(from_content(c.text), c.expected) << c.text;
    }
    // The same input read from text adds a position: column 30 is the closing brace, where it
    // becomes clear that name is missing.
    EXPECT_EQ(from_text(R"({"op":"marker","action":"add"})"), "missing field `name` at line 1 column 30");
}

}  // namespace
}  // namespace plevik
