/*
 * Checks tempo maps from their building to their use on MIDI clips. A valid spec becomes signature
 * segments, which tie bars to beats, and tempo segments, which tie beats to seconds; the
 * conversions pass through both. Beats are the common ground: remapping keeps a moment's beat and
 * changes its seconds, and clip events add their own beats to the beat at the clip's position
 * before turning into frames. Expected values are worked out by hand, mostly at 120 BPM, where a
 * beat lasts 0.5 s.
 */
#include "domain/tempo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tempo {
namespace {

// Comparisons with NaN are false, so a range test written as "below 1 or above 1000" would let it
// through. It therefore has its own rows in the tables below.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TempoMap build(const TempoMapSpec& spec) {
    auto m = build_tempo_map(spec);
    // The streamed message is evaluated only when the check fails, so error() is not read from a
    // good result. The fallback map lets the calling test run on after the failure is recorded.
    EXPECT_TRUE(m) << m.error();
    return m ? *m : constant_tempo_map(120, 4);
}

TempoMap constant_44() { return build({{{1, 120}}, {{1, 4}}}); }
// The tempo climbs 15 BPM per beat over the four beats of bar 1, so beat b falls at 60 / 15 *
// ln((60 + 15 b) / 60) seconds. Beat 4 is at 4 ln 2, about 2.77 s.
TempoMap ramp_60_120() { return build({{{1, 60, true}, {2, 120}}, {{1, 4}}}); }

