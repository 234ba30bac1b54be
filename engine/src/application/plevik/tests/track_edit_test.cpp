/*
 * Checks how a JSON track edit is decoded, from the array form and from the object form, and which
 * message comes back when decoding fails. There are two ways in: `from_text` decodes raw text and
 * adds a line and column to its errors, while `from_content` gives messages without a position and
 * also takes a number as the operation tag. Both return one string, either the error or the
 * operation's index followed by its fields. Tables of input and expected string drive the tests,
 * which share no state.
 */
#include "application/plevik/requests/track_edit.hpp"

#include <gtest/gtest.h>

#include "application/plevik/tests/family_test_support.hpp"

#include <string>
#include <variant>

#include "json/write.hpp"

namespace plevik {
namespace {

// Used for the input that must decode and for the errors whose position matters. A tag given as a
// number is refused on this path.
std::string from_text(const char* text) { return family_test::from_text<TrackEdit>(text); }
// Used for the error tables, so that the expected messages need no column. It accepts a number as
// tag: 3 selects configure.
std::string from_content(const char* text) { return family_test::from_content<TrackEdit>(text); }

// One type serves every table. The loops run over a braced list, which compiles because each
// element is spelled as a Case; the list stays alive until its loop ends.
struct Case {
    const char* text;
    std::string expected;
};

TEST(TrackEdit, ArrayFormFollowsFieldOrder) {
    // The number before the fields is the operation's position in the list of variants, from 0 for
    // add to 10 for replace_take. Array elements after the tag fill the fields by position, so
    // moving a field in the type changes the meaning of existing arrays. In configure, for
    // example, -3 is the fourth value and lands in gain_db. A nested take may be an array or an
    // object; the four-element one in add leaves out position_s and gets 0.0. Whole numbers are
    // accepted for decimal fields, so -6 is written back as -6.0.
    for (const Case& c : {
             Case{R"(["add","Bass","midi",2,3,["f.wav","d",{},4.5]])",
                  R"(0 {"name":"Bass","kind":"midi","channels":2,"input":3,)"
                  R"("take":{"file":"f.wav","date":"d","analysis":{},"duration_s":4.5,"position_s":0.0}})"},
             Case{R"(["remove","t"])", R"(1 {"name":"t"})"},
             Case{R"(["master_gain",-6])", R"(2 {"gain_db":-6.0})"},
             Case{R"(["configure","t",true,null,-3,2,0.5,1,"red","audio",2,"F",0,2])",
                  R"(3 {"name":"t","mute":true,"solo":null,"gain_db":-3.0,"take":2,"pan":0.5,"input":1,)"
                  R"("color":"red","kind":"audio","channels":2,"folder":"F","channel":0,"input_right":2})"},
             Case{R"(["action","t","rename","u",null])",
                  R"(4 {"name":"t","action":"rename","new_name":"u","position":null})"},
             Case{R"(["reorder",["a","b"],null,"c"])", R"(5 {"member_ids":["a","b"],"before_id":null,"after_id":"c"})"},
             Case{R"(["folder","rename","F","G"])", R"(6 {"action":"rename","name":"F","new_name":"G"})"},
             Case{R"(["split_stereo","t"])", R"(7 {"name":"t"})"},
             Case{R"(["bounce","t","t2",2,{"position_s":1.5,"file":"b.wav","date":"d","duration_s":3,"analysis":{"k":[1]}}])",
                  R"(8 {"source":"t","name":"t2","channels":2,)"
                  R"("take":{"file":"b.wav","date":"d","analysis":{"k":[1]},"duration_s":3.0,"position_s":1.5}})"},
             Case{R"(["freeze","t",null])", R"(9 {"name":"t","file":null})"},
             Case{R"(["replace_take","t",1,["n.wav","d",{"a":1}]])",
                  R"(10 {"name":"t","take":1,"new_take":{"file":"n.wav","date":"d","analysis":{"a":1}}})"},
         }) {
        EXPECT_EQ(from_text(c.text), c.expected) << c.text;
    }
}

// Two kinds of optional field appear here: those with a default value, such as kind "audio" and
// channels 1 in add, and those that end up as null. For the second kind, a missing key and an
// explicit null give the same result.
TEST(TrackEdit, AbsentValuesTakeDefaultsOrNone) {
    // The tag may stand anywhere in the object, even last. Keys are case-sensitive and unknown
    // ones are skipped, so "Name" and "nmae" do not disturb "name". Decoding checks types but not
    // ranges: channels -1 passes through unchanged and has to be judged by later code.
    for (const Case& c : {
             Case{R"({"op":"add","name":"t"})", R"(0 {"name":"t","kind":"audio","channels":1,"input":null,"take":null})"},
             Case{R"({"input":null,"take":null,"channels":-1,"name":"t","op":"add"})",
                  R"(0 {"name":"t","kind":"audio","channels":-1,"input":null,"take":null})"},
             Case{R"({"op":"configure","name":"t","mute":null})",
                  R"(3 {"name":"t","mute":null,"solo":null,"gain_db":null,"take":null,"pan":null,"input":null,)"
                  R"("color":null,"kind":null,"channels":null,"folder":null,"channel":null,"input_right":null})"},
             Case{R"({"op":"reorder","member_ids":[]})", R"(5 {"member_ids":[],"before_id":null,"after_id":null})"},
             Case{R"({"op":"freeze","name":"t"})", R"(9 {"name":"t","file":null})"},
             Case{R"({"op":"bounce","source":"a","name":"b","channels":1,"take":{"file":"f","date":"d","duration_s":1}})",
                  R"(8 {"source":"a","name":"b","channels":1,)"
                  R"("take":{"file":"f","date":"d","analysis":{},"duration_s":1.0,"position_s":0.0}})"},
             Case{R"({"op":"remove","Name":"x","name":"t","nmae":null})", R"(1 {"name":"t"})"},
         }) {
        EXPECT_EQ(from_text(c.text), c.expected) << c.text;
    }
    // The same edit with a numeric tag is refused by `from_text`, as the position test at the end
    // of this group shows.
    EXPECT_EQ(from_content(R"({"op":3,"name":"t"})"),
              R"(3 {"name":"t","mute":null,"solo":null,"gain_db":null,"take":null,"pan":null,"input":null,)"
              R"("color":null,"kind":null,"channels":null,"folder":null,"channel":null,"input_right":null})");
}

// These cases fail before any field of an operation counts, so the message is about the tag or
// about the outer value.
TEST(TrackEdit, TagErrors) {
    // Names must match in case, so "Configure" is unknown. Indexes run from 0 to 10: 11 is
    // reported as out of range, while -3 is reported as the wrong type, since a negative number is
    // not taken as an index at all. A second tag is an error even though the first one was usable.
    for (const Case& c : {
             Case{R"({"op":"Configure"})",
                  "unknown variant `Configure`, expected one of `add`, `remove`, `master_gain`, `configure`, `action`, "
                  "`reorder`, `folder`, `split_stereo`, `bounce`, `freeze`, `replace_take`"},
             Case{R"({"op":11})", "invalid value: integer `11`, expected variant index 0 <= i < 11"},
             Case{R"({"op":-3})", "invalid type: integer `-3`, expected variant identifier"},
             Case{R"({"name":"t"})", "missing field `op`"},
             Case{R"({"op":"add","op":"remove"})", "duplicate field `op`"},
             Case{R"(5)", "invalid type: integer `5`, expected internally tagged enum TrackEdit"},
         }) {
        EXPECT_EQ(from_content(c.text), c.expected) << c.text;
    }
}

// Only one missing field is reported, the first in field order: a bounce with nothing else names
// source, one with source and name goes on to channels, and then to take.
TEST(TrackEdit, MissingFieldsInFieldOrder) {
    // Values that are present are decoded before missing ones are looked for. So a bounce with
    // take null complains about the null, although source, name and channels are missing too.
    // Inside a take, file, date and duration_s are required, while analysis and position_s have
    // defaults.
    for (const Case& c : {
             Case{R"({"op":"add"})", "missing field `name`"},
             Case{R"({"op":"remove","Name":"t"})", "missing field `name`"},
             Case{R"({"op":"master_gain"})", "missing field `gain_db`"},
             Case{R"({"op":"configure","mute":true})", "missing field `name`"},
             Case{R"({"op":"action","name":"t"})", "missing field `action`"},
             Case{R"({"op":"reorder","before_id":"a"})", "missing field `member_ids`"},
             Case{R"({"op":"folder","name":"F"})", "missing field `action`"},
             Case{R"({"op":"folder","action":"create"})", "missing field `name`"},
             Case{R"({"op":"split_stereo"})", "missing field `name`"},
             Case{R"({"op":"bounce","take":null})", "invalid type: null, expected struct ImportedTake"},
             Case{R"({"op":"bounce"})", "missing field `source`"},
             Case{R"({"op":"bounce","source":"a","name":"b"})", "missing field `channels`"},
             Case{R"({"op":"bounce","source":"a","name":"b","channels":1})", "missing field `take`"},
             Case{R"({"op":"freeze","file":"f"})", "missing field `name`"},
             Case{R"({"op":"replace_take","name":"t"})", "missing field `take`"},
             Case{R"({"op":"replace_take","name":"t","take":1})", "missing field `new_take`"},
             Case{R"({"op":"replace_take","name":"t","take":1,"new_take":{"file":"f"}})", "missing field `date`"},
             Case{R"({"op":"add","name":"t","take":{"analysis":{}}})", "missing field `file`"},
             Case{R"({"op":"add","name":"t","take":{"file":"f","date":"d","position_s":1}})", "missing field `duration_s`"},
         }) {
        EXPECT_EQ(from_content(c.text), c.expected) << c.text;
    }
}

// The array form is stricter than the object form: fields that may be left out of an object, such
// as input or before_id, still need a place in the array, with null for no value.
TEST(TrackEdit, ArrayLengths) {
    // The reported length is the position of the first element that could not be filled, not
    // counting the tag. It can exceed the number of values given: `["add","t"]` has one, but kind
    // and channels fall back to their defaults, so reading stops at input, position 3. For the
    // same reason a take of `["f","d"]` reports 3: analysis is defaulted and duration_s is the one
    // lacking. Configure has no such defaults and reports the plain count, 1 or 12.
    for (const Case& c : {
             Case{R"(["add","t"])", "invalid length 3, expected struct variant TrackEdit::Add with 5 elements"},
             Case{R"(["add","t","audio"])", "invalid length 3, expected struct variant TrackEdit::Add with 5 elements"},
             Case{R"(["add","t","audio",1])", "invalid length 3, expected struct variant TrackEdit::Add with 5 elements"},
             Case{R"(["add","t","audio",1,null])", "invalid length 4, expected struct variant TrackEdit::Add with 5 elements"},
             Case{R"(["remove"])", "invalid length 0, expected struct variant TrackEdit::Remove with 1 element"},
             Case{R"(["master_gain"])", "invalid length 0, expected struct variant TrackEdit::MasterGain with 1 element"},
             Case{R"(["configure","t"])", "invalid length 1, expected struct Settings with 13 elements"},
             Case{R"(["configure","t",null,null,null,null,null,null,null,null,null,null,null])",
                  "invalid length 12, expected struct Settings with 13 elements"},
             Case{R"(["action","t","top"])", "invalid length 2, expected struct variant TrackEdit::Action with 4 elements"},
             Case{R"(["reorder",[],null])", "invalid length 2, expected struct variant TrackEdit::Reorder with 3 elements"},
             Case{R"(["folder","create","F"])",
                  "invalid length 2, expected struct variant TrackEdit::Folder with 3 elements"},
             Case{R"(["split_stereo"])", "invalid length 0, expected struct variant TrackEdit::SplitStereo with 1 element"},
             Case{R"(["bounce","a","b",1])", "invalid length 3, expected struct variant TrackEdit::Bounce with 4 elements"},
             Case{R"(["freeze","t"])", "invalid length 1, expected struct variant TrackEdit::Freeze with 2 elements"},
             Case{R"(["replace_take","t",1])",
                  "invalid length 2, expected struct variant TrackEdit::ReplaceTake with 3 elements"},
             Case{R"(["bounce","a","b",1,["f","d"]])", "invalid length 3, expected struct ImportedTake with 5 elements"},
             Case{R"(["replace_take","t",1,["f"]])", "invalid length 1, expected struct NewTake with 3 elements"},
             // Surplus elements, after the fields were read.
             Case{R"(["remove","t","u"])", "invalid length 2, expected 1 element in sequence"},
             Case{R"(["bounce","a","b",1,["f","d",{},1,0,0]])", "invalid length 6, expected 5 elements in sequence"},
         }) {
        EXPECT_EQ(from_content(c.text), c.expected) << c.text;
    }
}

// Nearly all these objects lack required fields as well. The wrong value is still what gets
// reported, because it is met while the fields are being read.
TEST(TrackEdit, ValueErrors) {
    // A default is not the same as accepting null: kind, channels, analysis and position_s may be
    // absent, but null is an error for them. Integer fields refuse 2.0 even though it is whole,
    // and 9223372036854775808 is 2^63, one above the largest signed 64-bit value. Strings are not
    // converted to numbers. A repeated key fails even when its first value was null, as with
    // input.
    for (const Case& c : {
             Case{R"({"op":"add","kind":null})", "invalid type: null, expected a string"},
             Case{R"({"op":"add","channels":null})", "invalid type: null, expected i64"},
             Case{R"({"op":"add","channels":2.0})", "invalid type: floating point `2.0`, expected i64"},
             Case{R"({"op":"add","input":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
             Case{R"({"op":"add","take":5})", "invalid type: integer `5`, expected struct ImportedTake"},
             Case{R"({"op":"add","take":{"analysis":null}})", "invalid type: null, expected a map"},
             Case{R"({"op":"add","take":{"analysis":[]}})", "invalid type: sequence, expected a map"},
             Case{R"({"op":"add","take":{"duration_s":"1"}})", "invalid type: string \"1\", expected f64"},
             Case{R"({"op":"add","take":{"position_s":null}})", "invalid type: null, expected f64"},
             Case{R"({"op":"master_gain","gain_db":"-6"})", "invalid type: string \"-6\", expected f64"},
             Case{R"({"op":"configure","mute":"yes"})", "invalid type: string \"yes\", expected a boolean"},
             Case{R"({"op":"configure","input_right":1.5})", "invalid type: floating point `1.5`, expected i64"},
             Case{R"({"op":"configure","channel":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
             Case{R"({"op":"action","position":"2"})", "invalid type: string \"2\", expected i64"},
             Case{R"({"op":"reorder","member_ids":null})", "invalid type: null, expected a sequence"},
             Case{R"({"op":"reorder","member_ids":["a",1]})", "invalid type: integer `1`, expected a string"},
             Case{R"({"op":"replace_take","new_take":null})", "invalid type: null, expected struct NewTake"},
             Case{R"({"op":"replace_take","take":1.0})", "invalid type: floating point `1.0`, expected i64"},
             Case{R"({"op":"remove","name":"t","name":"t"})", "duplicate field `name`"},
             Case{R"({"op":"add","input":null,"input":1})", "duplicate field `input`"},
             Case{R"({"op":"bounce","take":{"date":"d","date":"d"}})", "duplicate field `date`"},
         }) {
        EXPECT_EQ(from_content(c.text), c.expected) << c.text;
    }
}

TEST(TrackEdit, TextErrorsCarryThePosition) {
    // A missing field is noticed only when the object closes, so column 28 is the closing brace.
    // In the second text, column 7 is the digit 3 itself, counted from 1.
    EXPECT_EQ(from_text(R"({"op":"bounce","source":"a"})"), "missing field `name` at line 1 column 28");
    EXPECT_EQ(from_text(R"({"op":3,"name":"t"})"), "invalid type: integer `3`, expected variant identifier at line 1 column 7");
}

}  // namespace
}  // namespace plevik
