/*
 * Checks the step grid laid over MIDI drum notes in both directions: set_cell writes, replaces or
 * clears a note for a sound and step, and cell_for_note turns a note back into a cell. Both depend
 * on starts being stored to four decimals, as round4 gives them, so a step such as 1/3 beat must
 * be recognised from 0.3333. The sound table links the two, giving names their notes and cells
 * their order. Most checks are tables of cases compared as short text.
 */
#include "domain/drum_grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace drum_grid {
namespace {

// Each note reads start/duration:pitch:velocity:channel. The %g format keeps six significant
// digits, enough to tell a stored 0.3333 from an exact 1/3.
std::string show(const std::vector<ClipNote>& notes) {
    std::string s;
    for (const ClipNote& n : notes) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s%g/%g:%lld:%lld:%lld", s.empty() ? "" : " ", n.start_beat, n.duration_beats,
                      static_cast<long long>(n.pitch), static_cast<long long>(n.velocity),
                      static_cast<long long>(n.channel));
        s += buf;
    }
    return s;
}

TEST(DrumGrid, SoundTableAndNotes) {
    std::string known;
    // The table's order matters beyond this message, since cells on the same step are sorted by
    // it.
    for (const DrumSound& s : DRUM_SOUNDS) known += (known.empty() ? "" : ", ") + std::string(s.sound);
    EXPECT_EQ(known, "crash, ride, open_hat, pedal_hat, closed_hat, high_tom, mid_tom, low_tom, floor_tom, clap, "
                     "rimshot, snare, kick");
    // By note the table covers 36..51 except 40, 41 and 48.
    std::vector<std::int64_t> covered;
    // A pitch listed twice would be pushed twice, so the comparison also proves that the 13 sounds
    // have 13 different notes.
    for (std::int64_t note = 30; note < 60; ++note)
        for (const DrumSound& s : DRUM_SOUNDS)
            if (s.pitch == note) covered.push_back(note);
    EXPECT_EQ(covered, (std::vector<std::int64_t>{36, 37, 38, 39, 42, 43, 44, 45, 46, 47, 49, 50, 51}));
    EXPECT_EQ(note_for_sound("kick").value(), 36);
    EXPECT_EQ(note_for_sound("snare").value(), 38);
    // Sound names are case-sensitive, and the refusal lists the valid ones in table order.
    auto unknown = note_for_sound("Kick");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, "clip");
    EXPECT_EQ(unknown.error().key, "midi.drum_sound");
    EXPECT_EQ(unknown.error().params.find("known")->as_string(), known);
}

TEST(DrumGrid, StepCounts) {
    struct Case {
        double length_bars;
        std::int64_t steps_per_beat;
        std::int64_t steps;
    };
    // A bar counts as 4 beats and fractions are cut off: 0.3 bars at 3 steps per beat is 3.6, so 3
    // steps. NaN gives 0 and huge values stop at the int64 limits, because converting them
    // directly to an integer is undefined in C++.
    for (const Case& c : {Case{2, 4, 32}, Case{2, 3, 24}, Case{1.5, 32, 192}, Case{0.3, 3, 3}, Case{0.29, 3, 3},
                          Case{2, 0, 0}, Case{2, -1, -8}, Case{std::nan(""), 4, 0}, Case{1e300, 4, INT64_MAX},
                          Case{-1e300, 4, INT64_MIN}}) {
        EXPECT_EQ(step_count(c.length_bars, c.steps_per_beat), c.steps) << c.length_bars << " " << c.steps_per_beat;
    }
}

TEST(DrumGrid, SetCell) {
    // The first note has the kick's pitch but channel 0, so edits on the drum channel, 9, must
    // leave it alone.
    const std::vector<ClipNote> start{{1, 0.25, 36, 80, 0}, {0.5, 0.125, 38, 70, 9}};
    struct Case {
        std::string sound;
        std::int64_t step, velocity, steps_per_beat;
        std::string notes;  // or the refusal key
    };
    // A new note lasts 0.125 beats or one step, whichever is shorter: 1/16 gives 0.0625 at 16 per
    // beat, while 1/3 stays at 0.125. Cells match by start time, not step number, so step 1 at 2
    // per beat clears the snare written as step 2 at 4 per beat. Velocity 0 clears, and clearing
    // an empty cell changes nothing.
    for (const Case& c : std::vector<Case>{
             {"kick", 4, 100, 4, "1/0.25:36:80:0 0.5/0.125:38:70:9 1/0.125:36:100:9"},  // channel 0 kick stays
             {"snare", 2, 90, 4, "1/0.25:36:80:0 0.5/0.125:38:90:9"},                     // replaced
             {"snare", 2, 0, 4, "1/0.25:36:80:0"},                                        // cleared
             {"snare", 1, 0, 2, "1/0.25:36:80:0"},                                        // same start at 2 per beat
             {"clap", 3, 0, 4, "1/0.25:36:80:0 0.5/0.125:38:70:9"},                       // nothing to clear
             {"kick", 1, 100, 2, "1/0.25:36:80:0 0.5/0.125:38:70:9 0.5/0.125:36:100:9"},
             {"kick", 1, 100, 16, "1/0.25:36:80:0 0.5/0.125:38:70:9 0.0625/0.0625:36:100:9"},
             {"kick", 1, 100, 3, "1/0.25:36:80:0 0.5/0.125:38:70:9 0.3333/0.125:36:100:9"},
             {"kick", 1, 100, 32, "1/0.25:36:80:0 0.5/0.125:38:70:9 0.0312/0.03125:36:100:9"},
             {"kick", 3, 100, 32, "1/0.25:36:80:0 0.5/0.125:38:70:9 0.0938/0.03125:36:100:9"},
             {"cowbell", 1, 100, 4, "midi.drum_sound"},
             {"kick", -1, 100, 4, "midi.drum_cell"},
             {"kick", 1, 128, 4, "midi.drum_cell"},
             {"kick", 1, -1, 4, "midi.drum_cell"},
             {"kick", 1, 100, 0, "midi.drum_cell"},
             {"cowbell", -1, 100, 0, "midi.drum_sound"},  // the sound is looked up first
         }) {
        auto r = set_cell(start, c.sound, c.step, c.velocity, c.steps_per_beat);
        EXPECT_EQ(r ? show(*r) : r.error().key, c.notes) << c.sound << "@" << c.step << " " << c.steps_per_beat;
    }
    // Step 1 at 3 per beat is stored as 0.3333. Clearing has to round the same way, or the exact
    // 1/3 would miss the note.
    auto twice = set_cell(*set_cell({}, "kick", 1, 100, 3), "kick", 1, 0, 3);
    EXPECT_EQ(show(*twice), "");  // found again at its stored start
}

