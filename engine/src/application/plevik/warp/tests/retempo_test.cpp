// Retempo without files: spans of a track, re-timed clips, pitch edits and
// automation points.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/plevik/core/document.hpp"
#include "application/plevik/warp/retempo.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik::retempo {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. Bad text is reported with its
// content and the test goes on with a null value.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

TEST(TakeSpans, ClipsShareASpanOnlyWithTheSameTakeAndAlignment) {
    // The arguments are take, position, source start and duration, so the anchor is the second
    // minus the third.
    std::vector<Clip> clips{
        Clip::make(0, 0.0, 0.0, 1.0),   // span 0
        Clip::make(0, 1.5, 1.5, 0.5),   // the split rest of it: span 0
        Clip::make(0, 5.0, 3.0, 1.0),   // same take, moved: span 1
        Clip::make(1, 1.0, 1.0, 1.0),   // other take, same anchor: span 2
        Clip::make(0, 1.2, 1.2000004, 0.3),  // anchor within half a microsecond: span 0
    };
    const TrackSpans s = take_spans(clips);
    // The anchors in microseconds are 0, 0, 2000000, 0 and -0.4, and the last rounds to 0. The
    // fourth clip matches on the anchor but reads another take, so it opens span 2.
    EXPECT_EQ(s.clip_span, (std::vector<std::size_t>{0, 0, 1, 2, 0}));
    // An ASSERT, because the lines below index into the spans.
    ASSERT_EQ(s.spans.size(), 3u);
    EXPECT_EQ(s.spans[0].take, 0u);
    EXPECT_DOUBLE_EQ(s.spans[0].first_source_s, 0.0);
    // The second clip sets this end, 1.5 + 0.5; the first ends at 1.0 and the fifth just after
    // 1.5.
    EXPECT_DOUBLE_EQ(s.spans[0].last_source_s, 2.0);
    EXPECT_DOUBLE_EQ(s.spans[1].anchor_s, 2.0);
    EXPECT_DOUBLE_EQ(s.spans[1].first_source_s, 3.0);
    EXPECT_EQ(s.spans[2].take, 1u);
}

TEST(RetimeClip, PositionLengthFadesAndPitchFollowTheBeats) {
    const tempo::TempoMap old_map = tempo::constant_tempo_map(120, 4);
    struct Case {
        double bpm;
        double position, duration, fade;
        double pitch_start, pitch_duration;
    };
    // 120 -> 60: twice as long; 120 -> 240: half, the fade cut to half the clip.
    const std::vector<Case> cases = {{60, 4, 2, 0.8, 1, 0.5}, {240, 1, 0.5, 0.25, 0.25, 0.125}};
    for (const Case& c : cases) {
        const tempo::TempoMap new_map = tempo::constant_tempo_map(c.bpm, 4);
        // Covers 2.0 to 3.0 s on the old map. At 60 bpm that becomes 4.0 to 6.0 s, at 240 bpm 1.0
        // to 1.5 s.
        Clip clip = Clip::make(0, 2.0, 0.5, 1.0);
        clip.fade_in_s = 0.8;
        clip.fade_out_s = 0.1;
        clip.gain_db = -3;
        // Three kinds of entry: a complete edit, one without a duration, and a bare number that
        // must pass through untouched.
        clip.pitch = parsed(R"({"key":2,"edits":[{"start_s":0.5,"duration_s":0.25,"cents":10},{"start_s":0.5},7]})");
        // The span starts at source 0.0, and 1.5 is the clip's anchor, 2.0 - 0.5, so span and clip
        // agree on the alignment.
        const tempo::RemappedSpan span = tempo::remap_span(old_map, new_map, 0, 0.0, 1.5, 2.0);
        const Clip out = retime_clip(clip, span, 4, 1, old_map, new_map);
        // First new take 4 plus span 1.
        EXPECT_EQ(out.take, 5u);
        EXPECT_DOUBLE_EQ(out.position_s, c.position);
        EXPECT_DOUBLE_EQ(*out.duration_s, c.duration);
        EXPECT_DOUBLE_EQ(out.start_s, c.position - span.new_start_s);
        // At 60 bpm half the clip is 1.0 s and the 0.8 s fade stays whole; at 240 bpm half is 0.25
        // s and cuts it.
        EXPECT_DOUBLE_EQ(out.fade_in_s, c.fade);
        EXPECT_DOUBLE_EQ(out.fade_out_s, 0.1);
        EXPECT_EQ(out.gain_db, -3);
        const json::Array& edits = out.pitch->get("edits")->as_array();
        EXPECT_DOUBLE_EQ(edits[0].get("start_s")->number().as_double(), c.pitch_start);
        EXPECT_DOUBLE_EQ(edits[0].get("duration_s")->number().as_double(), c.pitch_duration);
        EXPECT_EQ(json::to_compact(*edits[0].get("cents")), "10");
        EXPECT_DOUBLE_EQ(edits[1].get("duration_s")->number().as_double(), 0.0);  // missing: 0 after
        EXPECT_EQ(json::to_compact(edits[2]), "7");
        EXPECT_EQ(json::to_compact(*out.pitch->get("key")), "2");
    }
}

