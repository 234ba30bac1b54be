// The MIDI editor's rules on their own: the clip check, the sampler path rule,
// grid lines, lane membership, block slices and the labels.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/plevik/blocks/blocks.hpp"
#include "application/plevik/reads/describe.hpp"
#include "application/plevik/midi/midi.hpp"
#include "application/plevik/tracks/track_layout.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik::midi {
namespace {

// A text that fails to parse is reported with EXPECT, not ASSERT, so the caller gets a default
// value and its remaining table rows still run.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// Flattens both outcomes into one string so that a table can hold either. An accepted clip is its
// compact JSON and starts with '{'; a refusal is its kind, key and params separated by spaces, as
// in "clip midi.note_position {}".
std::string checked(std::string_view clip) {
    auto r = parse_midi_clip(parsed(clip));
    if (r) return json::to_compact(*r);
    return r.error().kind + " " + r.error().key + " " + json::to_compact(r.error().params);
}

TEST(MidiClipCheck, CanonicalFormAndRefusals) {
    struct Case {
        std::string clip;
        std::string result;
    };
    // The canonical note that the second case expects from
    // {"pitch":60,"duration_beats":1,"extra":2}: the missing start, velocity and channel become
    // 0.0, 100 and 0, the unknown key is dropped and the keys come in this fixed order.
    const std::string n60 = R"({"start_beat":0.0,"duration_beats":1.0,"pitch":60,"velocity":100,"channel":0})";
    // Keys already in a clip keep their place, unknown ones included, and missing ones are
    // appended. The name is trimmed and its inner spaces collapsed before the length check, so 60
    // letters and three spaces pass. Numbers given as text read as 0.0, which a position survives
    // and a length does not. A pitch of 60.0 is not an integer and reads as -1, while a velocity
    // of 64.5 is accepted. A velocity beyond the signed 64-bit range is reported as the largest
    // signed value.
    for (const Case& c : std::vector<Case>{
             {R"({"length_bars":0.01})",
              R"({"length_bars":0.01,"notes":[],"played":[],"controllers":[],"position_bar":0.0,"name":""})"},
             {R"({"x":1,"name":"  deux   mots ","length_bars":1,"notes":[{"pitch":60,"duration_beats":1,"extra":2}],"position_bar":1.00004})",
              R"({"x":1,"name":"deux mots","length_bars":1.0,"notes":[)" + n60 +
                  R"(],"position_bar":1.0,"played":[],"controllers":[]})"},
             {R"({"length_bars":0.009})", R"(clip midi.clip_range {"position":0.0,"length":0.009})"},
             {R"({"position_bar":2})", R"(clip midi.clip_range {"position":2.0,"length":0.0})"},
             {R"({"position_bar":-1,"length_bars":1})", R"(clip midi.clip_range {"position":-1.0,"length":1.0})"},
             {R"({"position_bar":"x","length_bars":"1"})", R"(clip midi.clip_range {"position":0.0,"length":0.0})"},
             {R"(7)", R"(clip midi.clip_range {"position":0.0,"length":0.0})"},
             {R"({"length_bars":1,"name":")" + std::string(61, 'a') + R"("})",
              R"(clip clip.name_too_long {"length":61,"max":60})"},
             {R"({"length_bars":1,"name":")" + std::string(60, 'a') + R"(   "})", "ok"},
             {R"({"length_bars":1,"name":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})",
              "ok"},  // characters, not bytes
             {R"({"length_bars":1,"notes":[{"pitch":60.0,"duration_beats":1}]})",
              R"(clip midi.note_range {"pitch":-1,"velocity":100,"channel":0})"},
             {R"({"length_bars":1,"notes":[{"pitch":60,"velocity":64.5,"channel":2.0,"duration_beats":1}]})", "ok"},
             {R"({"length_bars":1,"notes":[{"pitch":60,"velocity":0,"duration_beats":1}]})",
              R"(clip midi.note_range {"pitch":60,"velocity":0,"channel":0})"},
             {R"({"length_bars":1,"notes":[{"pitch":127,"velocity":127,"channel":15,"duration_beats":1}]})", "ok"},
             {R"({"length_bars":1,"notes":[{"pitch":128,"duration_beats":1}]})",
              R"(clip midi.note_range {"pitch":128,"velocity":100,"channel":0})"},
             {R"({"length_bars":1,"notes":[{"pitch":60,"channel":16,"duration_beats":1}]})",
              R"(clip midi.note_range {"pitch":60,"velocity":100,"channel":16})"},
             {R"({"length_bars":1,"notes":[{"pitch":60,"channel":-1,"duration_beats":1}]})",
              R"(clip midi.note_range {"pitch":60,"velocity":100,"channel":-1})"},
             {R"({"length_bars":1,"notes":[{"pitch":60,"velocity":18446744073709551615,"duration_beats":1}]})",
              R"(clip midi.note_range {"pitch":60,"velocity":9223372036854775807,"channel":0})"},
             {R"({"length_bars":1,"notes":[5]})", R"(clip midi.note_range {"pitch":-1,"velocity":100,"channel":0})"},
             {R"({"length_bars":1,"notes":[{"pitch":60,"start_beat":-0.5,"duration_beats":1}]})",
              "clip midi.note_position {}"},
             {R"({"length_bars":1,"notes":[{"pitch":60,"duration_beats":0}]})", "clip midi.note_position {}"},
             {R"({"length_bars":1,"notes":[{"pitch":60,"duration_beats":"1"}]})", "clip midi.note_position {}"},
             {R"({"length_bars":1,"notes":[],"played":[{"pitch":200,"duration_beats":1}]})",
              R"(clip midi.note_range {"pitch":200,"velocity":100,"channel":0})"},
             {R"({"length_bars":1,"notes":"x","played":{},"controllers":3})",
              R"({"length_bars":1.0,"notes":[],"played":[],"controllers":[],"position_bar":0.0,"name":""})"},
         }) {
        // "ok" rows assert acceptance alone: a refusal would start with its kind, "clip", so the
        // first character is enough to tell the two apart.
        std::string got = checked(c.clip);
        if (c.result == "ok") EXPECT_EQ(got.front(), '{') << c.clip << " " << got;
        else EXPECT_EQ(got, c.result) << c.clip;
    }
}

TEST(MidiClipCheck, SortsStablyAndRounds) {
    // Notes with equal starts keep their input order, so pitch 2 stays ahead of pitch 3. Rounding
    // to four decimals sends halves to even: 0.03125 is 312.5 steps and becomes 0.0312, 0.09375 is
    // 937.5 steps and becomes 0.0938. Controllers are reordered but not rewritten: a missing start
    // sorts as 0 without being filled in, and -0.0 sorts ahead of it.
    EXPECT_EQ(checked(R"({"length_bars":1,"notes":[{"start_beat":2,"pitch":1,"duration_beats":1},)"
                      R"({"start_beat":1,"pitch":2,"duration_beats":1},{"start_beat":1,"pitch":3,"duration_beats":1},)"
                      R"({"start_beat":0.03125,"pitch":4,"duration_beats":0.09375}],)"
                      R"("controllers":[{"start_beat":3,"v":1},{"v":2},{"start_beat":-0.0,"v":3},{"start_beat":0,"v":4}]})"),
              R"({"length_bars":1.0,"notes":[)"
              R"({"start_beat":0.0312,"duration_beats":0.0938,"pitch":4,"velocity":100,"channel":0},)"
              R"({"start_beat":1.0,"duration_beats":1.0,"pitch":2,"velocity":100,"channel":0},)"
              R"({"start_beat":1.0,"duration_beats":1.0,"pitch":3,"velocity":100,"channel":0},)"
              R"({"start_beat":2.0,"duration_beats":1.0,"pitch":1,"velocity":100,"channel":0}],)"
              R"("controllers":[{"start_beat":-0.0,"v":3},{"v":2},{"start_beat":0,"v":4},{"start_beat":3,"v":1}],)"
              R"("played":[],"position_bar":0.0,"name":""})");
    // 10000 notes pass, 10001 are refused before any note is read; "played" has no limit.
    std::string many = R"({"length_bars":1,"notes":[)";
    // A bare 7 is not a valid note and would itself be refused with midi.note_range, so getting
    // midi.too_many_notes shows that the count is checked first.
    for (int i = 0; i < 10001; ++i) many += i ? ",7" : "7";
    EXPECT_EQ(checked(many + "]}"), R"(clip midi.too_many_notes {"count":10001,"max":10000})");
    std::string played = R"({"length_bars":1,"played":[)";
    // These entries must be valid notes, because "played" goes through the same range checks as
    // "notes"; only then does acceptance say something about the count.
    for (int i = 0; i < 10001; ++i) played += std::string(i ? "," : "") + R"({"pitch":1,"duration_beats":1})";
    EXPECT_EQ(checked(played + "]}").front(), '{');
}

TEST(MidiClipCheck, ListFormsStopAtTheFirstRefusal) {
    // The second and third clips are both refusable but give different params. The expected
    // position 0.0 and length 0.0 belong to the second; the third would report position -1.0.
    json::Array clips = parsed(R"([{"length_bars":1},{"length_bars":0},{"position_bar":-1}])").as_array();
    auto r = parse_midi_clips_cloned(clips);
    ASSERT_FALSE(r);
    EXPECT_EQ(json::to_compact(r.error().params), R"({"position":0.0,"length":0.0})");
    auto ok = parse_midi_clips_owned(parsed(R"([{"length_bars":2},{"length_bars":1}])").as_array());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 2u);
}