TEST(BuildTempoMap, RefusesEachBrokenRuleWithItsText) {
    const std::string needs = "a tempo map needs a tempo and a signature at bar 1";
    const std::string first = "the first tempo and the first signature must be at bar 1";
    struct Case {
        const char* what;
        TempoMapSpec spec;
        std::string error;
    };
    // Each spec lists tempos as bar, BPM, ramp and then signatures as bar, numerator, denominator;
    // ramp defaults to false and denominator to 4. The texts also pin number formatting: whole
    // bars print without a fraction, NaN by name and 1e20 in full digits.
    const Case cases[] = {
        {"nothing", {}, needs},
        {"no signature", {{{1, 120}}, {}}, needs},
        {"no tempo", {{}, {{1, 4}}}, needs},
        {"tempo at 1.001", {{{1.001, 120}}, {{1, 4}}}, first},
        {"tempo at 0.999", {{{0.999, 120}}, {{1, 4}}}, first},
        {"tempo at NaN", {{{kNaN, 120}}, {{1, 4}}}, first},
        {"signature at 2", {{{1, 120}}, {{2, 4}}}, first},
        {"signature at 0", {{{1, 120}}, {{0, 4}}}, first},
        {"two tempos at 5", {{{1, 120}, {5, 100}, {5, 90}}, {{1, 4}}}, "tempo events must be in increasing bars (bar 5)"},
        {"tempo back to 3", {{{1, 120}, {5, 100}, {3, 90}}, {{1, 4}}}, "tempo events must be in increasing bars (bar 3)"},
        {"tempo at 2.5 after 3", {{{1, 120}, {3, 100}, {2.5, 90}}, {{1, 4}}},
         "tempo events must be in increasing bars (bar 2.5)"},
        {"second tempo at bar 1", {{{1, 120}, {1, 100}}, {{1, 4}}}, "tempo events must be in increasing bars (bar 1)"},
        {"tempo at NaN later", {{{1, 120}, {kNaN, 100}}, {{1, 4}}},
         "tempo events must be in increasing bars (bar NaN)"},
        {"two signatures at 5", {{{1, 120}}, {{1, 4}, {5, 3}, {5, 4}}},
         "signature changes must be in increasing bars (bar 5)"},
        {"signature back to 2", {{{1, 120}}, {{1, 4}, {4, 3}, {2, 4}}},
         "signature changes must be in increasing bars (bar 2)"},
        {"bpm 1000.5", {{{1, 1000.5}}, {{1, 4}}}, "tempo 1000.5 out of range (1-1000 BPM)"},
        {"bpm 0.999", {{{1, 0.999}}, {{1, 4}}}, "tempo 0.999 out of range (1-1000 BPM)"},
        {"bpm 1500 later", {{{1, 120}, {3, 1500}}, {{1, 4}}}, "tempo 1500 out of range (1-1000 BPM)"},
        {"bpm -2", {{{1, -2}}, {{1, 4}}}, "tempo -2 out of range (1-1000 BPM)"},
        {"bpm 0.0001", {{{1, 0.0001}}, {{1, 4}}}, "tempo 0.0001 out of range (1-1000 BPM)"},
        {"bpm 1e20", {{{1, 1e20}}, {{1, 4}}}, "tempo 100000000000000000000 out of range (1-1000 BPM)"},
        {"bpm NaN", {{{1, kNaN}}, {{1, 4}}}, "tempo NaN out of range (1-1000 BPM)"},
        {"bpm inf", {{{1, std::numeric_limits<double>::infinity()}}, {{1, 4}}}, "tempo inf out of range (1-1000 BPM)"},
        {"33/4", {{{1, 120}}, {{1, 33, 4}}}, "invalid signature 33/4"},
        {"0/4", {{{1, 120}}, {{1, 0, 4}}}, "invalid signature 0/4"},
        {"-3/4", {{{1, 120}}, {{1, -3, 4}}}, "invalid signature -3/4"},
        {"4/3", {{{1, 120}}, {{1, 4, 3}}}, "invalid signature 4/3"},
        {"4/64", {{{1, 120}}, {{1, 4, 64}}}, "invalid signature 4/64"},
        {"4/0", {{{1, 120}}, {{1, 4, 0}}}, "invalid signature 4/0"},
        {"later 7/12", {{{1, 120}}, {{1, 4}, {3, 7, 12}}}, "invalid signature 7/12"},
        // The checks run in a fixed order: the first broken rule is named.
        {"bars before bpm", {{{1, 5000}, {1, 90}}, {{1, 4}}}, "tempo events must be in increasing bars (bar 1)"},
        {"signature bars before bpm", {{{1, 5000}}, {{1, 4}, {1, 4}}},
         "signature changes must be in increasing bars (bar 1)"},
        {"bpm before signature", {{{1, 5000}}, {{1, 0, 4}}}, "tempo 5000 out of range (1-1000 BPM)"},
        {"first bar before order", {{{2, 120}, {1, 120}}, {{1, 4}}}, first},
    };
    for (const Case& c : cases) {
        auto m = build_tempo_map(c.spec);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error(), c.error) << c.what;
    }
}

TEST(BuildTempoMap, AcceptsTheBounds) {
    // The limits themselves are valid: 1 and 1000 BPM, numerators 1 and 32, and the denominators
    // 1, 2, 4, 8, 16 and 32. The first tempo may miss bar 1 by a rounding error such as 5e-10,
    // while 0.999 and 1.001 are refused above.
    const TempoMapSpec cases[] = {
        {{{1, 1}}, {{1, 4}}},
        {{{1, 1000}}, {{1, 4}}},
        {{{1.0000000005, 120}}, {{1, 4}}},
        {{{0.9999999995, 120}}, {{1, 4}}},
        {{{1, 120}}, {{1, 32, 32}}},
        {{{1, 120}}, {{1, 1, 1}}},
        {{{1, 120}}, {{1, 5, 2}, {2, 7, 8}, {3, 3, 16}}},
        {{{1, 120, true}, {1.25, 60, true}, {9.5, 1000}}, {{1, 4}, {2, 3}}},
    };
    for (const auto& spec : cases) {
        auto m = build_tempo_map(spec);
        ASSERT_TRUE(m) << m.error();
        // The spec is kept exactly as given, including a first bar of 1.0000000005, although the
        // first tempo segment still starts at beat 0 and second 0.
        EXPECT_EQ(m->spec(), spec);
        const auto& sig = m->signature_segments();
        const auto& tmp = m->tempo_segments();
        ASSERT_EQ(sig.size(), spec.signatures.size());
        ASSERT_EQ(tmp.size(), spec.tempos.size());
        EXPECT_EQ(sig[0].bar, 1.0);
        EXPECT_EQ(sig[0].start_beat, 0.0);
        EXPECT_EQ(tmp[0].start_beat, 0.0);
        EXPECT_EQ(tmp[0].start_s, 0.0);
        // Strictly rising starts give every segment but the last a positive length, so that a beat
        // or a second falls in just one segment and the conversions can be inverted.
        for (std::size_t i = 1; i < sig.size(); ++i) EXPECT_GT(sig[i].start_beat, sig[i - 1].start_beat);
        for (std::size_t i = 1; i < tmp.size(); ++i) {
            EXPECT_GT(tmp[i].start_beat, tmp[i - 1].start_beat);
            EXPECT_GT(tmp[i].start_s, tmp[i - 1].start_s);
        }
    }
}