TEST(DrumGrid, CellsOfNotes) {
    struct Case {
        ClipNote note;
        std::int64_t steps_per_beat;
        std::string cell;
    };
    auto text = [](const std::optional<DrumGridCell>& c) {
        return c ? std::string(c->sound) + "@" + std::to_string(c->step) + ":" + std::to_string(c->velocity) : "-";
    };
    // A start counts if it equals the step exactly or as rounded to four decimals. At 3 steps per
    // beat 0.3333 and 1/3 both give step 1, but 0.334 is too far off. With 0 steps per beat a note
    // at beat 3 is still listed, as step 0.
    for (const Case& c : std::vector<Case>{
             {{0.5, 0.1, 38, 100, 9}, 4, "snare@2:100"},
             {{0.5, 0.1, 40, 100, 9}, 4, "-"},       // no sound for 40
             {{0.3, 0.1, 38, 100, 9}, 4, "-"},       // between steps
             {{0.5, 0.1, 38, 100, 0}, 4, "-"},           // not on the drum channel
             {{0.3333, 0.1, 36, 90, 0}, 3, "-"},
             {{0.3333, 0.1, 36, 90, 9}, 3, "kick@1:90"},   // the stored start of step 1
             {{0.6667, 0.1, 36, 90, 9}, 3, "kick@2:90"},
             {{0.0312, 0.1, 36, 90, 9}, 32, "kick@1:90"},
             {{0.0938, 0.1, 36, 90, 9}, 32, "kick@3:90"},
             {{1.0 / 3.0, 0.1, 36, 90, 9}, 3, "kick@1:90"},  // exact steps stay cells
             {{0.334, 0.1, 36, 90, 9}, 3, "-"},
             {{3, 0.1, 36, 100, 9}, 0, "kick@0:100"},
         }) {
        EXPECT_EQ(text(cell_for_note(c.note, c.steps_per_beat)), c.cell) << c.note.start_beat << " " << c.steps_per_beat;
    }
    // Every cell the edit writes is found by the listing.
    for (std::int64_t spb : {1, 2, 3, 4, 6, 7, 8, 12, 16, 24, 32, 48, 64, 96}) {
        for (std::int64_t step = 0; step < spb * 8; ++step) {
            auto notes = set_cell({}, "ride", step, 77, spb);
            ASSERT_TRUE(notes);
            EXPECT_EQ(text(cell_for_note(notes->front(), spb)), "ride@" + std::to_string(step) + ":77")
                << spb << " " << step;
        }
    }
    // Cells sort by step, then by table order, which puts clap before kick. Two claps on one step
    // both stay.
    auto cells = collect_cells({{"kick", 2, 1}, {"clap", 2, 1}, {"snare", 0, 1}, {"clap", 2, 2}});
    EXPECT_EQ(cells, (std::vector<DrumGridCell>{{"snare", 0, 1}, {"clap", 2, 1}, {"clap", 2, 2}, {"kick", 2, 1}}));
}

TEST(DrumGrid, Round4TiesToEven) {
    struct Case {
        double x, r;
    };
    // The halfway inputs are sums of powers of two, so doubles hold them exactly and the tie is
    // real: 0.03125 x 10000 = 312.5 goes to the even 312, and 937.5 goes to 938.
    for (const Case& c : {Case{0.03125, 0.0312}, Case{0.09375, 0.0938}, Case{1.00004, 1.0}, Case{63.99996, 64.0},
                          Case{-0.03125, -0.0312}, Case{2.5, 2.5}, Case{0.15625, 0.1562}, Case{0.21875, 0.2188}}) {
        EXPECT_EQ(round4(c.x), c.r) << c.x;
    }
}

}  // namespace
}  // namespace drum_grid