TEST(MidiRound4, IsTheStartBarRounding) {
    // The comparison is exact, without a tolerance. 0.03125, 0.09375 and 0.15625 have exact binary
    // forms and fall on half steps at four decimals (312.5, 937.5 and 1562.5), so two functions
    // that treat ties differently would disagree here. The others cover carrying up to a whole
    // bar, a negative value and one that rounds to nothing.
    for (double x : {0.03125, 0.09375, 0.15625, 1.00004, 63.99996, -2.00005, 1e-5, 12345.67895})
        EXPECT_EQ(round4(x), tracks::round_start_bar(x)) << x;
    EXPECT_EQ(round4(0.03125), drum_grid::round4(0.03125));
}

TEST(MidiInstrument, SamplerPathRule) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Only text after the exact, case-sensitive prefix "sampler:" is held to the path rule, so
    // "../x" and "Sampler:../x" pass. Backslashes separate parts just as slashes do. The path must
    // not be empty, start with a separator or a drive letter, or contain a ".." part. A "." part
    // is refused at the start but accepted later, as in "kits/./piano", and a name such as ".x" is
    // an ordinary one.
    for (const Case& c : std::vector<Case>{
             {"", false}, {"builtin:piano", true}, {"vst3:/abs/path.vst3", true}, {"../x", true},
             {"sampler:kits/piano", true}, {"sampler:piano", true}, {"sampler:kits//piano/", true},
             {"sampler:kits/./piano", true}, {"sampler:kits\\piano", true}, {"sampler:", false},
             {"sampler:../x", false}, {"sampler:./x", false}, {"sampler:/x", false}, {"sampler:\\x", false},
             {"sampler:C:x", false}, {"sampler:c:\\x", false}, {"sampler:kits/../x", false},
             {"sampler:kits\\..", false}, {"sampler:.", false}, {"sampler:..", false}, {"sampler:.x", true},
             {"sampler:x/.", true}, {"Sampler:../x", true},
         }) {
        EXPECT_EQ(instrument_valid(c.text), c.valid) << c.text;
    }
}