TEST(BuildTempoMap, Segments) {
    // 4/4 from bar 1, 3/4 from bar 3, 7/8 from bar 5; ramp from bar 2 to bar 4, then 100 BPM.
    const TempoMap m = build({{{1, 120}, {2, 60, true}, {4, 120, true}, {6, 100}},
                              {{1, 4}, {3, 3, 4}, {5, 7, 8}}});
    const auto sig = m.signature_segments();
    EXPECT_EQ(sig[1].bar, 3.0);
    // Two bars of 4 beats come before bar 3, and two more of 3 beats before bar 5, which gives 8
    // and 14. A beat is one unit of the numerator, so 7/8 has 7 beats and the denominator does not
    // scale them.
    EXPECT_EQ(sig[1].start_beat, 8.0);
    EXPECT_EQ(sig[1].beats_per_bar, 3.0);
    EXPECT_EQ(sig[2].start_beat, 14.0);
    EXPECT_EQ(sig[2].beats_per_bar, 7.0);
    const auto tmp = m.tempo_segments();
    EXPECT_EQ(tmp[0].slope, 0.0);
    EXPECT_EQ(tmp[1].start_beat, 4.0);
    // The first tempo has no ramp, so 120 BPM holds for beats 0 to 4 and takes 2 s.
    EXPECT_DOUBLE_EQ(tmp[1].start_s, 2.0);
    EXPECT_DOUBLE_EQ(tmp[1].slope, 60.0 / 7.0);  // 60 BPM at beat 4 to 120 at beat 11
    // A ramp lasts 60 / slope * ln(end BPM / start BPM) seconds. Here the slope is 60 / 7, which
    // gives 7 ln 2.
    EXPECT_DOUBLE_EQ(tmp[2].start_s, 2.0 + 7.0 * std::log(2.0));
    EXPECT_DOUBLE_EQ(tmp[2].slope, -2.0);  // 120 at beat 11 to 100 at beat 21
    // The same formula holds for a falling tempo: 60 / -2 * ln(100 / 120) equals 30 ln 1.2.
    EXPECT_DOUBLE_EQ(tmp[3].start_s, 2.0 + 7.0 * std::log(2.0) + 30.0 * std::log(1.2));
    EXPECT_EQ(tmp[3].slope, 0.0);  // the last ramp has no effect
}

