/*
 * Checks how a SongRead is read from JSON, where the "what" key or the first array element chooses
 * the read and the rest fills its fields. The tests cover reads without fields, the defaults of
 * optional ones, exact error messages, and the tag given as a name or an index. Reads of a known
 * kind go through the family_test helpers bound to SongRead below. The tag tests call the content,
 * text and value readers directly, since each treats a tag or its errors in its own way. The order
 * of the kinds is part of what is checked: reordering them breaks the numeric indexes used here.
 */
#include "application/plevik/requests/song_read.hpp"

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

// The caller names the kind of read it expects and gets that type back, ready for checks on its
// fields.
template <class Read>
Read read_as(std::string_view text) {
    return family_test::read_op<SongRead, Read>(text);
}

void expect_refused(const Case& c) { family_test::expect_refused<SongRead>(c.text, c.error); }

TEST(SongRead, BodilessReadsIgnoreOtherKeys) {
    // These reads have no fields to compare, so they are told apart by their position in the
    // variant.
    struct Unit {
        const char* text;
        std::size_t index;
    };
    // Other keys are skipped without a look at their type: "root":5 passes for kits, though a
    // songs read refuses a root that is not a string. This holds for objects only; the array
    // ["info",1] is refused in the Errors test.
    for (const Unit& u : {
             Unit{R"({"what":"session","anything":1})", 0},
             Unit{R"({"what":"counts"})", 1},
             Unit{R"({"what":"history","track":null})", 2},
             Unit{R"({"what":"project","what_else":[1,{}]})", 3},
             Unit{R"({"track":"Bass","what":"info","clip":"x"})", 4},
             Unit{R"({"what":"kits","root":5})", 12},
             Unit{R"(["kits"])", 12},
         }) {
        auto r = json::from_text<SongRead>(u.text);
        ASSERT_TRUE(r) << u.text << ": " << r.error().message;
        // Positions count from 0 in the order of the name list in the WhatTag test, so kits is 12.
        EXPECT_EQ(r->value.index(), u.index) << u.text;
    }
}

TEST(SongRead, SyncSongsAndSummaries) {
    // A missing key, a null and an array that ends after the tag all mean that nothing is held.
    for (const char* text : {R"({"what":"sync"})", R"({"what":"sync","held":null})", R"(["sync"])"})
        EXPECT_FALSE(read_as<SongRead::Sync>(text).held) << text;
    auto held = read_as<SongRead::Sync>(R"({"what":"sync","held":{"project":{"tracks":[],"bpm":1},"fingerprint":"f"}})");
    // Must stop the test when empty, as the next lines dereference it.
    ASSERT_TRUE(held.held);
    EXPECT_EQ(held.held->fingerprint, "f");
    // The project is kept as it came: "tracks" stays before "bpm", and 1 does not turn into 1.0.
    EXPECT_EQ(json::to_compact(held.held->project), R"({"tracks":[],"bpm":1})");

    // Root and index fall back to the empty string when left out. An explicit null is refused
    // instead, as the Errors test shows.
    for (const char* text : {R"({"what":"songs"})", R"(["songs"])"}) {
        auto s = read_as<SongRead::Songs>(text);
        EXPECT_EQ(s.root, "") << text;
        EXPECT_EQ(s.index, "") << text;
    }
    auto s = read_as<SongRead::Summaries>(R"({"index":"/s/projects.json","what":"summaries","root":"/s"})");
    EXPECT_EQ(s.root, "/s");
    EXPECT_EQ(s.index, "/s/projects.json");
    // An array may stop early when the fields left over have defaults; here only the root is
    // given.
    EXPECT_EQ(read_as<SongRead::Summaries>(R"(["summaries","/r"])").index, "");
}