TEST(MidiQuantize, GridLinesAndStrengths) {
    // Steps are in beats. "free" gives 0, "bar" gives the beats per bar passed in, and a triplet
    // is two thirds of its plain value: a sixteenth is 1/4 beat, so "1/16T" is 1/6. Names are
    // matched exactly, so "Beat" yields no step.
    EXPECT_EQ(grid_step("free", 3), 0.0);
    EXPECT_EQ(grid_step("bar", 3), 3.0);
    EXPECT_EQ(grid_step("1/16T", 4), 1.0 / 6.0);
    EXPECT_FALSE(grid_step("Beat", 4));
    EXPECT_FALSE(grid_step("1/32", 4));
    struct Case {
        // The clip start and the step are in beats; strength is the fraction of the way each note
        // moves towards its grid line, with 1 landing on it.
        double clip_start, step, strength;
        std::string starts;  // the quantised starts of 0.4, 0.5, 0.6, 1.5, 2.5, -0.2 and none
    };
    // The nearest line is found in song time, clip start plus note start, with halves going to the
    // even line: at step 1 from a clip at 0, 0.5 goes to 0 and 1.5 to 2. With the clip at beat 1,
    // the same 0.5 is song beat 1.5, so its line is 2, local beat 1, and strength 0.37 gives 0.5 +
    // 0.5 * 0.37 = 0.685. Results below 0 are raised to 0, and starts are rounded to four
    // decimals.
    for (const Case& c : std::vector<Case>{
             {0, 1, 1, "[0.0,0.0,1.0,2.0,2.0,0.0,0.0]"},
             {0, 1, 0.5, "[0.2,0.25,0.8,1.75,2.25,0.0,0.0]"},
             {0, 0.5, 1, "[0.5,0.5,0.5,1.5,2.5,0.0,0.0]"},
             {6, 4, 1, "[2.0,2.0,2.0,2.0,2.0,0.0,2.0]"},      // bar lines at song beats 4 and 8; 6 ties to 8
             {0, 1.0 / 3.0, 1, "[0.3333,0.6667,0.6667,1.3333,2.6667,0.0,0.0]"},
             {1, 1, 0.37, "[0.252,0.685,0.748,1.315,2.685,0.0,0.0]"},
         }) {
        // The last note has no start and is treated as starting at 0; the result gives it a
        // start_beat, which the loop below relies on when it dereferences that key.
        json::Array notes = parsed(R"([{"start_beat":0.4,"p":1},{"start_beat":0.5},{"start_beat":0.6},)"
                                   R"({"start_beat":1.5},{"start_beat":2.5},{"start_beat":-0.2},{"p":2}])")
                                .as_array();
        json::Array out = quantize_notes(notes, c.clip_start, c.step, c.strength);
        std::string starts = "[";
        for (const json::Value& n : out) starts += (starts.size() > 1 ? "," : "") + json::to_compact(*n.get("start_beat"));
        EXPECT_EQ(starts + "]", c.starts) << c.clip_start << " " << c.step << " " << c.strength;
        EXPECT_EQ(json::to_compact(out.front()), R"({"start_beat":)" + json::to_compact(*out.front().get("start_beat")) +
                                                     R"(,"p":1})");  // other keys kept in place
    }
}