TEST(Conversions, BarsAndSeconds) {
    struct Case {
        const char* what;
        TempoMapSpec spec;
        double bar;
        double seconds;
    };
    const double ramp_bar2 = 4.0 * std::log(2.0);
    // Before bar 1 the first tempo and signature run backwards unchanged, so a ramp there does not
    // extrapolate: bar 0 at 60 BPM is -4 s. In "tempo bar inside 3/4", bar 4 is beat 11 at 5.5 s,
    // and three beats at 60 BPM bring bar 5 to 8.5 s.
    const Case cases[] = {
        {"4/4 bar 1", {{{1, 120}}, {{1, 4}}}, 1, 0},
        {"4/4 bar 2", {{{1, 120}}, {{1, 4}}}, 2, 2},
        {"4/4 bar 0", {{{1, 120}}, {{1, 4}}}, 0, -2},
        {"4/4 bar 0.5", {{{1, 120}}, {{1, 4}}}, 0.5, -1},
        {"4/4 bar 2.5", {{{1, 120}}, {{1, 4}}}, 2.5, 3},
        {"6/8 bar 2", {{{1, 120}}, {{1, 6, 8}}}, 2, 3},
        {"6/4 bar 2", {{{1, 120}}, {{1, 6, 4}}}, 2, 3},
        {"ramp bar 2", {{{1, 60, true}, {2, 120}}, {{1, 4}}}, 2, ramp_bar2},
        {"ramp bar 1.5", {{{1, 60, true}, {2, 120}}, {{1, 4}}}, 1.5, 4.0 * std::log(1.5)},
        {"after the ramp 120 holds", {{{1, 60, true}, {2, 120}}, {{1, 4}}}, 3, ramp_bar2 + 2},
        {"before bar 1 no ramp", {{{1, 60, true}, {2, 120}}, {{1, 4}}}, 0, -4},
        {"ramp down", {{{1, 120, true}, {2, 60}}, {{1, 4}}}, 2, 4.0 * std::log(2.0)},
        {"ramp on last event", {{{1, 60, true}}, {{1, 4}}}, 3, 8},
        {"ramp flag off", {{{1, 60}, {2, 120}}, {{1, 4}}}, 3, 6},
        {"3/4 from bar 3", {{{1, 120}}, {{1, 4}, {3, 3}}}, 3, 4},
        {"3/4 bar 3.5", {{{1, 120}}, {{1, 4}, {3, 3}}}, 3.5, 4.75},
        {"3/4 bar 5", {{{1, 120}}, {{1, 4}, {3, 3}}}, 5, 7},
        {"3/4 bar 2.5 still 4/4", {{{1, 120}}, {{1, 4}, {3, 3}}}, 2.5, 3},
        {"60 from bar 3", {{{1, 120}, {3, 60}}, {{1, 4}}}, 4, 8},
        {"fractional tempo bar", {{{1, 120}, {2.5, 60}}, {{1, 4}}}, 3, 5},
        {"tempo bar inside 3/4", {{{1, 120}, {4, 60}}, {{1, 4}, {3, 3}}}, 5, 8.5},
        {"first tempo a hair after bar 1", {{{1.0000000005, 120}}, {{1, 4}}}, 2, 2},
    };
    // Each row is tried in both directions, so its bar and its seconds must determine each other.
    for (const Case& c : cases) {
        const TempoMap m = build(c.spec);
        EXPECT_NEAR(bar_to_seconds(m, c.bar), c.seconds, 1e-12) << c.what;
        EXPECT_NEAR(seconds_to_bar(m, c.seconds), c.bar, 1e-12) << c.what;
    }
}

TEST(Conversions, RoundTripsBarSecondsBar) {
    // Covers steep ramps up and down, a tempo change at a fractional bar, signature changes, and
    // the extremes of 1 and 1000 BPM.
    const TempoMapSpec specs[] = {
        {{{1, 120}}, {{1, 4}}},
        {{{1, 60, true}, {2, 120}}, {{1, 4}}},
        {{{1, 200, true}, {3, 40, true}, {5.5, 300}, {9, 1}}, {{1, 7, 8}, {2, 3}, {6, 32, 32}}},
        {{{1, 1, true}, {100, 1000}}, {{1, 1, 1}}},
    };
    // Must stay in ascending order, since the loop also checks that seconds grow strictly from one
    // bar to the next. The values fall before bar 1, on segment starts, just beside them and past
    // the last event.
    const double bars[] = {-20, -1, 0, 0.5, 1, 1.37, 2, 2.0001, 3, 3.999, 5.5, 7.25, 10, 150};
    for (const auto& spec : specs) {
        const TempoMap m = build(spec);
        double previous = -std::numeric_limits<double>::infinity();
        for (double bar : bars) {
            const double s = bar_to_seconds(m, bar);
            EXPECT_GT(s, previous) << bar;
            previous = s;
            // The tolerance is relative for large bars: 1e-9 up to bar 1, but 1.5e-7 at bar 150.
            EXPECT_NEAR(seconds_to_bar(m, s), bar, 1e-9 * std::max(1.0, std::fabs(bar))) << bar;
        }
    }
}

