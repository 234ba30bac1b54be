/*
 * Checks how clip edits are read from JSON by comparing whole strings: an accepted edit comes back
 * as its op's index, a space and the edit written out as JSON, a refused one as the exact error
 * message. Input goes in by two routes, straight from text or through buffered content. They
 * differ in that text errors end with a line and column, and that buffered content may name the op
 * by number. The tests are tables of cases run through one route or the other; they share no
 * changing state and can run in any order.
 */
#include "application/plevik/requests/clip_edit.hpp"

#include <gtest/gtest.h>

#include "application/plevik/tests/family_test_support.hpp"

#include <string>
#include <variant>

#include "json/write.hpp"

namespace plevik {
namespace {

// Refusals by this route end in " at line L column C", so expected messages must carry that
// suffix. The op has to be a string here: the number 4 is refused, though it names zone through
// from_content.
std::string from_text(const char* text) { return family_test::from_text<ClipEdit>(text); }
// Messages by this route have no position, which lets the error tables below state the bare
// message. Accepted edits print in the same form as from_text gives.
std::string from_content(const char* text) { return family_test::from_content<ClipEdit>(text); }

// One row of a table. The expected side is the complete output, so a change in key order, number
// format or message wording fails the row.
struct Case {
    // The edit as JSON, either an object with an "op" key or an array whose first element is the
    // op.
    const char* text;
    // Either "<op index> <JSON>" or an error message. It is a std::string because some rows are
    // built at run time by joining kOps into the message.
    std::string expected;
};

// Listed in index order, clip being 0 and pitch 13, which matches the number in front of accepted
// results and the bound in "0 <= i < 14". The text is the tail of the unknown-variant message, so
// adding, renaming or moving an op changes this list, the indices and that bound together.
const std::string kOps =
    "`clip`, `place`, `move`, `comp`, `zone`, `paste`, `normalize`, `keep_regions`, `join`, `adopt_take`, "
    "`warp`, `lay_takes`, `choose_lap`, `pitch`";

// One row per op, so a field moved within any op shows up here. Output keys follow field order
// even when the input does not: {"n":1,"track":"u"} comes back with track first. Nested records
// may be arrays or objects and are written as objects, while tuples such as blocks, regions and
// markers stay arrays. Whole numbers in floating-point fields gain a decimal (3 becomes 3.0), but
// takes, clips and region indices stay integers. The free-form analysis map keeps its own key
// order, z before a.
TEST(ClipEdit, ArrayFormFollowsFieldOrder) {
    for (const Case& c : {
             Case{R"(["clip","t","cut",2,1.5,null,null,-3,null,null,4,null,"n","u"])",
                  R"(0 {"track":"t","action":"cut","clip":2,"position_bar":1.5,"left_bar":null,"right_bar":null,)"
                  R"("gain_db":-3.0,"fade_in_ms":null,"fade_out_ms":null,"take":4,"times":null,"clip_name":"n",)"
                  R"("target_track":"u"})"},
             Case{R"(["place","t","s",1,3,0.5,null])",
                  R"(1 {"track":"t","source_track":"s","take":1,"position_bar":3.0,"start_s":0.5,"duration_s":null})"},
             Case{R"(["move",[["t",2],{"n":1,"track":"u"}],-1.5])",
                  R"(2 {"clips":[{"track":"t","n":2},{"track":"u","n":1}],"delta_bars":-1.5})"},
             Case{R"(["comp","t",1,2,[[0,1.5,"a"],[1.5,3,"c"]]])",
                  R"(3 {"track":"t","a":1,"b":2,"blocks":[[0.0,1.5,"a"],[1.5,3.0,"c"]]})"},
             Case{R"(["zone","t",5,9,"keep"])", R"(4 {"track":"t","start_bar":5.0,"end_bar":9.0,"mode":"keep"})"},
             Case{R"(["paste",[["t",1,"midi"]],2,null])",
                  R"(5 {"clips":[{"track":"t","n":1,"kind":"midi"}],"position_bar":2.0,"target_track":null})"},
             Case{R"(["normalize","t",[1,3],-14])", R"(6 {"track":"t","clips":[1,3],"target_lufs":-14.0})"},
             Case{R"(["keep_regions","t",[[0,0,2]]])", R"(7 {"track":"t","regions":[[0,0.0,2.0]]})"},
             Case{R"(["join","t",2,["a.wav","d"]])",
                  R"(8 {"track":"t","clip":2,"mixed":{"file":"a.wav","date":"d","analysis":{}}})"},
             Case{R"(["adopt_take","t",1,{"date":"d","file":"f","analysis":{"z":1,"a":[2]}},true])",
                  R"(9 {"track":"t","clip":1,"take":{"file":"f","date":"d","analysis":{"z":1,"a":[2]}},)"
                  R"("clear_pitch_edits":true})"},
             Case{R"(["warp","t",1,[[1,2]],[0.5],null])",
                  R"(10 {"track":"t","clip":1,"markers":[[1.0,2.0]],"added":[0.5],"ignored":null})"},
             Case{R"(["lay_takes","t",[[0,1,0.5,2]]])",
                  R"(11 {"track":"t","clips":[{"take":0,"position_s":1.0,"start_s":0.5,"duration_s":2.0}]})"},
             Case{R"(["choose_lap","t",2,3])", R"(12 {"track":"t","take":2,"lap":3})"},
             Case{R"(["pitch","t",1,12,"major",[[0,0.5,50]]])",
                  R"(13 {"track":"t","clip":1,"key":12,"scale":"major",)"
                  R"("edits":[{"start_s":0.0,"duration_s":0.5,"cents":50.0}]})"},
         }) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
        // input tells which row failed.
        EXPECT_EQ(from_text(c.text), c.expected) << c.text;
    }
}

// Two kinds of absence are kept apart. Some fields fall back to a value: start_s to 0.0, clips of
// normalize and markers to an empty list, clear_pitch_edits to false, analysis to an empty map.
// Others become null, such as duration_s and target_lufs. An array may stop early only where the
// remaining fields have a fallback: ["warp","t",1] is complete because markers, added and ignored
// can all be left out. An empty string such as kind "" is a value, not an absence.
TEST(ClipEdit, AbsentValuesTakeDefaultsOrNone) {
    for (const Case& c : {
             Case{R"({"op":"clip","track":"t","action":"delete","clip":1})",
                  R"(0 {"track":"t","action":"delete","clip":1,"position_bar":null,"left_bar":null,"right_bar":null,)"
                  R"("gain_db":null,"fade_in_ms":null,"fade_out_ms":null,"take":null,"times":null,"clip_name":null,)"
                  R"("target_track":null})"},
             Case{R"({"op":"clip","track":"t","action":"take","clip":1,"take":-3,"times":null})",
                  R"(0 {"track":"t","action":"take","clip":1,"position_bar":null,"left_bar":null,"right_bar":null,)"
                  R"("gain_db":null,"fade_in_ms":null,"fade_out_ms":null,"take":-3,"times":null,"clip_name":null,)"
                  R"("target_track":null})"},
             Case{R"({"track":"t","source_track":"s","op":"place","take":1,"position_bar":1})",
                  R"(1 {"track":"t","source_track":"s","take":1,"position_bar":1.0,"start_s":0.0,"duration_s":null})"},
             Case{R"({"op":"normalize","track":"t"})", R"(6 {"track":"t","clips":[],"target_lufs":null})"},
             Case{R"({"op":"join","track":"t","clip":1,"mixed":null})", R"(8 {"track":"t","clip":1,"mixed":null})"},
             Case{R"(["adopt_take","t",1,["f","d"]])",
                  R"(9 {"track":"t","clip":1,"take":{"file":"f","date":"d","analysis":{}},"clear_pitch_edits":false})"},
             Case{R"({"op":"warp","track":"t","clip":1})",
                  R"(10 {"track":"t","clip":1,"markers":[],"added":null,"ignored":null})"},
             Case{R"(["warp","t",1])", R"(10 {"track":"t","clip":1,"markers":[],"added":null,"ignored":null})"},
             Case{R"(["warp","t",1,[],[2]])", R"(10 {"track":"t","clip":1,"markers":[],"added":[2.0],"ignored":null})"},
             // Keys that are no field, with other capitals or of any value, are skipped.
             Case{R"({"op":"zone","Track":1,"track":"t","x":{"y":[null,{}]},"start_bar":1,"end_bar":2,"mode":"erase","x":0})",
                  R"(4 {"track":"t","start_bar":1.0,"end_bar":2.0,"mode":"erase"})"},
             Case{R"({"op":"pitch","track":"t","clip":1,"key":-1,"scale":"x","edits":[]})",
                  R"(13 {"track":"t","clip":1,"key":-1,"scale":"x","edits":[]})"},
             Case{R"({"op":"paste","clips":[{"track":"t","n":1,"kind":""}],"position_bar":1})",
                  R"(5 {"clips":[{"track":"t","n":1,"kind":""}],"position_bar":1.0,"target_track":null})"},
         }) {
        EXPECT_EQ(from_text(c.text), c.expected) << c.text;
    }
}

// The op need not come first in an object: the first row has track before it. Index 13 selects
// pitch and index 4 selects zone, in the object and the array form alike.
TEST(ClipEdit, BufferedContentMayNameTheOpByIndex) {
    EXPECT_EQ(from_content(R"({"track":"t","op":13,"clip":1,"key":0,"scale":"minor","edits":[]})"),
              R"(13 {"track":"t","clip":1,"key":0,"scale":"minor","edits":[]})");
    EXPECT_EQ(from_content(R"([4,"t",5,9,"keep"])"), R"(4 {"track":"t","start_bar":5.0,"end_bar":9.0,"mode":"keep"})");
    // Column 7 is the digit itself, as the six characters before it are the brace, the quoted key
    // and the colon. A bad op is thus reported where it stands, unlike errors in the body.
    EXPECT_EQ(from_text(R"({"op":4})"), "invalid type: integer `4`, expected variant identifier at line 1 column 7");
}

// Only a string or a non-negative integer can name an op. An integer past the end, 14, is an
// invalid value, whereas -1 and 1.0 have the wrong type. A second op is refused even when it
// repeats the first. ["place"] gets past the tag and fails on its body, with length 0 because the
// tag is not counted.
TEST(ClipEdit, TagErrors) {
    for (const Case& c : {
             Case{R"({"track":"t"})", "missing field `op`"},
             Case{R"([])", "missing field `op`"},
             Case{R"({"op":"zone","op":"zone"})", "duplicate field `op`"},
             Case{R"({"op":14})", "invalid value: integer `14`, expected variant index 0 <= i < 14"},
             Case{R"({"op":-1})", "invalid type: integer `-1`, expected variant identifier"},
             Case{R"({"op":null})", "invalid type: null, expected variant identifier"},
             Case{R"({"op":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
             Case{R"({"op":["zone"]})", "invalid type: sequence, expected variant identifier"},
             Case{R"(["place"])", "invalid length 0, expected struct variant ClipEdit::Place with 6 elements"},
             Case{R"("zone")", "invalid type: string \"zone\", expected internally tagged enum ClipEdit"},
         }) {
        EXPECT_EQ(from_content(c.text), c.expected) << c.text;
    }
    // The tag is identified where it is met, before the body is looked at.
    EXPECT_EQ(from_content(R"({"track":1,"op":"Pitch","op":"pitch"})"), "unknown variant `Pitch`, expected one of " + kOps);
}

// The error names the first required field that is absent, in field order and not in input order.
// Fields with a fallback are passed over: place goes from position_bar straight to success, though
// start_s and duration_s are absent. Errors in nested records name the inner key alone, without
// saying which record it came from.
TEST(ClipEdit, MissingFieldsInFieldOrder) {
    for (const Case& c : {
             Case{R"({"op":"clip"})", "missing field `track`"},
             Case{R"({"op":"clip","track":"t","action":"top"})", "missing field `clip`"},
             Case{R"({"op":"place"})", "missing field `track`"},
             Case{R"({"op":"place","track":"t"})", "missing field `source_track`"},
             Case{R"({"op":"place","track":"t","source_track":"s"})", "missing field `take`"},
             Case{R"({"op":"place","track":"t","source_track":"s","take":1})", "missing field `position_bar`"},
             Case{R"({"op":"move"})", "missing field `clips`"},
             Case{R"({"op":"move","clips":[]})", "missing field `delta_bars`"},
             Case{R"({"op":"comp","track":"t","a":1})", "missing field `b`"},
             Case{R"({"op":"comp","track":"t","a":1,"b":2})", "missing field `blocks`"},
             Case{R"({"op":"zone","track":"t","start_bar":1,"end_bar":2})", "missing field `mode`"},
             Case{R"({"op":"paste","clips":[]})", "missing field `position_bar`"},
             Case{R"({"op":"normalize"})", "missing field `track`"},
             Case{R"({"op":"keep_regions","track":"t"})", "missing field `regions`"},
             Case{R"({"op":"join","track":"t"})", "missing field `clip`"},
             Case{R"({"op":"adopt_take","track":"t","clip":1})", "missing field `take`"},
             Case{R"({"op":"warp","clip":1})", "missing field `track`"},
             Case{R"({"op":"lay_takes","track":"t"})", "missing field `clips`"},
             Case{R"({"op":"choose_lap","track":"t","take":1})", "missing field `lap`"},
             Case{R"({"op":"pitch","track":"t","clip":1,"key":0})", "missing field `scale`"},
             Case{R"({"op":"pitch","track":"t","clip":1,"key":0,"scale":"s"})", "missing field `edits`"},
             // Nested records: the first of their required keys.
             Case{R"({"op":"move","clips":[{"n":1}],"delta_bars":1})", "missing field `track`"},
             Case{R"({"op":"paste","clips":[{"track":"t","n":1}],"position_bar":1})", "missing field `kind`"},
             Case{R"({"op":"lay_takes","track":"t","clips":[{"take":0,"position_s":0,"start_s":0}]})",
                  "missing field `duration_s`"},
             Case{R"({"op":"pitch","track":"t","clip":1,"key":0,"scale":"s","edits":[{"start_s":0,"cents":1}]})",
                  "missing field `duration_s`"},
             Case{R"({"op":"adopt_take","track":"t","clip":1,"take":{"file":"f"}})", "missing field `date`"},
             // A bad value is met before missing keys are settled.
             Case{R"({"op":"zone","start_bar":"1"})", "invalid type: string \"1\", expected f64"},
         }) {
        EXPECT_EQ(from_content(c.text), c.expected) << c.text;
    }
}

// The length reported is the index of the first field that could not be filled, not the number of
// elements given. ["place","t","s",1,1] has four elements after the tag; start_s, index 4, falls
// back to 0.0, and duration_s, index 5, has no fallback in an array, hence "invalid length 5".
// Adding the 0 for start_s gives the same message. Likewise normalize with only a track reports 2,
// since clips was filled by default. For surplus elements the number is the full count, and the
// wording changes to "elements in sequence".
TEST(ClipEdit, ArrayLengths) {
    for (const Case& c : {
             Case{R"(["clip"])", "invalid length 0, expected struct ClipAction with 13 elements"},
             Case{R"(["clip","t","a",1,null,null,null,null,null,null,null,null,null])",
                  "invalid length 12, expected struct ClipAction with 13 elements"},
             Case{R"(["place","t","s",1,1])", "invalid length 5, expected struct variant ClipEdit::Place with 6 elements"},
             Case{R"(["place","t","s",1,1,0])",
                  "invalid length 5, expected struct variant ClipEdit::Place with 6 elements"},
             Case{R"(["move",[]])", "invalid length 1, expected struct variant ClipEdit::Move with 2 elements"},
             Case{R"(["comp"])", "invalid length 0, expected struct variant ClipEdit::Comp with 4 elements"},
             Case{R"(["zone","t",1,2])", "invalid length 3, expected struct variant ClipEdit::Zone with 4 elements"},
             Case{R"(["paste",[],1])", "invalid length 2, expected struct variant ClipEdit::Paste with 3 elements"},
             Case{R"(["normalize","t"])",
                  "invalid length 2, expected struct variant ClipEdit::Normalize with 3 elements"},
             Case{R"(["keep_regions"])",
                  "invalid length 0, expected struct variant ClipEdit::KeepRegions with 2 elements"},
             Case{R"(["join","t",1])", "invalid length 2, expected struct variant ClipEdit::Join with 3 elements"},
             Case{R"(["adopt_take","t",1])",
                  "invalid length 2, expected struct variant ClipEdit::AdoptTake with 4 elements"},
             Case{R"(["warp","t"])", "invalid length 1, expected struct variant ClipEdit::Warp with 5 elements"},
             Case{R"(["lay_takes","t"])",
                  "invalid length 1, expected struct variant ClipEdit::LayTakes with 2 elements"},
             Case{R"(["choose_lap","t",1])",
                  "invalid length 2, expected struct variant ClipEdit::ChooseLap with 3 elements"},
             Case{R"(["pitch"])", "invalid length 0, expected struct variant ClipEdit::Pitch with 5 elements"},
             Case{R"(["move",[["t"]],1])", "invalid length 1, expected struct ClipRef with 2 elements"},
             Case{R"(["paste",[["t",1]],1,null])", "invalid length 2, expected struct Copied with 3 elements"},
             Case{R"(["pitch","t",1,0,"s",[[0,1]]])", "invalid length 2, expected struct PitchMove with 3 elements"},
             Case{R"(["lay_takes","t",[[0,1,2]]])", "invalid length 3, expected struct Laid with 4 elements"},
             Case{R"(["join","t",1,["f"]])", "invalid length 1, expected struct NewTake with 3 elements"},
             // Surplus elements, after the fields were read.
             Case{R"(["zone","t",1,2,"keep",0])", "invalid length 5, expected 4 elements in sequence"},
             Case{R"(["warp","t",1,[],null,null,0])", "invalid length 6, expected 5 elements in sequence"},
             Case{R"(["join","t",1,["f","d",{},{}]])", "invalid length 4, expected 3 elements in sequence"},
             Case{R"(["move",[["t",1,2]],1])", "invalid length 3, expected 2 elements in sequence"},
         }) {
        EXPECT_EQ(from_content(c.text), c.expected) << c.text;
    }
}

// Most rows leave out required fields on purpose: a bad value is reported as soon as it is read,
// ahead of any missing key. Integers are accepted for f64, but not the reverse, so 1.0 and 1e3
// fail as i64 although they are whole. 9223372036854775808 is one more than the largest i64.
// Having a fallback does not make a field nullable: start_s may be absent but not null. Records
// can be objects or arrays, tuples only arrays. A key given twice is refused even if its first
// value was null.
TEST(ClipEdit, ValueErrors) {
    for (const Case& c : {
             Case{R"({"op":"place","track":"t","source_track":"s","take":1.0})",
                  "invalid type: floating point `1.0`, expected i64"},
             Case{R"({"op":"choose_lap","track":"t","take":1e3})", "invalid type: floating point `1000.0`, expected i64"},
             Case{R"({"op":"clip","clip":2.0})", "invalid type: floating point `2.0`, expected i64"},
             Case{R"({"op":"choose_lap","lap":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
             Case{R"({"op":"normalize","clips":[1,9223372036854775808]})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
             Case{R"({"op":"place","track":null})", "invalid type: null, expected a string"},
             Case{R"({"op":"zone","mode":5})", "invalid type: integer `5`, expected a string"},
             Case{R"({"op":"place","start_s":null})", "invalid type: null, expected f64"},
             Case{R"({"op":"move","delta_bars":true})", "invalid type: boolean `true`, expected f64"},
             Case{R"({"op":"adopt_take","clear_pitch_edits":null})", "invalid type: null, expected a boolean"},
             Case{R"({"op":"normalize","clips":null})", "invalid type: null, expected a sequence"},
             Case{R"({"op":"warp","added":{}})", "invalid type: map, expected a sequence"},
             Case{R"({"op":"warp","ignored":[1,"x"]})", "invalid type: string \"x\", expected f64"},
             Case{R"({"op":"warp","markers":[[1.5]]})", "invalid length 1, expected a tuple of size 2"},
             Case{R"({"op":"warp","markers":[[1,2,3]]})", "invalid length 3, expected 2 elements in sequence"},
             Case{R"({"op":"warp","markers":[5]})", "invalid type: integer `5`, expected a tuple of size 2"},
             Case{R"({"op":"comp","blocks":[[0,1.5]]})", "invalid length 2, expected a tuple of size 3"},
             Case{R"({"op":"comp","blocks":[[0,1,2]]})", "invalid type: integer `2`, expected a string"},
             Case{R"({"op":"keep_regions","regions":[[-1,0,2]]})", "invalid value: integer `-1`, expected u64"},
             Case{R"({"op":"keep_regions","regions":[[0.5,0,2]]})", "invalid type: floating point `0.5`, expected u64"},
             Case{R"({"op":"keep_regions","regions":[{}]})", "invalid type: map, expected a tuple of size 3"},
             Case{R"({"op":"move","clips":["t"]})", "invalid type: string \"t\", expected struct ClipRef"},
             Case{R"({"op":"paste","clips":[5]})", "invalid type: integer `5`, expected struct Copied"},
             Case{R"({"op":"lay_takes","clips":[null]})", "invalid type: null, expected struct Laid"},
             Case{R"({"op":"lay_takes","clips":[[-1,0,0,1]]})", "invalid value: integer `-1`, expected u64"},
             Case{R"({"op":"pitch","edits":[true]})", "invalid type: boolean `true`, expected struct PitchMove"},
             Case{R"({"op":"adopt_take","take":null})", "invalid type: null, expected struct NewTake"},
             Case{R"({"op":"join","mixed":"f"})", "invalid type: string \"f\", expected struct NewTake"},
             Case{R"({"op":"join","mixed":{"file":"f","date":"d","analysis":null}})", "invalid type: null, expected a map"},
             Case{R"({"op":"join","mixed":["f","d",[]]})", "invalid type: sequence, expected a map"},
             Case{R"({"op":"zone","mode":"keep","mode":"keep"})", "duplicate field `mode`"},
             Case{R"({"op":"place","duration_s":null,"duration_s":1})", "duplicate field `duration_s`"},
             Case{R"({"op":"move","clips":[{"n":1,"n":1}]})", "duplicate field `n`"},
         }) {
        EXPECT_EQ(from_content(c.text), c.expected) << c.text;
    }
}

TEST(ClipEdit, TextErrorsCarryThePosition) {
    for (const Case& c : {
             Case{R"({"op":"Zone"})", ("unknown variant `Zone`, expected one of " + kOps + " at line 1 column 12")},
             Case{R"({"track":"t"})", "missing field `op` at line 1 column 13"},
             // Errors of the body point just after the edit.
             Case{R"({"op":"place"})", "missing field `track` at line 1 column 14"},
             Case{"{\"op\": \"zone\",\n \"track\": 1\n}", "invalid type: integer `1`, expected a string at line 3 column 1"},
             Case{R"(["place","t","s",1,1])",
                  "invalid length 5, expected struct variant ClipEdit::Place with 6 elements at line 1 column 21"},
             Case{R"(["zone","t",1,2,"keep",0])", "invalid length 5, expected 4 elements in sequence at line 1 column 25"},
         }) {
        EXPECT_EQ(from_text(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace plevik