TEST(MidiLanes, MembershipAndOrder) {
    const LaneKey cc7{"cc", 7, 0};
    struct Case {
        std::string point;
        bool differs;
    };
    // A point belongs to a lane when kind, number and channel all match. A missing number or
    // channel reads as 0, so the second row is still a member, while a missing kind reads as empty
    // and matches no "cc" lane.
    for (const Case& c : std::vector<Case>{
             {R"({"kind":"cc","number":7,"channel":0})", false},
             {R"({"kind":"cc","number":7})", false},
             {R"({"kind":"cc","number":7.0,"channel":0})", true},  // 7.0 reads as 0
             {R"({"kind":"cc","number":8})", true},
             {R"({"kind":"cc","number":7,"channel":1})", true},
             {R"({"kind":"CC","number":7})", true},
             {R"({"number":7})", true},
             {R"(5)", true},
         }) {
        EXPECT_EQ(lane_differs(parsed(c.point), cc7), c.differs) << c.point;
    }
    // With an all-empty key the fallbacks become visible: a value that is not even an object reads
    // as empty kind, number 0 and channel 0, and so counts as a member.
    EXPECT_FALSE(lane_differs(parsed(R"({"kind":""})"), LaneKey{"", 0, 0}));
    EXPECT_FALSE(lane_differs(parsed(R"(5)"), LaneKey{"", 0, 0}));

    // The number matters for "cc" but is dropped for "aftertouch", where 5 becomes 0. Without
    // that, a stray number would make the key miss stored points that carry none. An unset number
    // or channel also becomes 0, matching how stored points are read.
    MidiEdit::Lane edit{"T", 1, "aftertouch", 5, std::nullopt, {}};
    EXPECT_EQ(lane_key(edit).number, 0);
    edit.kind = "cc";
    EXPECT_EQ(lane_key(edit).number, 5);
    edit.number.reset();
    edit.channel = 3;
    EXPECT_EQ(lane_key(edit).number, 0);
    EXPECT_EQ(lane_key(edit).channel, 3);

    const json::Value clip = parsed(R"({"controllers":[{"start_beat":1,"kind":"cc","number":7,"value":1},)"
                                    R"({"start_beat":1,"kind":"pitch_bend","value":0.5},)"
                                    R"({"start_beat":0,"kind":"cc","number":7,"value":2}]})");
    // Both stored cc 7 points go and the pitch bend stays as written, with its integer start. New
    // starts and values are rounded to four decimals before sorting, so 1.00004 ties with 1. At
    // that tie the kept point comes first, followed by the new ones in the order given, 64.0 and
    // then 3.0.
    auto lane = replace_lane(clip, cc7, {{1, 63.99996}, {0.5, 1}, {1.00004, 3}});
    ASSERT_TRUE(lane);
    EXPECT_EQ(json::to_compact(json::Value(*lane)),
              R"([{"start_beat":0.5,"kind":"cc","value":1.0,"number":7,"channel":0},)"
              R"({"start_beat":1,"kind":"pitch_bend","value":0.5},)"
              R"({"start_beat":1.0,"kind":"cc","value":64.0,"number":7,"channel":0},)"
              R"({"start_beat":1.0,"kind":"cc","value":3.0,"number":7,"channel":0}])");
    struct Refused {
        LaneKey key;
        std::vector<std::pair<double, double>> points;
        std::string refusal;
    };
    // Pitch bend takes -1 to 1 inclusive, while 127.5 is too high for aftertouch. A negative
    // start, a controller number of 128 and a channel outside 0 to 15 share the refusal key of a
    // bad value, so the params may show a value that is itself fine, such as 3.0. The kind is
    // checked through the points: an unknown kind with no points is accepted.
    for (const Refused& r : std::vector<Refused>{
             {{"pitch_bend", 0, 0}, {{0, 1.5}}, R"(midi.controller_range {"kind":"pitch_bend","value":1.5})"},
             {{"pitch_bend", 0, 0}, {{0, -1}, {0, 1}}, ""},
             {{"cc", 7, 0}, {{-0.5, 3}}, R"(midi.controller_range {"kind":"cc","value":3.0})"},
             {{"cc", 128, 0}, {{0, 3}}, R"(midi.controller_range {"kind":"cc","value":3.0})"},
             {{"cc", 7, 16}, {{0, 3}}, R"(midi.controller_range {"kind":"cc","value":3.0})"},
             {{"aftertouch", 0, -1}, {{0, 3}}, R"(midi.controller_range {"kind":"aftertouch","value":3.0})"},
             {{"aftertouch", 0, 0}, {{0, 127.5}}, R"(midi.controller_range {"kind":"aftertouch","value":127.5})"},
             {{"wheel", 0, 0}, {{0, 3}}, R"(midi.controller_kind {"kind":"wheel"})"},
             {{"wheel", 0, 0}, {}, ""},
         }) {
        auto got = replace_lane(clip, r.key, r.points);
        EXPECT_EQ(got ? "" : got.error().key + " " + json::to_compact(got.error().params), r.refusal) << r.key.kind;
    }
    // The limit applies to the finished list, not to the new points alone. The two old cc 7 points
    // are replaced and the pitch bend stays, so 19999 new points make exactly 20000, and one more
    // makes 20001.
    std::vector<std::pair<double, double>> full(19999, {0.0, 1.0});
    EXPECT_TRUE(replace_lane(clip, cc7, full));  // 19999 new and the kept one
    full.emplace_back(0.0, 1.0);
    auto over = replace_lane(clip, cc7, full);
    ASSERT_FALSE(over);
    EXPECT_EQ(json::to_compact(over.error().params), R"({"count":20001,"max":20000})");
}

