/*
 * Checks how a SongEdit is read from JSON, either as an object whose "op" key names the operation
 * or as an array that starts with that name. Accepted requests are compared field by field,
 * refused ones by their exact message, so a change of wording fails here too. Most cases go
 * through the shared family_test helpers, which the two wrappers below bind to SongEdit. The tag
 * itself is tested on the content, text and value readers directly, because they differ on numeric
 * tags and on adding a position to the message.
 */
#include "application/plevik/requests/song_edit.hpp"

#include <gtest/gtest.h>

#include "application/plevik/tests/family_test_support.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/write.hpp"

namespace plevik {
namespace {

// A refused request and the whole message expected for it.
struct Case {
    const char* text;
    std::string error;
};

// The caller names the operation it expects and gets that type back, so a test can look at its
// fields directly.
template <class Op>
Op read_op(std::string_view text) {
    return family_test::read_op<SongEdit, Op>(text);
}

void expect_refused(const Case& c) { family_test::expect_refused<SongEdit>(c.text, c.error); }

TEST(SongEdit, Create) {
    // An optional field may be absent, null, or left off the end of the array, and all three read
    // as empty.
    for (const char* text : {
             R"({"op":"create","name":"Demo","bpm":120,"sample_rate":48000})",
             R"({"op":"create","name":"Demo","bpm":120,"sample_rate":48000,"location":null,"register":null})",
             R"(["create","Demo",120,48000])",
         }) {
        auto c = read_op<SongEdit::Create>(text);
        EXPECT_EQ(c.name, "Demo") << text;
        // A whole number is accepted for the tempo and becomes 120.0. The sample rate is stricter:
        // 48000.0 is refused in the Errors test.
        EXPECT_EQ(c.bpm, 120.0) << text;
        EXPECT_EQ(c.sample_rate, 48000) << text;
        EXPECT_FALSE(c.location) << text;
        EXPECT_FALSE(c.register_) << text;
    }
    // The tag stands after two other keys, so fields met before the operation is known must be
    // kept and not lost.
    auto c = read_op<SongEdit::Create>(R"({"register":{"project_dir":"songs/Demo","index":"/s/projects.json"},)"
                                       R"("bpm":120.5,"op":"create","sample_rate":44100,"name":"Demo","location":"/s"})");
    EXPECT_EQ(c.bpm, 120.5);
    // Comparing the optional with a string also fails when the optional is empty, so no separate
    // check is needed.
    EXPECT_EQ(c.location, "/s");
    // Must stop the test when empty, as the next lines dereference it.
    ASSERT_TRUE(c.register_);
    EXPECT_EQ(c.register_->index, "/s/projects.json");
    EXPECT_EQ(c.register_->project_dir, "songs/Demo");
}

TEST(SongEdit, DuplicateReplaceDelete) {
    // The unknown "color" key is skipped with all that is nested in it, and an empty source counts
    // as given.
    auto d = read_op<SongEdit::Duplicate>(
        R"({"op":"duplicate","name":"Copy","source":"","color":{"deep":[1,{"x":null}]}})");
    EXPECT_EQ(d.name, "Copy");
    EXPECT_EQ(d.source, "");
    EXPECT_FALSE(d.register_);
    // In the array form the registration is the third field after the tag and may itself be an
    // object.
    EXPECT_EQ(read_op<SongEdit::Duplicate>(R"(["duplicate","C","/s",{"index":"i","project_dir":"p"}])")
                  .register_->project_dir,
              "p");

    // A null session is a value like any other; only a missing key is refused.
    EXPECT_TRUE(read_op<SongEdit::Replace>(R"({"op":"replace","session":null})").session.is_null());
    auto r = read_op<SongEdit::Replace>(R"({"op":"replace","session":{"tracks":[],"bpm":90.0,"a":{"z":1,"b":2}}})");
    // Comparing the written text also pins the key order, which is neither sorted nor changed, and
    // that 90.0 keeps its decimal point.
    EXPECT_EQ(json::to_compact(r.session), R"({"tracks":[],"bpm":90.0,"a":{"z":1,"b":2}})");

    // Empty strings are accepted for index and root, but neither may be left out: the Errors test
    // refuses a delete without root.
    for (const char* text : {R"({"op":"delete","name":"Old","index":"","root":""})", R"(["delete","Old","",""])"}) {
        auto del = read_op<SongEdit::Delete>(text);
        EXPECT_EQ(del.name, "Old") << text;
        EXPECT_EQ(del.index, "") << text;
        EXPECT_EQ(del.root, "") << text;
    }
}

TEST(SongEdit, Errors) {
    // Array lengths leave out the tag: ["create","S",120] has length 2. Too few elements name the
    // operation and its full field count, optional ones included, hence 5 for create; too many
    // only give the number allowed. When several fields are missing, the first in declared order
    // is reported, so a create without name and bpm complains about the name. The integer
    // 9223372036854775808 is one above the largest i64, so its type is right but its value is not.
    for (const Case& c : {
             Case{R"({"op":"create","sample_rate":48000})", "missing field `name`"},
             Case{R"({"op":"create","name":"S","sample_rate":48000})", "missing field `bpm`"},
             Case{R"({"op":"create","name":"S","bpm":120})", "missing field `sample_rate`"},
             Case{R"({"op":"create","name":"S","bpm":120,"sample_rate":48000.0})",
                  "invalid type: floating point `48000.0`, expected i64"},
             Case{R"({"op":"create","name":"S","bpm":120,"sample_rate":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
             Case{R"({"op":"create","name":"S","bpm":120,"sample_rate":"48000"})",
                  "invalid type: string \"48000\", expected i64"},
             Case{R"({"op":"create","name":"S","bpm":null,"sample_rate":48000})", "invalid type: null, expected f64"},
             Case{R"({"op":"create","name":"S","bpm":"fast","sample_rate":1})",
                  "invalid type: string \"fast\", expected f64"},
             Case{R"({"op":"create","name":"S","bpm":1,"sample_rate":1,"location":5})",
                  "invalid type: integer `5`, expected a string"},
             Case{R"({"op":"create","name":"S","bpm":1,"sample_rate":1,"register":{"index":"i"}})",
                  "missing field `project_dir`"},
             Case{R"({"op":"create","name":"S","bpm":1,"sample_rate":1,"register":"i"})",
                  "invalid type: string \"i\", expected struct Registration"},
             Case{R"({"op":"create","name":"S","bpm":1,"sample_rate":1,"register":["i"]})",
                  "invalid length 1, expected struct Registration with 2 elements"},
             Case{R"({"op":"duplicate","name":"C"})", "missing field `source`"},
             Case{R"({"op":"duplicate","name":"C","source":"s","name":"C"})", "duplicate field `name`"},
             Case{R"({"op":"replace"})", "missing field `session`"},
             Case{R"({"op":"replace","session":1,"session":null})", "duplicate field `session`"},
             Case{R"({"op":"delete","name":"S","index":""})", "missing field `root`"},
             Case{R"({"op":"delete","name":"S","index":null,"root":""})", "invalid type: null, expected a string"},
             Case{R"({"name":"S"})", "missing field `op`"},
             Case{R"(["replace"])", "invalid length 0, expected struct variant SongEdit::Replace with 1 element"},
             Case{R"(["replace",{},2])", "invalid length 2, expected 1 element in sequence"},
             Case{R"(["create","S",120])", "invalid length 2, expected struct variant SongEdit::Create with 5 elements"},
             Case{R"(["create","S",120,48000,null,null,1])", "invalid length 6, expected 5 elements in sequence"},
             Case{R"(["duplicate","C"])",
                  "invalid length 1, expected struct variant SongEdit::Duplicate with 3 elements"},
             Case{R"(["delete","S",""])", "invalid length 2, expected struct variant SongEdit::Delete with 3 elements"},
         }) {
        expect_refused(c);
    }
}

// The tag may be a name or, for the content reader alone, an index counted from 0.
TEST(SongEdit, OpTag) {
    // Index 1 is duplicate, the second of the four names listed below.
    auto dup = json::from_content<SongEdit>(*json::parse_content(R"({"op":1,"name":"C","source":"s"})"));
    ASSERT_TRUE(dup) << dup.error().message;
    EXPECT_TRUE(std::holds_alternative<SongEdit::Duplicate>(dup->value));
    // Names are matched with their case, so "Delete" is unknown although "delete" exists. The
    // message lists the names in index order.
    const std::string unknown =
        "unknown variant `Delete`, expected one of `create`, `duplicate`, `replace`, `delete`";
    // 4 is the first index past the end and gets a range message, while a negative number is not
    // taken as an index at all.
    for (const Case& c : {
             Case{R"({"op":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
             Case{R"({"op":-1})", "invalid type: integer `-1`, expected variant identifier"},
             Case{R"({"op":"Delete"})", unknown},
         }) {
        auto b = json::from_content<SongEdit>(*json::parse_content(c.text));
        ASSERT_FALSE(b) << c.text;
        EXPECT_EQ(b.error().message, c.error) << c.text;
    }
    auto t = json::from_text<SongEdit>(R"({"name":"S","op":"Delete","index":"","root":""})");
    ASSERT_FALSE(t);
    // The text reader adds the position. Column 25 is the closing quote of "Delete", so the error
    // points at the tag and not at the end of the object.
    EXPECT_EQ(t.error().message, unknown + " at line 1 column 25");
    // Index 3 would mean delete to the content reader, but the value reader takes names only.
    auto v = json::from_value<SongEdit>(*json::parse(R"({"op":3,"name":"S","index":"","root":""})"));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "invalid type: integer `3`, expected variant identifier");
}

}  // namespace
}  // namespace plevik
