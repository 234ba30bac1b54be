/*
 * Checks how request text becomes an Edit and how an EditResponse becomes text. An edit is tagged
 * in layers: `family` picks the outer variant, then in families such as mix an `op`, or in read a
 * `what`, picks the inner one, and the remaining keys fill the body. The tests pass JSON through
 * the two request readers and compare either the nested variants or the exact error message,
 * column included. Edits also enter through edit_from_value and edit_from_content, which take JSON
 * that is already parsed. The expected columns are counted from the literal texts, so changing a
 * literal moves them.
 */
#include "application/plevik/core/edit.hpp"

#include <gtest/gtest.h>

#include "json/content.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik {
namespace {

// The text before the edit is 22 characters long, so an edit of n characters ends at column 22 +
// n. The columns expected in ReadingErrorsFromText depend on this prefix.
std::string request(std::string_view edit) { return std::string(R"({"studio":"/s","edit":)") + std::string(edit) + "}"; }

// A successful read gives "<read>", which equals no expected message, so a text that is wrongly
// accepted shows up as a plain mismatch.
std::string error_of(std::string_view text) {
    auto r = read_edit_request(text);
    return r ? std::string("<read>") : r.error().message;
}

TEST(Edit, TagsMayStandAnywhere) {
    // The objects put the tags first, last and in between. The array has no keys, so position
    // decides: family, op, then the fields of the body in their order.
    for (const char* edit : {
             R"({"family":"mix","op":"routing","name":"Basse","action":"output","output":"Bus 1"})",
             R"({"op":"routing","name":"Basse","action":"output","output":"Bus 1","family":"mix"})",
             R"({"name":"Basse","family":"mix","output":"Bus 1","action":"output","op":"routing"})",
             R"(["mix","routing","Basse","output","Bus 1",null,null,null,null])",
         }) {
        auto r = read_edit_request(request(edit));
        ASSERT_TRUE(r) << edit << ": " << r.error().message;
        ASSERT_EQ(r->edit.family(), Edit::Family::mix);
        // Family and op are two nested variants, hence two gets. std::get throws when another
        // alternative is held.
        const auto& mix = std::get<MixEdit>(r->edit.value);
        const auto& routing = std::get<MixEdit::Routing>(mix.value);
        EXPECT_EQ(routing.name, "Basse");
        EXPECT_EQ(routing.action, "output");
        EXPECT_EQ(routing.output, "Bus 1");
        // Keys left out of the objects and nulls in the array must give the same result: an
        // optional without a value.
        EXPECT_FALSE(routing.target);
        EXPECT_FALSE(routing.level_db);
    }
}

// `"undo"` has 6 characters and is refused where it ends, 22 + 6 = 28. A mix edit without `op` has
// 29 characters and is refused after its closing brace, at 51. A bad batch element is also
// reported at the end of the whole edit, 151, not at its own end. 1e400 fails as a number while
// the text is being read, so it points at the number, 77, and not past the brace, 78. Lengths in
// array errors leave out the tags: `["history","undo",1]` counts as 2.
TEST(Edit, ReadingErrorsFromText) {
    struct Case {
        std::string edit;
        std::string error;
    };
    // An error in the envelope itself points where it was met; an error of the
    // inner tag or the body just after the edit object.
    const std::vector<Case> cases = {
        {R"("undo")", "invalid type: string \"undo\", expected internally tagged enum Edit at line 1 column 28"},
        {R"(null)", "invalid type: null, expected internally tagged enum Edit at line 1 column 26"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum Edit at line 1 column 23"},
        {R"({"family":2,"op":"tempo","action":"x"})",
         "invalid type: integer `2`, expected variant identifier at line 1 column 33"},
        {R"({"family":"Mix"})",
         "unknown variant `Mix`, expected one of `clips`, `tracks`, `mix`, `inserts`, `midi`, `project`, "
         "`history`, `song`, `batch`, `read` at line 1 column 37"},
        {R"({"family":"history","family":"history","direction":"undo"})",
         "duplicate field `family` at line 1 column 50"},
        {R"({"op":"tempo"})", "missing field `family` at line 1 column 36"},
        {R"([])", "missing field `family` at line 1 column 24"},
        {R"({"family":"mix","action":"x"})", "missing field `op` at line 1 column 51"},
        {R"({"family":"read"})", "missing field `what` at line 1 column 39"},
        {R"({"family":"mix","op":3})",
         "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 45"},
        {R"({"family":"mix","op":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 46"},
        {R"({"family":"mix","op":1.0})",
         "invalid type: floating point `1.0`, expected variant identifier at line 1 column 47"},
        {R"({"family":"mix","op":"Tempo"})",
         "unknown variant `Tempo`, expected one of `routing`, `automation`, `tempo` at line 1 column 51"},
        {R"({"family":"project","op":4})",
         "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 49"},
        {R"({"family":"history"})", "missing field `direction` at line 1 column 42"},
        {R"({"family":"history","direction":5})", "invalid type: integer `5`, expected a string at line 1 column 56"},
        {R"(["history"])", "invalid length 0, expected struct variant Edit::History with 1 element at line 1 column 33"},
        {R"(["history","undo",1])", "invalid length 2, expected 1 element in sequence at line 1 column 42"},
        {R"(["read","session",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 42"},
        {R"({"family":"batch"})", "missing field `edits` at line 1 column 40"},
        {R"({"family":"batch","edits":{}})", "invalid type: map, expected a sequence at line 1 column 51"},
        {R"({"family":"batch","edits":[{"family":"history","direction":"undo"},{"family":"history","direction":"redo"},{"direction":"undo"}]})",
         "missing field `family` at line 1 column 151"},
        {R"({"family":"mix","op":"routing","name":"A","action":"o","index":2.0})",
         "invalid type: floating point `2.0`, expected i64 at line 1 column 89"},
        {R"({"family":"mix","op":"automation","name":"A","action":"set","points":[[0,1],[2]]})",
         "invalid length 1, expected a tuple of size 2 at line 1 column 103"},
        {R"({"family":"mix","op":"tempo","action":"add","ramp":null})",
         "invalid type: null, expected a boolean at line 1 column 78"},
        {R"({"family":"mix","op":"tempo","action":"add","bpm":1e400})", "number out of range at line 1 column 77"},
    };
    // The whole message is compared, so the order of the names in the "expected one of" lists
    // matters too.
    for (const Case& c : cases) EXPECT_EQ(error_of(request(c.edit)), c.error) << c.edit;
}

// The edit starts at column 9 and has 31 characters, so it ends at column 39. The spaces and the
// comma after it must not move the error.
TEST(Edit, AnInnerErrorPointsJustAfterTheEditWhateverFollows) {
    EXPECT_EQ(error_of(R"({"edit":{"family":"mix","op":"routing"}  ,"studio":"/s"})"),
              "missing field `name` at line 1 column 39");
}

// The op `zzz` is unknown, yet the broken array after it is reported, at the brace in column 57.
// The edit's text has to be read to its end before its op is judged.
TEST(Edit, SyntaxErrorsInsideTheEditComeBeforeBodyErrors) {
    EXPECT_EQ(error_of(R"({"studio":"/s","edit":{"family":"mix","op":"zzz","x":[1,}})"),
              "expected value at line 1 column 57");
}

TEST(Edit, BatchElementsMayGiveTheirFamilyByIndex) {
    // Indexes count from zero in the order the error messages list the names: family 6 is history,
    // family 2 is mix, and op 2 of mix is tempo. The last element is a batch in array form with no
    // edits of its own.
    auto r = read_edit_request(request(R"({"family":"batch","edits":[{"family":6,"direction":"redo"},
        {"family":2,"op":2,"action":"add","denominator":8},["batch",[]]]})"));
    ASSERT_TRUE(r) << r.error().message;
    const auto& edits = std::get<Edit::Batch>(r->edit.value).edits;
    ASSERT_EQ(edits.size(), 3u);
    EXPECT_EQ(std::get<Edit::History>(edits[0].value).direction, "redo");
    const auto& tempo = std::get<MixEdit::Tempo>(std::get<MixEdit>(edits[1].value).value);
    EXPECT_EQ(tempo.action, "add");
    EXPECT_EQ(tempo.denominator, 8);
    EXPECT_FALSE(tempo.ramp);
    EXPECT_FALSE(tempo.bpm);
    EXPECT_EQ(edits[2].family(), Edit::Family::batch);
}

// Neither `track` nor `anything` belongs to the session read, and both are skipped whatever they
// hold.
TEST(Edit, UnitReadsIgnoreTheirOtherKeys) {
    auto r = read_edit_request(request(R"({"family":"read","what":"session","track":"A","anything":[1,{}]})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<SongRead>(r->edit.value).value.index(), 0u);
    // An unknown key may even appear twice. The duplicate check covers known fields such as
    // `family`, not skipped ones.
    auto unknown = read_edit_request(request(R"({"family":"history","direction":"undo","note":[1,2],"note":3})"));
    EXPECT_TRUE(unknown);
}

TEST(Edit, FromAValueTheFamilyMustBeANameAndNoPositionIsGiven) {
    auto v = json::parse(R"({"family":2,"op":"tempo","action":"x"})");
    // A parsed value refuses a family given by number, although the same edit is accepted from
    // text and, below, from buffered content. The message ends without a line and column.
    auto e = edit_from_value(*v);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "invalid type: integer `2`, expected variant identifier");
    // The restriction holds for the family alone: an op given by index is still accepted from a
    // value.
    auto ok = edit_from_value(*json::parse(R"({"family":"mix","op":2,"action":"x"})"));
    ASSERT_TRUE(ok) << ok.error().message;
    auto body = edit_from_value(*json::parse(R"({"family":"history"})"));
    EXPECT_EQ(body.error().message, "missing field `direction`");
    auto c = edit_from_content(*json::parse_content(R"({"family":2,"op":"tempo","action":"x"})"));
    EXPECT_TRUE(c);
}

TEST(EditRequest, RecordRules) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Errors in a field's value or a repeated key point where they are met, a missing field at the
    // end of the object. In the array form the number is the position of the first required field
    // not found: `["s"]` gives 2 because the lock flag at position 1 may be left out and the edit
    // at position 2 may not.
    for (const Case& c : {
             Case{"", "EOF while parsing a value at line 1 column 0"},
             Case{"{}", "missing field `studio` at line 1 column 2"},
             Case{R"({"studio":null,"edit":{}})", "invalid type: null, expected a string at line 1 column 14"},
             Case{R"({"studio":"s","caller_holds_lock":null})", "invalid type: null, expected a boolean at line 1 column 38"},
             Case{R"({"studio":"s","family":"history","direction":"undo"})", "missing field `edit` at line 1 column 52"},
             Case{R"({"studio":"s","studio":"t"})", "duplicate field `studio` at line 1 column 22"},
             Case{R"(["s"])", "invalid length 2, expected struct EditRequest with 3 elements at line 1 column 5"},
             Case{R"([])", "invalid length 0, expected struct EditRequest with 3 elements at line 1 column 2"},
             Case{R"(["s",true,["history","undo"],4])", "trailing characters at line 1 column 30"},
             Case{R"({"studio":"s","edit":["history","undo"]} {})", "trailing characters at line 1 column 42"},
         }) {
        EXPECT_EQ(error_of(c.text), c.error) << c.text;
    }
    // The array order is studio, lock flag, edit.
    auto a = read_edit_request(R"(["s",true,["history","undo"]])");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->studio, "s");
    EXPECT_TRUE(a->caller_holds_lock);
    // White space around the document is allowed, the keys may come in any order, and a lock flag
    // left out reads as false.
    auto o = read_edit_request("  {\"edit\":{\"family\":\"history\",\"direction\":\"undo\"},\"studio\":\"s\"}\n\t ");
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->caller_holds_lock);
}