TEST(Conversions, ExactSegmentStartsBelongToTheirSegment) {
    const TempoMap m = build({{{1, 60, true}, {2, 120, true}, {3, 30}}, {{1, 4}, {2, 3}}});
    EXPECT_EQ(bar_to_beat(m, 2), 4.0);
    EXPECT_EQ(beat_to_bar(m, 4), 2.0);
    // A position on a boundary must give the stored start of the later segment exactly. Evaluating
    // the earlier ramp up to its end goes through a logarithm and could round differently, so
    // these checks use equality and not a tolerance.
    const double start2 = m.tempo_segments()[1].start_s;
    EXPECT_EQ(beat_to_seconds(m, 4), start2);
    EXPECT_EQ(seconds_to_beat(m, start2), 4.0);
    // Bar 3 is beat 7, after one bar of 4 and one of 3.
    EXPECT_EQ(bar_to_seconds(m, 3), m.tempo_segments()[2].start_s);
}

TEST(ConstantTempoMap, KeepsValidInputsAndFallsBackOtherwise) {
    struct Case {
        double bpm;
        std::int32_t beats;
        double want_bpm;
        double want_beats;
    };
    // One bad input replaces both values: 1000.5 BPM with 7 beats gives 120 and 4, not 120 and 7.
    // The limits are those of build_tempo_map.
    const Case cases[] = {
        {90, 3, 90, 3},     {1, 1, 1, 1},      {1000, 32, 1000, 32}, {0, 4, 120, 4},
        {120, 40, 120, 4},  {1000.5, 7, 120, 4}, {90, 0, 120, 4},    {kNaN, 3, 120, 4},
        {-120, -4, 120, 4},
    };
    for (const Case& c : cases) {
        const TempoMap m = constant_tempo_map(c.bpm, c.beats);
        ASSERT_EQ(m.tempo_segments().size(), 1u);
        ASSERT_EQ(m.signature_segments().size(), 1u);
        EXPECT_EQ(m.tempo_segments()[0].bpm, c.want_bpm) << c.bpm << " " << c.beats;
        EXPECT_EQ(m.signature_segments()[0].beats_per_bar, c.want_beats) << c.bpm << " " << c.beats;
        // The stored spec must hold the values in use after the fallback, not the rejected inputs.
        EXPECT_EQ(m.spec(), (TempoMapSpec{{{1, c.want_bpm, false}}, {{1, static_cast<int>(c.want_beats), 4}}}));
    }
}

TEST(RemapSeconds, KeepsTheBeat) {
    const TempoMap m44 = constant_44();
    const TempoMap m34 = constant_tempo_map(120, 3);
    const TempoMap slow = constant_tempo_map(60, 4);
    const TempoMap ramp = ramp_60_120();
    struct Case {
        const TempoMap* from;
        const TempoMap* to;
        double seconds;
        double want;
    };
    // The seconds become a beat under the first map, and that beat becomes seconds under the
    // second. From 120 to 60 BPM, 2 s is beat 4 and so 4 s. A change of signature alone leaves the
    // seconds as they are.
    const Case cases[] = {
        {&m44, &m34, 5, 5},   {&m44, &m34, -1, -1},      {&m44, &slow, 2, 4},
        {&slow, &m44, -3, -1.5}, {&m44, &ramp, 2, 4 * std::log(2.0)}, {&ramp, &m44, 4 * std::log(2.0), 2},
    };
    for (const Case& c : cases) EXPECT_NEAR(remap_seconds(*c.from, *c.to, c.seconds), c.want, 1e-12) << c.seconds;
    // Same seconds, different bars.
    EXPECT_DOUBLE_EQ(seconds_to_bar(m44, 6), 4.0);
    // 6 s is beat 12 in both maps: bar 4 with four beats to the bar, bar 5 with three.
    EXPECT_DOUBLE_EQ(seconds_to_bar(m34, remap_seconds(m44, m34, 6)), 5.0);
}

