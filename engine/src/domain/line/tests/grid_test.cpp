/*
 * Checks the mapping between seconds and beats and the quantiser built on it. The conversion tests
 * use an uneven grid, where a constant tempo would give wrong answers, and grids with repeated
 * beat times, where a plain division would fail. The quantiser tests use even beats, so expected
 * positions can be computed by hand, and return to the uneven grid to check order and seconds
 * together.
 */
#include "domain/line/grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using line::Note;
using line::grid::beat_to_seconds;
using line::grid::quantize_notes;
using line::grid::seconds_to_beat;

// Beats of a live performance: uneven intervals.
const std::vector<double> kLive = {0.50, 1.00, 1.52, 2.01, 2.55, 3.05};
// Even beats of 0.5 s from 1.0 s.
const std::vector<double> kEven = {1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5};

TEST(BeatConversion, InterpolationAndExtrapolation) {
    struct Case {
        double seconds, beat;
    };
    // Beat numbers are indices into the grid with a fraction from the surrounding interval: 1.26
    // lies 0.26 into the 0.52 s after beat 1, giving 1.5. Outside, the end intervals carry on:
    // 4.05 is 1.0 s past beat 5 at 0.5 s per beat, giving 7.
    for (const Case& c : {
             Case{0.50, 0.0}, Case{0.75, 0.5}, Case{1.00, 1.0}, Case{1.26, 1.5}, Case{3.05, 5.0},
             Case{0.25, -0.5},                 // before the first beat, with the first interval
             Case{-0.5, -2.0},
             Case{3.30, 5.5},                  // after the last, with the last interval
             Case{4.05, 7.0},
         }) {
        EXPECT_NEAR(seconds_to_beat(c.seconds, kLive), c.beat, 1e-12) << c.seconds;
        EXPECT_NEAR(beat_to_seconds(c.beat, kLive), c.seconds, 1e-12) << c.beat;
    }
    // The sweep runs through the inside and both outer regions, so the two functions must agree on
    // which interval applies to a position.
    for (double s = -2.0; s < 6.0; s += 0.037) EXPECT_NEAR(beat_to_seconds(seconds_to_beat(s, kLive), kLive), s, 1e-12);
}

// Two equal beat times leave no interval to extrapolate with: the mean beat
// length of the grid takes its place, both ways, and the two stay inverses.
TEST(BeatConversion, DegenerateEndIntervals) {
    const std::vector<double> first_twice = {1.0, 1.0, 2.0, 3.0};
    const std::vector<double> last_twice = {1.0, 2.0, 3.0, 3.0};
    const std::vector<double> all_equal = {2.0, 2.0};
    struct Case {
        const std::vector<double>* times;
        double seconds, beat;
    };
    // With a mean of (3 - 1) / 3 s, 0.0 s lies 1.5 beats before beat 0, and 4.0 s lies 1.5 beats
    // after beat 3, giving 4.5. For two equal times 3.5 s is 1.5 s past beat 1, giving 2.5.
    for (const Case& c : {
             Case{&first_twice, 0.0, -1.5},  // mean interval 2/3 s
             Case{&last_twice, 4.0, 4.5},
             Case{&all_equal, 1.0, -1.0},    // no length at all: one second per beat
             Case{&all_equal, 3.5, 2.5},
         }) {
        const double b = seconds_to_beat(c.seconds, *c.times);
        EXPECT_TRUE(std::isfinite(b));
        EXPECT_NEAR(b, c.beat, 1e-12) << c.seconds;
        EXPECT_NEAR(beat_to_seconds(b, *c.times), c.seconds, 1e-12) << c.seconds;
    }
    // Inside, an interval of no length maps to its first beat.
    EXPECT_EQ(seconds_to_beat(1.0, first_twice), 1.0);
    // Beats 2 and 3 are both at 3.0 s, and the lower index is the answer.
    EXPECT_EQ(seconds_to_beat(3.0, last_twice), 2.0);
}

TEST(QuantizeNotes, WithoutAGridNotesPassUnchanged) {
    // The notes are out of order on purpose: without a grid even their order has to stay. A single
    // beat counts as no grid because it has no interval.
    const std::vector<Note> notes = {{0.3, 0.7, 60, 90}, {0.1, 0.2, 62, 80}};
    for (const std::vector<double>& times : {std::vector<double>{}, std::vector<double>{1.0}}) {
        const auto g = quantize_notes(notes, times, 4, 1.0f);
        ASSERT_EQ(g.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(g[i].start_s, notes[i].start_s);
            EXPECT_EQ(g[i].end_s, notes[i].end_s);
            EXPECT_EQ(g[i].pitch, notes[i].pitch);
            EXPECT_EQ(g[i].velocity, notes[i].velocity);
            EXPECT_EQ(g[i].start_beat, 0.0);
            EXPECT_EQ(g[i].end_beat, 0.0);
        }
    }
    EXPECT_TRUE(quantize_notes({}, kEven, 4, 1.0f).empty());
}

