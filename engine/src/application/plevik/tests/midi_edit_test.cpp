/*
 * Pins how a MidiEdit request is read from JSON: which fields each operation needs, what the
 * others default to, and the exact message for malformed input. The "op" tag picks the operation,
 * and the rest is read either from an object by key or from an array by position. The first tests
 * go through the shared family helpers, while the tag test calls the text, value and buffered
 * content readers directly, because they differ in the tags they accept and in whether errors
 * carry a position. Reading checks shape and type only, so several odd but well-typed values are
 * expected to pass.
 */
#include "application/plevik/requests/midi_edit.hpp"

#include <gtest/gtest.h>

#include "application/plevik/tests/family_test_support.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/write.hpp"

namespace plevik {
namespace {

// Pairs an input with the message it must produce. The error is a std::string because the tag test
// builds some expectations by joining text at run time.
struct Case {
    const char* text;
    std::string error;
};

// Fixes the request family to MidiEdit, so a test names only the operation it expects and gets it
// back by value.
template <class Op>
Op read_op(std::string_view text) {
    return family_test::read_op<MidiEdit, Op>(text);
}

void expect_refused(const Case& c) { family_test::expect_refused<MidiEdit>(c.text, c.error); }

TEST(MidiEdit, CreateTakesDefaultsAndKeepsListsWhole) {
    // "track" comes before "op" to show that key order does not matter, and the unknown key
    // "color" is skipped. The list items 7 and null are neither a note nor a controller object,
    // yet they are kept as raw JSON: reading does not look inside them.
    auto full = read_op<MidiEdit::Create>(
        R"({"track":"Keys","op":"create","position_bar":3,"length_bars":2.5,"name":"Riff",)"
        R"("notes":[{"pitch":60,"at":0.5},7],"controllers":[null],"color":"red"})");
    EXPECT_EQ(full.track, "Keys");
    EXPECT_EQ(full.position_bar, 3.0);
    EXPECT_EQ(full.length_bars, 2.5);
    EXPECT_EQ(full.name, "Riff");
    ASSERT_EQ(full.notes.size(), 2u);
    EXPECT_EQ(json::to_compact(full.notes[0]), R"({"pitch":60,"at":0.5})");
    EXPECT_EQ(json::to_compact(full.notes[1]), "7");
    ASSERT_EQ(full.controllers.size(), 1u);
    EXPECT_TRUE(full.controllers[0].is_null());

    // Without the keys, name becomes an empty string and both lists become empty. These are plain
    // defaults, so an explicit null is refused, as the error cases below show.
    auto bare = read_op<MidiEdit::Create>(R"({"op":"create","track":"Keys","position_bar":1,"length_bars":4})");
    EXPECT_EQ(bare.name, "");
    EXPECT_TRUE(bare.notes.empty());
    EXPECT_TRUE(bare.controllers.empty());
}

TEST(MidiEdit, ContentPartsAreNoneUnlessGiven) {
    // For these three fields a null means the same as a missing key.
    for (const char* text : {
             R"({"op":"content","track":"A","clip":2})",
             R"({"op":"content","track":"A","clip":2,"notes":null,"controllers":null,"length_bars":null})",
         }) {
        auto c = read_op<MidiEdit::Content>(text);
        EXPECT_EQ(c.clip, 2u) << text;
        EXPECT_FALSE(c.notes) << text;
        EXPECT_FALSE(c.controllers) << text;
        EXPECT_FALSE(c.length_bars) << text;
    }
    auto c = read_op<MidiEdit::Content>(
        R"({"op":"content","track":"A","clip":0,"notes":[],"controllers":[{"cc":1}],"length_bars":8})");
    EXPECT_EQ(c.clip, 0u);
    // An empty list counts as given and must stay distinct from a missing one: the optional is set
    // and holds zero notes.
    ASSERT_TRUE(c.notes);
    EXPECT_TRUE(c.notes->empty());
    ASSERT_TRUE(c.controllers);
    EXPECT_EQ(c.controllers->size(), 1u);
    EXPECT_EQ(c.length_bars, 8.0);
}

TEST(MidiEdit, InstrumentLayMoveQuantize) {
    // The name is passed on as it stands; whether such an instrument exists is not checked while
    // reading.
    auto i = read_op<MidiEdit::Instrument>(R"({"op":"instrument","track":"A","instrument":"no such synth"})");
    EXPECT_EQ(i.instrument, "no such synth");

    EXPECT_FALSE(read_op<MidiEdit::Lay>(R"({"op":"lay","track":"A","clips":[]})").create);
    auto lay = read_op<MidiEdit::Lay>(R"({"op":"lay","clips":[{"start_bar":1}],"create":true,"track":"A"})");
    EXPECT_TRUE(lay.create);
    ASSERT_EQ(lay.clips.size(), 1u);
    EXPECT_EQ(json::to_compact(lay.clips[0]), R"({"start_bar":1})");

    // Each clip reference is a two-element array of track name and clip number, read into a pair.
    // The delta may be negative.
    auto move = read_op<MidiEdit::Move>(R"({"op":"move","clips":[["A",1],["B",0]],"delta_bars":-1})");
    using Refs = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(move.clips, (Refs{{"A", 1}, {"B", 0}}));
    EXPECT_EQ(move.delta_bars, -1.0);

    auto q = read_op<MidiEdit::Quantize>(R"({"op":"quantize","clips":[["A",3]],"grid":"1/16","strength":-5})");
    EXPECT_EQ(q.clips, (Refs{{"A", 3}}));
    EXPECT_EQ(q.grid, "1/16");
    // A negative strength is read without complaint, so a range check cannot be assumed to have
    // happened at this stage.
    EXPECT_EQ(q.strength, -5);
}

TEST(MidiEdit, ClipLaneAndDrumCellDefaults) {
    auto bare = read_op<MidiEdit::Clip>(
        R"({"op":"clip","track":"A","clip":1,"action":"split","position_bar":null,"target_track":null})");
    EXPECT_EQ(bare.action, "split");
    // times falls back to 1 when missing, while the other optional parts stay unset whether they
    // are null, as position_bar is here, or absent, as left_bar is.
    EXPECT_EQ(bare.times, 1);
    EXPECT_FALSE(bare.position_bar || bare.left_bar || bare.right_bar || bare.target_track || bare.name);
    auto full = read_op<MidiEdit::Clip>(
        R"({"op":"clip","track":"A","clip":1,"action":"repeat","position_bar":2,"left_bar":1.5,)"
        R"("right_bar":3.25,"times":3,"target_track":"B","name":"Copy"})");
    EXPECT_EQ(full.position_bar, 2.0);
    EXPECT_EQ(full.left_bar, 1.5);
    EXPECT_EQ(full.right_bar, 3.25);
    EXPECT_EQ(full.times, 3);
    EXPECT_EQ(full.target_track, "B");
    EXPECT_EQ(full.name, "Copy");

    // A key of another op is skipped whatever its value.
    auto lane = read_op<MidiEdit::Lane>(R"({"op":"lane","track":"A","clip":1,"kind":"cc","times":{"x":[1,)"
                                        R"(null]},"channel":null})");
    EXPECT_EQ(lane.kind, "cc");
    // A missing number and a null channel both read as unset, and missing points give an empty
    // list.
    EXPECT_FALSE(lane.number);
    EXPECT_FALSE(lane.channel);
    EXPECT_TRUE(lane.points.empty());
    auto lane2 = read_op<MidiEdit::Lane>(
        R"({"op":"lane","track":"A","clip":1,"kind":"cc","number":7,"channel":-1,"points":[[0,1],[2.5,-3]]})");
    EXPECT_EQ(lane2.number, 7);
    // Negative channels and point values are read as they stand, and each point is a pair of
    // doubles.
    EXPECT_EQ(lane2.channel, -1);
    EXPECT_EQ(lane2.points, (std::vector<std::pair<double, double>>{{0, 1}, {2.5, -3}}));

    auto cell = read_op<MidiEdit::DrumCell>(
        R"({"op":"drum_cell","track":"K","clip":1,"sound":"kick","step":0,"velocity":100})");
    EXPECT_EQ(cell.sound, "kick");
    EXPECT_EQ(cell.velocity, 100);
    // steps_per_beat falls back to 4. The second cell overrides it with 8 and also passes a step
    // of -2 and a velocity of 0, which reading accepts.
    EXPECT_EQ(cell.steps_per_beat, 4);
    EXPECT_EQ(read_op<MidiEdit::DrumCell>(R"({"op":"drum_cell","track":"K","clip":1,"sound":"kick",)"
                                          R"("step":-2,"velocity":0,"steps_per_beat":8})")
                  .steps_per_beat,
              8);
}

TEST(MidiEdit, ObjectFormErrors) {
    // Numbers are not converted between kinds: 1.0 is refused for an integer field, though a plain
    // 1 is accepted for a bar. 9223372036854775808 is one more than i64 can hold and is reported
    // as a bad value, not a bad type. A key counts as a duplicate even if its first value was
    // null. When several fields are missing, one is named: create without track and position_bar
    // reports track. A pair has two messages, one for too few elements and another for too many.
    for (const Case& c : {
             Case{R"({"op":"instrument","track":"A"})", "missing field `instrument`"},
             Case{R"({"op":"create","length_bars":1})", "missing field `track`"},
             Case{R"({"op":"instrument","instrument":"x","track":5})", "invalid type: integer `5`, expected a string"},
             Case{R"({"op":"create","track":"A","position_bar":1,"length_bars":1,"name":null})",
                  "invalid type: null, expected a string"},
             Case{R"({"op":"create","track":"A","position_bar":1,"length_bars":1,"notes":null})",
                  "invalid type: null, expected a sequence"},
             Case{R"({"op":"create","track":"A","position_bar":"1","length_bars":1})",
                  "invalid type: string \"1\", expected f64"},
             Case{R"({"op":"content","track":"A","clip":-1})", "invalid value: integer `-1`, expected u64"},
             Case{R"({"op":"content","track":"A","clip":1.0})", "invalid type: floating point `1.0`, expected u64"},
             Case{R"({"op":"content","track":"A","clip":1,"notes":{}})", "invalid type: map, expected a sequence"},
             Case{R"({"op":"clip","track":"A","clip":1,"action":"x","times":2.0})",
                  "invalid type: floating point `2.0`, expected i64"},
             Case{R"({"op":"clip","track":"A","clip":1,"action":"x","times":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
             Case{R"({"op":"clip","track":"A","clip":1,"action":"x","left_bar":true})",
                  "invalid type: boolean `true`, expected f64"},
             Case{R"({"op":"drum_cell","track":"K","clip":1,"sound":"s","step":0,"velocity":1,"steps_per_beat":null})",
                  "invalid type: null, expected i64"},
             Case{R"({"op":"lane","track":"A","clip":1,"kind":"cc","points":[[0,1,2]]})",
                  "invalid length 3, expected 2 elements in sequence"},
             Case{R"({"op":"lane","track":"A","clip":1,"kind":"cc","points":[[2]]})",
                  "invalid length 1, expected a tuple of size 2"},
             Case{R"({"op":"lane","track":"A","clip":1,"kind":"cc","number":null,"number":1})",
                  "duplicate field `number`"},
             Case{R"({"op":"move","clips":[{"track":"A","clip":1}],"delta_bars":1})",
                  "invalid type: map, expected a tuple of size 2"},
             Case{R"({"op":"move","clips":[["A",-2]],"delta_bars":1})", "invalid value: integer `-2`, expected u64"},
             Case{R"({"op":"quantize","clips":[],"grid":"1/8","strength":"full"})",
                  "invalid type: string \"full\", expected i64"},
             Case{R"({"op":"lay","track":"A","clips":[],"create":null})", "invalid type: null, expected a boolean"},
             Case{R"({"op":"lay","track":"A","clips":[],"create":1})", "invalid type: integer `1`, expected a boolean"},
             Case{R"({"op":"lay","track":"A","clips":"x"})", "invalid type: string \"x\", expected a sequence"},
             Case{R"({"op":"instrument","track":"A","track":"A"})", "duplicate field `track`"},
             Case{R"({"track":"A"})", "missing field `op`"},
         }) {
        expect_refused(c);
    }
}

TEST(MidiEdit, ArrayForm) {
    // After the tag the fields follow in a fixed order. The trailing name, notes and controllers
    // may be left off and then take the same defaults as in the object form.
    auto create = read_op<MidiEdit::Create>(R"(["create","Keys",1,2])");
    EXPECT_EQ(create.track, "Keys");
    EXPECT_EQ(create.length_bars, 2.0);
    EXPECT_EQ(create.name, "");
    EXPECT_TRUE(create.notes.empty() && create.controllers.empty());
    // The positions after the tag are track, clip, action, position_bar, left_bar, right_bar,
    // times, target_track and name, so the 2 lands in left_bar and the 1 in times.
    auto clip = read_op<MidiEdit::Clip>(R"(["clip","A",1,"split",null,2,null,1,null,null])");
    EXPECT_EQ(clip.left_bar, 2.0);
    EXPECT_FALSE(clip.name);
    EXPECT_EQ(read_op<MidiEdit::DrumCell>(R"(["drum_cell","K",1,"kick",0,100])").steps_per_beat, 4);
    EXPECT_FALSE(read_op<MidiEdit::Lane>(R"(["lane","A",1,"cc"])").number);
    // create comes before clips here, so the array form has to spell it out even though the object
    // form lets it default to false.
    EXPECT_TRUE(read_op<MidiEdit::Lay>(R"(["lay","A",true,[]])").create);

    // Lengths count the elements after the tag. A short array reports how many it had and names
    // the variant: content with four of five fails, although length_bars may be missing in the
    // object form. A long one reports its full length with a shorter text, as in 7 against 6 for
    // create. An empty array has no tag at all, so it gives the same message as an object without
    // "op".
    for (const Case& c : {
             Case{R"(["lay","A"])", "invalid length 2, expected struct variant MidiEdit::Lay with 3 elements"},
             Case{R"(["move"])", "invalid length 0, expected struct variant MidiEdit::Move with 2 elements"},
             Case{R"(["instrument","A"])",
                  "invalid length 1, expected struct variant MidiEdit::Instrument with 2 elements"},
             Case{R"(["content","A",1,null,null])",
                  "invalid length 4, expected struct variant MidiEdit::Content with 5 elements"},
             Case{R"(["clip","A",1,"split"])",
                  "invalid length 3, expected struct variant MidiEdit::Clip with 9 elements"},
             Case{R"(["clip","A",1,"split",null,null,null,1])",
                  "invalid length 7, expected struct variant MidiEdit::Clip with 9 elements"},
             Case{R"(["quantize",[],"1/8"])",
                  "invalid length 2, expected struct variant MidiEdit::Quantize with 3 elements"},
             Case{R"(["lane","A",1])", "invalid length 2, expected struct variant MidiEdit::Lane with 6 elements"},
             Case{R"(["drum_cell","K",1,"kick",0])",
                  "invalid length 4, expected struct variant MidiEdit::DrumCell with 6 elements"},
             Case{R"(["create","A",1])", "invalid length 2, expected struct variant MidiEdit::Create with 6 elements"},
             Case{R"(["create","A",1,2,"n",[],[],7])", "invalid length 7, expected 6 elements in sequence"},
             Case{R"(["move",[],1,2])", "invalid length 3, expected 2 elements in sequence"},
             Case{R"([])", "missing field `op`"},
         }) {
        expect_refused(c);
    }
}

TEST(MidiEdit, OpTag) {
    // From buffered content the op may be its index.
    auto by_index = json::from_content<MidiEdit>(*json::parse_content(R"({"op":2,"track":"A","instrument":"p"})"));
    ASSERT_TRUE(by_index) << by_index.error().message;
    EXPECT_TRUE(std::holds_alternative<MidiEdit::Instrument>(by_index->value));
    // 8 is the highest valid index and is accepted in the array form too; 9 is refused below.
    auto last = json::from_content<MidiEdit>(*json::parse_content(R"([8,"K",1,"s",0,1])"));
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_TRUE(std::holds_alternative<MidiEdit::DrumCell>(last->value));

    // Names are matched case-sensitively. The message lists them in index order, so adding or
    // moving an operation changes both this text and the numeric tags.
    const std::string unknown =
        "unknown variant `Create`, expected one of `create`, `content`, `instrument`, `lay`, `move`, `clip`, "
        "`quantize`, `lane`, `drum_cell`";
    // 9 is an integer that could be an index but is out of range, so it is a bad value. -1 and 1.0
    // cannot be an index at all and are bad types.
    for (const Case& c : {
             Case{R"({"op":9})", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
             Case{R"({"op":-1})", "invalid type: integer `-1`, expected variant identifier"},
             Case{R"({"op":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
             Case{R"({"op":null})", "invalid type: null, expected variant identifier"},
             Case{R"({"op":"Create"})", unknown},
         }) {
        auto b = json::from_content<MidiEdit>(*json::parse_content(c.text));
        ASSERT_FALSE(b) << c.text;
        EXPECT_EQ(b.error().message, c.error) << c.text;
    }

    // The repeated tag is reported although "clips" is missing as well.
    auto twice = json::from_content<MidiEdit>(*json::parse_content(R"({"op":"lay","track":"A","op":"lay"})"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "duplicate field `op`");

    // From text or a value the op is a word; text errors point where it was read.
    for (const Case& c : {
             Case{R"({"op":"lay","track":"A","op":"lay","clips":[]})", "duplicate field `op` at line 1 column 28"},
             Case{R"({"op":2,"track":"A","instrument":"p"})",
                  "invalid type: integer `2`, expected variant identifier at line 1 column 7"},
             Case{R"({"track":"A","op":"Create","x":1})", unknown + " at line 1 column 26"},
             Case{R"("create")",
                  "invalid type: string \"create\", expected internally tagged enum MidiEdit at line 1 column 8"},
             Case{"{\n  \"op\": \"lay\",\n  \"track\": \"A\"\n}", "missing field `clips` at line 4 column 1"},
         }) {
        auto t = json::from_text<MidiEdit>(c.text);
        ASSERT_FALSE(t) << c.text;
        EXPECT_EQ(t.error().message, c.error) << c.text;
    }
    // A parsed value refuses the numeric tag as text does, but its message has no line or column.
    auto v = json::from_value<MidiEdit>(*json::parse(R"({"op":2,"track":"A","instrument":"p"})"));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "invalid type: integer `2`, expected variant identifier");
    // The tag may come last, so the fields before it have to be kept until the operation is known.
    auto w = json::from_value<MidiEdit>(*json::parse(R"({"track":"A","instrument":"p","op":"instrument"})"));
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(std::get<MidiEdit::Instrument>(w->value).instrument, "p");
}

}  // namespace
}  // namespace plevik