TEST(SongRead, TrackAndClipReads) {
    EXPECT_EQ(read_as<SongRead::ClipLevels>(R"({"what":"clip_levels","track":"Vox"})").track, "Vox");
    // Key order does not matter, and "family" is no field of the body.
    auto warp = read_as<SongRead::ClipWarp>(R"({"clip":2,"what":"clip_warp","track":"Drums","family":"read"})");
    // The clip came before the tag and the track after it, and both must end up in their own
    // fields.
    EXPECT_EQ(warp.track, "Drums");
    EXPECT_EQ(warp.clip, 2u);
    EXPECT_EQ(read_as<SongRead::ClipWarp>(R"(["clip_warp","Drums",2])").clip, 2u);
    // Clip 0 is a valid number and must not be taken for a missing one.
    EXPECT_EQ(read_as<SongRead::MidiControllers>(R"({"what":"midi_controllers","track":"K","clip":0})").clip, 0u);

    // Pairs a request with the steps per beat it must give, 4 being the default when the field is
    // left out.
    struct Grid {
        const char* text;
        std::int64_t steps_per_beat;
    };
    // The reader checks the type and not the range, so -3 comes through unchanged and whoever uses
    // the value must not count on it being positive.
    for (const Grid& g : {
             Grid{R"({"what":"drum_grid","track":"K","clip":1})", 4},
             Grid{R"({"what":"drum_grid","track":"K","clip":1,"steps_per_beat":8})", 8},
             Grid{R"({"what":"drum_grid","track":"K","clip":1,"steps_per_beat":-3})", -3},
             Grid{R"(["drum_grid","K",1])", 4},
         }) {
        EXPECT_EQ(read_as<SongRead::DrumGrid>(g.text).steps_per_beat, g.steps_per_beat) << g.text;
    }
}

TEST(SongRead, ExportCheck) {
    // Destination, name and format may be absent or null alike. Stems is a plain boolean that is
    // false when left out, and null is refused for it, which is why the second request does not
    // list it.
    for (const char* text : {
             R"({"what":"export_check","root":""})",
             R"({"what":"export_check","root":"","destination":null,"name":null,"mix_format":null})",
             R"(["export_check",""])",
         }) {
        auto e = read_as<SongRead::ExportCheck>(text);
        EXPECT_EQ(e.root, "") << text;
        // One check for three fields: it fails as soon as one of them holds a value.
        EXPECT_FALSE(e.destination || e.name || e.mix_format) << text;
        EXPECT_FALSE(e.stems) << text;
    }
    // Pins the array order: root, destination, name, stems, format. Stems comes fourth, between
    // two strings, so swapped fields would show as a type error.
    auto e = read_as<SongRead::ExportCheck>(
        R"(["export_check","/s","/out","Mix",true,"wav"])");
    EXPECT_EQ(e.destination, "/out");
    EXPECT_EQ(e.name, "Mix");
    EXPECT_TRUE(e.stems);
    EXPECT_EQ(e.mix_format, "wav");
}

