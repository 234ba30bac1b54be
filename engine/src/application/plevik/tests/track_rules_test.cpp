/*
 * Checks the rules that names and track settings must pass: each check returns the accepted value
 * or a refusal with a key and parameters. Refusals are compared as one string of key and compact
 * JSON, which fixes the parameter names and their order. The tests are independent and mostly sit
 * on the edges of each range.
 */
#include "application/plevik/tracks/track_rules.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace plevik {
namespace {

std::string refusal_text(const RefusalDto& r) { return r.key + " " + json::to_compact(r.params); }

TEST(NameRule, CodePointsEdgesAndInnerSpaces) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The limit is 40 characters, and one more is refused.
    const std::string forty(40, 'a');
    // These 40 letters take 80 bytes in UTF-8, so accepting them shows that code points are
    // counted and not bytes.
    std::string forty_accents;
    for (int i = 0; i < 40; ++i) forty_accents += "é";
    // Inner spaces may repeat, but a tab or a no-break space is refused, and so is a byte that is
    // not valid UTF-8. In "a\xc2\xa0" "b" the literal is split because the hex escape would
    // otherwise take the b as another digit.
    for (const Case& c : std::vector<Case>{
             {"a", true}, {"7", true}, {" ", false}, {"", false}, {forty, true}, {forty + "a", false},
             {"é", true}, {forty_accents, true}, {"deux mots", true}, {"deux  mots", true},
             {" deux", false}, {"deux ", false}, {"deux\tmots", false}, {"Élan", false}, {"élan", true},
             {"straße", false}, {"hé!", false}, {"a_b-c", true}, {"a\xc2\xa0" "b", false}, {"\xff", false},
         }) {
        EXPECT_EQ(is_valid_name(c.name), c.valid) << c.name;
    }
    auto r = check_name("x!", "song");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "session");
    EXPECT_EQ(refusal_text(r.error()), R"(session.invalid_name {"what":"song","name":"x!"})");
}

TEST(FolderRule, WhiteSpaceCollapsesBeforeTheNameRule) {
    EXPECT_EQ(check_folder_name("  deux \t\n  mots  ").value(), "deux mots");
    // The three bytes are U+3000, the ideographic space, which collapses like the others. An empty
    // result is accepted here, although the name rule alone refuses an empty name.
    EXPECT_EQ(check_folder_name(" \t\xe3\x80\x80 ").value(), "");
    auto r = check_folder_name(" x!");
    // The refusal carries the collapsed name, without the leading space that was passed in.
    ASSERT_FALSE(r);
    EXPECT_EQ(refusal_text(r.error()), R"(session.invalid_name {"what":"track folder","name":"x!"})");
}

TEST(TrackSettings, AcceptedSetsAndRefusals) {
    EXPECT_EQ(check_track_kind("bus").value(), "bus");
    EXPECT_EQ(refusal_text(check_track_kind("Audio").error()),
              R"(session.track_kind_invalid {"kind":"Audio","known":"audio, instrument, bus"})");
    for (const char* ok : {"", "track-1", "track-8"}) EXPECT_TRUE(check_track_color(ok)) << ok;
    // The whole string has to match, so a trailing space or an extra digit is refused.
    for (const char* bad : {"track-9", "track-0", "TRACK-1", "track-10", "track-1 "}) {
        auto r = check_track_color(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(refusal_text(r.error()), std::string(R"(session.track_color_invalid {"color":")") + bad + "\"}");
    }
    // Inputs count from 1 to 16; 0 and 17 are the first values outside, and both report the
    // maximum.
    EXPECT_EQ(check_input_channel(1).value(), 1);
    EXPECT_EQ(check_input_channel(16).value(), 16);
    EXPECT_EQ(refusal_text(check_input_channel(0).error()), R"(session.input_range {"max":16})");
    EXPECT_EQ(refusal_text(check_input_channel(17).error()), R"(session.input_range {"max":16})");
    // Here 0 is a valid choice, unlike in the input check above.
    EXPECT_EQ(check_track_channel(0).value(), 0);
    EXPECT_EQ(refusal_text(check_track_channel(3).error()), R"(session.track_channel_invalid {"channel":3})");
    EXPECT_EQ(refusal_text(check_track_channel(-1).error()), R"(session.track_channel_invalid {"channel":-1})");
    EXPECT_EQ(refusal_text(check_track_channels(0).error()), R"(session.track_channels_invalid {"channels":0})");
    EXPECT_EQ(refusal_text(check_track_channels(3).error()), R"(session.track_channels_invalid {"channels":3})");
    EXPECT_EQ(check_track_channels(2).value(), 2);
}

}  // namespace
}  // namespace plevik
