/*
 * Checks the mel scale, the onset envelope and the beat tracker, from the smallest piece to the
 * whole. The first tests compare with formulas and hand-made buffers; the later ones track audio
 * rendered by sox and fluidsynth and skip themselves when the tools are missing. Rendered audio is
 * scored against beat times known from its construction, so a wrong tempo and misplaced beats show
 * up separately.
 */
#include "domain/line/beats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "domain/line/tests/reference_audio.hpp"
#include "testing/support.hpp"

namespace {

using line::beats::estimate_tempo;
using line::beats::hz_of_mel;
using line::beats::mel_of_hz;
using line::beats::onset_envelope;
using line::beats::track_beats;

TEST(MelScale, SlaneyFormAndItsInverse) {
    // 999 and 1000 lie on either side of the change from linear to logarithmic. By the formula
    // 1000 Hz is mel 15 and 6400 Hz, one factor of 6.4 higher, is mel 42.
    for (double f : {0.0, 100.0, 500.0, 999.0, 1000.0, 2000.0, 6400.0, 24000.0}) {
        // Linear below 1 kHz at 3/200 mel per Hz, then 27 mels per factor of 6.4.
        const double want = f < 1000 ? f * 3 / 200 : 15 + 27 * std::log(f / 1000) / std::log(6.4);
        EXPECT_NEAR(mel_of_hz(f), want, 1e-9) << f;
        EXPECT_NEAR(hz_of_mel(mel_of_hz(f)), f, 1e-9 * std::max(1.0, f)) << f;
    }
}

TEST(OnsetEnvelope, FramesAndHop) {
    struct Case {
        std::uint32_t rate;
        std::size_t samples, frames;
        double frame_s;
    };
    // The frame count is floor(samples / hop) + 1: 48000 / 512 = 93.75 gives 94, and an empty
    // signal still has one frame. The hop follows the rate, with 512, 470 and 1024 samples all
    // lasting close to 10.7 ms.
    for (const Case& c : {Case{48000, 48000, 94, 512.0 / 48000}, Case{44100, 44100, 94, 470.0 / 44100},
                          Case{96000, 1000, 1, 1024.0 / 96000}, Case{48000, 0, 1, 512.0 / 48000}}) {
        const auto env = onset_envelope(std::vector<float>(c.samples, 0.0f), c.rate);
        EXPECT_EQ(env.values.size(), c.frames) << c.rate;
        EXPECT_DOUBLE_EQ(env.frame_s, c.frame_s) << c.rate;
        for (float v : env.values) EXPECT_EQ(v, 0.0f);
    }
}

TEST(OnsetEnvelope, ABurstRisesInItsFrame) {
    std::vector<float> x(48000, 0.0f);
    std::uint32_t seed = 1;
    for (std::size_t i = 24000; i < 24000 + 2400; ++i) {
        // Unsigned arithmetic wraps at 32 bits, so the noise is the same on every run. The upper
        // 24 bits fit a float exactly and are scaled to the range from -0.25 up to, but not
        // including, 0.25.
        seed = seed * 1664525u + 1013904223u;
        x[i] = ((seed >> 8) / 16777216.0f - 0.5f) * 0.5f;
    }
    const auto env = onset_envelope(x, 48000);
    std::size_t best = 0;
    for (std::size_t k = 0; k < env.values.size(); ++k)
        if (env.values[k] > env.values[best]) best = k;
    // Frame k is centred on sample 512 k; the burst starts at 24000 (frame 46.9)
    // and the first frame reaching into it is 45.
    EXPECT_GE(best, 44u);
    EXPECT_LE(best, 47u);
    EXPECT_EQ(env.values[0], 0.0f);
}

TEST(TrackBeats, NothingToTrack) {
    struct Case {
        const char* name;
        std::vector<float> x;
        std::uint32_t rate;
    };
    // Each input must end in an empty result with a tempo of 0. The 300 samples are fewer than the
    // hop of 512 at this rate, and a rate of 0 offers no time scale to divide by.
    for (const Case& c : std::vector<Case>{{"empty", {}, 48000},
                                           {"silence", std::vector<float>(96000, 0.0f), 48000},
                                           {"shorter than a hop", std::vector<float>(300, 0.5f), 48000},
                                           {"no rate", std::vector<float>(9600, 0.5f), 0}}) {
        const auto b = track_beats(c.x, c.rate);
        EXPECT_TRUE(b.times_s.empty()) << c.name;
        EXPECT_EQ(b.bpm, 0.0) << c.name;
    }
}

// Click tracks made by sox at known tempos. A click period that falls
// between two envelope frames may be tracked at twice its length (every other
// click); the beats are scored at the metrical level the tracker chose.
TEST(TrackBeats, SoxClickTracks) {
    if (auto m = refaudio::missing_for_sox(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    testing_support::TempDir dir;
    for (double bpm : {72.0, 80.0, 100.0, 120.0, 150.0, 180.0}) {
        const double period = 60.0 / bpm;
        // Only whole periods count: at 72 BPM 16 / 0.8333 = 19.2 gives 19 clicks.
        const int clicks = static_cast<int>(16 / period);
        char fx[200];
        // A click of 0.02 s plus its padding lasts exactly one period. The repeat count excludes
        // the first playing, hence clicks - 1, and the last pad puts half a second before the
        // first click, which is where ref begins.
        std::snprintf(fx, sizeof fx, "synth 0.02 sine 1500 fade 0 0.02 0.018 pad 0 %.6f repeat %d pad 0.5 0.5",
                      period - 0.02, clicks - 1);
        const auto x = refaudio::sox_make(dir.path(), "clicks", 48000, fx);
        const auto b = track_beats(x, 48000);
        const double tempo = estimate_tempo(onset_envelope(x, 48000));
        // 0.75 lies midway between half the tempo and the full tempo, so a small estimation error
        // can't change the level.
        const int every = tempo < bpm * 0.75 ? 2 : 1;  // the tracker's metrical level
        std::vector<double> ref;
        for (int k = 0; k < clicks; ++k) ref.push_back(0.5 + k * period);
        // At half tempo either every even or every odd click is a beat.
        refaudio::Agreement s;
        for (int phase = 0; phase < every; ++phase) {
            std::vector<double> level;
            for (std::size_t k = phase; k < ref.size(); k += every) level.push_back(ref[k]);
            const auto a = refaudio::score_beats(b.times_s, level, 0.07);
            // Keeps the better phase, since the tracker is free to start on either click.
            if (a.f > s.f) s = a;
        }
        std::printf("  [clicks %.0f BPM] tempo %.2f, bpm %.2f, %zu beats, every %d, F %.3f\n", bpm, tempo, b.bpm,
                    b.times_s.size(), every, s.f);
        EXPECT_NEAR(tempo, bpm / every, bpm * 0.03) << bpm;
        EXPECT_NEAR(b.bpm, bpm / every, bpm * 0.01) << bpm;
        EXPECT_GE(s.f, 0.95) << bpm;
        // This also limits the allowance for half tempo: 72, 80 and 100 BPM would halve to 50 or
        // less and fail here, while 120 may still be tracked at 60.
        EXPECT_GE(b.bpm, 60.0 * 0.98);
        EXPECT_LE(b.bpm, 240.0 * 1.02);
        for (std::size_t i = 1; i < b.times_s.size(); ++i) EXPECT_GT(b.times_s[i], b.times_s[i - 1]);
    }
}

// Drum grooves of General MIDI percussion rendered by fluidsynth.
TEST(TrackBeats, GeneralMidiDrumGrooves) {
    if (auto m = refaudio::missing_for_midi(); !m.empty()) GTEST_SKIP() << "missing:" << m;
    testing_support::TempDir dir;
    for (double bpm : {90.0, 110.0, 128.0, 140.0}) {
        std::vector<double> ref;
        const auto song = refaudio::drum_groove(bpm, 8, &ref);
        const auto x = refaudio::render_midi(dir.path(), "groove", song, 44100);
        const auto b = track_beats(x, 44100);
        const auto s = refaudio::score_beats(b.times_s, ref, 0.07);
        std::printf("  [groove %.0f BPM] bpm %.2f, %zu beats of %zu, F %.3f\n", bpm, b.bpm, b.times_s.size(),
                    ref.size(), s.f);
        // No metrical level is forgiven here: a groove tracked at half or double its tempo misses
        // the 2 percent by far.
        EXPECT_NEAR(b.bpm, bpm, bpm * 0.02) << bpm;
        EXPECT_GE(s.f, 0.9) << bpm;
    }
}

}  // namespace