TEST(MidiBlocks, PiecesAndEdges) {
    struct Case {
        std::string clips;
        // The block runs from bar a to bar b, and the part of a clip inside it lands at
        // destination plus its offset from a. With duplicate set the source clip stays whole;
        // otherwise what lies outside the block remains as separate clips.
        double a, b, destination;
        bool duplicate;
        std::string result;  // positions and lengths, or "same"
    };
    // Writes each clip as position+length. It dereferences both keys, so every entry must be an
    // object that has them.
    auto shape = [](const json::Array& clips) {
        std::string s;
        for (const json::Value& c : clips)
            s += (s.empty() ? "" : " ") + json::to_compact(*c.get("position_bar")) + "+" +
                 json::to_compact(*c.get("length_bars"));
        return s;
    };
    // Moving bars 2 to 4 out of a clip covering 1 to 5 leaves 1+1 and 4+1 and puts 9+2 at the
    // destination. An overlap under 0.01 bar moves nothing, and neither does a clip that merely
    // touches an edge. For the clip at 3.984375 the overlap is 0.015625, enough to split; its new
    // position 6 + 1.984375 is rounded to 7.9844, but the lengths are not rounded.
    for (const Case& c : std::vector<Case>{
             {R"([{"position_bar":1,"length_bars":4}])", 2, 4, 9, true, "1+4 9.0+2.0"},
             {R"([{"position_bar":1,"length_bars":4}])", 2, 4, 9, false, "1.0+1.0 4.0+1.0 9.0+2.0"},
             {R"([{"position_bar":2,"length_bars":2}])", 2, 4, 5, false, "5.0+2"},      // wholly inside: itself
             {R"([{"position_bar":3.991,"length_bars":1}])", 2, 4, 6, false, "same"},  // overlaps by 0.009
             {R"([{"position_bar":3.984375,"length_bars":1}])", 2, 4, 6, false, "4.0+0.984375 7.9844+0.015625"},
             {R"([{"position_bar":3.995,"length_bars":1}])", 2, 4, 6, false, "same"},  // overlaps by less than 0.01
             {R"([{"position_bar":1.995,"length_bars":1}])", 2, 4, 6, false, "6.0+0.9950000000000001"},  // a remainder under 0.01 goes
             {R"([{"position_bar":4,"length_bars":1},{"position_bar":0,"length_bars":2}])", 2, 4, 6, false, "same"},
             {R"([5,{"position_bar":2.5,"length_bars":1}])", 2, 4, 0, true, "5 2.5+1 0.5+1"},
         }) {
        // An entry that is not an object has no position for shape to read, so this row takes its
        // own path and checks that the bare 5 stays first in the list.
        if (c.clips.front() == '[' && c.clips[1] == '5') {
            json::Array in = parsed(c.clips).as_array();
            auto out = blocks::midi_block(in, c.a, c.b, c.destination, c.duplicate);
            ASSERT_TRUE(out);
            EXPECT_EQ(json::to_compact(json::Value(*out)).substr(0, 2), "[5");
            continue;
        }
        auto out = blocks::midi_block(parsed(c.clips).as_array(), c.a, c.b, c.destination, c.duplicate);
        // An empty result means the block changed nothing, which the table writes as "same".
        EXPECT_EQ(out ? shape(*out) : "same", c.result) << c.clips;
    }
}