TEST(SongEditRequest, SongIsOptional) {
    auto e = read_song_edit_request("{}");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "missing field `edit` at line 1 column 2");
    // Both fields before the edit may be left out, so even an empty array fails at position 2,
    // where EditRequest already fails at 0 for its studio.
    e = read_song_edit_request("[]");
    EXPECT_EQ(e.error().message, "invalid length 2, expected struct SongEditRequest with 3 elements at line 1 column 2");
    // A null song is the same as none, whereas a null studio in EditRequest is an error.
    auto r = read_song_edit_request(R"({"song":null,"edit":{"family":"read","what":"songs"}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->song);
    r = read_song_edit_request(R"({"song":"Ballade","edit":["read","kits"]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->song, "Ballade");
}

TEST(EditResponse, WrittenWithEveryKeyInOrder) {
    // An absent refusal is written as null instead of being dropped, so readers find the same
    // three keys in both outcomes.
    EditResponse accepted{true, std::nullopt, *json::parse(R"({"undo":3,"redo":1})")};
    EXPECT_EQ(response_to_text(accepted), R"({"changed":true,"refused":null,"detail":{"undo":3,"redo":1}})");
    // The params keep the order of insertion, and an empty name is still written.
    json::Object params;
    params.push_unique("what", "song");
    params.push_unique("name", "");
    EditResponse refused{false, RefusalDto{"session", "session.invalid_name", json::Value(std::move(params))},
                         json::Value()};
    EXPECT_EQ(response_to_text(refused),
              R"({"changed":false,"refused":{"kind":"session","key":"session.invalid_name","params":{"what":"song","name":""}},"detail":null})");
}

}  // namespace
}  // namespace plevik