TEST(SongRead, Errors) {
    // A negative clip is a whole number out of range and so an "invalid value", while 2.5 or "2"
    // is an "invalid type". Array lengths leave out the tag, and the count in a "too few" message
    // includes optional fields: drum_grid says 3, although two are enough. A key given twice is
    // refused even when both values are null. An empty array has no first element to choose the
    // read and is reported as a missing "what".
    for (const Case& c : {
             Case{R"({"what":"clip_warp"})", "missing field `track`"},
             Case{R"({"what":"midi_controllers","track":"A"})", "missing field `clip`"},
             Case{R"({"what":"clip_levels","track":1})", "invalid type: integer `1`, expected a string"},
             Case{R"({"what":"clip_warp","track":"A","clip":-1})", "invalid value: integer `-1`, expected u64"},
             Case{R"({"what":"clip_warp","track":"A","clip":2.5})", "invalid type: floating point `2.5`, expected u64"},
             Case{R"({"what":"clip_warp","track":"A","clip":"2"})", "invalid type: string \"2\", expected u64"},
             Case{R"({"what":"clip_warp","track":"A","clip":null})", "invalid type: null, expected u64"},
             Case{R"({"what":"drum_grid","track":"A","clip":1,"steps_per_beat":null})",
                  "invalid type: null, expected i64"},
             Case{R"({"what":"drum_grid","track":"A","clip":1,"steps_per_beat":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
             Case{R"({"what":"drum_grid","track":"A","clip":1,"steps_per_beat":4.0})",
                  "invalid type: floating point `4.0`, expected i64"},
             Case{R"({"what":"drum_grid","clip":1,"track":"A","clip":1})", "duplicate field `clip`"},
             Case{R"({"what":"export_check"})", "missing field `root`"},
             Case{R"({"what":"export_check","root":"","stems":null})", "invalid type: null, expected a boolean"},
             Case{R"({"what":"export_check","root":"","destination":5})",
                  "invalid type: integer `5`, expected a string"},
             Case{R"({"what":"songs","root":null})", "invalid type: null, expected a string"},
             Case{R"({"what":"summaries","index":[]})", "invalid type: sequence, expected a string"},
             Case{R"({"what":"sync","held":{"fingerprint":"f"}})", "missing field `project`"},
             Case{R"({"what":"sync","held":5})", "invalid type: integer `5`, expected struct Held"},
             Case{R"({"what":"sync","held":null,"held":null})", "duplicate field `held`"},
             Case{R"({"track":"A"})", "missing field `what`"},
             Case{R"(["info",1])", "invalid length 1, expected 0 elements in sequence"},
             Case{R"(["clip_levels"])",
                  "invalid length 0, expected struct variant SongRead::ClipLevels with 1 element"},
             Case{R"(["clip_warp","Drums"])",
                  "invalid length 1, expected struct variant SongRead::ClipWarp with 2 elements"},
             Case{R"(["clip_warp","Drums",2,3])", "invalid length 3, expected 2 elements in sequence"},
             Case{R"(["midi_controllers","K"])",
                  "invalid length 1, expected struct variant SongRead::MidiControllers with 2 elements"},
             Case{R"(["drum_grid","K"])",
                  "invalid length 1, expected struct variant SongRead::DrumGrid with 3 elements"},
             Case{R"(["export_check"])",
                  "invalid length 0, expected struct variant SongRead::ExportCheck with 5 elements"},
             Case{R"(["songs","r","i","x"])", "invalid length 3, expected 2 elements in sequence"},
             Case{R"(["sync",null,1])", "invalid length 2, expected 1 element in sequence"},
             Case{R"([])", "missing field `what`"},
         }) {
        expect_refused(c);
    }
}

// Covers the tag itself: names with exact spelling, indexes for the content reader, and the errors
// of each reader.
TEST(SongRead, WhatTag) {
    // Counting from 0, index 9 is clip_warp; in an object the index simply takes the place of the
    // name.
    auto warp = json::from_content<SongRead>(*json::parse_content(R"({"what":9,"track":"A","clip":2})"));
    ASSERT_TRUE(warp) << warp.error().message;
    EXPECT_TRUE(std::holds_alternative<SongRead::ClipWarp>(warp->value));
    // In the array form the index stands first, and 13 is the last kind.
    auto check = json::from_content<SongRead>(*json::parse_content(R"([13,"/r"])"));
    ASSERT_TRUE(check) << check.error().message;
    EXPECT_TRUE(std::holds_alternative<SongRead::ExportCheck>(check->value));

    // Shared by the messages below, and listed in index order, so a new kind must be added at the
    // same place here.
    const std::string expected_words =
        ", expected one of `session`, `counts`, `history`, `project`, `info`, `sync`, `songs`, `summaries`, "
        "`clip_levels`, `clip_warp`, `midi_controllers`, `drum_grid`, `kits`, `export_check`";
    // With 14 kinds, 14 is the first index out of range. Names must match exactly, so neither a
    // capital nor a hyphen is forgiven. Repeating the tag is refused even when both say the same.
    for (const Case& c : {
             Case{R"({"what":14})", "invalid value: integer `14`, expected variant index 0 <= i < 14"},
             Case{R"({"what":-1})", "invalid type: integer `-1`, expected variant identifier"},
             Case{R"({"what":true})", "invalid type: boolean `true`, expected variant identifier"},
             Case{R"({"what":"Clip_warp"})", "unknown variant `Clip_warp`" + expected_words},
             Case{R"({"what":"clip-warp"})", "unknown variant `clip-warp`" + expected_words},
             Case{R"({"what":"info","what":"info"})", "duplicate field `what`"},
         }) {
        auto b = json::from_content<SongRead>(*json::parse_content(c.text));
        ASSERT_FALSE(b) << c.text;
        EXPECT_EQ(b.error().message, c.error) << c.text;
    }
    auto t = json::from_text<SongRead>(R"({"what":"Session"})");
    ASSERT_FALSE(t);
    // Column 17 is the closing quote of "Session": the text reader points at the tag. The content
    // reader's messages above carry no position.
    EXPECT_EQ(t.error().message, "unknown variant `Session`" + expected_words + " at line 1 column 17");
    // Index 0 would be session to the content reader, but the value reader takes names only.
    auto v = json::from_value<SongRead>(*json::parse(R"({"what":0})"));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "invalid type: integer `0`, expected variant identifier");
    // A null is neither an object nor an array, so the error is about the request as a whole and
    // not about a missing tag.
    auto n = json::from_value<SongRead>(json::Value());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message, "invalid type: null, expected internally tagged enum SongRead");
}

}  // namespace
}  // namespace plevik