TEST(RetimeAutomation, NumericPositionsOnlyAndNeverBeforeZero) {
    // Next to the two numeric points stand a point without a position, one with a text position, a
    // track whose automation is not an array, and a track that is not an object. Those must
    // neither fail nor change.
    json::Value doc = parsed(R"({"bpm":60,"tracks":[
        {"name":"A","automation":[{"target":"volume","points":[{"position_s":-1,"value":1},{"position_s":2,"value":0.5},
                                                             {"value":3},{"position_s":"x"}]}]},
        {"name":"B","automation":"none"}, 7]})");
    auto map = session_tempo_map(doc);
    ASSERT_TRUE(map);
    // The map stored here does not affect the result, since retime_automation works from the two
    // maps passed to it.
    EditContext ctx{*map, std::move(doc), json::Value(), {}};
    retime_automation(ctx, tempo::constant_tempo_map(120, 4), tempo::constant_tempo_map(60, 4));
    EXPECT_EQ(json::to_compact(*ctx.document.get("tracks")->as_array()[0].get("automation")),
              R"([{"target":"volume","points":[{"position_s":0.0,"value":1},{"position_s":4.0,"value":0.5},)"
              R"({"value":3},{"position_s":"x"}]}])");
}

TEST(Retempo, TheSameEventsChangeNothingAndSetNoDetail) {
    // The clip reads a take the track does not have. Planning would refuse that, so an applied
    // outcome shows that equal maps return before any planning.
    const std::string text = R"({"bpm":120,"tracks":[{"name":"A","takes":[],"clips":[{"take":0,"position_s":1}]}]})";
    json::Value doc = parsed(text);
    auto map = session_tempo_map(doc);
    ASSERT_TRUE(map);
    EditContext ctx{*map, std::move(doc), json::Value(), {}};
    EXPECT_TRUE(apply_retempo(ctx, *map).is_applied());
    EXPECT_TRUE(ctx.detail.is_null());
    // Both sides go through the same writer, so only the content is compared, not the spacing of
    // the text.
    EXPECT_EQ(json::to_compact(ctx.document), json::to_compact(parsed(text)));
}

TEST(Retempo, WithoutAudioClipsAutomationStillMoves) {
    // Both tracks are frozen, yet neither may refuse: S is an instrument and G has no clips, and
    // both are passed over before the frozen test.
    json::Value doc = parsed(R"({"bpm":60,"tracks":[{"name":"S","kind":"instrument","frozen":true,
        "clips":[{"take":0,"position_s":1,"duration_s":1}],
        "automation":[{"points":[{"position_s":1}]}]},{"name":"G","frozen":true,"clips":[]}]})");
    const tempo::TempoMap old_map = tempo::constant_tempo_map(120, 4);
    EditContext ctx{old_map, std::move(doc), json::Value(), {}};
    ASSERT_TRUE(apply_retempo(ctx, old_map).is_applied());
    EXPECT_EQ(json::to_compact(ctx.detail), R"({"stretched_takes":0})");
    EXPECT_EQ(json::to_compact(*ctx.document.get("tracks")->as_array()[0].get("automation")),
              R"([{"points":[{"position_s":2.0}]}])");
    // The context must end up with the map built from the document's 60 bpm, not the 120 bpm it
    // was given.
    EXPECT_EQ(ctx.tempo_map.spec().tempos.front().bpm, 60.0);
}

TEST(Retempo, RefusalsComeBeforeAnyFileIsRead) {
    struct Case {
        std::string tracks;
        std::string want;
    };
    // One case for each check, in the order apply_retempo and plan_jobs reach them, except the
    // last, which fails earlier, at parsing the clips. The second track has one take, so the
    // refused file name carries number 2.
    const std::vector<Case> cases = {
        {R"([{"name":"F","frozen":true,"takes":[{"file":"x.wav"}],"clips":[{"take":0,"position_s":1,"duration_s":1}]}])",
         R"(track.frozen {"track":"F"})"},
        {R"([{"name":"../x","takes":[{"file":"x.wav"}],"clips":[{"take":0,"position_s":1,"duration_s":1}]}])",
         R"(track.file_outside_song {"track":"../x","file":"pistes/../x/prise_2.wav"})"},
        {R"([{"name":"M","takes":[],"clips":[{"take":0,"position_s":1,"duration_s":1}]}])",
         R"(session.broken {"detail":"clip reads a missing take 1"})"},
        {R"([{"name":"C","clips":[5]}])", "session.broken"},
    };
    for (const Case& c : cases) {
        json::Value doc = parsed(R"({"bpm":60,"tracks":)" + c.tracks + "}");
        const tempo::TempoMap old_map = tempo::constant_tempo_map(120, 4);
        // No such folder is needed: each case must be refused before a take is opened, and an
        // attempt to read one would give a different text.
        EditContext ctx{old_map, std::move(doc), json::Value(), "/nonexistent-studio"};
        EditOutcome r = apply_retempo(ctx, old_map);
        // Stops the test here, because the refusal read below exists only when the edit was not
        // applied.
        ASSERT_FALSE(r.is_applied()) << c.tracks;
        const std::string got = r.refusal->key + " " + json::to_compact(r.refusal->params);
        // Compares only the beginning, so the last case can name its key without fixing the
        // parser's wording.
        EXPECT_TRUE(got.starts_with(c.want)) << got;
    }
}

}  // namespace
}  // namespace plevik::retempo
