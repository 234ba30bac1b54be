// Insert chains, insert kinds in both forms, instruments and the insert and
// instrument requests.

#include <gtest/gtest.h>

#include "records/inserts.hpp"
#include "records/tests/record_support.hpp"

namespace {

using namespace records_test;
using control::InsertSpec;

// The tail of the unknown-variant message for insert kinds, shared by the text and tree tests.
// Names and their order must match the message exactly, so adding or reordering a kind means
// changing this string too.
const std::string kSeven = "expected one of `eq`, `compressor`, `delay`, `reverb`, `limiter`, `convolver`, `vst3`";

// Builds the expected record for a given kind. The id is fixed to c1, so inputs compared with it
// must use that id, and the default rest holds the values that the omitted fields take.
std::string spec_out(std::string_view kind, std::string_view rest = R"("path":null,"bypass":false,"params":[],"key_track":null,"key_track_id":null)") {
    return R"({"id":"c1","kind":")" + std::string(kind) + "\"," + std::string(rest) + "}";
}

TEST(InsertKind, TwoFormsFromText) {
    for (const Case& c : std::vector<Case>{
             {R"({"id":"c1","kind":"compressor"})", spec_out("compressor")},
             {R"({"id":"c1","kind":{"compressor":null}})", spec_out("compressor")},
             {R"({"id":"c1","kind":{ "vst3" : null }})", spec_out("vst3")},
             {R"({"id":"c1","kind":"vs\u0074\u0033"})", spec_out("vst3")},
             {R"({"id":"c1","kind":"Compressor"})", "unknown variant `Compressor`, " + kSeven + " at line 1 column 30"},
             {R"({"id":"c1","kind":" eq"})", "unknown variant ` eq`, " + kSeven + " at line 1 column 23"},
             {R"({"id":"c1","kind":{"compressor":1}})", "invalid type: integer `1`, expected unit at line 1 column 33"},
             {R"({"id":"c1","kind":{"eq":{}}})", "invalid type: map, expected unit at line 1 column 24"},
             {R"({"id":"c1","kind":{}})", "expected value at line 1 column 20"},
             {R"({"id":"c1","kind":{"eq":null,"delay":null}})", "expected value at line 1 column 29"},
             {R"({"id":"c1","kind":{5:null}})", "key must be a string at line 1 column 20"},
             {R"({"id":"c1","kind":{"eq" null}})", "expected `:` at line 1 column 25"},
             {R"({"id":"c1","kind":{"eq")", "EOF while parsing an object at line 1 column 23"},
             {R"({"id":"c1","kind":{)", "EOF while parsing an object at line 1 column 19"},
             {R"({"id":"c1","kind":{"eq":null)", "EOF while parsing an object at line 1 column 28"},
             {R"({"id":"c1","kind":null})", "expected value at line 1 column 19"},
             {R"({"id":"c1","kind":["eq"]})", "expected value at line 1 column 19"},
             {R"({"id":"c1","kind":7})", "expected value at line 1 column 19"},
             {R"({"id":"c1","kind":)", "EOF while parsing a value at line 1 column 18"},
         }) {
        EXPECT_EQ(from_text<InsertSpec>(c.text), c.expected) << c.text;
    }
}

// The same two forms read from a parsed tree, where some messages differ from the text reader.
// Text stops at the first unexpected character and says "expected value"; the tree already knows
// the whole node, so it can name the type it found, and it gives an empty map and a two-key map
// the same single-key message.
TEST(InsertKind, TwoFormsFromValue) {
    for (const Case& c : std::vector<Case>{
             {R"({"id":"c1","kind":{"compressor":null}})", spec_out("compressor")},
             {R"({"id":"c1","kind":"Compressor"})", "unknown variant `Compressor`, " + kSeven},
             {R"({"id":"c1","kind":{"compressor":1}})", "invalid type: integer `1`, expected unit"},
             {R"({"id":"c1","kind":{"eq":null,"delay":null}})",
              "invalid value: map, expected map with a single key"},
             {R"({"id":"c1","kind":{}})", "invalid value: map, expected map with a single key"},
             {R"({"id":"c1","kind":null})", "invalid type: null, expected string or map"},
             {R"({"id":"c1","kind":["eq"]})", "invalid type: sequence, expected string or map"},
         }) {
        EXPECT_EQ(from_value<InsertSpec>(c.text), c.expected) << c.text;
    }
    // Writing always picks the string form, quotes included.
    EXPECT_EQ(written(control::InsertKind::convolver), "\"convolver\"");
    // This lookup takes the bare name without JSON quotes. It is case-sensitive like the readers,
    // so EQ fails with the same message they give, without a position.
    EXPECT_EQ(json::enum_from_name<control::InsertKind>("vst3"), control::InsertKind::vst3);
    EXPECT_EQ(json::enum_from_name<control::InsertKind>("EQ").error().message, "unknown variant `EQ`, " + kSeven);
}

