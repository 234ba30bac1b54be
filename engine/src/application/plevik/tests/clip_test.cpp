/*
 * Checks how a Clip is read from JSON and written back, and how a track's "clips" array is read
 * and replaced. Table rows hold input text and one expected string, which is either the compact
 * JSON written back or the reading error, so good and bad input go through the same helpers. The
 * comparisons are on exact text, so key order and number form count: a double is written as 1.0,
 * the integer take as 1. Only the writing tests start from a Clip or a list that is then stored in
 * an object.
 */
#include "application/plevik/clips/clip.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/write.hpp"

namespace plevik {
namespace {

// A parse failure marks the test as failed but doesn't stop it; the default Value then stands in,
// so the caller never dereferences an empty result.
json::Value parsed(const char* text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// A clip read from a value and written back, or the reading error.
std::string round_trip(const char* text) {
    auto c = json::from_value<Clip>(parsed(text));
    // Errors return through the same string as written JSON, which lets one table mix both
    // outcomes.
    return c ? json::to_compact(json::to_value(*c)) : c.error().message;
}

struct Case {
    const char* text;
    std::string expected;
};

TEST(Clip, ReadsDefaultsAndWritesEveryDeclaredKey) {
    // Only the two required keys are given, so the values below, apart from take and position_s,
    // come from the defaults.
    auto c = json::from_value<Clip>(parsed(R"({"take":0,"position_s":1})"));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->take, 0u);
    EXPECT_EQ(c->position_s, 1.0);
    EXPECT_EQ(c->start_s, 0.0);
    EXPECT_EQ(c->gain_db, 0.0);
    EXPECT_EQ(c->fade_in_s, 0.0);
    EXPECT_EQ(c->fade_out_s, 0.0);
    EXPECT_EQ(c->name, "");
    EXPECT_FALSE(c->duration_s);
    EXPECT_FALSE(c->normalization_lufs);
    EXPECT_FALSE(c->pitch);
    EXPECT_TRUE(c->other.empty());
    // An absent duration_s or normalization_lufs is still written, as null, while an absent pitch
    // is left out altogether.
    EXPECT_EQ(json::to_compact(json::to_value(*c)),
              R"({"take":0,"position_s":1.0,"start_s":0.0,"duration_s":null,"gain_db":0.0,"fade_in_s":0.0,)"
              R"("fade_out_s":0.0,"name":"","normalization_lufs":null})");
}

TEST(Clip, RoundTripKeepsUnknownKeysAfterDeclaredOnes) {
    // The first row shows that a null pitch is dropped like a missing one. In the second, a, b and
    // c are scattered among declared keys and come out after them in their input order, with the
    // null c kept. In the third, integers become doubles (-14 gives -14.0), but pitch is carried
    // as it stands, so even 0 is accepted and stays 0.
    for (const Case& c : {
             Case{R"({"pitch":null,"duration_s":null,"take":1,"position_s":2})",
                  R"({"take":1,"position_s":2.0,"start_s":0.0,"duration_s":null,"gain_db":0.0,"fade_in_s":0.0,)"
                  R"("fade_out_s":0.0,"name":"","normalization_lufs":null})"},
             Case{R"({"a":1,"take":0,"b":{"y":1,"x":[2.5]},"position_s":0.5,"pitch":{"key":3,"edits":[]},"c":null})",
                  R"({"take":0,"position_s":0.5,"start_s":0.0,"duration_s":null,"gain_db":0.0,"fade_in_s":0.0,)"
                  R"("fade_out_s":0.0,"name":"","normalization_lufs":null,"pitch":{"key":3,"edits":[]},)"
                  R"("a":1,"b":{"y":1,"x":[2.5]},"c":null})"},
             Case{R"({"name":"Lead","normalization_lufs":-14,"fade_out_s":0.1,"fade_in_s":0.2,"gain_db":-3,)"
                  R"("duration_s":4,"start_s":1.5,"position_s":8,"take":2,"pitch":0})",
                  R"({"take":2,"position_s":8.0,"start_s":1.5,"duration_s":4.0,"gain_db":-3.0,"fade_in_s":0.2,)"
                  R"("fade_out_s":0.1,"name":"Lead","normalization_lufs":-14.0,"pitch":0})"},
         }) {
        EXPECT_EQ(round_trip(c.text), c.expected) << c.text;
    }
}

TEST(Clip, ReadingErrors) {
    // Numbers aren't coerced for take: 1.0 is the wrong type, while -1 is an integer outside the
    // unsigned range and gets the "invalid value" wording instead. A null is refused for start_s,
    // gain_db, fade_out_s and name, even though leaving start_s or name out gives a default. The
    // unknown key x is no error by itself; the second row fails only because position_s is absent.
    for (const Case& c : {
             Case{R"({"position_s":1})", "missing field `take`"},
             Case{R"({"take":0,"x":1})", "missing field `position_s`"},
             Case{R"({"take":1.0,"position_s":0})", "invalid type: floating point `1.0`, expected u64"},
             Case{R"({"take":-1,"position_s":0})", "invalid value: integer `-1`, expected u64"},
             Case{R"({"take":"1","position_s":0})", "invalid type: string \"1\", expected u64"},
             Case{R"({"take":0,"position_s":"0"})", "invalid type: string \"0\", expected f64"},
             Case{R"({"take":0,"position_s":0,"start_s":null})", "invalid type: null, expected f64"},
             Case{R"({"take":0,"position_s":0,"gain_db":null})", "invalid type: null, expected f64"},
             Case{R"({"take":0,"position_s":0,"fade_out_s":null})", "invalid type: null, expected f64"},
             Case{R"({"take":0,"position_s":0,"name":null})", "invalid type: null, expected a string"},
             Case{R"({"take":0,"position_s":0,"duration_s":"4"})", "invalid type: string \"4\", expected f64"},
             // A bad value is met before a missing key is settled.
             Case{R"({"gain_db":"0"})", "invalid type: string \"0\", expected f64"},
             // Only the object form is a clip.
             Case{R"([0,1])", "invalid type: sequence, expected struct Clip"},
             Case{R"(3)", "invalid type: integer `3`, expected struct Clip"},
         }) {
        EXPECT_EQ(round_trip(c.text), c.expected) << c.text;
    }
}

TEST(Clip, EverySourceKeepsUnknownKeys) {
    // Text, parsed content and values are separate ways into the reader, and each has to collect
    // undeclared keys in `other`. The unknown key stands first here and between declared keys
    // below, so its position must not matter.
    auto t = json::from_text<Clip>(R"({"z":1,"take":0,"position_s":0})");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(json::to_compact(json::Value(t->other)), R"({"z":1})");
    auto b = json::from_content<Clip>(*json::parse_content(R"({"take":0,"y":[1],"position_s":0})"));
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(json::to_compact(json::Value(b->other)), R"({"y":[1]})");
}

TEST(Clip, NonFiniteNumbersAreWrittenAsNull) {
    Clip c;
    // JSON has no infinity or NaN, so the writer has to replace them. A gain_db takes the null
    // form too, although it is not an optional field.
    c.gain_db = std::numeric_limits<double>::infinity();
    c.duration_s = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(json::to_compact(json::to_value(c)),
              R"({"take":0,"position_s":0.0,"start_s":0.0,"duration_s":null,"gain_db":null,"fade_in_s":0.0,)"
              R"("fade_out_s":0.0,"name":"","normalization_lufs":null})");
}

// The clips of a track, or the reading error.
std::string track_clips(const char* track) {
    // The text must hold a JSON object, since read_clips works on a track's object and looks up
    // "clips" itself.
    auto clips = read_clips(parsed(track).as_object());
    if (!clips) return clips.error().message;
    std::string out;
    for (const Clip& c : *clips) out += std::to_string(c.take) + "@" + json::to_compact(json::Value(c.position_s)) + " ";
    return out;
}

TEST(Clip, TrackClips) {
    // A missing "clips" key means no clips, just like an empty array, but a null one is an error.
    // One bad element fails the whole list: the valid clips around the 3 are not returned.
    for (const Case& c : {
             Case{R"({"name":"t"})", ""},
             Case{R"({"clips":[]})", ""},
             Case{R"({"clips":[{"take":0,"position_s":1},{"take":2,"position_s":0.5}]})", "0@1.0 2@0.5 "},
             Case{R"({"clips":{}})", "invalid type: map, expected a sequence"},
             Case{R"({"clips":null})", "invalid type: null, expected a sequence"},
             Case{R"({"clips":[{"take":0,"position_s":1},3,{"take":0,"position_s":1}]})",
                  "invalid type: integer `3`, expected struct Clip"},
             Case{R"({"clips":[{"take":0,"position_s":1},{"take":-1,"position_s":1}]})",
                  "invalid value: integer `-1`, expected u64"},
         }) {
        EXPECT_EQ(track_clips(c.text), c.expected) << c.text;
    }
}

TEST(Clip, WritingTrackClipsKeepsTheKeyInPlace) {
    auto one = json::from_value<std::vector<Clip>>(parsed(R"([{"take":1,"position_s":2,"keep":true}])"));
    ASSERT_TRUE(one) << one.error().message;
    const std::string written =
        R"([{"take":1,"position_s":2.0,"start_s":0.0,"duration_s":null,"gain_db":0.0,"fade_in_s":0.0,)"
        R"("fade_out_s":0.0,"name":"","normalization_lufs":null,"keep":true}])";
    // "clips" sits between two other keys, so removing it and appending it again would show up as
    // a changed order.
    json::Value track = parsed(R"({"name":"t","clips":[],"takes":[]})");
    // The object is changed through the reference from as_object(), so `track` itself holds the
    // result compared below.
    write_clips(track.as_object(), *one);
    EXPECT_EQ(json::to_compact(track), R"({"name":"t","clips":)" + written + R"(,"takes":[]})");
    // With no "clips" key to replace, the new one goes at the end of the object.
    json::Value bare = parsed(R"({"name":"t"})");
    write_clips(bare.as_object(), *one);
    EXPECT_EQ(json::to_compact(bare), R"({"name":"t","clips":)" + written + "}");
}

}  // namespace
}  // namespace plevik
