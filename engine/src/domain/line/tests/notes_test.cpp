/*
 * Checks how raw note candidates, a pitch curve, a level envelope and a beat grid are turned into
 * a clean melody line. Most tests build these inputs by hand at a 0.01 s curve hop and a 2.5 ms
 * envelope hop, so that expected values can be worked out from frame numbers. They first pin down
 * the envelope and the re-attack decision, then switch on one stage of transcribe_notes at a time:
 * clean-up, repitching, joining, filling and legato. The last test runs the whole chain on
 * rendered instruments, from audio through pitch tracking and envelope to a score against the
 * known notes.
 */
#include "domain/line/notes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "domain/line/tests/reference_audio.hpp"
#include "testing/support.hpp"

namespace {

using line::LevelEnvelope;
using line::LineBeats;
using line::Note;
using line::notes::has_reattack;
using line::notes::transcribe_notes;

// Takes fractional notes, so 60.3 is a tone 30 cents above note 60; the cases use this to test
// rounding.
float hz(double midi) { return static_cast<float>(440.0 * std::exp2((midi - 69.0) / 12.0)); }

// A curve at a 0.01 s hop: `frames` frames, voiced at `midi` over [from, to) frames.
struct Curve {
    line::PitchTrack t;
    // Starts fully unvoiced: 0 Hz stands for no pitch. A Curve that never calls voice() therefore
    // gives the transcriber nothing to repitch or fill from.
    explicit Curve(std::size_t frames) {
        t.hop_s = 0.01;
        t.f0_hz.assign(frames, 0.0f);
        t.voicing.assign(frames, 0.0f);
    }
    // Only f0_hz is set and voicing stays 0, so the expected results rest on the frequency alone.
    // The range is not checked: `to` must not exceed the frame count.
    Curve& voice(std::size_t from, std::size_t to, double midi) {
        for (std::size_t k = from; k < to; ++k) t.f0_hz[k] = hz(midi);
        return *this;
    }
};

// A flat envelope at 0 dB every 2.5 ms, with dips of `depth` dB 10 ms wide at the given times.
LevelEnvelope envelope(double seconds, std::vector<std::pair<double, float>> dips = {}) {
    LevelEnvelope e;
    e.hop_s = 0.0025;
    e.values_db.assign(static_cast<std::size_t>(seconds / e.hop_s) + 1, 0.0f);
    // Times within 5 ms either side of t are lowered, up to five values at this hop. Where two
    // dips overlap, the later one replaces the earlier instead of adding to it.
    for (auto [t, depth] : dips)
        for (std::size_t k = 0; k < e.values_db.size(); ++k)
            if (std::abs(k * e.hop_s - t) <= 0.005) e.values_db[k] = -depth;
    return e;
}

// The first beat is at 0 s. A period of 0.5 with 10 beats gives 0, 0.5 .. 4.5 s and 120 bpm.
LineBeats beats_every(double period, int count) {
    LineBeats b;
    for (int i = 0; i < count; ++i) b.times_s.push_back(i * period);
    b.bpm = 60.0 / period;
    return b;
}

TEST(LevelEnvelope, RmsOfTenMillisecondWindows) {
    const auto empty = line::level_envelope_db({}, 48000);
    ASSERT_EQ(empty.values_db.size(), 1u);
    // Even empty input yields one value, at the floor set by the 1e-6 offset: 20 log10(1e-6) =
    // -120 dB.
    EXPECT_FLOAT_EQ(empty.values_db[0], -120.0f);
    EXPECT_DOUBLE_EQ(empty.hop_s, 0.0025);

    std::vector<float> x(4800);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(0.37f * i) + 0.1f;
    const auto e = line::level_envelope_db(x, 48000);
    // One value per 120 samples (2.5 ms at 48 kHz) plus one for the end: 4800 / 120 + 1 = 41.
    ASSERT_EQ(e.values_db.size(), 4800u / 120 + 1);
    for (std::size_t v = 0; v < e.values_db.size(); ++v) {
        double sum = 0;  // the window v*120 - 240 .. +479, zeros outside, divided by 480 always
        for (long j = 0; j < 480; ++j) {
            const long i = static_cast<long>(v) * 120 - 240 + j;
            // At v = 0 the window covers samples -240 .. 239, so half of it counts as zeros and
            // the level reads lower there. The last value, v = 40, is cut the same way at the
            // other end.
            if (i >= 0 && i < 4800) sum += double(x[i]) * x[i];
        }
        EXPECT_NEAR(e.values_db[v], 20 * std::log10(std::sqrt(sum / 480) + 1e-6), 1e-4) << v;
    }
    // 2.5 ms at 44100 Hz is 110.25 samples. The hop is a whole 110 samples, and hop_s must report
    // that real spacing or times would drift along the signal.
    EXPECT_DOUBLE_EQ(line::level_envelope_db(x, 44100).hop_s, 110.0 / 44100);
}

TEST(HasReattack, DipDepthAndTheBeatGrid) {
    const LineBeats grid = beats_every(0.5, 10);
    struct Case {
        double t;
        float dip;
        bool with_beats;
        bool reattack;
    };
    // Depth decides first: 3 dB is enough anywhere and 1.4 dB is never enough here. The 2 dB cases
    // lie in between, where the grid decides. With beats 0.5 s apart the marks after 1.0 s are
    // 1.25 (half) and 1.375 (three quarters), while 1.125 (a quarter) does not count.
    for (const Case& c : {
             Case{1.0, 3.0f, false, true},    // a clear dip always
             Case{1.125, 3.5f, true, true},
             Case{1.0, 1.4f, true, false},    // too slight, even on the beat
             Case{1.0, 2.0f, true, true},     // on a beat
             Case{1.25, 2.0f, true, true},    // half beat
             Case{1.375, 2.0f, true, true},   // three-quarter beat
             Case{1.125, 2.0f, true, false},  // quarter beat: not a mark
             Case{1.02, 2.0f, true, true},    // 0.02 s from the beat
             Case{1.14, 2.0f, true, false},   // 0.11 s from the nearest mark
             Case{1.0, 2.0f, false, false},   // no grid
         }) {
        const auto env = envelope(5.0, {{c.t, c.dip}});
        EXPECT_EQ(has_reattack(c.t, env, c.with_beats ? grid : LineBeats{}), c.reattack) << c.t << " " << c.dip;
    }
    EXPECT_FALSE(has_reattack(1.0, LevelEnvelope{}, grid));
    // The 5 dB dip is deep enough, but with a hop of 0 no time can be matched to a value, so the
    // answer must be false.
    EXPECT_FALSE(has_reattack(1.0, LevelEnvelope{{0.0f, -5.0f, 0.0f}, 0.0}, grid));
    // Without bpm the period comes from the beat times.
    LineBeats no_bpm = grid;
    // 1.25 s lies between two beats, so it is a mark only if a period is known; the beat spacing
    // of 0.5 s supplies it.
    no_bpm.bpm = 0;
    EXPECT_TRUE(has_reattack(1.25, envelope(5.0, {{1.25, 2.0f}}), no_bpm));
}

TEST(TranscribeNotes, CandidateCleanUp) {
    const Curve silent(300);
    struct Case {
        const char* name;
        std::vector<Note> raw;
        std::vector<Note> kept;
    };
    // Cutting comes before the length check in effect: the note from 0.0 to 2.0 is cut to 0.03 s
    // by its successor and then falls below 0.05 s. A long note cut by a short one inside it does
    // not resume afterwards.
    for (const Case& c : std::vector<Case>{
             {"exactly 0.05 s is kept", {{0.0, 0.05, 60, 90}}, {{0.0, 0.05, 60, 90}}},
             {"0.0499 s is dropped", {{0.0, 0.0499, 60, 90}}, {}},
             {"sorted by start", {{1.0, 1.5, 62, 90}, {0.0, 0.5, 60, 90}}, {{0.0, 0.5, 60, 90}, {1.0, 1.5, 62, 90}}},
             {"cut at the next start", {{0.0, 1.0, 60, 90}, {0.8, 1.5, 62, 90}}, {{0.0, 0.8, 60, 90}, {0.8, 1.5, 62, 90}}},
             {"starting just before the next one it disappears",
              {{0.0, 2.0, 60, 90}, {0.03, 0.5, 62, 90}},
              {{0.03, 0.5, 62, 90}}},
             {"a short note inside a long one survives",
              {{0.0, 1.0, 60, 90}, {0.3, 0.4, 64, 90}},
              {{0.0, 0.3, 60, 90}, {0.3, 0.4, 64, 90}}},
         }) {
        // The three flags are, in order, filling, legato and merging. With all of them off and an
        // unvoiced curve, only the clean-up can change the notes.
        const auto r = transcribe_notes(c.raw, silent.t, envelope(3.0), {}, 0, false, false, false);
        // notes_in counts the candidates before any are dropped, notes_out what is left at the
        // end.
        EXPECT_EQ(r.notes_in, c.raw.size()) << c.name;
        EXPECT_EQ(r.notes, c.kept) << c.name;
        EXPECT_EQ(r.notes_out, c.kept.size()) << c.name;
    }
}

TEST(TranscribeNotes, RepitchingFromTheCurve) {
    struct Case {
        const char* name;
        double curve_midi;
        std::size_t voiced_from, voiced_to;  // frames of 0.01 s
        float tuning;
        int pitch;
        std::uint64_t repitched;
    };
    // The curve's pitch is rounded to a whole note: 61.2 gives 61, and 60.3 gives 60, which is no
    // change. A difference of exactly an octave is not taken as a correction. In the last two
    // cases frame 69 lies before the inner window, so 69 .. 71 leaves two usable frames and 69 ..
    // 72 leaves three.
    for (const Case& c : {
             Case{"a semitone up", 61.2, 0, 100, 0, 61, 1},
             Case{"an octave up keeps the pitch", 72, 0, 100, 0, 60, 0},
             Case{"an octave down keeps the pitch", 48, 0, 100, 0, 60, 0},
             Case{"the same pitch", 60.3, 0, 100, 0, 60, 0},
             Case{"tuning is taken off", 62.4, 0, 100, 0.5f, 62, 1},
             // inner window of [0.5, 1.5] is [0.7, 1.4]: frames 70..140
             Case{"two voiced frames are not enough", 65, 69, 72, 0, 60, 0},
             Case{"three are", 65, 69, 73, 0, 65, 1},
         }) {
        Curve curve(200);
        curve.voice(c.voiced_from, c.voiced_to, c.curve_midi);
        const std::vector<Note> raw = {{0.5, 1.5, 60, 90}};
        const auto r = transcribe_notes(raw, curve.t, envelope(2.0), {}, c.tuning, false, false, false);
        ASSERT_EQ(r.notes.size(), 1u) << c.name;
        EXPECT_EQ(r.notes[0].pitch, c.pitch) << c.name;
        EXPECT_EQ(r.repitched, c.repitched) << c.name;
    }
}

TEST(TranscribeNotes, JoiningRepeatedNotes) {
    const Curve silent(300);
    const LineBeats grid = beats_every(0.5, 10);
    struct Case {
        const char* name;
        double gap;
        bool merge;
        float dip;
        std::size_t notes;
    };
    // Merging joins close notes whatever the envelope shows, even across a 6 dB dip, but not at a
    // gap of 0.05 s. Without merging, the notes join only if the joint shows no re-attack, so the
    // dip and beat rules of has_reattack apply.
    for (const Case& c : {
             Case{"0.05 s apart never join", 0.05, true, 0, 2},
             Case{"0.039 s apart join when merging", 0.039, true, 6, 1},
             Case{"kept: no dip joins", 0.039, false, 0, 1},
             Case{"kept: a clear dip stays apart", 0.039, false, 3.5f, 2},
             Case{"kept: a slight dip on the beat stays apart", 0.039, false, 2, 2},
         }) {
        // The joint at 1.0 s, on a beat.
        const std::vector<Note> raw = {{0.5, 1.0 - c.gap, 64, 70}, {1.0, 1.4, 64, 110}};
        const auto env = envelope(3.0, c.dip > 0 ? std::vector<std::pair<double, float>>{{1.0, c.dip}}
                                                 : std::vector<std::pair<double, float>>{});
        const auto r = transcribe_notes(raw, silent.t, env, grid, 0, false, false, c.merge);
        ASSERT_EQ(r.notes.size(), c.notes) << c.name;
        // Counts the notes absorbed into another: one when the pair joins, zero when it stays
        // apart.
        EXPECT_EQ(r.merged, 2 - c.notes) << c.name;
        if (c.notes == 1) {
            EXPECT_EQ(r.notes[0], (Note{0.5, 1.4, 64, 110})) << c.name;  // the louder velocity
        }
    }
    // A slight dip off the grid marks joins.
    const std::vector<Note> raw = {{0.5, 1.125 - 0.02, 64, 70}, {1.125, 1.4, 64, 90}};
    // 1.125 s is a quarter beat after 1.0 s, not a mark, so the 2 dB dip is no re-attack and the
    // 0.02 s gap closes.
    const auto r = transcribe_notes(raw, silent.t, envelope(3.0, {{1.125, 2.0f}}), grid, 0, false, false, false);
    EXPECT_EQ(r.notes.size(), 1u);
}

TEST(TranscribeNotes, FillingFromTheCurve) {
    struct Case {
        std::size_t frames;
        std::uint64_t filled;
    };
    // A voiced run needs 9 frames to become a note; 8 frames are left out.
    for (const Case& c : {Case{8, 0}, Case{9, 1}, Case{30, 1}}) {
        Curve curve(100);
        curve.voice(20, 20 + c.frames, 67.2);
        const auto r = transcribe_notes({}, curve.t, envelope(1.0), {}, 0, true, false, false);
        EXPECT_EQ(r.filled, c.filled) << c.frames;
        ASSERT_EQ(r.notes.size(), c.filled) << c.frames;
        if (c.filled) {
            EXPECT_DOUBLE_EQ(r.notes[0].start_s, 0.2);
            // The end is the time just after the last voiced frame: 9 frames from frame 20 end at
            // 0.29 s.
            EXPECT_DOUBLE_EQ(r.notes[0].end_s, (20 + c.frames) * 0.01);
            EXPECT_EQ(r.notes[0].pitch, 67);
            EXPECT_EQ(r.notes[0].velocity, 80);
            // A share of the voiced frames, taken after filling: 0 once the run has its note, 1
            // when the run was too short to get one.
            EXPECT_FLOAT_EQ(r.voiced_without_note, 0.0f);
        } else {
            EXPECT_FLOAT_EQ(r.voiced_without_note, 1.0f);
        }
    }
    // Frames under an existing note are not filled; the uncovered rest is.
    Curve curve(100);
    curve.voice(10, 60, 60);
    const std::vector<Note> raw = {{0.1, 0.3, 60, 100}};
    const auto r = transcribe_notes(raw, curve.t, envelope(1.0), {}, 0, true, false, false);
    // The filled note touches raw[0] at the same pitch with no dip between them, a pair that would
    // join if both were candidates. Two notes are expected, so a filled note stays separate.
    ASSERT_EQ(r.notes.size(), 2u);
    EXPECT_EQ(r.notes[0], raw[0]);
    EXPECT_DOUBLE_EQ(r.notes[1].start_s, 0.3);
    EXPECT_DOUBLE_EQ(r.notes[1].end_s, 0.6);
    // No candidates, no filling: every voiced frame is without a note.
    const auto none = transcribe_notes({}, curve.t, envelope(1.0), {}, 0, false, false, false);
    EXPECT_TRUE(none.notes.empty());
    EXPECT_EQ(none.notes_in, 0u);
    EXPECT_FLOAT_EQ(none.voiced_without_note, 1.0f);
}

TEST(TranscribeNotes, Legato) {
    struct Case {
        const char* name;
        double first_end, second_start;
        std::size_t voiced_from, voiced_to;  // curve frames voiced in the gap
        double end;                           // the first note's end after legato
    };
    // A gap from 0.5 to 0.7 s spans 20 curve frames: 12 voiced frames are more than half, 10 are
    // exactly half. In the 0.4 s case the whole gap is voiced, so its length alone prevents the
    // bridge.
    for (const Case& c : {
             Case{"mostly voiced gap is bridged", 0.5, 0.7, 50, 62, 0.7},
             Case{"exactly half is not enough", 0.5, 0.7, 50, 60, 0.5},
             Case{"0.4 s or more is never bridged", 0.5, 0.9, 40, 95, 0.5},
             Case{"touching neighbours stay", 0.5, 0.5, 40, 60, 0.5},
         }) {
        Curve curve(200);
        curve.voice(c.voiced_from, c.voiced_to, 60);
        const std::vector<Note> raw = {{0.1, c.first_end, 60, 100}, {c.second_start, 1.2, 62, 100}};
        const auto r = transcribe_notes(raw, curve.t, envelope(2.0), {}, 0, false, true, false);
        ASSERT_EQ(r.notes.size(), 2u) << c.name;
        // Bridging moves the first note's end up to the second note's start.
        EXPECT_DOUBLE_EQ(r.notes[0].end_s, c.end) << c.name;
        // and nothing bridges without legato
        const auto off = transcribe_notes(raw, curve.t, envelope(2.0), {}, 0, false, false, false);
        EXPECT_DOUBLE_EQ(off.notes[0].end_s, c.first_end) << c.name;
    }
}

// Melodies of General MIDI instruments rendered by fluidsynth, transcribed
// from their pitch curve alone: onsets within 50 ms with the right pitch.
TEST(TranscribeNotes, GeneralMidiMelodiesFromTheCurve) {
    if (auto m = refaudio::missing_for_midi(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    testing_support::TempDir dir;
    struct Case {
        const char* name;
        int program;
        std::vector<int> pitches;
        double min_f;
    };
    for (const Case& c : std::vector<Case>{
             {"flute", 73, {72, 74, 76, 79, 77, 74, 72, 84}, 0.75},
             {"clarinet", 71, {60, 62, 64, 65, 67, 64, 60, 57}, 0.9},
             {"violin", 40, {67, 69, 71, 74, 72, 69, 67, 79}, 0.9},
             {"trumpet", 56, {62, 65, 69, 67, 65, 62, 60, 70}, 0.75},
             {"piano", 0, {60, 64, 67, 72, 71, 67, 64, 62}, 0.9},
         }) {
        const auto song = refaudio::melody(c.program, c.pitches, 12);
        const auto x = refaudio::render_midi(dir.path(), "melody", song, 48000);
        // The melodies run from note 57 (220 Hz) to note 84 (about 1047 Hz), well inside the 150
        // to 2000 Hz search range.
        const auto curve = line::f0::track_f0(x, 48000, 150, 2000, 0.01);
        const auto env = line::level_envelope_db(x, 48000);
        // With no candidates, every note comes from filling; legato then closes short voiced gaps
        // between them.
        const auto r = transcribe_notes({}, curve, env, {}, 0, true, true, false);
        std::vector<refaudio::EstNote> est;
        for (const Note& n : r.notes) est.push_back({n.start_s, n.end_s, n.pitch});
        const auto onset = refaudio::score_notes(est, song.notes, 0.05, false);
        const auto full = refaudio::score_notes(est, song.notes, 0.05, true);
        std::printf("  [%s] %zu notes of %zu: onset F %.3f, onset+pitch F %.3f\n", c.name, est.size(),
                    song.notes.size(), onset.f, full.f);
        // Only the score that also requires the right pitch is tested; the onset score is printed
        // to show whether a miss lies in timing or in pitch.
        EXPECT_GE(full.f, c.min_f) << c.name;
    }
}

}  // namespace