// Only id and kind are required, so a two-element array is enough and the other five fields take
// defaults. An explicit null is accepted for path and key_track_id but not for bypass, whose
// default is false rather than null. The u32 limits are exact: 4294967295 passes, while 4294967296
// and -1 are refused. A missing field inside params fails the whole spec.
TEST(InsertSpec, PresenceAndArrays) {
    for (const Case& c : std::vector<Case>{
             {R"(["e1","eq"])", R"({"id":"e1","kind":"eq","path":null,"bypass":false,"params":[],"key_track":null,"key_track_id":null})"},
             {R"(["e1"])", "invalid length 1, expected struct InsertSpec with 7 elements"},
             {R"([])", "invalid length 0, expected struct InsertSpec with 7 elements"},
             {R"({"id":"v","kind":"vst3","path":null,"key_track_id":null})",
              R"({"id":"v","kind":"vst3","path":null,"bypass":false,"params":[],"key_track":null,"key_track_id":null})"},
             {R"({"id":"v","kind":"vst3","bypass":null})", "invalid type: null, expected a boolean"},
             {R"({"id":"v","kind":"eq","key_track_id":4294967295})",
              R"({"id":"v","kind":"eq","path":null,"bypass":false,"params":[],"key_track":null,"key_track_id":4294967295})"},
             {R"({"id":"v","kind":"eq","key_track_id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
             {R"({"id":"v","kind":"eq","key_track_id":-1})", "invalid value: integer `-1`, expected u32"},
             {R"({"kind":"eq"})", "missing field `id`"},
             {R"({"id":"v"})", "missing field `kind`"},
             {R"({"id":"v","kind":"eq","params":[{"value":0.5}]})", "missing field `param`"},
             {R"({"id":"v","kind":"eq","params":[{"param":"mix","value":1}]})",
              R"({"id":"v","kind":"eq","path":null,"bypass":false,"params":[{"param":"mix","value":1.0}],"key_track":null,"key_track_id":null})"},
         }) {
        EXPECT_EQ(from_value<InsertSpec>(c.text), c.expected) << c.text;
        // The text reader appends a position to error messages, so the tree's result is only
        // required to be a prefix of the text's result. One table thereby covers both sources.
        EXPECT_TRUE(from_text<InsertSpec>(c.text).starts_with(c.expected)) << c.text;
    }
    // A single insert object is not taken as a list of one.
    EXPECT_EQ(from_value<std::vector<InsertSpec>>(R"({"id":"e"})"), "invalid type: map, expected a sequence");
}

// The fields of InstrumentRequest default to empty, so {} and [] are both complete requests.
// InstrumentEditorRequest differs: action has no default, so the same two inputs fail there, and
// only preset may be left out. Leaving a string out is not the same as sending null, which is a
// type error in both records.
TEST(InstrumentRequests, DefaultsAndArrays) {
    const std::string synth = R"({"kind":"","path":"","params":[],"preset":""})";
    for (const Case& c : std::vector<Case>{
             {"{}", synth},
             {"[]", synth},
             {R"({"kind":null})", "invalid type: null, expected a string"},
         }) {
        EXPECT_EQ(from_value<control::InstrumentRequest>(c.text), c.expected) << c.text;
    }
    for (const Case& c : std::vector<Case>{
             {R"({"action":"open"})", R"({"action":"open","preset":""})"},
             {R"(["status"])", R"({"action":"status","preset":""})"},
             {R"({"action":"reopen"})", R"({"action":"reopen","preset":""})"},
             {"{}", "missing field `action` at line 1 column 2"},
             {"[]", "invalid length 0, expected struct InstrumentEditorRequest with 2 elements at line 1 column 2"},
             {R"({"action":"open","preset":null})", "invalid type: null, expected a string at line 1 column 30"},
         }) {
        EXPECT_EQ(from_text<control::InstrumentEditorRequest>(c.text), c.expected) << c.text;
    }
    // The second element is required too, so one string alone is a short array, reported at the
    // closing bracket in column 5.
    EXPECT_EQ(from_text<control::InstrumentParamRequest>("[\"p\"]"),
              "invalid length 1, expected struct InstrumentParamRequest with 2 elements at line 1 column 5");
}

// The band may be absent from the object form, which reads as null, but the array form must hold
// its one element: {} passes and [] fails. To send no band as an array, write [null].
TEST(InsertRequests, SoloBypassWatchParam) {
    for (const Case& c : std::vector<Case>{
             {"{}", R"({"band":null})"},
             {R"({"band":null})", R"({"band":null})"},
             {"[null]", R"({"band":null})"},
             {"[9]", R"({"band":9})"},
             {"[]", "invalid length 0, expected struct InsertSoloRequest with 1 element at line 1 column 2"},
             {R"({"band":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
         }) {
        EXPECT_EQ(from_text<control::InsertSoloRequest>(c.text), c.expected) << c.text;
    }
    // bypass is required in this request, whereas the same field in InsertSpec falls back to
    // false. A shared default would break one of the two.
    EXPECT_EQ(from_text<control::InsertBypassRequest>("{}"), "missing field `bypass` at line 1 column 2");
    // Strings are not converted to booleans, nor, in the next case, numbers to strings. A wrong
    // type stops the read at that value, so the valid "value":2 after it does not matter.
    EXPECT_EQ(from_text<control::InsertWatchRequest>(R"({"watch":"on"})"),
              "invalid type: string \"on\", expected a boolean at line 1 column 13");
    EXPECT_EQ(from_text<control::InsertParamRequest>(R"({"param":1,"value":2})"),
              "invalid type: integer `1`, expected a string at line 1 column 10");
    // An empty list is a valid request, but a missing one is an error, so a caller that wants no
    // inserts must say so with [].
    EXPECT_EQ(from_text<control::InsertsRequest>(R"({"inserts":[]})"), R"({"inserts":[]})");
    EXPECT_EQ(from_text<control::InsertsRequest>("{}"), "missing field `inserts` at line 1 column 2");
}

}  // namespace