TEST(RemapSpan, CollectsWholeBeatsStrictlyInside) {
    const TempoMap fast = constant_44();
    const TempoMap slow = constant_tempo_map(60, 4);
    using Points = std::vector<std::pair<double, double>>;
    struct Case {
        const char* what;
        double start_s;
        double duration_s;
        double new_start_s;
        double new_duration_s;
        Points points;
    };
    // Points pair an old offset with a new one, each measured from its own span start. In "off
    // beats" the span covers beats 0.5 to 2.5, so beats 1 and 2 count: old offsets 0.25 and 0.75
    // s, new ones 0.5 and 1.5 s. Beats exactly on either end are left out, and an empty or
    // backwards span has none.
    const Case cases[] = {
        {"on whole beats", 1.0, 2.0, 2.0, 4.0, {{0.5, 1.0}, {1.0, 2.0}, {1.5, 3.0}}},
        {"off beats", 0.25, 1.0, 0.5, 2.0, {{0.25, 0.5}, {0.75, 1.5}}},
        {"inside one beat", 0.6, 0.3, 1.2, 0.6, {}},
        {"one beat long", 0.5, 0.5, 1.0, 1.0, {}},
        {"before bar 1", -1.25, 1.0, -2.5, 2.0, {{0.25, 0.5}, {0.75, 1.5}}},
        {"empty", 1.0, 0.0, 2.0, 0.0, {}},
        {"backwards", 2.0, -1.0, 4.0, -2.0, {}},
    };
    for (const Case& c : cases) {
        const RetimedSpan r = remap_span(fast, slow, 7, 3.5, c.start_s, c.duration_s);
        // The take number and the source start are passed through as given; only the position and
        // the length on the timeline are remapped.
        EXPECT_EQ(r.take, 7u) << c.what;
        EXPECT_EQ(r.source_start_s, 3.5) << c.what;
        EXPECT_EQ(r.start_s, c.start_s) << c.what;
        EXPECT_EQ(r.duration_s, c.duration_s) << c.what;
        EXPECT_DOUBLE_EQ(r.new_start_s, c.new_start_s) << c.what;
        EXPECT_DOUBLE_EQ(r.new_duration_s, c.new_duration_s) << c.what;
        // Stops the test on a wrong count, since the loop below indexes both lists together.
        ASSERT_EQ(r.key_points.size(), c.points.size()) << c.what;
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            EXPECT_DOUBLE_EQ(r.key_points[i].first, c.points[i].first) << c.what << " " << i;
            EXPECT_DOUBLE_EQ(r.key_points[i].second, c.points[i].second) << c.what << " " << i;
        }
    }
}

TEST(RemapSpan, RampedTargetAndNaNInputs) {
    const TempoMap fast = constant_44();
    const TempoMap ramp = ramp_60_120();
    const RetimedSpan r = remap_span(fast, ramp, 0, 0, 0, 2.5);  // beats 0..5
    ASSERT_EQ(r.key_points.size(), 4u);
    for (int b = 1; b <= 4; ++b) {
        EXPECT_DOUBLE_EQ(r.key_points[b - 1].first, b * 0.5);
        // The span starts at 0 in both maps, so the new offsets equal the absolute times of the
        // beats. Beat 5 is the end of the span and gives no point.
        EXPECT_DOUBLE_EQ(r.key_points[b - 1].second, beat_to_seconds(ramp, b));
    }
    // NaN as a start or as a duration gives no points.
    EXPECT_TRUE(remap_span(fast, ramp, 0, 0, kNaN, 3).key_points.empty());
    EXPECT_TRUE(remap_span(fast, ramp, 0, 0, 1, kNaN).key_points.empty());
}