TEST(MidiLabels, EveryOp) {
    struct Case {
        // The members of the edit object without its braces; the loop adds the braces and the
        // "family" key, so a row must hold valid JSON members.
        std::string edit;
        std::string label;
    };
    // A move counts its list entries, not distinct clips: K 1 appears twice and the label still
    // says 3. For "clip" the label shows the action, here "cut", in place of the op name.
    for (const Case& c : std::vector<Case>{
             {R"("op":"create","track":"K","position_bar":1,"length_bars":2)", "midi create (K)"},
             {R"("op":"content","track":"K","clip":3)", "midi content 3 (K)"},
             {R"("op":"instrument","track":"K","instrument":"x")", "midi instrument (K)"},
             {R"("op":"lay","track":"K","clips":[{},{}])", "midi lay 2 clip(s) (K)"},
             {R"("op":"move","clips":[["K",1],["L",2],["K",1]],"delta_bars":1)", "midi move 3 clip(s)"},
             {R"("op":"clip","track":"K","clip":2,"action":"cut","position_bar":3)", "midi cut 2 (K)"},
             {R"("op":"quantize","clips":[["K",1]],"grid":"1/16","strength":50)", "midi quantize 1 clip(s) to 1/16"},
             {R"("op":"lane","track":"K","clip":1,"kind":"cc")", "midi lane cc of clip 1 (K)"},
             {R"("op":"drum_cell","track":"D","clip":1,"sound":"kick","step":12,"velocity":9)",
              "midi drum kick@12 of clip 1 (D)"},
         }) {
        // Going through edit_from_value means that each row must also carry the fields its op
        // requires, even those the label does not show, such as delta_bars or strength.
        auto edit = edit_from_value(parsed(R"({"family":"midi",)" + c.edit + "}"));
        ASSERT_TRUE(edit) << c.edit << ": " << edit.error().message;
        EXPECT_EQ(plevik::describe_edit(*edit), c.label);
    }
}

}  // namespace
}  // namespace plevik::midi
