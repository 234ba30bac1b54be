/*
 * Checks the clip list operations by running each on a small hand-built list and comparing the
 * outcome as text. The helper clip() builds the input, and the two show() overloads turn a
 * resulting list or a refusal into one line, so an expected value states order, position, length
 * and take offset together. List order is part of what is checked: clips later in the list lie on
 * top. Operations that can refuse return a result that has to be tested before it is dereferenced,
 * which is why ASSERT comes before the comparison. The tests share no state and can run in any
 * order.
 */
#include "domain/clip_stack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/write.hpp"

namespace clip_stack {
namespace {

// Sets the take, placement and name; gain, fades and pitch stay as Clip::make leaves them, so a
// test that needs them sets them afterwards.
Clip clip(std::uint64_t take, double position, double start, double duration, std::string name = "") {
    Clip c = Clip::make(take, position, start, duration);
    c.name = std::move(name);
    return c;
}

// "name@position+duration(start)" per clip, to compare lists at a glance.
std::string show(const ClipList& clips) {
    // Four significant digits hide small differences: a clip at 3.0004 prints as 3. A tolerance
    // finer than that needs its own check on the field.
    std::string out;
    char buf[128];
    for (const Clip& c : clips) {
        std::snprintf(buf, sizeof buf, "%s%s@%.4g+%.4g(%.4g)", out.empty() ? "" : " ", c.name.c_str(), c.position_s,
                      c.length(), c.start_s);
        out += buf;
    }
    return out;
}

// Prints kind, key and compact JSON params, so a refusal without params ends in {}.
std::string show(const Refusal& r) { return r.kind + " " + r.key + " " + json::to_compact(json::Value(r.params)); }

TEST(ClipStack, VisibleClipsAreLongerThanTenMilliseconds) {
    struct Case {
        std::optional<double> duration;
        bool visible;
    };
    // The bound is strict: exactly 0.01 s is still hidden, 0.0101 s shows. An absent duration
    // counts as hidden too.
    for (const Case& c : {Case{std::nullopt, false}, Case{0.0, false}, Case{0.01, false}, Case{0.0101, true},
                          Case{-1.0, false}, Case{5.0, true}}) {
        Clip x = Clip::make(0, 1, 0, 0);
        x.duration_s = c.duration;
        // The -99 just labels the absent duration in a failure message.
        EXPECT_EQ(is_visible(x), c.visible) << (c.duration ? *c.duration : -99);
    }
    ClipList list{clip(0, 0, 0, 1, "a"), clip(0, 1, 0, 0.01, "b"), clip(0, 2, 0, 0.0101, "c")};
    EXPECT_EQ(show(collect_sized_clips(list)), "a@0+1(0) c@2+0.0101(0)");
}

TEST(ClipStack, ClipAtRefusesOutsideTheList) {
    ClipList list{clip(0, 0, 0, 1), clip(0, 1, 0, 1)};
    EXPECT_TRUE(clip_at(list, 1));
    auto r = clip_at(list, 2);
    ASSERT_FALSE(r);
    // Indexes are passed from 0 but reported from 1: asking for 2 names clip 3 of 2.
    EXPECT_EQ(show(r.error()), R"(clip clip.unknown {"index":3,"count":2})");
}

TEST(ClipStack, EraseRangeWithItsEdgeTolerance) {
    struct Case {
        const char* what;
        ClipList clips;
        double from, to;
        std::string expected;
    };
    // In the first case x spans 1 to 5 and loses 2 to 4. The right piece begins 3 s into the clip,
    // so its take offset moves from 0 to 3 and the sound stays where it was in time. In the
    // tolerance cases an overlap of 0.001 s leaves the clip whole, and a leftover of 0.001 s on
    // either side is dropped instead of becoming a sliver.
    const std::vector<Case> cases{
        {"across", {clip(0, 1, 0, 4, "x")}, 2, 4, "x@1+1(0) x@4+1(3)"},
        {"starts within 0.002 of the end", {clip(0, 3.999, 0, 2, "x")}, 2, 4, "x@3.999+2(0)"},
        {"ends within 0.002 of the start", {clip(0, 1, 0, 1.001, "x")}, 2, 4, "x@1+1.001(0)"},
        {"inside", {clip(0, 2.5, 0, 1, "x")}, 2, 4, ""},
        {"inside within the tolerance", {clip(0, 1.999, 0, 2.002, "x")}, 2, 4, ""},
        {"pieces take the clip's place",
         {clip(0, 0, 0, 1, "a"), clip(1, 1, 0.5, 4, "x"), clip(0, 8, 0, 1, "b")},
         2,
         4,
         "a@0+1(0) x@1+1(0.5) x@4+1(3.5) b@8+1(0)"},
    };
    for (const Case& c : cases) EXPECT_EQ(show(erase_range(c.clips, c.from, c.to)), c.expected) << c.what;
}

TEST(ClipStack, KeepRangeAndCopyBlock) {
    // The kept part stays at 2 s on the timeline, it is not shifted to 0, and its take offset
    // grows by the 2 s cut from the front.
    EXPECT_EQ(show(keep_range({clip(0, 0, 0, 10, "a"), clip(0, 5, 0, 1, "b")}, 2, 4)), "a@2+2(2)");
    const ClipList list{clip(0, 1, 0, 2, "a"), clip(0, 6, 0, 2, "b")};
    // The range 3.5 to 5.5 falls in the gap between a (1 to 3) and b (6 to 8), so there is no
    // block to move and the result is empty.
    EXPECT_FALSE(copy_block(list, 3.5, 5.5, 10, false));
    // The fourth argument is an offset, not a target time. With the last one false the source
    // disappears from its old place; with true, as below, the original stays and the copy of b
    // lands at 6 + 4 = 10.
    auto moved = copy_block(list, 0, 4, -3, false);
    ASSERT_TRUE(moved);
    EXPECT_EQ(show(*moved), "b@6+2(0) a@0+2(0)");  // 1 - 3 stops at 0, on top
    auto copied = copy_block(list, 6, 8, 4, true);
    ASSERT_TRUE(copied);
    EXPECT_EQ(show(*copied), "a@1+2(0) b@6+2(0) b@10+2(0)");
}

TEST(ClipStack, MoveClipsPutsTheSetOnTop) {
    const ClipList list{clip(0, 3, 0, 1, "a"), clip(0, 5, 0, 1, "b"), clip(0, 10, 0, 1, "c")};
    // Moved clips keep their list order, a before c, although the set names 2 first. Each one
    // stops at 0 by itself: a goes from 3 to 0 instead of -1 while c goes the full 4 s to 6, so
    // the distance between them shrinks from 7 to 6.
    auto moved = move_clips(list, {2, 0}, -4);
    ASSERT_TRUE(moved);
    EXPECT_EQ(show(*moved), "b@5+1(0) a@0+1(0) c@6+1(0)");
    // Two indexes are unknown, 3 and 7; the refusal names the first, counted from 1.
    auto refused = move_clips(list, {0, 3, 7}, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(show(refused.error()), R"(clip clip.unknown {"index":4,"count":3})");
}

TEST(ClipStack, JoinsOnlyPiecesInStep) {
    // Two pieces are in step when position minus take offset agrees. Here that is 1 - 0.5 = 0.5,
    // against 0.5004 for the right piece.
    Clip left = clip(0, 1, 0.5, 2, "");
    left.fade_in_s = 0.1;
    left.fade_out_s = 0.7;
    Clip right = clip(0, 3.0004, 2.5, 2, "voix");  // origin 0.5004: within 0.001
    right.fade_out_s = 0.3;
    right.gain_db = -6;
    // The right piece comes first in the list, so the checks below show that left and right are
    // decided by time, not by list order or argument order.
    const ClipList list{right, clip(1, 9, 0, 1, "z"), left};
    auto joined = join_clips(list, 0, 2);
    ASSERT_TRUE(joined);
    // There are two layers: the outer result fails on an unknown index, the inner one is empty
    // when both clips exist but do not fit together.
    ASSERT_TRUE(*joined);
    // The left piece has no name, so the joined clip takes the right one's.
    EXPECT_EQ(show(**joined), "z@9+1(0) voix@1+4(0.5)");
    const Clip& j = (**joined).back();
    EXPECT_EQ(j.fade_in_s, 0.1);
    // The outer edges supply the fades; the left piece's 0.7 fade-out sat at the seam and is gone.
    EXPECT_EQ(j.fade_out_s, 0.3);
    EXPECT_EQ(j.gain_db, 0.0);  // the first piece's

    struct Case {
        const char* what;
        Clip other;
    };
    // Each case breaks one condition. The first has origin 0.5 but another take; the second has
    // the same take but origin 0.5015, which is 0.0015 off.
    for (const Case& c : {Case{"another take", clip(1, 3, 2.5, 2)}, Case{"out of step", clip(0, 3.0015, 2.5, 2)}}) {
        auto r = join_clips({left, c.other}, 0, 1);
        ASSERT_TRUE(r) << c.what;
        EXPECT_FALSE(*r) << c.what;
    }
    EXPECT_EQ(show(join_clips(list, 0, 5).error()), R"(clip clip.unknown {"index":6,"count":3})");
}

TEST(ClipStack, CompTilesTheOverlapWithBlocks) {
    // A spans 0 to 10 and B 3 to 6, so the blocks have to tile 3 to 6. What A has outside that
    // range comes back as a head and a tail.
    Clip a = clip(0, 0, 0, 10, "a");
    a.fade_in_s = 0.2;
    a.fade_out_s = 0.3;
    Clip b = clip(1, 3, 1, 3, "b");
    auto pieces = comp_clips(a, b, {{4.5, 6, "a"}, {3, 4.5, "b"}});  // out of order: sorted first
    ASSERT_TRUE(pieces) << show(pieces.error());
    // Blocks come first in time order, then head and tail. B's block starts at B's own offset 1,
    // while A's pieces have offsets equal to their positions because A starts at 0 in both.
    EXPECT_EQ(show(*pieces), "b@3+1.5(1) a@4.5+1.5(4.5) a@0+3(0) a@6+4(6)");
    // Edges at the seams between pieces carry no fade.
    EXPECT_EQ((*pieces)[0].fade_in_s, 0.0);
    EXPECT_EQ((*pieces)[1].fade_out_s, 0.0);
    EXPECT_EQ((*pieces)[2].fade_in_s, 0.2);  // head and tail keep A's fades
    EXPECT_EQ((*pieces)[3].fade_out_s, 0.3);

    // B's part past the overlap is dropped.
    auto tail = comp_clips(clip(0, 0, 0, 10, "a"), clip(1, 4, 0, 8, "b"), {{4, 10, "b"}});
    // The overlap runs from 4 to 10 because A ends there, so the block reaches A's end and no tail
    // of A is left.
    ASSERT_TRUE(tail);
    EXPECT_EQ(show(*tail), "b@4+6(0) a@0+4(0)");

    struct Case {
        const char* what;
        Clip other;
        std::vector<CompBlock> blocks;
        std::string key;
    };
    const Clip over = clip(1, 0, 0, 2, "b");
    const Clip a2 = clip(0, 0, 0, 2, "a");
    // An empty key means the comp is accepted. Missing the overlap's outer edges by 0.002 gives
    // comp.not_tiled, while the same 0.002 between two blocks gives comp.bad_block; a seam gap of
    // 0.0009 passes. Lengths of 0.005 are too short both for the overlap and for a block.
    const std::vector<Case> cases{
        {"two pieces", over, {{0, 1, "a"}, {1, 2, "b"}}, ""},
        {"overlap of 0.005", clip(1, 1.995, 0, 1), {{1.995, 2, "a"}}, "comp.no_overlap"},
        {"no blocks", over, {}, "comp.not_tiled"},
        {"short of the end", over, {{0, 1, "a"}, {1, 1.998, "b"}}, "comp.not_tiled"},
        {"late start", over, {{0.002, 2, "a"}}, "comp.not_tiled"},
        {"upper-case label", over, {{0, 1, "A"}, {1, 2, "b"}}, "comp.bad_block"},
        {"gap of 0.002", over, {{0, 1, "a"}, {1.002, 2, "b"}}, "comp.bad_block"},
        {"gap within 0.001", over, {{0, 1, "a"}, {1.0009, 2, "b"}}, ""},
        {"block of 0.005", over, {{0, 1.995, "a"}, {1.995, 2, "b"}}, "comp.bad_block"},
    };
    for (const Case& c : cases) {
        auto r = comp_clips(a2, c.other, c.blocks);
        EXPECT_EQ(r ? std::string() : r.error().key, c.key) << c.what;
        if (!r) {
            EXPECT_EQ(r.error().kind, "session") << c.what;
            EXPECT_TRUE(r.error().params.empty()) << c.what;
        }
    }
}

TEST(ClipStack, ActionsKeepLayeringRules) {
    // Clip b starts 1 s into its take, which gives the trims something to run into on the left.
    const ClipList list{clip(0, 0, 0, 2, "a"), clip(0, 4, 1, 2, "b"), clip(0, 8, 0, 2, "c")};
    struct Case {
        const char* what;
        Result<ClipList> got;
        std::string expected;
    };
    // move_clip takes an absolute position, unlike the offset of move_clips: -3 becomes 0, where
    // an offset would give 4 - 3 = 1. Trimming b's left edge to 2 stops at 3, where its take
    // offset reaches 0. With a take of 4 s its right edge stops at 4 + (4 - 1) = 7, length 3.
    // Trims that cross the opposite edge leave 0.02 s, so trimming left to 9 puts b at 6 - 0.02 =
    // 5.98. The new take lies from 5 to 15, so b keeps its 5 to 6 part, from that take's start.
    const std::vector<Case> cases{
        {"cut: pieces in place", cut_clip(list, 1, 5), "a@0+2(0) b@4+1(1) b@5+1(2) c@8+2(0)"},
        {"top", bring_to_top(list, 0), "b@4+2(1) c@8+2(0) a@0+2(0)"},
        {"top of the top", bring_to_top(list, 2), "a@0+2(0) b@4+2(1) c@8+2(0)"},
        {"move: on top, never before 0", move_clip(list, 1, -3), "a@0+2(0) c@8+2(0) b@0+2(1)"},
        {"delete", delete_clip(list, 1), "a@0+2(0) c@8+2(0)"},
        {"duplicate", duplicate_clip(list, 0), "a@0+2(0) b@4+2(1) c@8+2(0) a@2+2(0)"},
        {"repeat", repeat_clip(list, 2, 2), "a@0+2(0) b@4+2(1) c@8+2(0) c@10+2(0) c@12+2(0)"},
        {"trim left stops at the take's start", trim_clip(list, 1, 2.0, std::nullopt, 10),
         "a@0+2(0) b@3+3(0) c@8+2(0)"},
        {"trim right stops at the take's end", trim_clip(list, 1, std::nullopt, 20.0, 4),
         "a@0+2(0) b@4+3(1) c@8+2(0)"},
        {"trim right before the start", trim_clip(list, 1, std::nullopt, 1.0, 10),
         "a@0+2(0) b@4+0.02(1) c@8+2(0)"},
        {"trim left past the end", trim_clip(list, 1, 9.0, std::nullopt, 10), "a@0+2(0) b@5.98+0.02(2.98) c@8+2(0)"},
        {"take covering half", switch_take(list, 1, 3, 5, 10), "a@0+2(0) b@5+1(0) c@8+2(0)"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.got) << c.what << ": " << show(c.got.error());
        EXPECT_EQ(show(*c.got), c.expected) << c.what;
    }
    EXPECT_EQ(switch_take(list, 1, 3, 5, 10)->at(1).take, 3u);
}

TEST(ClipStack, ActionRefusals) {
    const ClipList list{clip(0, 0, 0, 2.5, "a")};
    struct Case {
        const char* what;
        Result<ClipList> got;
        std::string expected;
    };
    // A cut exactly 0.01 s from either edge is refused; 0.0101 passes below. The take number in a
    // refusal counts from 1 like the clip index, so take 4 is reported as 5.
    const std::vector<Case> cases{
        {"cut at start + 0.01", cut_clip(list, 0, 0.01),
         R"(clip clip.cut_point_outside {"seconds":0.01,"index":1})"},
        {"cut at end - 0.01", cut_clip(list, 0, 2.49),
         R"(clip clip.cut_point_outside {"seconds":2.49,"index":1})"},
        {"repeat 257", repeat_clip(list, 0, 257), "clip clip.repeat_range {}"},
        {"repeat -1", repeat_clip(list, 0, -1), "clip clip.repeat_range {}"},
        {"take after the clip", switch_take(list, 0, 4, 3.0, 5), R"(clip clip.take_does_not_cover {"take":5})"},
        {"name of 61", rename_clip(list, 0, std::string(61, 'x')),
         R"(clip clip.name_too_long {"length":61,"max":60})"},
        {"unknown index", delete_clip(list, 1), R"(clip clip.unknown {"index":2,"count":1})"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.got) << c.what;
        EXPECT_EQ(show(c.got.error()), c.expected) << c.what;
    }
    EXPECT_TRUE(cut_clip(list, 0, 0.0101));
    // 256 is the largest accepted count. It means copies added, so the list holds 257 clips and
    // the last one starts at 256 x 2.5 = 640 s.
    EXPECT_EQ(repeat_clip(list, 0, 256)->size(), 257u);
    EXPECT_EQ(repeat_clip(list, 0, 256)->back().position_s, 256 * 2.5);
}

TEST(ClipStack, NamesAreNormalizedAndCountedInCharacters) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Runs of white space become one space and the ends are trimmed. The no-break space U+00A0 and
    // the wide space U+3000 count as white space too, so a check on ASCII blanks would not be
    // enough.
    for (const Case& c : {Case{"  Voix   du \t refrain ", "Voix du refrain"}, Case{" \n ", ""},
                          Case{"a\u00a0b\u3000c", "a b c"}, Case{"été", "été"}})
        EXPECT_EQ(normalize_name(c.text), c.expected);
    const ClipList list{clip(0, 0, 0, 1)};
    std::string accented;
    // Each é takes two bytes in UTF-8, so a limit counted in bytes would already refuse this name
    // of 60 characters.
    for (int i = 0; i < 60; ++i) accented += "é";
    auto ok = rename_clip(list, 0, accented);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->front().name, accented);
    EXPECT_FALSE(rename_clip(list, 0, accented + "e"));
}

TEST(ClipStack, ConfigureClampsGainAndFades) {
    const ClipList list{clip(0, 0, 0, 2)};
    // Values out of range are clamped, not refused: gain stays within -60 to 12 dB, a 5 s fade on
    // this 2 s clip becomes 1 s, and a negative fade becomes 0.
    auto c = configure_clip(list, 0, 20.0, 5.0, -1.0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->front().gain_db, 12.0);
    EXPECT_EQ(c->front().fade_in_s, 1.0);
    EXPECT_EQ(c->front().fade_out_s, 0.0);
    EXPECT_EQ(configure_clip(list, 0, -100.0, std::nullopt, std::nullopt)->front().gain_db, -60.0);
}

TEST(ClipStack, SetPitchReducesTheKey) {
    Clip c = clip(0, 0, 0, 1);
    c.other.push_unique("color", json::Value("red"));
    // The key wraps into 0 to 11. A plain C++ remainder would leave -1 negative, but 11 is
    // expected.
    for (auto [key, stored] : {std::pair{-1, 11}, std::pair{12, 0}, std::pair{11, 11}}) {
        auto r = set_pitch({c, clip(0, 2, 0, 1)}, 0, key, "minor", json::Array{});
        ASSERT_TRUE(r);
        EXPECT_EQ(json::to_compact(*r->front().pitch),
                  R"({"key":)" + std::to_string(stored) + R"(,"scale":"minor","edits":[]})");
        EXPECT_EQ(r->front().other.size(), 1u);
        EXPECT_FALSE(r->back().pitch);
    }
}

TEST(ClipStack, CopiesCarryEveryOtherField) {
    Clip c = clip(2, 1, 0.5, 4, "x");
    c.gain_db = -3;
    c.normalization_lufs = -14;
    c.pitch = json::Value(json::Object{});
    c.other.push_unique("color", json::Value("red"));
    // Removing 2 to 3 from a clip that spans 1 to 5 leaves two pieces, and both have to carry the
    // fields set above, including the free-form ones in other.
    auto pieces = erase_range({c}, 2, 3);
    ASSERT_EQ(pieces.size(), 2u);
    for (const Clip& p : pieces) {
        EXPECT_EQ(p.take, 2u);
        EXPECT_EQ(p.gain_db, -3.0);
        EXPECT_EQ(p.normalization_lufs, -14.0);
        EXPECT_TRUE(p.pitch);
        EXPECT_EQ(json::to_compact(json::Value(p.other)), R"({"color":"red"})");
    }
}

}  // namespace
}  // namespace clip_stack