// A stand-alone note for midi_clip_events, which accepts this local type and so must be a template
// reading fields by name; renaming one would break the build. Start and duration are in beats,
// counted from the clip's start.
struct Note {
    double start = 0;
    double duration = 0;
    std::uint8_t pitch = 60;
    std::uint8_t velocity = 100;
    std::uint8_t channel = 0;
};
// A controller point, with its start in beats from the clip's start. The range of value depends on
// kind: 0 to 127 for "cc" and "aftertouch", -1 to 1 for "pitch_bend".
struct Point {
    double start = 0;
    std::string kind;
    std::uint8_t number = 0;
    double value = 0;
    std::uint8_t channel = 0;
};
// Position and length are in frames while the contents are in beats, so converting a clip needs
// both the tempo map and the sample rate.
struct Clip {
    std::int64_t position = 0;
    std::int64_t length = 0;
    std::vector<Note> notes;
    std::vector<Point> controllers;
};

TEST(MidiClipEvents, Notes) {
    const TempoMap m = constant_44();  // a beat is 0.5 s
    Clip clip;
    clip.position = 48000;  // 1 s: beat 2
    clip.length = 96000;
    clip.notes = {
        {1, 2, 60, 100, 0},      // beats 3..5
        {0, 0, 200, 0, 17},      // no length, velocity 0, pitch and channel out of range
        {-0.5, 0.25, 127, 255, 15},
        {0, 0.00001, 1, 127, 3},  // start and end round to one frame
        {0.5, -1, 64, 1, 0},     // negative duration
    };
    const ClipMidiEvents e = midi_clip_events(clip, m, 48000);
    EXPECT_EQ(e.position, 48000);
    EXPECT_EQ(e.length, 96000);
    // Fields are frame, length, pitch, velocity and channel. The first note runs from beat 3 at
    // 1.5 s to beat 5 at 2.5 s, so 72000 and 48000. Pitch is capped at 127, velocity is held to
    // 1..127, channel 17 wraps to 1, and a zero or negative length becomes one frame. Notes stay
    // in input order, unlike the controllers further down.
    const std::vector<MidiNoteEvent> want = {
        {72000, 48000, 60, 100, 0}, {48000, 1, 127, 1, 1}, {36000, 6000, 127, 127, 15},
        {48000, 1, 1, 127, 3},      {60000, 1, 64, 1, 0},
    };
    EXPECT_EQ(e.notes, want);
}

TEST(MidiClipEvents, NotesFollowTempoChangesInsideTheClip) {
    const TempoMap m = build({{{1, 120}, {2, 60}}, {{1, 4}}});  // 120 for beats 0..4, then 60
    Clip clip;
    clip.position = 1000;  // 1 s at rate 1000: beat 2
    clip.notes = {{1, 2, 60, 100, 0}};  // beats 3..5: 1.5 s to 3 s
    const ClipMidiEvents e = midi_clip_events(clip, m, 1000);
    ASSERT_EQ(e.notes.size(), 1u);
    EXPECT_EQ(e.notes[0].frame, 1500);
    // The length is the difference between the converted start and end, so it takes in the tempo
    // change at beat 4. Two beats at 120 BPM throughout would give only 1000.
    EXPECT_EQ(e.notes[0].length, 1500);
}

