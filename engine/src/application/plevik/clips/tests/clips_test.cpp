// The clip editor on documents in memory: labels and the shared helpers.
// The edits themselves are tested through the plevik tool.

#include "application/plevik/clips/clips.hpp"

#include <gtest/gtest.h>

#include "application/plevik/reads/describe.hpp"
#include "application/plevik/core/edit.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik::clips {
namespace {

// Flattens a refusal to kind, key and compact params, so one string comparison also covers the
// order of the params.
std::string shown(const RefusalDto& r) { return r.kind + " " + r.key + " " + json::to_compact(r.params); }

// Sends each op through the real parser and compares the label describe_edit gives it. A new clip
// op needs a row here to be covered.
TEST(ClipEditor, EveryOpHasItsLabel) {
    struct Case {
        const char* edit;
        const char* label;
    };
    // The move row names the same clip twice and still expects 2, and the paste row counts audio
    // and midi clips together as 3: labels count entries, not distinct clips.
    for (const Case& c : {
             Case{R"({"op":"clip","track":"Voix","action":"cut","clip":1})", "clips cut (Voix)"},
             Case{R"({"op":"place","track":"Voix","source_track":"B","take":1,"position_bar":1})", "clips place (Voix)"},
             Case{R"({"op":"move","clips":[{"track":"a","n":1},{"track":"a","n":1}],"delta_bars":1})",
                  "clips move 2 clip(s)"},
             Case{R"({"op":"comp","track":"Voix","a":1,"b":2,"blocks":[]})", "clips comp (Voix)"},
             Case{R"({"op":"zone","track":"Voix","start_bar":1,"end_bar":2,"mode":"erase"})", "clips zone erase (Voix)"},
             Case{R"({"op":"paste","clips":[{"track":"a","n":1,"kind":""},{"track":"a","n":2,"kind":""},
                  {"track":"b","n":1,"kind":"midi"}],"position_bar":1})",
                  "clips paste 3 clip(s)"},
             Case{R"({"op":"normalize","track":"Voix"})", "clips normalize (Voix)"},
             Case{R"({"op":"keep_regions","track":"Voix","regions":[]})", "clips keep regions (Voix)"},
             Case{R"({"op":"join","track":"Voix","clip":1})", "clips join (Voix)"},
             Case{R"({"op":"adopt_take","track":"Voix","clip":1,"take":{"file":"f","date":"d"}})",
                  "clips adopt take (Voix)"},
             Case{R"({"op":"warp","track":"Voix","clip":1})", "clips warp (Voix)"},
             Case{R"({"op":"lay_takes","track":"Voix","clips":[]})", "clips lay takes (Voix)"},
             Case{R"({"op":"choose_lap","track":"Voix","take":1,"lap":1})", "clips choose lap (Voix)"},
             Case{R"({"op":"pitch","track":"Voix","clip":1,"key":0,"scale":"major","edits":[]})", "clips pitch (Voix)"},
         }) {
        // Skips the row's opening brace and puts the family in front, so {"op":"join",...} becomes
        // {"family":"clips","op":"join",...}.
        std::string text = std::string(R"({"family":"clips",)") + (c.edit + 1);
        auto edit = edit_from_value(*json::parse(text));
        ASSERT_TRUE(edit) << text << ": " << edit.error().message;
        EXPECT_EQ(plevik::describe_edit(*edit), c.label) << text;
    }
}

// User numbers count from one and indexes from zero, so with two clips 1 and 2 resolve to 0 and 1.
// Zero, negative and too large numbers are refused with the number as it was given.
TEST(ClipEditor, ClipNumbersCountFromOne) {
    struct Case {
        std::int64_t number;
        std::size_t length;
        std::string expected;
    };
    for (const Case& c : {Case{1, 2, "0"}, Case{2, 2, "1"},
                          Case{0, 2, R"(session session.clip_unknown {"clip":0,"count":2,"track":"Voix"})"},
                          Case{-1, 2, R"(session session.clip_unknown {"clip":-1,"count":2,"track":"Voix"})"},
                          Case{3, 2, R"(session session.clip_unknown {"clip":3,"count":2,"track":"Voix"})"},
                          Case{INT64_MAX, 0,
                               R"(session session.clip_unknown {"clip":9223372036854775807,"count":0,"track":"Voix"})"}}) {
        auto r = resolve_clip_ref(c.length, c.number, "Voix");
        // The expected text is either the index or the flattened refusal, so one table holds both
        // kinds of result.
        EXPECT_EQ(r ? std::to_string(*r) : shown(r.error()), c.expected) << c.number;
    }
    // One bad number refuses the whole list, and the first bad one in the given order is reported:
    // 7 here, not the 0 after it.
    const std::vector<std::int64_t> numbers{2, 1, 7, 0};
    auto refs = resolve_clip_refs(numbers, 3, "B");
    ASSERT_FALSE(refs);
    EXPECT_EQ(shown(refs.error()), R"(session session.clip_unknown {"clip":7,"count":3,"track":"B"})");
    // This refusal differs from the one above in kind, key and params, and passes the 0 on
    // unchanged.
    EXPECT_EQ(shown(unknown_clip_refusal(0, 4)), R"(clip clip.unknown {"index":0,"count":4})");
    EXPECT_EQ(shown(require_position(std::nullopt, "move").error()),
              R"(session session.position_required {"action":"move"})");
}

// Covers the rounding of pitch moves written to the document, then the two lap helpers that
// choose_lap relies on.
TEST(ClipEditor, PitchMovesAndLapStarts) {
    // A negative start is raised to 0 and a zero duration to 0.001. Starts keep four decimals and
    // cents two. The cents values lie exactly halfway, so they show that ties go to the even
    // digit: 25.125 gives 25.12, 0.375 gives 0.38 and 0.125 gives 0.12.
    const std::vector<PitchMove> moves{{-0.5, 0, 25.125}, {1.23456, 0.5, 0.375}, {2, 1, 0.125}};
    EXPECT_EQ(json::to_compact(json::Value(pitch_moves_json(moves))),
              R"([{"start_s":0.0,"duration_s":0.001,"cents":25.12},{"start_s":1.2346,"duration_s":0.5,"cents":0.38},)"
              R"({"start_s":2.0,"duration_s":1.0,"cents":0.12}])");
    // Lap 2 has no start and the last element is a bare number; both are skipped without an error.
    auto laps = json::parse(R"([{"lap":1,"start_s":0},{"lap":2},{"lap":3,"start_s":2.5},3])");
    EXPECT_EQ(lap_starts(laps->as_array()), (std::vector<double>{0, 2.5}));

    // The first clip is 0.0005 s from a lap start and goes. The second starts on a lap but belongs
    // to another take, the third is near no lap, and the fourth misses 2.5 by 0.002 s, so these
    // three stay.
    std::vector<Clip> list{Clip::make(0, 0, 0.0005, 1), Clip::make(1, 0, 0, 1), Clip::make(0, 2, 1, 1),
                           Clip::make(0, 3, 2.502, 1)};
    const std::vector<double> starts{0, 2.5};
    auto kept = remove_clips_at(list, 0, starts);
    ASSERT_EQ(kept.size(), 3u);  // only the first shows a lap (within 0.001 s)
    EXPECT_EQ(kept[0].take, 1u);
    EXPECT_EQ(kept[2].start_s, 2.502);
}

}  // namespace
}  // namespace plevik::clips