TEST(QuantizeNotes, StrengthMovesTowardTheGrid) {
    const std::vector<Note> notes = {{1.06, 1.44, 60, 90}, {1.57, 2.21, 64, 100}};
    struct Case {
        float strength;
        std::uint32_t division;
    };
    // Strengths outside 0 to 1 act like the nearer limit, and a division of 0 acts like 1. In
    // these cases the snapped starts stay at least a beat apart, so no collision rule disturbs the
    // formula below.
    for (const Case& c : {Case{0.0f, 4}, Case{0.5f, 4}, Case{1.0f, 4}, Case{1.0f, 3}, Case{2.0f, 2}, Case{-1.0f, 4},
                          Case{1.0f, 0}}) {
        const auto g = quantize_notes(notes, kEven, c.division, c.strength);
        ASSERT_EQ(g.size(), 2u);
        const double k = std::clamp(static_cast<double>(c.strength), 0.0, 1.0);
        const double steps = std::max<std::uint32_t>(c.division, 1);
        for (std::size_t i = 0; i < 2; ++i) {
            const double m = (notes[i].start_s - 1.0) / 0.5;
            const double s = std::round(m * steps) / steps;
            // At division 4 the second start, 1.57 s, is beat 1.14; 1.14 * 4 = 4.56 rounds to 5,
            // which is beat 1.25. Half strength goes half the way, to 1.195.
            EXPECT_NEAR(g[i].start_beat, m + (s - m) * k, 1e-12) << c.strength << " " << i;
            EXPECT_NEAR(g[i].start_s, 1.0 + 0.5 * g[i].start_beat, 1e-12);
            EXPECT_NEAR(g[i].end_s, 1.0 + 0.5 * g[i].end_beat, 1e-12);
            EXPECT_GE(g[i].end_beat, g[i].start_beat);
            if (k == 0) {
                EXPECT_NEAR(g[i].start_s, notes[i].start_s, 1e-12);
                EXPECT_NEAR(g[i].end_s, notes[i].end_s, 1e-12);
            }
            if (k == 1) {
                // The remainder is the signed distance to the nearest whole number, so 3.9999999
                // gives a tiny value where fmod would give almost 1.
                EXPECT_NEAR(std::remainder(g[i].start_beat * steps, 1.0), 0.0, 1e-12);
            }
        }
    }
}

TEST(QuantizeNotes, Collisions) {
    // Division 4 on even beats of 0.5 s: a step is 0.125 s.
    struct Out {
        double start_beat, end_beat;
        int pitch;
    };
    struct Case {
        const char* name;
        std::vector<Note> notes;
        std::vector<Out> grid;
    };
    // 1.49 s and 1.51 s are beats 0.98 and 1.02 and both snap to beat 1, so one note has to give
    // way. A first note of 0.82 beats keeps its place, is cut at 1.25, and the second starts
    // there. One of 0.06 beats moves half a step ahead, to 0.875, if its pitch differs; with the
    // same pitch it stays and the second moves. Only one note fits ahead of the beat, so a further
    // short one is dropped.
    for (const Case& c : std::vector<Case>{
             {"a long first note pushes the second a step on",
              {{1.49, 1.9, 60, 90}, {1.51, 2.0, 62, 90}},
              {{1.0, 1.25, 60}, {1.25, 2.0, 62}}},
             {"a short first note of the same pitch also does",
              {{1.49, 1.52, 60, 90}, {1.51, 2.0, 60, 90}},
              {{1.0, 1.125, 60}, {1.25, 2.0, 60}}},
             {"a short first note of another pitch becomes a grace note",
              {{1.49, 1.52, 60, 90}, {1.51, 2.0, 62, 90}},
              {{0.875, 1.0, 60}, {1.0, 2.0, 62}}},
             {"two short notes of other pitches: the second disappears",
              {{1.49, 1.52, 60, 90}, {1.50, 1.53, 62, 90}, {1.51, 2.0, 64, 90}},
              {{0.875, 1.0, 60}, {1.0, 2.0, 64}}},
             {"three long notes spread over three steps",
              {{1.49, 2.0, 60, 90}, {1.50, 2.2, 62, 90}, {1.51, 2.5, 64, 90}},
              {{1.0, 1.25, 60}, {1.25, 1.5, 62}, {1.5, 3.0, 64}}},
             {"a short snapped note lasts half a step unless the next starts sooner",
              {{1.0, 1.01, 60, 90}, {2.0, 2.01, 62, 90}},
              {{0.0, 0.125, 60}, {2.0, 2.25, 62}}},
         }) {
        const auto g = quantize_notes(c.notes, kEven, 4, 1.0f);
        // Notes can disappear, so the count is settled before the two lists are compared index by
        // index.
        ASSERT_EQ(g.size(), c.grid.size()) << c.name;
        for (std::size_t i = 0; i < g.size(); ++i) {
            EXPECT_NEAR(g[i].start_beat, c.grid[i].start_beat, 1e-12) << c.name << " " << i;
            EXPECT_NEAR(g[i].end_beat, c.grid[i].end_beat, 1e-12) << c.name << " " << i;
            EXPECT_EQ(g[i].pitch, c.grid[i].pitch) << c.name << " " << i;
        }
    }
}

TEST(QuantizeNotes, NotesAreOrderedByStartBeat) {
    // On this grid the starts are beats 3.54, 1.38 and -0.2, which snap to 3.5, 1.5 and 0 at
    // half-beat steps. The notes come in as 64, 60, 67 and must leave in reverse.
    const std::vector<Note> notes = {{2.3, 2.6, 64, 90}, {1.2, 1.5, 60, 90}, {0.4, 0.6, 67, 90}};
    const auto g = quantize_notes(notes, kLive, 2, 1.0f);
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].pitch, 67);
    EXPECT_EQ(g[1].pitch, 60);
    EXPECT_EQ(g[2].pitch, 64);
    for (const auto& n : g) {
        EXPECT_NEAR(std::remainder(n.start_beat * 2, 1.0), 0.0, 1e-12);
        // The seconds have to be derived from the snapped beat through the uneven grid: beat 1.5
        // is 1.26 s, halfway between 1.00 and 1.52.
        EXPECT_NEAR(n.start_s, beat_to_seconds(n.start_beat, kLive), 1e-12);
    }
}

}  // namespace
