/*
 * Checks how InsertEdit is read from JSON, in both its object form and its array form, and the
 * exact error texts when reading fails. Each table row gives a JSON text and one expected string,
 * which is either the decoded edit or the error message. The cases go from valid input through
 * defaults to errors in the tag, in missing fields, in array lengths and in single values. When
 * several things are wrong at once, the expected text also fixes which of them is reported.
 */
#include "application/plevik/requests/insert_edit.hpp"

#include <gtest/gtest.h>

#include "application/plevik/tests/family_test_support.hpp"

#include <string>
#include <variant>

#include "json/write.hpp"

namespace plevik {
namespace {

std::string from_text(const char* text) { return family_test::from_text<InsertEdit>(text); }
// Errors on this route carry no position, so the tables of error texts below use it and stay
// independent of where in the text a value stands.
std::string from_content(const char* text) { return family_test::from_content<InsertEdit>(text); }

// For a good edit the expected text is the variant's index, a space and the fields as JSON, such
// as 1 {"name":"@master","id":"i1"}; otherwise it is the error message alone.
struct Case {
    const char* text;
    std::string expected;
};

// In the array form the op comes first and the fields follow by position, so reordering the fields
// of a variant would change the meaning of such requests.
TEST(InsertEdit, ArrayFormFollowsFieldOrder) {
    // The leading numbers run from 0 to 11 in the order of the op names. Fields read as floating
    // point print that way, so a gain of 3 becomes 3.0, while band 9 stays an integer. The
    // elements of a batch may mix both forms, and an object's keys may come in any order, yet the
    // output keeps the field order. The inserts of a chain are carried over unread, even 3 and
    // null.
    for (const Case& c : {
             Case{R"(["add","t","eq","",0,[["gain",3]],"",false])",
                  R"(0 {"name":"t","kind":"eq","path":"","position":0,"params":[["gain",3.0]],"key_track":"","bypass":false})"},
             Case{R"(["remove","@master","i1"])", R"(1 {"name":"@master","id":"i1"})"},
             Case{R"(["move","t","i1",-1])", R"(2 {"name":"t","id":"i1","to":-1})"},
             Case{R"(["configure","t","i1",[],null,true])",
                  R"(3 {"name":"t","id":"i1","params":[],"key_track":null,"bypass":true})"},
             Case{R"(["batch",[["t","i1",[],null,true],{"id":"i2","name":"t","params":[["mix",0.5]]}]])",
                  R"(4 {"edits":[{"name":"t","id":"i1","params":[],"key_track":null,"bypass":true},)"
                  R"({"name":"t","id":"i2","params":[["mix",0.5]],"key_track":null,"bypass":null}]})"},
             Case{R"(["impulse","t","i1","builtin:hall"])", R"(5 {"name":"t","id":"i1","path":"builtin:hall"})"},
             Case{R"(["slot","t","i1","copy"])", R"(6 {"name":"t","id":"i1","slot":"copy"})"},
             Case{R"(["chain","t",[{"kind":"eq","id":"x"},3,null],true])",
                  R"(7 {"name":"t","inserts":[{"kind":"eq","id":"x"},3,null],"append":true})"},
             Case{R"(["band","t","i1",9,"bell",true,1000,-3,0.7,null])",
                  R"(8 {"name":"t","id":"i1","band":9,"band_type":"bell","enabled":true,"freq_hz":1000.0,)"
                  R"("gain_db":-3.0,"q":0.7,"slope_db":null})"},
             Case{R"(["bands_add","t","i1"])", R"(9 {"name":"t","id":"i1"})"},
             Case{R"(["bands_remove","t","i1",2])", R"(10 {"name":"t","id":"i1","band":2})"},
             Case{R"(["instrument","@master",[["cutoff",0.5]],null])",
                  R"(11 {"name":"@master","params":[["cutoff",0.5]],"preset":null})"},
         }) {
        EXPECT_EQ(from_text(c.text), c.expected) << c.text;
    }
}

// Fields fall into three groups: some must be given, some have a default such as an empty text or
// list, and some may be null, where leaving the key out of an object means the same as writing
// null.
TEST(InsertEdit, AbsentValuesTakeDefaultsOrNone) {
    // A null is not a request for the default: for path, which is a plain text, it is an error.
    // The reported column 41 is the closing bracket of that array, not the null itself. Unknown
    // keys are ignored, so the misspelt "bypas" leaves bypass at null. The append field of a chain
    // may be left out in the array form too.
    for (const Case& c : {
             Case{R"({"op":"add","name":"t","kind":"eq"})",
                  R"(0 {"name":"t","kind":"eq","path":"","position":null,"params":[],"key_track":null,"bypass":null})"},
             Case{R"({"op":"add","name":"t","kind":"eq","position":null,"key_track":null,"bypass":null})",
                  R"(0 {"name":"t","kind":"eq","path":"","position":null,"params":[],"key_track":null,"bypass":null})"},
             Case{R"(["add","t","eq",null,null,null,null,null])",
                  "invalid type: null, expected a string at line 1 column 41"},
             Case{R"({"op":"configure","name":"t","id":"i","bypas":true})",
                  R"(3 {"name":"t","id":"i","params":[],"key_track":null,"bypass":null})"},
             Case{R"({"op":"batch","edits":[]})", R"(4 {"edits":[]})"},
             Case{R"({"op":"chain","name":"t","inserts":[]})", R"(7 {"name":"t","inserts":[],"append":false})"},
             Case{R"(["chain","t",[]])", R"(7 {"name":"t","inserts":[],"append":false})"},
             Case{R"({"op":"band","name":"t","id":"i","band":9})",
                  R"(8 {"name":"t","id":"i","band":9,"band_type":null,"enabled":null,"freq_hz":null,"gain_db":null,)"
                  R"("q":null,"slope_db":null})"},
             Case{R"({"op":"instrument","name":"@master"})", R"(11 {"name":"@master","params":[],"preset":null})"},
         }) {
        EXPECT_EQ(from_text(c.text), c.expected) << c.text;
    }
    // The op may also be given as a number, which is the variant's index; 3 selects configure just
    // as its name would.
    EXPECT_EQ(from_content(R"({"op":3,"name":"t","id":"i"})"),
              R"(3 {"name":"t","id":"i","params":[],"key_track":null,"bypass":null})");
}

TEST(InsertEdit, TagErrors) {
    // Names are matched with their case, so "Add" is unknown. With twelve variants the highest
    // index is 11, and 12 is refused. An empty array lacks its op, whereas null is neither an
    // object nor an array and so is refused as a whole.
    for (const Case& c : {
             Case{R"({"op":"Add"})",
                  "unknown variant `Add`, expected one of `add`, `remove`, `move`, `configure`, `batch`, `impulse`, "
                  "`slot`, `chain`, `band`, `bands_add`, `bands_remove`, `instrument`"},
             Case{R"({"op":12})", "invalid value: integer `12`, expected variant index 0 <= i < 12"},
             Case{R"({"op":{}})", "invalid type: map, expected variant identifier"},
             Case{R"([])", "missing field `op`"},
             Case{R"(null)", "invalid type: null, expected internally tagged enum InsertEdit"},
         }) {
        EXPECT_EQ(from_content(c.text), c.expected) << c.text;
    }
}

// When several fields are absent, the first one in the variant's field order is named, whatever
// order the keys have in the text.
TEST(InsertEdit, MissingFieldsInFieldOrder) {
    // The first case lacks both name and kind and reports name; its id is no field of add and is
    // passed over. In the batch case the second element stops the reading, so the 5 after it is
    // not what gets reported.
    for (const Case& c : {
             Case{R"({"op":"add","id":"i"})", "missing field `name`"},
             Case{R"({"op":"add","name":"t"})", "missing field `kind`"},
             Case{R"({"op":"remove","id":"i"})", "missing field `name`"},
             Case{R"({"op":"remove","name":"t"})", "missing field `id`"},
             Case{R"({"op":"move","name":"t","id":"i"})", "missing field `to`"},
             Case{R"({"op":"configure","name":"t"})", "missing field `id`"},
             Case{R"({"op":"batch"})", "missing field `edits`"},
             Case{R"({"op":"impulse","name":"t","id":"i"})", "missing field `path`"},
             Case{R"({"op":"slot","name":"t","id":"i"})", "missing field `slot`"},
             Case{R"({"op":"chain","name":"t","append":true})", "missing field `inserts`"},
             Case{R"({"op":"band","name":"t","id":"i","q":1})", "missing field `band`"},
             Case{R"({"op":"bands_add","name":"t"})", "missing field `id`"},
             Case{R"({"op":"bands_remove","name":"t","id":"i"})", "missing field `band`"},
             Case{R"({"op":"instrument","preset":"p"})", "missing field `name`"},
             // The first bad element of a batch fails the whole edit.
             Case{R"({"op":"batch","edits":[{"name":"t","id":"i"},{"name":"t"},5]})", "missing field `id`"},
         }) {
        EXPECT_EQ(from_content(c.text), c.expected) << c.text;
    }
}

// Leaving out a trailing field is stricter here than in an object: a field that may be null still
// has to be written in an array, and only a field with a default can be missing.
TEST(InsertEdit, ArrayLengths) {
    // The reported length is the position, not counting the op, of the first missing field that
    // has no default. For ["add","t","eq"] the path at position 2 takes its default, and position,
    // at 3, is the one that fails, hence length 3 for two values. In the same way
    // ["instrument","t"] gives 2, as params has a default and preset does not. With surplus
    // elements the length is the real count.
    for (const Case& c : {
             Case{R"(["add","t","eq"])", "invalid length 3, expected struct variant InsertEdit::Add with 7 elements"},
             Case{R"(["add","t","eq","",null,[],null])",
                  "invalid length 6, expected struct variant InsertEdit::Add with 7 elements"},
             Case{R"(["remove","t"])", "invalid length 1, expected struct variant InsertEdit::Remove with 2 elements"},
             Case{R"(["move","t","i"])", "invalid length 2, expected struct variant InsertEdit::Move with 3 elements"},
             Case{R"(["configure","t","i",[],null])", "invalid length 4, expected struct Change with 5 elements"},
             Case{R"(["batch"])", "invalid length 0, expected struct variant InsertEdit::Batch with 1 element"},
             Case{R"(["batch",[["t","i",[],null,true],["t","i",[],null]]])",
                  "invalid length 4, expected struct Change with 5 elements"},
             Case{R"(["impulse","t","i"])", "invalid length 2, expected struct variant InsertEdit::Impulse with 3 elements"},
             Case{R"(["slot","t"])", "invalid length 1, expected struct variant InsertEdit::Slot with 3 elements"},
             Case{R"(["chain","t"])", "invalid length 1, expected struct variant InsertEdit::Chain with 3 elements"},
             Case{R"(["band","t","i",0,null,null,null,null,null])",
                  "invalid length 8, expected struct variant InsertEdit::Band with 9 elements"},
             Case{R"(["bands_add"])", "invalid length 0, expected struct variant InsertEdit::BandsAdd with 2 elements"},
             Case{R"(["bands_remove","t","i"])",
                  "invalid length 2, expected struct variant InsertEdit::BandsRemove with 3 elements"},
             Case{R"(["instrument","t"])",
                  "invalid length 2, expected struct variant InsertEdit::Instrument with 3 elements"},
             // Surplus elements, after the fields were read.
             Case{R"(["remove","t","i",0])", "invalid length 3, expected 2 elements in sequence"},
             Case{R"(["batch",[],[]])", "invalid length 2, expected 1 element in sequence"},
         }) {
        EXPECT_EQ(from_content(c.text), c.expected) << c.text;
    }
}

// A value is checked when it is met, before the search for missing fields. That is why these
// objects can leave out name and other required fields and still report the bad value.
TEST(InsertEdit, ValueErrors) {
    // Integer fields refuse 2.0 as well as 1.5, and 9223372036854775808 is one more than the
    // largest i64. Floating point fields take integers but not texts, and booleans do not accept
    // 1. A parameter is a pair of exactly two elements, with different messages for too few and
    // too many. A repeated key is an error even if its first value was null, since a null still
    // counts as given.
    for (const Case& c : {
             Case{R"({"op":"add","path":null})", "invalid type: null, expected a string"},
             Case{R"({"op":"add","params":null})", "invalid type: null, expected a sequence"},
             Case{R"({"op":"add","position":2.0})", "invalid type: floating point `2.0`, expected i64"},
             Case{R"({"op":"move","to":1.5})", "invalid type: floating point `1.5`, expected i64"},
             Case{R"({"op":"add","position":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
             Case{R"({"op":"band","band":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
             Case{R"({"op":"add","params":[["gain"]]})", "invalid length 1, expected a tuple of size 2"},
             Case{R"({"op":"add","params":[["gain",1,2]]})", "invalid length 3, expected 2 elements in sequence"},
             Case{R"({"op":"configure","params":[{"gain":1}]})", "invalid type: map, expected a tuple of size 2"},
             Case{R"({"op":"instrument","params":[[1,2]]})", "invalid type: integer `1`, expected a string"},
             Case{R"({"op":"instrument","params":[["g","x"]]})", "invalid type: string \"x\", expected f64"},
             Case{R"({"op":"chain","append":null})", "invalid type: null, expected a boolean"},
             Case{R"({"op":"chain","inserts":null})", "invalid type: null, expected a sequence"},
             Case{R"({"op":"batch","edits":[5]})", "invalid type: integer `5`, expected struct Change"},
             Case{R"({"op":"batch","edits":{}})", "invalid type: map, expected a sequence"},
             Case{R"({"op":"configure","bypass":"no"})", "invalid type: string \"no\", expected a boolean"},
             Case{R"({"op":"band","enabled":1})", "invalid type: integer `1`, expected a boolean"},
             Case{R"({"op":"band","q":"1"})", "invalid type: string \"1\", expected f64"},
             Case{R"({"op":"slot","slot":false})", "invalid type: boolean `false`, expected a string"},
             Case{R"({"op":"remove","name":"t","id":"a","id":"b"})", "duplicate field `id`"},
             Case{R"({"op":"band","band_type":null,"band_type":"bell"})", "duplicate field `band_type`"},
         }) {
        EXPECT_EQ(from_content(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace plevik