TEST(MidiClipEvents, ControllersAreConvertedFilteredAndSortedStably) {
    const TempoMap m = constant_44();
    Clip clip;
    clip.position = 0;
    clip.controllers = {
        {2, "cc", 7, 300, 1},            // 0
        {0, "modulation", 1, 10, 0},     // dropped
        {1, "pitch_bend", 99, 2.0, 18},  // 1
        {1, "pitch_bend", 0, -1, 0},     // 2, same frame: keeps input order
        {1, "pitch_bend", 0, 0, 0},      // 3
        {0.5, "aftertouch", 5, 12.4, 2}, // 4
        {0, "cc", 200, 63.5, 16},        // 5
        {0, "CC", 1, 1, 0},              // dropped: kinds compare exactly
        {3, "cc", 1, -3, 0},             // 6
        {3, "aftertouch", 0, kNaN, 0},   // 7
        {3, "pitch_bend", 0, kNaN, 0},   // 8
        {3, "pitch_bend", 0, 0.5, 0},    // 9
        {-1, "cc", 2, 1.5, 0},           // 10, before the clip start beat
    };
    const ClipMidiEvents e = midi_clip_events(clip, m, 100);
    // Fields are frame, value, channel, kind (0 control change, 1 pitch bend, 2 aftertouch) and
    // number; a beat is 50 frames at rate 100. Bend values agree with (v + 1) / 2 * 16383 rounded,
    // so 0 gives 8192 and 0.5 gives 12287. NaN gives 0, even for a bend. Numbers are capped at 127
    // and are 0 for kinds other than control change. The point before the clip's start is kept.
    const std::vector<MidiControllerEvent> want = {
        {-50, 2, 0, 0, 2},  {0, 64, 0, 0, 127}, {25, 12, 2, 2, 0},   {50, 16383, 2, 1, 0}, {50, 0, 0, 1, 0},
        {50, 8192, 0, 1, 0}, {100, 127, 1, 0, 7}, {150, 0, 0, 0, 1}, {150, 0, 0, 2, 0},    {150, 0, 0, 1, 0},
        {150, 12287, 0, 1, 0},
    };
    EXPECT_EQ(e.controllers, want);
}

TEST(ControllerEvent, UsesTheClipStartBeat) {
    const TempoMap m = constant_44();
    const Point p{1, "cc", 10, 5, 0};
    // The third argument is the beat at which the clip starts, added to the point's own start.
    auto e = controller_event(p, m, 4, 48000);  // beat 5: 2.5 s
    ASSERT_TRUE(e);
    EXPECT_EQ(e->frame, 120000);
    EXPECT_EQ(e->kind, static_cast<std::uint8_t>(ControllerKind::control_change));
    // An unknown kind gives an empty result and not a default event.
    EXPECT_FALSE(controller_event(Point{1, "sysex", 0, 0, 0}, m, 4, 48000));
}

TEST(SecondsToFrame, RoundsHalvesAwayAndSaturates) {
    struct Case {
        double seconds;
        std::uint32_t rate;
        std::int64_t frame;
    };
    // Halves round away from zero, so -2.5 goes to -3. Converting a double outside the range of
    // int64 is undefined in C++, so huge and infinite times must be clamped before the cast, and
    // NaN is mapped to 0.
    const Case cases[] = {
        {2.5, 1, 3},
        {-2.5, 1, -3},
        {2.4999, 1, 2},
        {1.0, 48000, 48000},
        {kNaN, 48000, 0},
        {1e300, 48000, std::numeric_limits<std::int64_t>::max()},
        {-1e300, 48000, std::numeric_limits<std::int64_t>::min()},
        {std::numeric_limits<double>::infinity(), 1, std::numeric_limits<std::int64_t>::max()},
    };
    for (const Case& c : cases) EXPECT_EQ(seconds_to_frame(c.seconds, c.rate), c.frame) << c.seconds;
}

TEST(MidiClipEvents, SaturatedNoteKeepsAPositiveLength) {
    const TempoMap m = constant_44();
    Clip clip;
    // The note runs from beat -1e300 to beat 1e300, so its ends clamp to the lowest and highest
    // int64. Their difference does not fit in int64 and would wrap to -1 if simply subtracted, so
    // the length has to saturate as well.
    clip.notes = {{-1e300, 2e300, 60, 100, 0}};
    const ClipMidiEvents e = midi_clip_events(clip, m, 48000);
    ASSERT_EQ(e.notes.size(), 1u);
    EXPECT_EQ(e.notes[0].frame, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(e.notes[0].length, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace tempo
